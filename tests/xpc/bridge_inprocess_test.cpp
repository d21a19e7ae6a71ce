// HdSmartTokenXPC's service objects in this process behind a real listener on
// a private session bus, with the soft token behind them: what only the
// service itself can tell (how many commands are inside the shared handle at
// once, in which order clients get their turns, what it refuses) is read
// through its command probe. Clients are plain D-Bus callers, so that errors
// of the bus are seen too.
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "HdSmartTokenXPC.h"
#include "bridge_support.h"
#include "private_bus.h"

using namespace keydesk::test;
using namespace std::chrono_literals;

namespace {

using Request = std::map<std::string, sdbus::Variant>;

constexpr const char* kLimitsExceeded = "org.freedesktop.DBus.Error.LimitsExceeded";

// A D-Bus caller on its own bus connection that sends without waiting and
// collects each call's outcome: "true"/"false" ("Status" of the reply) or the
// error's name.
class RawClient {
public:
    RawClient()
        : proxy_(sdbus::createProxy(sdbus::createSessionBusConnection(), kHdSmartTokenXPCServiceName,
                                    xpc::ObjectPathForService(kHdSmartTokenXPCServiceName))) {}

    std::string name() const { return proxy_->getConnection().getUniqueName(); }

    void Send(const std::string& command, const Request& request = {}) {
        auto st = state_;
        proxy_->callMethodAsync("SendCmd")
            .onInterface(kHdSmartTokenXPCProtocolInterface)
            .withArguments(command, request)
            .withTimeout(120s)
            .uponReplyInvoke([st](const sdbus::Error* error, std::map<std::string, sdbus::Variant> reply) {
                std::string outcome;
                if (error != nullptr) {
                    outcome = error->getName();
                } else {
                    auto it = reply.find("Status");
                    outcome = it == reply.end() ? "no Status" : it->second.get<bool>() ? "true" : "false";
                }
                std::lock_guard<std::mutex> lock(st->mutex);
                st->outcomes.push_back(outcome);
            });
    }

    std::vector<std::string> Outcomes() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->outcomes;
    }
    std::size_t Count(const std::string& outcome) const {
        auto o = Outcomes();
        return static_cast<std::size_t>(std::count(o.begin(), o.end(), outcome));
    }
    bool WaitOutcomes(std::size_t n) {
        return WaitFor([&] { return Outcomes().size() >= n; });
    }
    // Sends one command and waits for its outcome.
    std::string Call(const std::string& command, const Request& request = {}) {
        const std::size_t before = Outcomes().size();
        Send(command, request);
        if (!WaitOutcomes(before + 1)) return "no outcome";
        return Outcomes().at(before);
    }

private:
    struct State {
        mutable std::mutex mutex;
        std::vector<std::string> outcomes;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::unique_ptr<sdbus::IProxy> proxy_;
};

Request Pin(std::size_t size) { return Request{{"PASSWD", sdbus::Variant(std::vector<std::uint8_t>(size, 0x31))}}; }
Request SignOf(std::size_t size) {
    return Request{{"KID", sdbus::Variant(std::int32_t{16})},
                   {"SIGNDATA", sdbus::Variant(std::vector<std::uint8_t>(size, 0x5A))}};
}

class BridgeInProcess : public ::testing::Test {
protected:
    void SetUp() override {
        token = std::make_unique<BridgeToken>();
        ASSERT_TRUE(token->ok()) << token->error();
        token->ImportRsa("first", "a1");
        ASSERT_TRUE(token->ok()) << token->error();
        bus = std::make_unique<PrivateBus>();
        ASSERT_TRUE(bus->ok()) << bus->error();
        SetBridgeCommandProbe([this](const BridgeCommandTrace& t) { OnTrace(t); });
        listener = std::make_unique<xpc::NSXPCListener>(kHdSmartTokenXPCServiceName, HdSmartTokenXPCInterface());
        listener->setDelegate(&delegate);
        listener->setLimits(BridgeListenerLimits());
        ASSERT_TRUE(listener->resumeAsync()) << listener->error();
    }
    void TearDown() override {
        OpenGate();
        if (listener) listener->invalidate();
        SetBridgeCommandProbe(nullptr);
        listener.reset();
        bus.reset();
        token.reset();
    }

    void OnTrace(const BridgeCommandTrace& t) {
        std::unique_lock<std::mutex> lock(mutex);
        traces.push_back(t);
        if (!t.done && throwOnce) {
            throwOnce = false;
            throw std::bad_alloc();
        }
        if (!t.done && gateFor == t.peer) {
            gateFor.clear();  // only the first command of that client
            atGate = true;
            cv.notify_all();
            cv.wait(lock, [&] { return gateOpen; });
        }
    }
    // The next command of this client stops inside the handle until OpenGate.
    void CloseGateFor(const std::string& peer) {
        std::lock_guard<std::mutex> lock(mutex);
        gateFor = peer;
        gateOpen = false;
        atGate = false;
    }
    bool WaitAtGate() {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, 60s, [&] { return atGate; });
    }
    void OpenGate() {
        std::lock_guard<std::mutex> lock(mutex);
        gateOpen = true;
        cv.notify_all();
    }
    std::vector<BridgeCommandTrace> Entered() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<BridgeCommandTrace> out;
        for (const auto& t : traces)
            if (!t.done) out.push_back(t);
        return out;
    }

    std::unique_ptr<BridgeToken> token;
    std::unique_ptr<PrivateBus> bus;
    ServiceDelegate delegate;
    std::unique_ptr<xpc::NSXPCListener> listener;

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<BridgeCommandTrace> traces;
    std::string gateFor;
    bool gateOpen = true;
    bool atGate = false;
    bool throwOnce = false;
};

}  // namespace

// Three clients send three commands each at once: each command is alone
// inside the shared handle, and all are answered.
TEST_F(BridgeInProcess, CommandsAreServedOneAtATime) {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<RawClient>());
    for (auto& c : clients)
        for (int k = 0; k < 3; ++k) c->Send("ReadCert");
    for (auto& c : clients) {
        ASSERT_TRUE(c->WaitOutcomes(3));
        EXPECT_EQ(c->Count("true"), 3u);
    }
    auto entered = Entered();
    ASSERT_EQ(entered.size(), 9u);
    for (const auto& t : entered) EXPECT_EQ(t.inside, 1) << t.peer << " " << t.command;
}

// Clients get their turns in the order they asked for them: a client with a
// line of commands gets one turn, then each client waiting before its next
// command gets its own; no waiting command is overtaken.
TEST_F(BridgeInProcess, ClientsAreServedInTurn) {
    RawClient a, b, c, d;
    CloseGateFor(a.name());
    a.Send("ReadCert");
    ASSERT_TRUE(WaitAtGate());
    for (int k = 0; k < 4; ++k) a.Send("ReadCert");  // in line behind the one inside
    // b, c and d ask for their turns one after another while a's first command
    // holds the handle (a's line waits for a's own thread).
    unsigned long waiting = 0;
    for (RawClient* other : {&b, &c, &d}) {
        other->Send("ReadCert");
        ++waiting;
        ASSERT_TRUE(WaitFor([&] { return BridgeCommandsWaiting() == waiting; }));
    }
    OpenGate();
    ASSERT_TRUE(a.WaitOutcomes(5));
    for (RawClient* other : {&b, &c, &d}) {
        ASSERT_TRUE(other->WaitOutcomes(1));
        EXPECT_EQ(other->Count("true"), 1u);
    }
    auto entered = Entered();
    ASSERT_EQ(entered.size(), 8u);
    std::string order;
    for (const auto& t : entered) {
        order += t.peer == b.name() ? 'b' : t.peer == c.name() ? 'c' : t.peer == d.name() ? 'd' : 'a';
        // Only those that asked before it went first.
        if (t.peer == b.name()) EXPECT_EQ(t.overtaken, 0u);
        if (t.peer == c.name()) EXPECT_EQ(t.overtaken, 1u);
        if (t.peer == d.name()) EXPECT_EQ(t.overtaken, 2u);
    }
    EXPECT_EQ(order, "abcdaaaa");
}

// Requests beyond what a command needs are answered with a D-Bus error and
// reach no service object; requests at the bounds are served.
TEST_F(BridgeInProcess, RequestsBeyondTheLimitsAreRefusedWithADbusError) {
    RawClient c;
    struct Case {
        const char* what;
        std::string command;
        Request request;
        std::string outcome;
    } cases[] = {
        {"PIN of 64 bytes", "LOGIN", Pin(64), "false"},
        {"PIN of 65 bytes", "LOGIN", Pin(65), kLimitsExceeded},
        {"data of 512 bytes", "SIGN", SignOf(512), "false"},  // no list read: no key
        {"data of 513 bytes", "SIGN", SignOf(513), kLimitsExceeded},
        {"text of 513 bytes", "ReadCert", {{"x", sdbus::Variant(std::string(513, 'x'))}}, kLimitsExceeded},
        {"command of 33 bytes", std::string(33, 'C'), {}, kLimitsExceeded},
        {"nine entries", "ReadCert", {}, kLimitsExceeded},
        {"request of 1025 bytes", "ReadCert", {}, kLimitsExceeded},
    };
    for (int i = 0; i < 9; ++i) cases[6].request["k" + std::to_string(i)] = sdbus::Variant(std::int32_t{i});
    for (int i = 0; i < 3; ++i) cases[7].request["v" + std::to_string(i)] = sdbus::Variant(std::string(340, 'v'));
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(c.Call(k.command, k.request), k.outcome);
    }
    // Only the requests inside the bounds reached the service.
    EXPECT_EQ(Entered().size(), 2u);
}

// One client sending without waiting: one command inside, four in line, the
// rest refused at once.
TEST_F(BridgeInProcess, CommandsInLinePerClientAreBounded) {
    RawClient a;
    CloseGateFor(a.name());
    a.Send("ReadCert");
    ASSERT_TRUE(WaitAtGate());
    for (int k = 0; k < 9; ++k) a.Send("ReadCert");
    ASSERT_TRUE(WaitFor([&] { return a.Count(kLimitsExceeded) == 5; }));
    EXPECT_EQ(a.Outcomes().size(), 5u);  // the others still wait
    OpenGate();
    ASSERT_TRUE(a.WaitOutcomes(10));
    EXPECT_EQ(a.Count("true"), 5u);
    EXPECT_EQ(a.Count(kLimitsExceeded), 5u);
}

// Sixteen clients at once are served; a seventeenth is refused until one
// of them has left.
TEST_F(BridgeInProcess, ClientConnectionsAreBounded) {
    const std::size_t cap = BridgeListenerLimits().maxConnections;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (std::size_t i = 0; i < cap; ++i) {
        clients.push_back(std::make_unique<RawClient>());
        clients.back()->Send("Encrypt");
    }
    for (auto& c : clients) ASSERT_TRUE(c->WaitOutcomes(1));
    for (auto& c : clients) EXPECT_EQ(c->Outcomes().at(0), "false");
    RawClient late;
    EXPECT_EQ(late.Call("ReadCert"), kLimitsExceeded);
    clients.pop_back();  // leaves the bus
    // Its connection counts until its thread has ended, a moment later.
    EXPECT_TRUE(WaitFor([&] { return late.Call("ReadCert") == "true"; }));
}

// Something thrown inside a command's work is answered ("Status" false) and
// the service, its handle and the client's login go on.
TEST_F(BridgeInProcess, ThrowingWorkIsAnsweredAndTheServiceGoesOn) {
    RawClient c;
    const Bytes pin = DriverPin(kBridgeUserPin);
    EXPECT_EQ(c.Call("LOGIN", Request{{"PASSWD", sdbus::Variant(std::vector<std::uint8_t>(pin.begin(), pin.end()))}}),
              "true");
    EXPECT_EQ(c.Call("ReadCert"), "true");
    {
        std::lock_guard<std::mutex> lock(mutex);
        throwOnce = true;
    }
    EXPECT_EQ(c.Call("ReadCert"), "false");
    EXPECT_EQ(c.Call("SIGN", SignOf(35)), "true");  // still logged in, list still known
}
