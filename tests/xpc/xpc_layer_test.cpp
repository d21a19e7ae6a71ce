// The inter-process layer on a private session bus: a listener in this
// process with a small exported object, real client connections.
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <stdexcept>
#include <system_error>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "private_bus.h"
#include "xpc/xpc.h"

using namespace std::chrono_literals;
using keydesk::test::PrivateBus;
using keydesk::test::WaitFor;
using xpc::Dictionary;
using xpc::Value;

namespace {

// Both the bus name that the listener claims and the source of the object path:
// ObjectPathForService turns it into "/io/keydesk/XpcLayerTest" for the tests that call over plain
// D-Bus.
constexpr const char* kService = "io.keydesk.XpcLayerTest";
constexpr const char* kInterface = "io.keydesk.XpcLayerTestProtocol";

// Shared between the service objects and the test body, which may run on different threads, hence
// the atomics. The mutex guards the deferred vector alone.
struct Counters {
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> commands{0};
    std::atomic<int> running{0};
    std::atomic<int> maxRunningPerObject{0};
    std::atomic<int> finishedBeforeDestroy{0};
    std::mutex mutex;
    std::vector<std::thread> deferred;
};

// "echo": replies with the request plus "object" (which service object ran it).
// "silent": no reply. "slow": sleeps "ms" then echoes. "twice": replies two times.
// "later": replies from another thread after 100 ms.
class TestObject : public xpc::Protocol {
public:
    TestObject(Counters* c, int id) : c_(c), id_(id) { c_->created++; }
    // A command still inside SendCmd leaves started_ one ahead of finished_, so
    // finishedBeforeDestroy rises only for an object with no command half done. It is updated
    // before destroyed, so a test that has seen destroyed reach 1 can read it at once.
    ~TestObject() override {
        if (finished_ == started_) c_->finishedBeforeDestroy++;
        c_->destroyed++;
    }
    // Counts the command on entry, before any sleep or reply, so a test can wait for commands to
    // learn that a slow command has begun. running_ goes above 1 only if two commands overlap in
    // the same object.
    void SendCmd(const std::string& command, const Dictionary& request, xpc::ReplyBlock reply) override {
        ++started_;
        int now = ++running_;
        if (now > c_->maxRunningPerObject) c_->maxRunningPerObject = now;
        c_->commands++;
        Dictionary out = request;
        // Overwrites an "object" entry of the request, if there is one. A test that compares reply
        // and request must take this key out first.
        out["object"] = Value(id_);
        if (command == "echo") {
            reply(out);
        } else if (command == "slow") {
            // A missing "ms", or one that is not an integer, gives 100 ms.
            auto ms = xpc::FindInteger(request, "ms").value_or(100);
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            reply(out);
        } else if (command == "twice") {
            reply(out);
            out["second"] = Value(true);
            reply(out);
        } else if (command == "throw") {
            // The throw skips the shared lines at the end of the method, so the bookkeeping is
            // done here. Without it the object would look busy for good.
            --running_;
            ++finished_;
            throw std::runtime_error("a fault inside the exported object");
        } else if (command == "later") {
            std::lock_guard<std::mutex> lock(c_->mutex);
            // The block and the dictionary are captured by copy because SendCmd returns long
            // before the thread uses them. The thread is stored so that TearDown can join it, as
            // destroying a joinable std::thread ends the process.
            c_->deferred.emplace_back([reply, out] {
                std::this_thread::sleep_for(100ms);
                reply(out);
            });
        }
        // "silent" and anything else: the reply block is dropped.
        --running_;
        ++finished_;
    }

private:
    Counters* c_;
    int id_;
    std::atomic<int> running_{0};
    int started_ = 0;
    int finished_ = 0;
};

// Gives each accepted connection a TestObject of its own, numbered from 1. Refusing and throwing
// both come before the object is made, so neither uses up a number or raises created.
class TestDelegate : public xpc::NSXPCListenerDelegate {
public:
    explicit TestDelegate(Counters* c) : c_(c) {}
    bool shouldAcceptNewConnection(xpc::NSXPCListener&, const std::shared_ptr<xpc::NSXPCConnection>& conn) override {
        if (refuse) return false;
        if (throwOnAccept) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        // The connection is set up completely before resume() lets it deliver commands.
        conn->setExportedInterface(xpc::NSXPCInterface::interfaceWithProtocol(kInterface));
        conn->setExportedObject(std::make_shared<TestObject>(c_, ++next_));
        conn->resume();
        return true;
    }
    std::atomic<bool> refuse{false};
    std::atomic<bool> throwOnAccept{false};  // as a thread that cannot be made

private:
    Counters* c_;
    std::atomic<int> next_{0};
};

// What one command's reply block received.
struct Outcome {
    // Signalled once per reply, so a second wait after a successful one tells whether a second
    // reply came.
    xpc::DispatchSemaphore sem;
    std::mutex mutex;
    std::vector<Dictionary> replies;
};

// Sends without waiting. The reply block shares ownership of the Outcome, so a reply that comes
// after the test has given up still has somewhere to go.
std::shared_ptr<Outcome> Send(xpc::NSXPCConnection& conn, const std::string& cmd, const Dictionary& req) {
    auto o = std::make_shared<Outcome>();
    conn.remoteObjectProxy()->SendCmd(cmd, req, [o](const Dictionary& reply) {
        {
            std::lock_guard<std::mutex> lock(o->mutex);
            o->replies.push_back(reply);
        }
        // Signalled after the reply is stored and the lock released, so a woken waiter finds the
        // reply and can take the mutex straight away.
        o->sem.signal();
    });
    return o;
}

std::shared_ptr<xpc::NSXPCConnection> Client() {
    auto c = xpc::NSXPCConnection::initWithServiceName(kService);
    c->setRemoteObjectInterface(xpc::NSXPCInterface::interfaceWithProtocol(kInterface));
    c->resume();
    return c;
}

class XpcLayer : public ::testing::Test {
protected:
    // A failed ASSERT here skips the test body but not TearDown, which is why TearDown checks
    // listener for null.
    void SetUp() override {
        ASSERT_TRUE(bus.ok()) << bus.error();
        listener = std::make_unique<xpc::NSXPCListener>(kService, xpc::NSXPCInterface::interfaceWithProtocol(kInterface));
        listener->setDelegate(&delegate);
        ASSERT_TRUE(listener->resumeAsync()) << listener->error();
    }
    void TearDown() override {
        // The listener is shut down before the deferred threads are joined. Those threads never
        // take counters.mutex, so holding it across the joins cannot deadlock.
        if (listener) listener->invalidate();
        std::lock_guard<std::mutex> lock(counters.mutex);
        for (auto& t : counters.deferred) t.join();
    }

    // Members are destroyed in reverse order: the listener goes before the delegate it points to,
    // the delegate before the counters, and the bus last. Keep this order when adding members.
    PrivateBus bus;
    Counters counters;
    TestDelegate delegate{&counters};
    std::unique_ptr<xpc::NSXPCListener> listener;
};

// One entry for each value type, with the edge cases beside them: empty string, empty data, empty
// dictionary, all 256 byte values, both ends of the 32-bit integer range and a dictionary two
// levels down. The minimum is written as -2147483647 - 1 because 2147483648 does not fit an int.
Dictionary EveryType() {
    xpc::Data bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<unsigned char>(i));
    Dictionary inner{{"deep", Value(Dictionary{{"n", Value(-7)}})}, {"empty", Value(Dictionary{})}};
    return Dictionary{{"s", Value("text with ünïcode")},
                      {"empty string", Value("")},
                      {"data", Value(bytes)},
                      {"empty data", Value(xpc::Data{})},
                      {"int", Value(-2147483647 - 1)},
                      {"max", Value(2147483647)},
                      {"yes", Value(true)},
                      {"no", Value(false)},
                      {"dict", Value(inner)}};
}

}  // namespace

TEST(XpcValue, TypesAndLookups) {
    Dictionary d = EveryType();
    EXPECT_EQ(d.at("s").type(), Value::Type::String);
    EXPECT_EQ(d.at("data").type(), Value::Type::Data);
    EXPECT_EQ(d.at("int").type(), Value::Type::Integer);
    EXPECT_EQ(d.at("yes").type(), Value::Type::Bool);
    EXPECT_EQ(d.at("dict").type(), Value::Type::Dictionary);
    // A lookup of the wrong type finds nothing.
    EXPECT_EQ(xpc::FindData(d, "s"), nullptr);
    // Booleans and integers are not converted into each other: "yes" is not found as 1, and "int"
    // is not found as true.
    EXPECT_FALSE(xpc::FindInteger(d, "yes").has_value());
    EXPECT_FALSE(xpc::FindBool(d, "int").has_value());
    EXPECT_EQ(xpc::FindInteger(d, "int"), -2147483647 - 1);
    EXPECT_EQ(xpc::FindBool(d, "no"), false);
    EXPECT_EQ(xpc::Find(d, "missing"), nullptr);
    // The type takes part in equality, so 1 and true differ. Dictionaries compare by their
    // contents, as the next check shows.
    EXPECT_NE(Value(1), Value(true));
    EXPECT_NE(Value(Dictionary{{"a", Value(1)}}), Value(Dictionary{{"a", Value(2)}}));
}

// Dots become slashes and a hyphen becomes an underscore, since an element of a D-Bus object path
// may hold only letters, digits and underscores.
TEST(XpcValue, ObjectPathFromServiceName) {
    EXPECT_EQ(xpc::ObjectPathForService("io.keydesk.HdSmartTokenXPC"), "/io/keydesk/HdSmartTokenXPC");
    EXPECT_EQ(xpc::ObjectPathForService("a.b-c"), "/a/b_c");
}

TEST_F(XpcLayer, EveryValueTypeTravelsBothWaysUnchanged) {
    auto c = Client();
    Dictionary req = EveryType();
    xpc::Data big(100000);
    // 7 shares no factor with 256, so the pattern runs through all byte values before it repeats:
    // i = 37 gives 259, stored as 3. A lost or shifted block would show in the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 7);
    req["big"] = Value(big);
    auto o = Send(*c, "echo", req);
    ASSERT_TRUE(o->sem.wait(5s));
    std::lock_guard<std::mutex> lock(o->mutex);
    ASSERT_EQ(o->replies.size(), 1u);
    Dictionary reply = o->replies[0];
    // erase returning 1 also proves that the service object added its number; what remains must
    // equal the request.
    EXPECT_EQ(reply.erase("object"), 1u);
    EXPECT_EQ(reply, req);
}

TEST_F(XpcLayer, UnansweredCommandEndsByTheClientsTimeout) {
    auto c = Client();
    auto o = Send(*c, "silent", {});
    EXPECT_FALSE(o->sem.wait(500ms));
    // The service is still there for the next command.
    auto o2 = Send(*c, "echo", {});
    EXPECT_TRUE(o2->sem.wait(5s));
    // Looked at after the second command was answered, so this also shows that the later reply was
    // not handed to the first command's block.
    std::lock_guard<std::mutex> lock(o->mutex);
    EXPECT_TRUE(o->replies.empty());
}

TEST_F(XpcLayer, EachClientConnectionGetsItsOwnServiceObject) {
    auto a = Client();
    auto b = Client();
    auto a1 = Send(*a, "echo", {});
    ASSERT_TRUE(a1->sem.wait(5s));
    auto b1 = Send(*b, "echo", {});
    ASSERT_TRUE(b1->sem.wait(5s));
    auto a2 = Send(*a, "echo", {});
    ASSERT_TRUE(a2->sem.wait(5s));
    EXPECT_EQ(counters.created.load(), 2);
    EXPECT_EQ(listener->connectionCount(), 2u);
    // Both steps fail loudly on a missing reply: at(0) throws if there is none. The number tells
    // which service object answered, so equal numbers on a1 and a2 mean that the object was kept
    // between commands.
    auto id = [](const std::shared_ptr<Outcome>& o) { return *xpc::FindInteger(o->replies.at(0), "object"); };
    EXPECT_EQ(id(a1), id(a2));
    EXPECT_NE(id(a1), id(b1));
}

TEST_F(XpcLayer, ClientLeavingTheBusDropsOnlyItsServiceObject) {
    auto a = Client();
    auto b = Client();
    // One answered command on each connection first, so that both service objects exist before one
    // client leaves.
    ASSERT_TRUE(Send(*a, "echo", {})->sem.wait(5s));
    ASSERT_TRUE(Send(*b, "echo", {})->sem.wait(5s));
    a->invalidate();
    // The service learns of the departure some time after invalidate() returns, so the test polls
    // instead of checking once.
    EXPECT_TRUE(WaitFor([&] { return counters.destroyed.load() == 1; }));
    EXPECT_TRUE(WaitFor([&] { return listener->connectionCount() == 1; }));
    auto b2 = Send(*b, "echo", {});
    EXPECT_TRUE(b2->sem.wait(5s));
    // Still 1 after b was served again: b kept its object while a's was dropped.
    EXPECT_EQ(counters.destroyed.load(), 1);
    // An invalidated connection sends nothing.
    auto a2 = Send(*a, "echo", {});
    EXPECT_FALSE(a2->sem.wait(300ms));
    EXPECT_FALSE(a->isValid());
}

TEST_F(XpcLayer, CommandsOfOneConnectionRunOneAfterAnotherInOrder) {
    auto c = Client();
    std::vector<std::shared_ptr<Outcome>> outs;
    // All five are sent without waiting, so they queue up at the service. One after another they
    // take about 5 x 60 = 300 ms, far below the 5 s limit of each wait.
    for (int i = 0; i < 5; ++i) outs.push_back(Send(*c, "slow", {{"ms", Value(60)}, {"i", Value(i)}}));
    for (auto& o : outs) ASSERT_TRUE(o->sem.wait(5s));
    // An overlap inside the object would have raised this to 2. The echoed "i" then shows that
    // each reply block got the answer to its own command.
    EXPECT_EQ(counters.maxRunningPerObject.load(), 1);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(xpc::FindInteger(outs[i]->replies.at(0), "i"), i);
}

TEST_F(XpcLayer, SuspendedConnectionHoldsMessagesUntilResumed) {
    auto c = xpc::NSXPCConnection::initWithServiceName(kService);
    c->setRemoteObjectInterface(xpc::NSXPCInterface::interfaceWithProtocol(kInterface));
    auto o = Send(*c, "echo", {{"k", Value("v")}});  // created suspended
    EXPECT_FALSE(o->sem.wait(300ms));
    // Shows that the command itself was held back, not merely its reply.
    EXPECT_EQ(counters.commands.load(), 0);
    c->resume();
    ASSERT_TRUE(o->sem.wait(5s));
    c->suspend();
    auto o2 = Send(*c, "echo", {});
    EXPECT_FALSE(o2->sem.wait(300ms));
    c->resume();
    EXPECT_TRUE(o2->sem.wait(5s));
    // Both held commands arrived exactly once: nothing was lost or sent again on resume.
    EXPECT_EQ(counters.commands.load(), 2);
}

TEST_F(XpcLayer, RefusedConnectionGetsNoServiceObject) {
    delegate.refuse = true;
    auto c = Client();
    auto o = Send(*c, "echo", {});
    EXPECT_FALSE(o->sem.wait(500ms));
    EXPECT_EQ(counters.created.load(), 0);
    delegate.refuse = false;
    // The same client connection is served once the delegate agrees, so an earlier refusal does
    // not stick to it.
    EXPECT_TRUE(Send(*c, "echo", {})->sem.wait(5s));
}

TEST_F(XpcLayer, ReplyBlockAnswersOnceAndMayAnswerFromAnotherThread) {
    auto c = Client();
    auto twice = Send(*c, "twice", {});
    // Sent right behind "twice" on the same connection, so an extra reply could also show up as a
    // wrong answer here.
    auto later = Send(*c, "later", {{"x", Value(1)}});
    ASSERT_TRUE(twice->sem.wait(5s));
    ASSERT_TRUE(later->sem.wait(5s));
    // A second reply would have signalled the semaphore again within this time.
    EXPECT_FALSE(twice->sem.wait(300ms));
    std::lock_guard<std::mutex> lock(twice->mutex);
    ASSERT_EQ(twice->replies.size(), 1u);
    // "second" is added after the first reply call, so its absence shows that the first reply is
    // the one that was delivered.
    EXPECT_EQ(xpc::Find(twice->replies[0], "second"), nullptr);
    EXPECT_EQ(xpc::FindInteger(later->replies.at(0), "x"), 1);
}

TEST_F(XpcLayer, ClientLeavingMidCommandLetsTheCommandFinishThenDropsTheObject) {
    {
        auto a = Client();
        Send(*a, "slow", {{"ms", Value(400)}});
        // Without this wait the client could be gone before the command reached the service, and
        // the test would not cover a command in progress.
        ASSERT_TRUE(WaitFor([&] { return counters.commands.load() == 1; }));
    }  // the client leaves while the command runs
    EXPECT_TRUE(WaitFor([&] { return counters.destroyed.load() == 1; }));
    // The object was destroyed after its 400 ms command had run to the end, not during it.
    EXPECT_EQ(counters.finishedBeforeDestroy.load(), 1);
    auto b = Client();
    EXPECT_TRUE(Send(*b, "echo", {})->sem.wait(5s));
}

// A request whose dictionary holds a D-Bus type without a property-list
// counterpart gets an error reply; the service keeps serving.
TEST_F(XpcLayer, ForeignValueTypeIsRefusedWithAnError) {
    // A bare sdbus-c++ caller is used here because it can put an unsigned 32-bit value into the
    // dictionary and read the name of the D-Bus error.
    auto conn = sdbus::createSessionBusConnection();
    auto proxy = sdbus::createProxy(*conn, kService, xpc::ObjectPathForService(kService));
    std::map<std::string, sdbus::Variant> req{{"u", sdbus::Variant(std::uint32_t{5})}};
    std::string errorName;
    try {
        std::map<std::string, sdbus::Variant> reply;
        proxy->callMethod("SendCmd").onInterface(kInterface).withArguments(std::string("echo"), req).withTimeout(5s).storeResultsTo(reply);
    } catch (const sdbus::Error& e) {
        errorName = e.getName();
    }
    // errorName stays empty if the call succeeds, so an accepted request fails here too. The zero
    // command count below shows that the refusal came before the service object was reached.
    EXPECT_EQ(errorName, "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_EQ(counters.commands.load(), 0);
    // A plain D-Bus caller with the right types is served.
    std::map<std::string, sdbus::Variant> ok{{"i", sdbus::Variant(std::int32_t{3})}}, reply;
    proxy->callMethod("SendCmd").onInterface(kInterface).withArguments(std::string("echo"), ok).withTimeout(5s).storeResultsTo(reply);
    EXPECT_EQ(reply.at("i").get<std::int32_t>(), 3);
}

// A bus name has one primary owner at a time, and the fixture's listener already holds this one.
// The last check makes sure that the failed attempt did not disturb it.
TEST_F(XpcLayer, SecondListenerForTheSameNameCannotStart) {
    xpc::NSXPCListener other(kService, xpc::NSXPCInterface::interfaceWithProtocol(kInterface));
    TestDelegate d(&counters);
    other.setDelegate(&d);
    EXPECT_FALSE(other.resumeAsync());
    EXPECT_FALSE(other.error().empty());
    // The temporary client lives until the end of the full expression, so its connection is still
    // there during the wait.
    EXPECT_TRUE(Send(*Client(), "echo", {})->sem.wait(5s));
}

// The last reference to a client connection may go away in its own reply
// block (the reply thread cannot wait for itself).
TEST_F(XpcLayer, ConnectionDroppedInsideItsReplyBlock) {
    // The test and the block share a holder around the connection's pointer rather than the
    // connection itself, so resetting the holder inside the block drops the last reference to it.
    auto holder = std::make_shared<std::shared_ptr<xpc::NSXPCConnection>>(Client());
    xpc::DispatchSemaphore done;
    (*holder)->remoteObjectProxy()->SendCmd("echo", {}, [holder, &done](const Dictionary&) {
        holder->reset();  // destroys the connection here
        done.signal();
    });
    ASSERT_TRUE(done.wait(5s));
    // The service notices that this client has gone just as it does after invalidate() and drops
    // the object.
    EXPECT_TRUE(WaitFor([&] { return counters.destroyed.load() == 1; }));
    EXPECT_TRUE(Send(*Client(), "echo", {})->sem.wait(5s));
}

// A reply block may send the next command on its own connection while other
// threads send too; nothing waits on anything else's lock.
TEST_F(XpcLayer, ReplyBlockMaySendOnItsOwnConnection) {
    auto c = Client();
    auto chained = std::make_shared<Outcome>();
    // A raw pointer, because a block that held the shared pointer would keep alive the very
    // connection that stores it. c stays in scope until the test ends.
    xpc::NSXPCConnection* raw = c.get();
    c->remoteObjectProxy()->SendCmd("echo", {}, [raw, chained](const Dictionary&) {
        raw->remoteObjectProxy()->SendCmd("echo", {{"n", Value(2)}}, [chained](const Dictionary& r) {
            {
                std::lock_guard<std::mutex> lock(chained->mutex);
                chained->replies.push_back(r);
            }
            chained->sem.signal();
        });
    });
    std::vector<std::shared_ptr<Outcome>> others;
    // These sends run on the test's thread while the first reply block may be sending its own
    // command, which puts both paths on the connection at once.
    for (int i = 0; i < 20; ++i) others.push_back(Send(*c, "echo", {{"i", Value(i)}}));
    EXPECT_TRUE(chained->sem.wait(5s));
    for (auto& o : others) EXPECT_TRUE(o->sem.wait(5s));
    std::lock_guard<std::mutex> lock(chained->mutex);
    EXPECT_EQ(xpc::FindInteger(chained->replies.at(0), "n"), 2);
}

// What an exported object or the delegate throws is answered with a D-Bus
// error; the service process and its other connections go on.
TEST_F(XpcLayer, ThrownFaultsAreAnsweredWithAnErrorAndServingGoesOn) {
    auto conn = sdbus::createSessionBusConnection();
    auto proxy = sdbus::createProxy(*conn, kService, xpc::ObjectPathForService(kService));
    // Makes one blocking call and returns the D-Bus error name, or "reply" if the call was
    // answered normally.
    auto call = [&](const std::string& command) {
        std::map<std::string, sdbus::Variant> req, reply;
        try {
            proxy->callMethod("SendCmd").onInterface(kInterface).withArguments(command, req).withTimeout(20s).storeResultsTo(reply);
        } catch (const sdbus::Error& e) {
            return e.getName();
        }
        return std::string("reply");
    };
    delegate.throwOnAccept = true;
    // The throw happens before a TestObject is made, so created stays 0. The next calls use the
    // same proxy, which shows that a failed accept does not shut the caller out.
    EXPECT_EQ(call("echo"), xpc::kFailedError);
    EXPECT_EQ(counters.created.load(), 0);
    delegate.throwOnAccept = false;
    EXPECT_EQ(call("throw"), xpc::kFailedError);
    // The same caller is still answered after its previous command threw.
    EXPECT_EQ(call("echo"), "reply");
    auto other = Client();
    EXPECT_TRUE(Send(*other, "echo", {})->sem.wait(5s));
}

// Bounds of a listener: beyond them a call is answered with LimitsExceeded
// and reaches no exported object; at them it is served.
TEST_F(XpcLayer, CallsBeyondTheListenersLimitsAreRefused) {
    // The fixture's listener is already running without these limits. It must give up the name
    // first, or the new one could not start.
    listener->invalidate();
    listener = std::make_unique<xpc::NSXPCListener>(kService, xpc::NSXPCInterface::interfaceWithProtocol(kInterface));
    listener->setDelegate(&delegate);
    xpc::ListenerLimits limits;
    limits.maxValueBytes = 100;
    limits.maxValueBytesByKey = {{"pin", 8}};
    limits.maxEntries = 3;
    limits.maxRequestBytes = 150;
    listener->setLimits(limits);
    ASSERT_TRUE(listener->resumeAsync()) << listener->error();

    auto conn = sdbus::createSessionBusConnection();
    auto proxy = sdbus::createProxy(*conn, kService, xpc::ObjectPathForService(kService));
    auto call = [&](const std::map<std::string, sdbus::Variant>& req) {
        std::map<std::string, sdbus::Variant> reply;
        try {
            proxy->callMethod("SendCmd").onInterface(kInterface).withArguments(std::string("echo"), req).withTimeout(20s).storeResultsTo(reply);
        } catch (const sdbus::Error& e) {
            return e.getName();
        }
        return std::string("reply");
    };
    using Bytes = std::vector<std::uint8_t>;
    const std::string refused = xpc::kLimitsExceededError;
    // Each case sits at or just past one limit. Entries count over all levels: "a", "d", "b" and
    // "c" make 4, above 3. Keys count towards the total: 74 + 75 bytes of data and two one-letter
    // keys make 151, above 150. The limit for "pin" holds at the top level only, so 9 bytes one
    // level down fall under the general limit of 100 and pass.
    struct Case {
        const char* what;
        std::map<std::string, sdbus::Variant> req;
        std::string outcome;
    } cases[] = {
        {"pin of 8 bytes", {{"pin", sdbus::Variant(Bytes(8, 1))}}, "reply"},
        {"pin of 9 bytes", {{"pin", sdbus::Variant(Bytes(9, 1))}}, refused},
        {"pin of 9 bytes as text", {{"pin", sdbus::Variant(std::string(9, 'p'))}}, refused},
        {"pin of 9 bytes one level down", {{"d", sdbus::Variant(std::map<std::string, sdbus::Variant>{{"pin", sdbus::Variant(Bytes(9, 1))}})}}, "reply"},
        {"value of 100 bytes", {{"v", sdbus::Variant(Bytes(100, 1))}}, "reply"},
        {"value of 101 bytes", {{"v", sdbus::Variant(Bytes(101, 1))}}, refused},
        {"nested value of 101 bytes", {{"d", sdbus::Variant(std::map<std::string, sdbus::Variant>{{"v", sdbus::Variant(std::string(101, 'x'))}})}}, refused},
        {"four entries over two levels", {{"a", sdbus::Variant(1)}, {"d", sdbus::Variant(std::map<std::string, sdbus::Variant>{{"b", sdbus::Variant(1)}, {"c", sdbus::Variant(1)}})}}, refused},
        {"151 bytes in all", {{"a", sdbus::Variant(Bytes(74, 1))}, {"b", sdbus::Variant(Bytes(75, 1))}}, refused},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(call(k.req), k.outcome);
    }
    // Three cases expect "reply": the pin of 8 bytes, the nested pin and the value of 100 bytes.
    // The refused ones never reached SendCmd.
    EXPECT_EQ(counters.commands.load(), 3);
}
