// HdSmartTokenXPC as the driver meets it: started by bus activation on a
// private session bus, the soft token behind it, commands sent through the
// client side of the inter-process layer.
#include <gtest/gtest.h>

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "bridge_client.h"
#include "bridge_support.h"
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
    EXPECT_EQ(*sign, Only(false));

    auto again = CallBridge(*c, "LOGIN", Login(kBridgeUserPin));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, Only(true));
    auto signed_ = CallBridge(*c, "SIGN", Sign(16, SignData()));
    ASSERT_TRUE(signed_.has_value());
    EXPECT_EQ(xpc::FindBool(*signed_, "Status"), true);
}

// A private certificate appears in the search only after login and comes
// before the public one: key identifier 16, handed out for the public
// certificate, would name the private one's key. The service refuses until
// the client has read the new list.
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
    EXPECT_EQ(*shifted, Only(false));

    // A client that read no list has been handed no key identifier.
    auto other = BridgeClient();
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
    EXPECT_EQ(*before, Only(false));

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
