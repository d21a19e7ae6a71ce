// HdSmartTokenXPC as the driver meets it: started by bus activation on a
// private session bus, the soft token behind it, commands sent through the
// client side of the inter-process layer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "bridge_client.h"
#include "bridge_support.h"
#include "module_choice.h"
#include "private_bus.h"
#include "support/paths.h"
#include "vendor_table.h"
#include "xpc/HdSmartTokenXPCProtocol.h"

using namespace keydesk::test;
using namespace std::chrono_literals;
using xpc::Dictionary;
using xpc::Value;

namespace {

xpc::Data ToData(const Bytes& b) { return xpc::Data(b.begin(), b.end()); }
Bytes ToBytes(const xpc::Data& d) { return Bytes(d.begin(), d.end()); }

Dictionary Only(bool status) { return Dictionary{{"Status", Value(status)}}; }
// "SIGN" refused because the client has no login in force.
Dictionary LoginRequired() { return Dictionary{{"Status", Value(false)}, {"LoginRequired", Value(true)}}; }

Dictionary Login(const std::string& pin) { return Dictionary{{"PASSWD", Value(ToData(DriverPin(pin)))}}; }

Dictionary Sign(int kid, const Bytes& data) {
    return Dictionary{{"KID", Value(kid)}, {"SIGNDATA", Value(ToData(data))}};
}

// The user PIN tries left, from the token's vendor PIN record.
int UserTriesLeft() {
    P11Module module(SimTokenLibraryPath());
    if (!module.ok() || module.aux() == nullptr) return -1;
    CK_BYTE record[AUX_PIN_INFO_SIZE] = {};
    if (module.aux()->AuxGetPinInfo(1, record) != CKR_OK) return -1;
    return record[AUX_PIN_INFO_USER_TRIES];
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
    auto c = BridgeClient();
    auto reply = CallBridge(*c, "ReadCert", {});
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
    auto c = BridgeClient();
    auto reply = CallBridge(*c, "ReadCert", {});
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
        auto client = BridgeClient();
        auto reply = CallBridge(*client, "ReadCert", {});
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
        auto c = BridgeClient();
        auto reply = CallBridge(*c, "ReadCert", {});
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
    auto c = BridgeClient();
    auto wrong = CallBridge(*c, "LOGIN", Login("654321"));
    ASSERT_TRUE(wrong.has_value());
    EXPECT_EQ(*wrong, Only(false));
    auto right = CallBridge(*c, "LOGIN", Login(kBridgeUserPin));
    ASSERT_TRUE(right.has_value());
    ASSERT_EQ(*right, Only(true)) << "the right PIN was refused; stopping";
    // Logged in already: still true.
    auto again = CallBridge(*c, "LOGIN", Login(kBridgeUserPin));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, Only(true));
}

// A login done by an earlier command says nothing about the next PIN: every
// "LOGIN" proves its own, and a wrong one costs a try and ends the login.
TEST_F(BridgeService, LoginAfterARightOneStillProvesItsPin) {
    TwoKeyToken();
    auto c = BridgeClient();
    ASSERT_TRUE(CallBridge(*c, "ReadCert", {}).has_value());
    auto right = CallBridge(*c, "LOGIN", Login(kBridgeUserPin));
    ASSERT_TRUE(right.has_value());
    ASSERT_EQ(*right, Only(true)) << "the right PIN was refused; stopping";
    const int triesBefore = UserTriesLeft();
    ASSERT_GT(triesBefore, 1);

    auto wrong = CallBridge(*c, "LOGIN", Login("00000000"));
    ASSERT_TRUE(wrong.has_value());
    EXPECT_EQ(*wrong, Only(false));
    EXPECT_EQ(UserTriesLeft(), triesBefore - 1);
    // The wrong PIN ended the login: no signature until the right one again.
    auto sign = CallBridge(*c, "SIGN", Sign(16, SignData()));
    ASSERT_TRUE(sign.has_value());
    EXPECT_EQ(*sign, LoginRequired());

    auto again = CallBridge(*c, "LOGIN", Login(kBridgeUserPin));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, Only(true));
    auto signed_ = CallBridge(*c, "SIGN", Sign(16, SignData()));
    ASSERT_TRUE(signed_.has_value());
    EXPECT_EQ(xpc::FindBool(*signed_, "Status"), true);
}

// A private certificate appears in the search only after login and comes
// before the public one: key identifier 16, handed out for the public
// certificate, would name the private one's key by search position. The
// service signs with the key of the certificate it handed out under 16.
TEST_F(BridgeService, SignRefusesAKeyIdentifierShiftedByAPrivateCertificate) {
    token = std::make_unique<BridgeToken>();
    ASSERT_TRUE(token->ok()) << token->error();
    // The key pair first (its certificate comes in public), then the
    // certificate made private in its place, then the public pair.
    KeyFiles hidden = token->ImportRsa("hidden", "99");
    ASSERT_TRUE(token->ok()) << token->error();
    {
        P11Module module(SimTokenLibraryPath());
        ASSERT_TRUE(module.ok()) << module.error();
        P11Session session(module, 1);
        ASSERT_TRUE(session.ok());
        ASSERT_EQ(session.Login(CKU_USER, kBridgeUserPin), CKR_OK);
        auto publicCopy = session.FindObjects(AttributeTemplate().AddULong(CKA_CLASS, CKO_CERTIFICATE));
        ASSERT_EQ(publicCopy.size(), 1u);
        CK_OBJECT_HANDLE obj = 0;
        ASSERT_EQ(session.CreateObject(AttributeTemplate()
                                           .AddULong(CKA_CLASS, CKO_CERTIFICATE)
                                           .AddULong(CKA_CERTIFICATE_TYPE, CKC_X_509)
                                           .AddBool(CKA_TOKEN, true)
                                           .AddBool(CKA_PRIVATE, true)
                                           .AddBytes(CKA_ID, {0x99})
                                           .AddString(CKA_LABEL, "hidden")
                                           .AddBytes(CKA_VALUE, TestCerts::ReadFile(hidden.certDer)),
                                       &obj),
                  CKR_OK);
        ASSERT_EQ(session.fn()->C_DestroyObject(session.handle(), publicCopy[0]), CKR_OK);
    }
    KeyFiles shown = token->ImportRsa("shown", "a1");
    ASSERT_TRUE(token->ok()) << token->error();
    StartBus();

    auto c = BridgeClient();
    const Bytes data = SignData();
    auto before = CallBridge(*c, "ReadCert", {});
    ASSERT_TRUE(before.has_value());
    ASSERT_NE(xpc::FindData(*before, "Certs"), nullptr);
    const Bytes shownDer = TestCerts::ReadFile(shown.certDer);
    ASSERT_EQ(ToBytes(*xpc::FindData(*before, "Certs")), shownDer);  // 16 is the shown certificate
    auto login = CallBridge(*c, "LOGIN", Login(kBridgeUserPin));
    ASSERT_TRUE(login.has_value());
    ASSERT_EQ(*login, Only(true)) << "the right PIN was refused; stopping";

    auto shifted = CallBridge(*c, "SIGN", Sign(16, data));
    ASSERT_TRUE(shifted.has_value());
    ASSERT_NE(xpc::FindData(*shifted, "SIGNATURE"), nullptr);
    EXPECT_EQ(OpensslVerify(shownDer, data, ToBytes(*xpc::FindData(*shifted, "SIGNATURE"))), "");
    auto beyond = CallBridge(*c, "SIGN", Sign(17, data));
    ASSERT_TRUE(beyond.has_value());
    EXPECT_EQ(*beyond, Only(false));

    // A client that logged in but read no list has been handed no key
    // identifier.
    auto other = BridgeClient();
    ASSERT_EQ(CallBridge(*other, "LOGIN", Login(kBridgeUserPin)), Only(true));
    auto unread = CallBridge(*other, "SIGN", Sign(16, data));
    ASSERT_TRUE(unread.has_value());
    EXPECT_EQ(*unread, Only(false));

    // Read again, the list has both and each identifier signs with its key.
    auto after = CallBridge(*c, "ReadCert", {});
    ASSERT_TRUE(after.has_value());
    ASSERT_NE(xpc::FindData(*after, "Certs"), nullptr);
    const Bytes hiddenDer = TestCerts::ReadFile(hidden.certDer);
    ASSERT_EQ(ToBytes(*xpc::FindData(*after, "Certs")), BridgeToken::Joined({hiddenDer, shownDer}));
    for (const auto& [kid, der] : {std::pair<int, Bytes>{16, hiddenDer}, std::pair<int, Bytes>{17, shownDer}}) {
        SCOPED_TRACE(kid);
        auto reply = CallBridge(*c, "SIGN", Sign(kid, data));
        ASSERT_TRUE(reply.has_value());
        ASSERT_NE(xpc::FindData(*reply, "SIGNATURE"), nullptr);
        EXPECT_EQ(OpensslVerify(der, data, ToBytes(*xpc::FindData(*reply, "SIGNATURE"))), "");
    }
}

TEST_F(BridgeService, SignBeforeAndAfterLogin) {
    TwoKeyToken();
    auto c = BridgeClient();
    const Bytes data = SignData();
    // The driver reads the list first: the key identifiers come from it.
    ASSERT_TRUE(CallBridge(*c, "ReadCert", {}).has_value());
    auto before = CallBridge(*c, "SIGN", Sign(16, data));
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(*before, LoginRequired());

    auto login = CallBridge(*c, "LOGIN", Login(kBridgeUserPin));
    ASSERT_TRUE(login.has_value());
    ASSERT_EQ(*login, Only(true)) << "the right PIN was refused; stopping";

    for (int kid : {16, 17}) {
        SCOPED_TRACE(kid);
        auto reply = CallBridge(*c, "SIGN", Sign(kid, data));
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
        auto reply = CallBridge(*c, "SIGN", Sign(kid, data));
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
    auto c = BridgeClient();
    auto list = CallBridge(*c, "ReadCert", {});
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(xpc::FindBool(*list, "Status"), true);
    auto login = CallBridge(*c, "LOGIN", Login(kBridgeUserPin));
    ASSERT_TRUE(login.has_value());
    ASSERT_EQ(*login, Only(true)) << "the right PIN was refused; stopping";
    auto reply = CallBridge(*c, "SIGN", Sign(16, SignData()));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, Only(false));
}

TEST_F(BridgeService, EncryptUnknownAndWrongCaseCommandsAnswerOnlyStatusFalse) {
    TwoKeyToken();
    auto c = BridgeClient();
    const Dictionary withKeys = Sign(16, SignData());
    for (const char* cmd : {"Encrypt", "readcert", "READCERT", "sign", "Login", "", "Decrypt"}) {
        SCOPED_TRACE(cmd);
        for (const Dictionary& req : {Dictionary{}, withKeys}) {
            auto reply = CallBridge(*c, cmd, req);
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(*reply, Only(false));
        }
    }
}

// Requests without a key their command needs, or with it of another type,
// end with "Status" false; the service keeps running.
TEST_F(BridgeService, MissingOrMistypedKeysEndWithStatusFalse) {
    TwoKeyToken();
    auto c = BridgeClient();
    auto first = CallBridge(*c, "ReadCert", {});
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
        auto reply = CallBridge(*c, k.command, k.request);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, Only(false));
    }
    auto last = CallBridge(*c, "ReadCert", {});
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(xpc::FindBool(*last, "Status"), true);
    EXPECT_EQ(ServicePid(), pid);
}

// With no token the service sends nothing at all. A plain D-Bus caller sees
// its own reply wait run out (an answer or an error of the service would end
// the call otherwise), and the driver's reply blocks never run, not even
// late: once a token is in, the next command is answered, and it is served
// after the earlier ones.
TEST_F(BridgeService, NoTokenMeansNoReplyUntilTheClientsTimeOut) {
    token = std::make_unique<BridgeToken>(/*withToken=*/false);
    ASSERT_TRUE(token->ok()) << token->error();
    StartBus();

    auto conn = sdbus::createSessionBusConnection();
    auto proxy = sdbus::createProxy(*conn, kHdSmartTokenXPCServiceName,
                                    xpc::ObjectPathForService(kHdSmartTokenXPCServiceName));
    std::string errorName;
    try {
        std::map<std::string, sdbus::Variant> reply;
        proxy->callMethod("SendCmd")
            .onInterface(kHdSmartTokenXPCProtocolInterface)
            .withArguments(std::string("ReadCert"), std::map<std::string, sdbus::Variant>{})
            .withTimeout(3s)
            .storeResultsTo(reply);
    } catch (const sdbus::Error& e) {
        errorName = e.getName();
    }
    EXPECT_TRUE(errorName == "org.freedesktop.DBus.Error.Timeout" || errorName == "org.freedesktop.DBus.Error.NoReply")
        << "the call ended with '" << errorName << "' instead of its own time-out";

    auto c = BridgeClient();
    auto replies = std::make_shared<std::atomic<int>>(0);
    for (const char* cmd : {"ReadCert", "LOGIN"}) {
        SCOPED_TRACE(cmd);
        auto sem = std::make_shared<xpc::DispatchSemaphore>();
        c->resume();
        c->remoteObjectProxy()->SendCmd(cmd, std::string(cmd) == "LOGIN" ? Login(kBridgeUserPin) : Dictionary{},
                                        [replies, sem](const Dictionary&) {
                                            ++*replies;
                                            sem->signal();
                                        });
        EXPECT_FALSE(sem->wait(2s));  // the driver's own wait, shortened
        c->suspend();
    }
    ASSERT_GT(ServicePid(), 0);
    CmdResult r = token->dir().Ctl({"insert", "1", "--new", "--user-pin", kBridgeUserPin});
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    auto reply = CallBridge(*c, "ReadCert", {});
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, Only(false));  // a token without certificates
    EXPECT_EQ(replies->load(), 0);
}

TEST_F(BridgeService, OneClientLeavingDoesNotBreakTheOther) {
    TwoKeyToken();
    const Bytes data = SignData();
    auto a = BridgeClient();
    auto b = BridgeClient();
    ASSERT_TRUE(CallBridge(*a, "ReadCert", {}).has_value());
    ASSERT_TRUE(CallBridge(*b, "ReadCert", {}).has_value());
    const pid_t pid = ServicePid();
    a->invalidate();  // a leaves the bus: its service object and the shared handle go
    a.reset();
    for (int i = 0; i < 2; ++i) {
        auto reply = CallBridge(*b, "ReadCert", {});
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(ToBytes(*xpc::FindData(*reply, "Certs")), BridgeToken::Joined(certs));
    }
    auto login = CallBridge(*b, "LOGIN", Login(kBridgeUserPin));
    ASSERT_TRUE(login.has_value());
    ASSERT_EQ(*login, Only(true)) << "the right PIN was refused; stopping";
    auto sig = CallBridge(*b, "SIGN", Sign(16, data));
    ASSERT_TRUE(sig.has_value());
    ASSERT_NE(xpc::FindData(*sig, "SIGNATURE"), nullptr);
    EXPECT_EQ(OpensslVerify(certs[0], data, ToBytes(*xpc::FindData(*sig, "SIGNATURE"))), "");
    EXPECT_EQ(ServicePid(), pid);
}

TEST_F(BridgeService, ServiceSurvivesAClientThatLeavesMidCommand) {
    TwoKeyToken();
    auto b = BridgeClient();
    ASSERT_TRUE(CallBridge(*b, "ReadCert", {}).has_value());
    const pid_t pid = ServicePid();
    for (const char* cmd : {"ReadCert", "LOGIN"}) {
        auto a = BridgeClient();
        a->resume();
        a->remoteObjectProxy()->SendCmd(cmd, std::string(cmd) == "LOGIN" ? Login(kBridgeUserPin) : Dictionary{},
                                        [](const Dictionary&) {});
        std::this_thread::sleep_for(150ms);  // inside the service's 500 ms token search
        a->invalidate();
    }
    auto reply = CallBridge(*b, "ReadCert", {});
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(ToBytes(*xpc::FindData(*reply, "Certs")), BridgeToken::Joined(certs));
    EXPECT_EQ(ServicePid(), pid);
}

namespace {

// The signature of a "SIGN" reply, empty when there is none.
Bytes SignatureOf(const std::optional<Dictionary>& reply) {
    if (!reply) return {};
    const xpc::Data* sig = xpc::FindData(*reply, "SIGNATURE");
    return sig != nullptr ? ToBytes(*sig) : Bytes{};
}

}  // namespace

// Two clients on the bus at once, as the driver and any other program: what
// the second one does never signs for it without its own PIN, and never
// leaves the first one stuck.
TEST_F(BridgeService, TwoClientsKeepTheirOwnLogins) {
    TwoKeyToken();
    const Bytes data = SignData();
    struct Case {
        const char* what;
        // b's part, after a has read the list, logged in and signed.
        std::function<void(xpc::NSXPCConnection& b)> second;
        // a's next "SIGN" still signs; else it is told to log in again.
        bool aStillSigns;
    } cases[] = {
        {"b reads the list and leaves",
         [](xpc::NSXPCConnection& b) {
             auto list = CallBridge(b, "ReadCert", {});
             ASSERT_TRUE(list.has_value());
             EXPECT_EQ(xpc::FindBool(*list, "Status"), true);
             b.invalidate();
         },
         true},
        {"b signs without a login of its own",
         [&](xpc::NSXPCConnection& b) {
             ASSERT_TRUE(CallBridge(b, "ReadCert", {}).has_value());
             EXPECT_EQ(CallBridge(b, "SIGN", Sign(16, data)), LoginRequired());
             EXPECT_EQ(CallBridge(b, "SIGN", Sign(17, data)), LoginRequired());
         },
         true},
        {"b logs in with the right PIN and signs",
         [&](xpc::NSXPCConnection& b) {
             ASSERT_TRUE(CallBridge(b, "ReadCert", {}).has_value());
             ASSERT_EQ(CallBridge(b, "LOGIN", Login(kBridgeUserPin)), Only(true));
             EXPECT_EQ(OpensslVerify(certs[1], data, SignatureOf(CallBridge(b, "SIGN", Sign(17, data)))), "");
         },
         true},
        {"b gives a wrong PIN, then signs",
         [&](xpc::NSXPCConnection& b) {
             ASSERT_TRUE(CallBridge(b, "ReadCert", {}).has_value());
             EXPECT_EQ(CallBridge(b, "LOGIN", Login("00000000")), Only(false));
             EXPECT_EQ(CallBridge(b, "SIGN", Sign(16, data)), LoginRequired());
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto a = BridgeClient();
        ASSERT_TRUE(CallBridge(*a, "ReadCert", {}).has_value());
        ASSERT_EQ(CallBridge(*a, "LOGIN", Login(kBridgeUserPin)), Only(true)) << "the right PIN was refused; stopping";
        ASSERT_EQ(OpensslVerify(certs[0], data, SignatureOf(CallBridge(*a, "SIGN", Sign(16, data)))), "");
        {
            auto b = BridgeClient();
            c.second(*b);
        }
        if (c.aStillSigns) {
            for (int kid : {16, 17}) {
                EXPECT_EQ(OpensslVerify(certs[static_cast<std::size_t>(kid - 16)], data,
                                        SignatureOf(CallBridge(*a, "SIGN", Sign(kid, data)))),
                          "")
                    << kid;
            }
        } else {
            // Told to log in again, and not stuck: the PIN brings it back.
            EXPECT_EQ(CallBridge(*a, "SIGN", Sign(16, data)), LoginRequired());
            ASSERT_EQ(CallBridge(*a, "LOGIN", Login(kBridgeUserPin)), Only(true));
            EXPECT_EQ(OpensslVerify(certs[0], data, SignatureOf(CallBridge(*a, "SIGN", Sign(16, data)))), "");
        }
        a->invalidate();
    }
}

// The service ends between "LOGIN" and "SIGN" (an idle end, a crash): the new
// one asks for a login, then for the list, before it signs.
TEST_F(BridgeService, ServiceRestartBetweenLoginAndSign) {
    TwoKeyToken();
    const Bytes data = SignData();
    auto c = BridgeClient();
    ASSERT_TRUE(CallBridge(*c, "ReadCert", {}).has_value());
    ASSERT_EQ(CallBridge(*c, "LOGIN", Login(kBridgeUserPin)), Only(true)) << "the right PIN was refused; stopping";
    const pid_t old = ServicePid();
    ASSERT_GT(old, 0);
    kill(old, SIGTERM);
    ASSERT_TRUE(WaitProcessGone(old, 30s));
    ASSERT_TRUE(bus->WaitNameGone(kHdSmartTokenXPCServiceName, 30s));

    EXPECT_EQ(CallBridge(*c, "SIGN", Sign(16, data)), LoginRequired());
    EXPECT_NE(ServicePid(), old);
    ASSERT_EQ(CallBridge(*c, "LOGIN", Login(kBridgeUserPin)), Only(true));
    EXPECT_EQ(CallBridge(*c, "SIGN", Sign(16, data)), Only(false));  // no list read from this service
    ASSERT_TRUE(CallBridge(*c, "ReadCert", {}).has_value());
    EXPECT_EQ(OpensslVerify(certs[0], data, SignatureOf(CallBridge(*c, "SIGN", Sign(16, data)))), "");
}

// Three certificates, the middle one without a value (SoftHSM2 holds such a
// thing): the list skips it, and each key identifier still signs with the key
// of the certificate at its place in the list, never with the skipped one's.
// SoftHSM2 has no fixed search order; the empty one must come before another
// within a few fresh tokens.
TEST_F(BridgeService, EmptyCertificateValueKeepsKeyIdentifiersOnTheirCertificates) {
    TestCerts files;
    const KeyFiles keys[] = {files.MakeRsa("k1", "first"), files.MakeRsa("k2", "empty"), files.MakeRsa("k3", "third")};
    const Bytes data = SignData();
    bool sawEmptyBeforeAnother = false;
    for (int attempt = 0; attempt < 12 && !sawEmptyBeforeAnother; ++attempt) {
        SCOPED_TRACE(attempt);
        bus.reset();
        ForwardedSoftHsm hsm;
        ASSERT_TRUE(hsm.ok()) << hsm.error();
        const std::vector<Bytes> ders = {TestCerts::ReadFile(keys[0].certDer), Bytes{},
                                         TestCerts::ReadFile(keys[2].certDer)};
        for (std::uint8_t i = 0; i < 3; ++i) {
            ASSERT_EQ(hsm.ImportKey(keys[i].keyPem, "0" + std::to_string(i + 1)), "");
            ASSERT_EQ(hsm.CreateCertificate(ders[i], {static_cast<std::uint8_t>(i + 1)}), CKR_OK);
        }
        const auto values = hsm.CertificateValues();
        ASSERT_EQ(values.size(), 3u);
        sawEmptyBeforeAnother = !values.back().empty();
        StartBus();
        auto c = BridgeClient();
        auto reply = CallBridge(*c, "ReadCert", {});
        ASSERT_TRUE(reply.has_value());
        ASSERT_NE(xpc::FindData(*reply, "Certs"), nullptr);
        const auto pieces = SplitCertList(ToBytes(*xpc::FindData(*reply, "Certs")));
        // SoftHSM2 takes the PIN as typed (the forwarding module keeps the
        // maker's entry points, so the handle passes the bytes unchanged).
        const Bytes pin(hsm.userPin().begin(), hsm.userPin().end());
        ASSERT_EQ(CallBridge(*c, "LOGIN", {{"PASSWD", Value(ToData(pin))}}), Only(true));
        std::size_t signedWith = 0;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (pieces[i].empty()) continue;
            SCOPED_TRACE(i);
            EXPECT_EQ(OpensslVerify(pieces[i], data, SignatureOf(CallBridge(*c, "SIGN", Sign(16 + static_cast<int>(i), data)))),
                      "");
            ++signedWith;
        }
        EXPECT_EQ(signedWith, 2u);
        c->invalidate();
        bus.reset();  // the service leaves before its token does
    }
    EXPECT_TRUE(sawEmptyBeforeAnother) << "the empty value always came last";
}

// Another maker's module without the vendor table (SoftHSM2 itself): the
// service lists its certificate and signs with its key; openssl verifies.
TEST_F(BridgeService, StandardModuleWithoutTheVendorTableReadsAndSigns) {
    ForwardedSoftHsm hsm(/*forward=*/false);
    ASSERT_TRUE(hsm.ok()) << hsm.error();
    TestCerts files;
    const KeyFiles key = files.MakeRsa("std", "standard module");
    ASSERT_EQ(hsm.ImportKey(key.keyPem, "5a"), "");
    const Bytes der = TestCerts::ReadFile(key.certDer);
    ASSERT_EQ(hsm.CreateCertificate(der, {0x5a}), CKR_OK);
    StartBus();
    auto c = BridgeClient();
    auto list = CallBridge(*c, "ReadCert", {});
    ASSERT_TRUE(list.has_value()) << "no reply: the service refused the module";
    ASSERT_NE(xpc::FindData(*list, "Certs"), nullptr);
    EXPECT_EQ(ToBytes(*xpc::FindData(*list, "Certs")), der);
    // The PIN as the driver sends it, padded to 8 bytes.
    ASSERT_EQ(CallBridge(*c, "LOGIN", Login(hsm.userPin())), Only(true));
    const Bytes data = SignData();
    EXPECT_EQ(OpensslVerify(der, data, SignatureOf(CallBridge(*c, "SIGN", Sign(16, data)))), "");
    c->invalidate();
    bus.reset();  // the service leaves before its token does
}

// Without KEYDESK_TOKEN_LIBRARY the service loads the module the user chose
// in keydesk (keydesk.conf), as keydesk itself does.
TEST_F(BridgeService, ServiceLoadsTheModuleTheUserChose) {
    token = std::make_unique<BridgeToken>();
    ASSERT_TRUE(token->ok()) << token->error();
    token->ImportRsa("chosen", "c1");
    ASSERT_TRUE(token->ok()) << token->error();
    certs = token->CertificateValues();
    ASSERT_EQ(certs.size(), 1u);
    TempDir config("keydesk-bridge-config");
    ScopedEnv configHome("XDG_CONFIG_HOME", config.path());
    ScopedEnv noLibrary("KEYDESK_TOKEN_LIBRARY", std::nullopt);
    {
        // Nothing chosen: the compiled-in library, which is not here.
        StartBus();
        auto c = BridgeClient();
        const auto none = CallBridge(*c, "ReadCert", {}, 5s);
        EXPECT_TRUE(!none.has_value() || xpc::FindData(*none, "Certs") == nullptr);
        c->invalidate();
        bus.reset();
    }
    std::string error;
    ASSERT_TRUE(keydesk::SaveUserChosenModule(SimTokenLibraryPath(), &error)) << error;
    StartBus();
    auto c = BridgeClient();
    auto list = CallBridge(*c, "ReadCert", {});
    ASSERT_TRUE(list.has_value()) << "no reply: the service did not load the chosen module";
    ASSERT_NE(xpc::FindData(*list, "Certs"), nullptr);
    EXPECT_EQ(ToBytes(*xpc::FindData(*list, "Certs")), certs[0]);
    c->invalidate();
    bus.reset();
}

namespace {

// How often pattern occurs in the writable memory of a process (read through
// /proc/PID/mem, as anybody who can trace it can), -1 when it cannot be read.
long CountInMemory(pid_t pid, const Bytes& pattern) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
    if (!maps || mem < 0) {
        if (mem >= 0) close(mem);
        return -1;
    }
    long count = 0;
    std::string line;
    // Read in pieces that overlap by the pattern's length, so a copy across
    // two pieces is found once.
    constexpr std::size_t kPiece = 1 << 20;
    Bytes piece(kPiece + pattern.size());
    while (std::getline(maps, line)) {
        unsigned long begin = 0, end = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &begin, &end, perms) != 3 || perms[0] != 'r' || perms[1] != 'w')
            continue;
        // A sanitizer's shadow reservations span terabytes of nothing; the
        // service's own heap and stacks are far smaller.
        if (end - begin > (1ul << 30)) continue;
        for (unsigned long at = begin; at < end; at += kPiece) {
            const std::size_t want = static_cast<std::size_t>(std::min<unsigned long>(end - at, kPiece + pattern.size() - 1));
            const ssize_t n = pread(mem, piece.data(), want, static_cast<off_t>(at));
            if (n <= 0) break;
            const auto to = piece.begin() + n;
            // Only matches that start inside this piece (the overlap is the next one's).
            const auto startsBefore = piece.begin() + std::min<std::size_t>(static_cast<std::size_t>(n), kPiece);
            auto from = piece.begin();
            while ((from = std::search(from, to, pattern.begin(), pattern.end())) != to && from < startsBefore) {
                ++count;
                ++from;
            }
        }
    }
    close(mem);
    return count;
}

}  // namespace

// A right and a wrong "LOGIN" of two clients that then left: no copy of
// either PIN stays in the service's memory.
TEST_F(BridgeService, NoPinStaysInTheServicesMemoryAfterTheClientsLeft) {
    TwoKeyToken();
    const Bytes right = DriverPin(kBridgeUserPin);
    const Bytes wrong = DriverPin("97531");
    {
        auto a = BridgeClient();
        auto b = BridgeClient();
        ASSERT_EQ(CallBridge(*a, "LOGIN", Login(kBridgeUserPin)), Only(true));
        ASSERT_EQ(CallBridge(*b, "LOGIN", Login("97531")), Only(false));
        a->invalidate();
        b->invalidate();
    }
    const pid_t pid = ServicePid();
    ASSERT_GT(pid, 0);
    // The scan finds what the service surely holds: its bus name.
    const std::string name = kHdSmartTokenXPCServiceName;
    ASSERT_GT(CountInMemory(pid, Bytes(name.begin(), name.end())), 0) << "the service's memory cannot be read";
    // The service lets go of each client's objects once it sees it leave.
    long rightLeft = -1, wrongLeft = -1;
    EXPECT_TRUE(WaitFor(
        [&] {
            rightLeft = CountInMemory(pid, right);
            wrongLeft = CountInMemory(pid, wrong);
            return rightLeft == 0 && wrongLeft == 0;
        },
        20s))
        << "copies of the right PIN: " << rightLeft << ", of the wrong one: " << wrongLeft;
}
