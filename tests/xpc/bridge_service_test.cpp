// HdSmartTokenXPC as the driver meets it: started by bus activation on a
// private session bus, the soft token behind it, commands sent through the
// client side of the inter-process layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "bridge_support.h"
#include "private_bus.h"
#include "xpc/HdSmartTokenXPCProtocol.h"

using namespace keydesk::test;
using namespace std::chrono_literals;
using xpc::Dictionary;
using xpc::Value;

namespace {

xpc::Data ToData(const Bytes& b) { return xpc::Data(b.begin(), b.end()); }
Bytes ToBytes(const xpc::Data& d) { return Bytes(d.begin(), d.end()); }

// One command the way the driver sends it: resume, SendCmd, a bounded wait
// on a semaphore, suspend. nullopt when no reply came within the wait.
std::optional<Dictionary> Call(xpc::NSXPCConnection& conn, const std::string& command, const Dictionary& request,
                               std::chrono::milliseconds wait = 20s) {
    struct State {
        xpc::DispatchSemaphore sem;
        std::mutex mutex;
        std::optional<Dictionary> reply;
    };
    auto st = std::make_shared<State>();
    conn.resume();
    conn.remoteObjectProxy()->SendCmd(command, request, [st](const Dictionary& reply) {
        {
            std::lock_guard<std::mutex> lock(st->mutex);
            st->reply = reply;
        }
        st->sem.signal();
    });
    bool arrived = st->sem.wait(wait);
    conn.suspend();
    std::lock_guard<std::mutex> lock(st->mutex);
    if (!arrived) return std::nullopt;
    return st->reply;
}

std::shared_ptr<xpc::NSXPCConnection> Client() {
    auto c = xpc::NSXPCConnection::initWithServiceName(kHdSmartTokenXPCServiceName);
    c->setRemoteObjectInterface(HdSmartTokenXPCInterface());
    return c;
}

Dictionary Only(bool status) { return Dictionary{{"Status", Value(status)}}; }

Dictionary Login(const std::string& pin) { return Dictionary{{"PASSWD", Value(ToData(DriverPin(pin)))}}; }

Dictionary Sign(int kid, const Bytes& data) {
    return Dictionary{{"KID", Value(kid)}, {"SIGNDATA", Value(ToData(data))}};
}

Bytes SignData() {
    Bytes d(35);
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(0x30 + i);
    return d;
}

class BridgeService : public ::testing::Test {
protected:
    // The bus starts after the token state exists: the daemon hands its
    // environment (SIMTOKEN_DIR, KEYDESK_TOKEN_LIBRARY) to the service.
    void StartBus() {
        bus = std::make_unique<PrivateBus>(KEYDESK_TEST_SERVICE_DIR);
        ASSERT_TRUE(bus->ok()) << bus->error();
    }
    pid_t ServicePid() const { return bus->NameOwnerPid(kHdSmartTokenXPCServiceName); }

    // Slot 1 with a token holding two RSA key pairs and their certificates.
    void TwoKeyToken() {
        token = std::make_unique<BridgeToken>();
        ASSERT_TRUE(token->ok()) << token->error();
        token->ImportRsa("first", "a1");
        token->ImportRsa("second", "b2");
        ASSERT_TRUE(token->ok()) << token->error();
        certs = token->CertificateValues();
        ASSERT_EQ(certs.size(), 2u);
        StartBus();
    }

    void TearDown() override {
        bus.reset();  // first: the service leaves with its bus
        token.reset();
    }

    std::unique_ptr<BridgeToken> token;
    std::vector<Bytes> certs;
    std::unique_ptr<PrivateBus> bus;
};

}  // namespace

TEST_F(BridgeService, ReadCertReturnsBothCertificatesJoinedByTwoBars) {
    TwoKeyToken();
    auto c = Client();
    auto reply = Call(*c, "ReadCert", {});
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->size(), 2u);
    EXPECT_EQ(xpc::FindBool(*reply, "Status"), true);
    const xpc::Data* list = xpc::FindData(*reply, "Certs");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(ToBytes(*list), BridgeToken::Joined(certs));
}

TEST_F(BridgeService, ReadCertListsOnlyTheFirstTenOfTwelve) {
    token = std::make_unique<BridgeToken>();
    ASSERT_TRUE(token->ok()) << token->error();
    for (int i = 0; i < 12; ++i) {
        KeyFiles f = token->certs().MakeEc("ec" + std::to_string(i), "cert " + std::to_string(i));
        char id[3];
        std::snprintf(id, sizeof id, "%02x", i);
        ASSERT_TRUE(token->ImportCert(f, id)) << token->error();
    }
    auto values = token->CertificateValues();
    ASSERT_EQ(values.size(), 12u);
    values.resize(10);
    StartBus();
    auto c = Client();
    auto reply = Call(*c, "ReadCert", {});
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(xpc::FindBool(*reply, "Status"), true);
    ASSERT_NE(xpc::FindData(*reply, "Certs"), nullptr);
    EXPECT_EQ(ToBytes(*xpc::FindData(*reply, "Certs")), BridgeToken::Joined(values));
}

// The service reads into 20480 bytes; the list must stay below 20478.
TEST_F(BridgeService, ReadCertAtTheBufferLimit) {
    struct Case {
        std::size_t size;
        bool status;
    } cases[] = {{20477, true}, {20478, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes");
        bus.reset();
        token.reset();  // its environment goes back before the next one's is set
        token = std::make_unique<BridgeToken>();
        ASSERT_TRUE(token->ok()) << token->error();
        KeyFiles key = token->certs().MakeRsa("big", "big");
        Bytes der = token->ImportCertOfSize(key, c.size, "0b");
        ASSERT_EQ(der.size(), c.size) << token->error();
        StartBus();
        auto client = Client();
        auto reply = Call(*client, "ReadCert", {});
        ASSERT_TRUE(reply.has_value());
        if (c.status) {
            EXPECT_EQ(xpc::FindBool(*reply, "Status"), true);
            ASSERT_NE(xpc::FindData(*reply, "Certs"), nullptr);
            EXPECT_EQ(ToBytes(*xpc::FindData(*reply, "Certs")), der);
        } else {
            EXPECT_EQ(*reply, Only(false));
        }
    }
}

// The soft token holds no certificate without a value, SoftHSM2 does (behind
// the maker's entry points). SoftHSM2 has no fixed search order: whichever
// order the service met, its answer must fit it, and the case with the empty
// value last must come up within a few fresh tokens.
TEST_F(BridgeService, ReadCertEmptyValueLastEndsWithTheSeparator) {
    const Bytes value(300, 0x42);
    Bytes trailing = value;
    trailing.push_back(0x7C);
    trailing.push_back(0x7C);
    bool sawTrailing = false;
    for (int attempt = 0; attempt < 12 && !sawTrailing; ++attempt) {
        bus.reset();
        ForwardedSoftHsm hsm;
        ASSERT_TRUE(hsm.ok()) << hsm.error();
        const bool emptyFirst = attempt % 2 == 1;
        ASSERT_EQ(hsm.CreateCertificate(emptyFirst ? Bytes{} : value, {0x01}), CKR_OK);
        ASSERT_EQ(hsm.CreateCertificate(emptyFirst ? value : Bytes{}, {0x02}), CKR_OK);
        StartBus();
        auto c = Client();
        auto reply = Call(*c, "ReadCert", {});
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(xpc::FindBool(*reply, "Status"), true);
        ASSERT_NE(xpc::FindData(*reply, "Certs"), nullptr);
        Bytes got = ToBytes(*xpc::FindData(*reply, "Certs"));
        // Empty value first: skipped, and the value is last (no separator).
        EXPECT_TRUE(got == trailing || got == value);
        sawTrailing = got == trailing;
        c.reset();
        bus.reset();
    }
    EXPECT_TRUE(sawTrailing) << "the empty value never came last";
}

TEST_F(BridgeService, LoginWithWrongThenRightPin) {
    TwoKeyToken();
    auto c = Client();
    auto wrong = Call(*c, "LOGIN", Login("654321"));
    ASSERT_TRUE(wrong.has_value());
    EXPECT_EQ(*wrong, Only(false));
    auto right = Call(*c, "LOGIN", Login(kBridgeUserPin));
    ASSERT_TRUE(right.has_value());
    ASSERT_EQ(*right, Only(true)) << "the right PIN was refused; stopping";
    // Logged in already: still true.
    auto again = Call(*c, "LOGIN", Login(kBridgeUserPin));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, Only(true));
}

TEST_F(BridgeService, SignBeforeAndAfterLogin) {
    TwoKeyToken();
    auto c = Client();
    const Bytes data = SignData();
    auto before = Call(*c, "SIGN", Sign(16, data));
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(*before, Only(false));

    auto login = Call(*c, "LOGIN", Login(kBridgeUserPin));
    ASSERT_TRUE(login.has_value());
    ASSERT_EQ(*login, Only(true)) << "the right PIN was refused; stopping";

    for (int kid : {16, 17}) {
        SCOPED_TRACE(kid);
        auto reply = Call(*c, "SIGN", Sign(kid, data));
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->size(), 2u);
        EXPECT_EQ(xpc::FindBool(*reply, "Status"), true);
        const xpc::Data* sig = xpc::FindData(*reply, "SIGNATURE");
        ASSERT_NE(sig, nullptr);
        EXPECT_EQ(sig->size(), 256u);  // the modulus of RSA-2048
        EXPECT_EQ(OpensslVerify(certs[static_cast<std::size_t>(kid - 16)], data, ToBytes(*sig)), "");
    }
    for (int kid : {15, 18, 26, 0, 255}) {
        SCOPED_TRACE(kid);
        auto reply = Call(*c, "SIGN", Sign(kid, data));
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, Only(false));
    }
}

TEST_F(BridgeService, SignWithTwoPrivateKeysOfOneIdFails) {
    token = std::make_unique<BridgeToken>();
    ASSERT_TRUE(token->ok()) << token->error();
    token->ImportRsa("one", "77");
    token->ImportRsa("two", "77");
    ASSERT_TRUE(token->ok()) << token->error();
    StartBus();
    auto c = Client();
    auto login = Call(*c, "LOGIN", Login(kBridgeUserPin));
    ASSERT_TRUE(login.has_value());
    ASSERT_EQ(*login, Only(true)) << "the right PIN was refused; stopping";
    auto reply = Call(*c, "SIGN", Sign(16, SignData()));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, Only(false));
}

TEST_F(BridgeService, EncryptUnknownAndWrongCaseCommandsAnswerOnlyStatusFalse) {
    TwoKeyToken();
    auto c = Client();
    const Dictionary withKeys = Sign(16, SignData());
    for (const char* cmd : {"Encrypt", "readcert", "READCERT", "sign", "Login", "", "Decrypt"}) {
        SCOPED_TRACE(cmd);
        for (const Dictionary& req : {Dictionary{}, withKeys}) {
            auto reply = Call(*c, cmd, req);
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(*reply, Only(false));
        }
    }
}

// Requests without a key their command needs, or with it of another type,
// end with "Status" false; the service keeps running.
TEST_F(BridgeService, MissingOrMistypedKeysEndWithStatusFalse) {
    TwoKeyToken();
    auto c = Client();
    auto first = Call(*c, "ReadCert", {});
    ASSERT_TRUE(first.has_value());
    const pid_t pid = ServicePid();
    ASSERT_GT(pid, 0);
    const xpc::Data data = ToData(SignData());
    struct Case {
        const char* what;
        const char* command;
        Dictionary request;
    } cases[] = {
        {"SIGN without KID", "SIGN", {{"SIGNDATA", Value(data)}}},
        {"SIGN without SIGNDATA", "SIGN", {{"KID", Value(16)}}},
        {"SIGN with KID as text", "SIGN", {{"KID", Value("16")}, {"SIGNDATA", Value(data)}}},
        {"SIGN with SIGNDATA as text", "SIGN", {{"KID", Value(16)}, {"SIGNDATA", Value("data")}}},
        {"SIGN with KID 272 (16 + 256)", "SIGN", {{"KID", Value(272)}, {"SIGNDATA", Value(data)}}},
        {"SIGN with KID -240", "SIGN", {{"KID", Value(-240)}, {"SIGNDATA", Value(data)}}},
        {"LOGIN without PASSWD", "LOGIN", {}},
        {"LOGIN with PASSWD as text", "LOGIN", {{"PASSWD", Value(std::string(kBridgeUserPin))}}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        auto reply = Call(*c, k.command, k.request);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, Only(false));
    }
    auto last = Call(*c, "ReadCert", {});
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(xpc::FindBool(*last, "Status"), true);
    EXPECT_EQ(ServicePid(), pid);
}

TEST_F(BridgeService, NoTokenMeansNoReplyUntilTheClientsTimeOut) {
    token = std::make_unique<BridgeToken>(/*withToken=*/false);
    ASSERT_TRUE(token->ok()) << token->error();
    StartBus();
    auto c = Client();
    for (const char* cmd : {"ReadCert", "LOGIN"}) {
        SCOPED_TRACE(cmd);
        auto start = std::chrono::steady_clock::now();
        auto reply = Call(*c, cmd, std::string(cmd) == "LOGIN" ? Login(kBridgeUserPin) : Dictionary{}, 3s);
        EXPECT_FALSE(reply.has_value());
        EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
    }
    // The service is still there and answers once a token is in.
    ASSERT_GT(ServicePid(), 0);
    CmdResult r = token->dir().Ctl({"insert", "1", "--new", "--user-pin", kBridgeUserPin});
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    auto reply = Call(*c, "ReadCert", {});
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, Only(false));  // a token without certificates
}

// Each command spends at least 500 ms in the token search while it holds the
// shared handle; served one at a time, two commands cannot both be done
// before 1 s has passed.
TEST_F(BridgeService, TwoClientsAtOnceAreServedOneAtATime) {
    TwoKeyToken();
    auto a = Client();
    auto b = Client();
    // Start the service first, so activation does not count.
    ASSERT_TRUE(Call(*a, "ReadCert", {}).has_value());
    const Bytes expected = BridgeToken::Joined(certs);
    auto start = std::chrono::steady_clock::now();
    auto fa = std::async(std::launch::async, [&] { return Call(*a, "ReadCert", {}); });
    auto fb = std::async(std::launch::async, [&] { return Call(*b, "ReadCert", {}); });
    auto ra = fa.get();
    auto rb = fb.get();
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(ra.has_value());
    ASSERT_TRUE(rb.has_value());
    EXPECT_EQ(ToBytes(*xpc::FindData(*ra, "Certs")), expected);
    EXPECT_EQ(ToBytes(*xpc::FindData(*rb, "Certs")), expected);
    EXPECT_GE(elapsed, 1000ms);
}

TEST_F(BridgeService, OneClientLeavingDoesNotBreakTheOther) {
    TwoKeyToken();
    const Bytes data = SignData();
    auto a = Client();
    auto b = Client();
    ASSERT_TRUE(Call(*a, "ReadCert", {}).has_value());
    ASSERT_TRUE(Call(*b, "ReadCert", {}).has_value());
    const pid_t pid = ServicePid();
    a->invalidate();  // a leaves the bus: its service object and the shared handle go
    a.reset();
    for (int i = 0; i < 2; ++i) {
        auto reply = Call(*b, "ReadCert", {});
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(ToBytes(*xpc::FindData(*reply, "Certs")), BridgeToken::Joined(certs));
    }
    auto login = Call(*b, "LOGIN", Login(kBridgeUserPin));
    ASSERT_TRUE(login.has_value());
    ASSERT_EQ(*login, Only(true)) << "the right PIN was refused; stopping";
    auto sig = Call(*b, "SIGN", Sign(16, data));
    ASSERT_TRUE(sig.has_value());
    ASSERT_NE(xpc::FindData(*sig, "SIGNATURE"), nullptr);
    EXPECT_EQ(OpensslVerify(certs[0], data, ToBytes(*xpc::FindData(*sig, "SIGNATURE"))), "");
    EXPECT_EQ(ServicePid(), pid);
}

TEST_F(BridgeService, ServiceSurvivesAClientThatLeavesMidCommand) {
    TwoKeyToken();
    auto b = Client();
    ASSERT_TRUE(Call(*b, "ReadCert", {}).has_value());
    const pid_t pid = ServicePid();
    for (const char* cmd : {"ReadCert", "LOGIN"}) {
        auto a = Client();
        a->resume();
        a->remoteObjectProxy()->SendCmd(cmd, std::string(cmd) == "LOGIN" ? Login(kBridgeUserPin) : Dictionary{},
                                        [](const Dictionary&) {});
        std::this_thread::sleep_for(150ms);  // inside the service's 500 ms token search
        a->invalidate();
    }
    auto reply = Call(*b, "ReadCert", {});
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(ToBytes(*xpc::FindData(*reply, "Certs")), BridgeToken::Joined(certs));
    EXPECT_EQ(ServicePid(), pid);
}
