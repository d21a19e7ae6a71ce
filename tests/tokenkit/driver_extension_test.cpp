// The driver extension as the system meets it: the built module loaded
// through its entry, the bridge service started by bus activation on a
// private session bus, the soft token behind it.
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <any>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "bridge_client.h"
#include "bridge_support.h"
#include "driver_support.h"
#include "private_bus.h"

using namespace keydesk::test;

namespace {

// One soft token and one bus for the process: the extension's bridge client
// is one per process and keeps its bus connection, as on the system. Each
// test puts a fresh token into slot 1 and starts with a fresh service.
struct Shared {
    std::unique_ptr<BridgeToken> token;
    std::unique_ptr<PrivateBus> bus;
};
Shared* g_shared = nullptr;

class DriverEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        g_shared = new Shared;
        // Stopped at exit, after the extension's client has closed its bus
        // connection (registered before the client exists, so it runs after).
        std::atexit([] {
            delete g_shared;
            g_shared = nullptr;
        });
        g_shared->token = std::make_unique<BridgeToken>(/*withToken=*/false);
        ASSERT_TRUE(g_shared->token->ok()) << g_shared->token->error();
        g_shared->bus = std::make_unique<PrivateBus>(KEYDESK_TEST_SERVICE_DIR);
        ASSERT_TRUE(g_shared->bus->ok()) << g_shared->bus->error();
    }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new DriverEnvironment);

Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes Message() {
    const std::string m = "a message the token signs for the system";
    return Bytes(m.begin(), m.end());
}

template <typename T>
std::optional<T> Property(const TKTokenKeychainItem& item, const char* key) {
    const std::any v = item.valueForKey(key);
    if (const T* p = std::any_cast<T>(&v)) return *p;
    return std::nullopt;
}

class DriverExtension : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(g_shared, nullptr);
        ASSERT_TRUE(host.ok()) << host.error();
    }
    const SimTokenDir& dir() const { return g_shared->token->dir(); }
    const std::string& certDir() const { return g_shared->token->certs().dir(); }

    // A new, empty token in slot 1 whose user PIN is pin.
    void FreshToken(const std::string& pin = kBridgeUserPin) {
        userPin = pin;
        // The service this bus started ends; the next command starts a new one
        // that has not seen the previous token.
        StopService(*g_shared->bus);
        CmdResult r = dir().Ctl({"insert", "1", "--new", "--user-pin", pin});
        ASSERT_EQ(r.exitCode, 0) << Describe(r);
    }
    void Add(const std::string& name, const std::string& keySpec, const std::string& idHex, bool certOnly = false,
             const std::string& serial = "") {
        CertFiles f = MakeCert(certDir(), name, keySpec, serial);
        CmdResult r = Import(dir(), f, idHex, userPin, certOnly);
        ASSERT_EQ(r.exitCode, 0) << Describe(r);
    }
    // A fresh token with one key pair and certificate (keySpec as MakeCert),
    // offered to the driver.
    std::shared_ptr<TKSmartCardToken> OneKeyToken(const std::string& keySpec) {
        FreshToken();
        Add("key", keySpec, "a1");
        return Token();
    }
    std::shared_ptr<TKSmartCardToken> Token() {
        NSError error;
        auto token = host.CreateToken(&error);
        EXPECT_NE(token, nullptr) << "error " << error.code;
        return token;
    }
    // A session logged in with the user PIN for the key.
    std::shared_ptr<TKTokenSession> LoggedIn(const std::shared_ptr<TKSmartCardToken>& token, long long keyNumber) {
        auto session = Session(token);
        auto key = KeyItem(*token, keyNumber);
        if (!session || !key) return nullptr;
        NSError error;
        if (!Authenticate(*session, *key, userPin, &error)) {
            ADD_FAILURE() << "login refused: " << error.code;
            return nullptr;
        }
        return session;
    }

    ExtensionHost host;
    std::string userPin = kBridgeUserPin;
};

}  // namespace

TEST_F(DriverExtension, TwoCertificatesPublishCertificateThenKeyEach) {
    FreshToken();
    Add("rsa", "rsa:2048", "a1");
    Add("ec", "ec:P-256", "b2");
    const auto values = g_shared->token->CertificateValues();
    ASSERT_EQ(values.size(), 2u);
    auto token = Token();
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(token->instanceID(), "HaldenSmartCardDriver");
    const auto& items = token->keychainContents().items();
    ASSERT_EQ(items.size(), 4u);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        auto cert = std::dynamic_pointer_cast<TKTokenKeychainCertificate>(items[2 * i]);
        auto key = std::dynamic_pointer_cast<TKTokenKeychainKey>(items[2 * i + 1]);
        ASSERT_NE(cert, nullptr);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(cert->objectID(), TKTokenObjectID::data({static_cast<unsigned char>(0x20 + i)}));
        EXPECT_EQ(cert->data(), values[i]);
        EXPECT_EQ(key->objectID(), TKTokenObjectID::number(16 + static_cast<long long>(i)));
        EXPECT_EQ(Property<TKTokenObjectID>(*key, "certificateID"), cert->objectID());
        EXPECT_EQ(Property<long long>(*key, "keyID"), 16 + static_cast<long long>(i));
        EXPECT_EQ(Property<bool>(*key, "alwaysAuthenticate"), false);
        EXPECT_TRUE(key->canSign());
        EXPECT_TRUE(key->suitableForLogin());
        EXPECT_FALSE(key->canDecrypt());
        EXPECT_FALSE(key->canPerformKeyExchange());
        EXPECT_EQ(key->constraints(),
                  (std::map<TKTokenOperation, TKTokenOperationConstraint>{{TKTokenOperationSignData, "PIN"}}));
        // Key type and size come from the certificate.
        const bool rsa = key->keyType() == kSecAttrKeyTypeRSA;
        EXPECT_EQ(key->keySizeInBits(), rsa ? 2048 : 256);
        EXPECT_EQ(Property<long long>(*key, "algID"), rsa ? 7 : 17);
    }
}

// A DER certificate can hold 0x7C 0x7C by chance (here in its serial). It
// keeps its item, and the certificate after it keeps the service's position,
// so its key signs with the key that belongs to it.
TEST_F(DriverExtension, CertificateHoldingTheSeparatorKeepsItsPosition) {
    FreshToken();
    Add("first", "ec:P-256", "01");
    Add("bars", "ec:P-256", "02", false, "0x7C7C7C7C7C7C7C7C");
    Add("third", "ec:P-256", "03");
    const auto values = g_shared->token->CertificateValues();
    ASSERT_EQ(values.size(), 3u);
    const Bytes bars = {0x7C, 0x7C};
    auto holds = [&](const Bytes& v) { return std::search(v.begin(), v.end(), bars.begin(), bars.end()) != v.end(); };
    const auto at = std::find_if(values.begin(), values.end(), holds) - values.begin();
    ASSERT_LT(at, 2) << "the certificate with the separator bytes must not be the last one";

    auto token = Token();
    ASSERT_NE(token, nullptr);
    const auto& items = token->keychainContents().items();
    ASSERT_EQ(items.size(), 6u);
    for (std::size_t i = 0; i < 3; ++i) {
        auto cert = std::dynamic_pointer_cast<TKTokenKeychainCertificate>(items[2 * i]);
        ASSERT_NE(cert, nullptr);
        EXPECT_EQ(cert->data(), values[i]) << i;
        EXPECT_EQ(items[2 * i + 1]->objectID(), TKTokenObjectID::number(16 + static_cast<long long>(i)));
    }
    // Every key, the ones after the certificate with the bars included, signs
    // with its own private key.
    auto session = LoggedIn(token, 16);
    ASSERT_NE(session, nullptr);
    for (long long number = 16; number < 19; ++number) {
        SCOPED_TRACE(number);
        auto key = KeyItem(*token, number);
        ASSERT_NE(key, nullptr);
        NSError error;
        auto sig = TKHostSign(*session, *key, kSecKeyAlgorithmECDSASignatureMessageX962SHA256, Message(), &error);
        ASSERT_TRUE(sig.has_value()) << error.code;
        EXPECT_EQ(OpensslDgstVerify(values[static_cast<std::size_t>(number - 16)], Message(), *sig), "");
    }
}

TEST_F(DriverExtension, InvalidCardGivesATokenWithoutItems) {
    FreshToken();
    Add("rsa", "rsa:2048", "a1");
    NSError error;
    auto token = host.CreateToken(&error, /*validCard=*/false);
    ASSERT_NE(token, nullptr) << error.code;
    EXPECT_TRUE(token->keychainContents().items().empty());
}

TEST_F(DriverExtension, TokenWithoutCertificatesIsNotCreated) {
    FreshToken();
    NSError error;
    EXPECT_EQ(host.CreateToken(&error), nullptr);
    EXPECT_EQ(error.domain, TKErrorDomain);
    EXPECT_EQ(error.code, TKErrorCodeObjectNotFound);
}

TEST_F(DriverExtension, PinConstraintsAndTheSystemLogEntry) {
    auto token = OneKeyToken("rsa:2048");
    ASSERT_NE(token, nullptr);
    auto session = Session(token);
    ASSERT_NE(session, nullptr);
    for (const char* constraint : {"PIN", "PINAlways"}) {
        NSError error;
        EXPECT_NE(session->delegate()->tokenSessionBeginAuthForOperation(*session, TKTokenOperationSignData,
                                                                          constraint, &error),
                  nullptr)
            << constraint;
    }
    // The system log at error level, copied to standard error (LOG_PERROR),
    // which is caught in a file while the constraint is refused.
    TempDir tmp("keydesk-syslog");
    const std::string logFile = tmp.File("log");
    for (const char* constraint : {"Biometry", "pin", ""}) {
        SCOPED_TRACE(constraint);
        openlog("driver-test", LOG_PERROR, LOG_USER);
        const int oldMask = setlogmask(LOG_MASK(LOG_ERR));
        std::fflush(stderr);
        const int saved = dup(STDERR_FILENO);
        FILE* f = std::fopen(logFile.c_str(), "w");
        ASSERT_NE(f, nullptr);
        dup2(fileno(f), STDERR_FILENO);
        NSError error;
        auto op = session->delegate()->tokenSessionBeginAuthForOperation(*session, TKTokenOperationSignData,
                                                                          constraint, &error);
        std::fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
        std::fclose(f);
        setlogmask(oldMask);
        closelog();
        EXPECT_EQ(op, nullptr);
        EXPECT_EQ(error.domain, TKErrorDomain);
        EXPECT_EQ(error.code, TKErrorCodeBadParameter);
        const Bytes log = ReadAll(logFile);
        const std::string text(log.begin(), log.end());
        EXPECT_NE(text.find(std::string("attempt to evaluate unsupported constraint ") + constraint), std::string::npos)
            << text;
    }
}

// The PIN goes as 8 bytes padded with 0xFF; the token's own PIN is the
// unpadded text. A PIN longer than 8 bytes goes whole and logs in too.
TEST_F(DriverExtension, PinsOfFourAndFourteenCharactersLogIn) {
    for (const std::string pin : {"1234", "0123456789abcd"}) {
        SCOPED_TRACE(pin);
        FreshToken(pin);
        Add("k" + std::to_string(pin.size()), "ec:P-256", "a1");
        auto token = Token();
        ASSERT_NE(token, nullptr);
        auto session = LoggedIn(token, 16);
        ASSERT_NE(session, nullptr);
        EXPECT_TRUE(token->smartCard()->sensitive());
        const std::any& context = token->smartCard()->context();
        ASSERT_NE(std::any_cast<bool>(&context), nullptr);
        EXPECT_TRUE(std::any_cast<bool>(context));
        NSError error;
        auto sig = TKHostSign(*session, *KeyItem(*token, 16), kSecKeyAlgorithmECDSASignatureMessageX962SHA256,
                              Message(), &error);
        EXPECT_TRUE(sig.has_value()) << error.code;
    }
}

TEST_F(DriverExtension, WrongPinFailsAndCostsOneTry) {
    auto token = OneKeyToken("rsa:2048");
    ASSERT_NE(token, nullptr);
    auto session = Session(token);
    auto key = KeyItem(*token, 16);
    ASSERT_NE(key, nullptr);
    const int before = UserPinTriesLeft();
    ASSERT_GT(before, 1);
    NSError error;
    EXPECT_FALSE(Authenticate(*session, *key, "654321", &error));
    EXPECT_EQ(error.domain, TKErrorDomain);
    EXPECT_EQ(error.code, TKErrorCodeAuthenticationFailed);
    EXPECT_EQ(UserPinTriesLeft(), before - 1);
    EXPECT_FALSE(token->smartCard()->sensitive());
    // Still not logged in: signing needs authentication.
    NSError signError;
    EXPECT_FALSE(TKHostSign(*session, *key, kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA256, Message(), &signError));
    EXPECT_EQ(signError.code, TKErrorCodeAuthenticationNeeded);
}

TEST_F(DriverExtension, SignBeforeLoginNeedsAuthentication) {
    auto token = OneKeyToken("rsa:2048");
    ASSERT_NE(token, nullptr);
    auto session = Session(token);
    NSError error;
    auto sig = TKHostSign(*session, *KeyItem(*token, 16), kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA256,
                          Message(), &error);
    EXPECT_FALSE(sig.has_value());
    EXPECT_EQ(error.domain, TKErrorDomain);
    EXPECT_EQ(error.code, TKErrorCodeAuthenticationNeeded);
}

// The framework hands the raw RSA step the DigestInfo; the service pads it
// once. Every digest the chain allows gives a signature openssl accepts.
TEST_F(DriverExtension, RsaSignaturesVerifyForEveryDigest) {
    auto token = OneKeyToken("rsa:2048");
    ASSERT_NE(token, nullptr);
    const Bytes cert = g_shared->token->CertificateValues().at(0);
    auto session = LoggedIn(token, 16);
    ASSERT_NE(session, nullptr);
    auto key = KeyItem(*token, 16);
    struct Case {
        SecKeyAlgorithm algorithm;
        const char* digest;
    } cases[] = {
        {kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA1, "sha1"},
        {kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA224, "sha224"},
        {kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA256, "sha256"},
        {kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA384, "sha384"},
        {kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA512, "sha512"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.digest);
        NSError error;
        auto sig = TKHostSign(*session, *key, c.algorithm, Message(), &error);
        ASSERT_TRUE(sig.has_value()) << error.code;
        EXPECT_EQ(sig->size(), 256u);
        EXPECT_EQ(OpensslDgstVerify(cert, Message(), *sig, c.digest), "");
        EXPECT_TRUE(SecKeyVerifySignature(SecCertificateCopyKey(SecCertificateCreateWithData(cert)), c.algorithm,
                                          Message(), *sig, nullptr));
    }
}

TEST_F(DriverExtension, EcP256SignatureIsDerAndVerifies) {
    auto token = OneKeyToken("ec:P-256");
    ASSERT_NE(token, nullptr);
    const Bytes cert = g_shared->token->CertificateValues().at(0);
    auto session = LoggedIn(token, 16);
    ASSERT_NE(session, nullptr);
    auto key = KeyItem(*token, 16);
    NSError error;
    auto sig = TKHostSign(*session, *key, kSecKeyAlgorithmECDSASignatureMessageX962SHA256, Message(), &error);
    ASSERT_TRUE(sig.has_value()) << error.code;
    ASSERT_FALSE(sig->empty());
    EXPECT_EQ((*sig)[0], 0x30);  // a DER SEQUENCE, not r || s
    EXPECT_EQ(OpensslDgstVerify(cert, Message(), *sig), "");
    // SHA-384 is not an algorithm of a P-256 key.
    NSError other;
    EXPECT_FALSE(TKHostSign(*session, *key, kSecKeyAlgorithmECDSASignatureMessageX962SHA384, Message(), &other));
    EXPECT_EQ(other.code, TKErrorCodeNotImplemented);
}

TEST_F(DriverExtension, UnknownKeyGivesObjectNotFound) {
    auto token = OneKeyToken("rsa:2048");
    ASSERT_NE(token, nullptr);
    auto session = LoggedIn(token, 16);
    ASSERT_NE(session, nullptr);
    const TKTokenKeyAlgorithm alg(TKSignatureAlgorithmChain(kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA256), 3);
    for (const TKTokenObjectID& id : {TKTokenObjectID::number(17), TKTokenObjectID::number(26),
                                      TKTokenObjectID::data({0x20})}) {
        SCOPED_TRACE(id.description());
        NSError error;
        EXPECT_FALSE(session->delegate()->tokenSessionSignData(*session, Message(), id, alg, &error));
        EXPECT_EQ(error.code, TKErrorCodeObjectNotFound);
    }
}

TEST_F(DriverExtension, SupportedAlgorithmTable) {
    FreshToken();
    Add("rsa", "rsa:2048", "a1");
    Add("p256", "ec:P-256", "b2");
    Add("p384", "ec:P-384", "c3", /*certOnly=*/true);
    Add("p521", "ec:P-521", "d4", /*certOnly=*/true);
    auto token = Token();
    ASSERT_NE(token, nullptr);
    auto session = Session(token);
    ASSERT_NE(session, nullptr);
    // Key numbers by key kind, from the published items.
    std::map<std::string, long long> keyOf;
    for (long long n = 16; n < 20; ++n) {
        auto key = KeyItem(*token, n);
        ASSERT_NE(key, nullptr) << n;
        keyOf[key->keyType() == kSecAttrKeyTypeRSA ? "rsa" : "p" + std::to_string(key->keySizeInBits())] = n;
    }
    ASSERT_EQ(keyOf.size(), 4u);
    struct Case {
        const char* key;
        TKTokenOperation operation;
        SecKeyAlgorithm requested;  // the chain
        SecKeyAlgorithm step;       // the step asked about
        bool supported;
    } cases[] = {
        {"rsa", TKTokenOperationSignData, kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA256, kSecKeyAlgorithmRSASignatureRaw, true},
        {"rsa", TKTokenOperationSignData, kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA1, kSecKeyAlgorithmRSASignatureRaw, true},
        {"rsa", TKTokenOperationSignData, kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA256, kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA256, false},
        {"rsa", TKTokenOperationSignData, kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA256, kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256, false},
        {"rsa", TKTokenOperationSignData, kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA256, kSecKeyAlgorithmRSASignatureDigestPKCS1v15Raw, false},
        {"rsa", TKTokenOperationSignData, kSecKeyAlgorithmRSASignatureRaw, kSecKeyAlgorithmRSASignatureRaw, false},
        {"rsa", TKTokenOperationSignData, kSecKeyAlgorithmECDSASignatureDigestX962SHA256, kSecKeyAlgorithmECDSASignatureDigestX962SHA256, false},
        {"rsa", TKTokenOperationDecryptData, kSecKeyAlgorithmRSAEncryptionRaw, kSecKeyAlgorithmRSAEncryptionRaw, false},
        {"p256", TKTokenOperationSignData, kSecKeyAlgorithmECDSASignatureMessageX962SHA256, kSecKeyAlgorithmECDSASignatureDigestX962SHA256, true},
        {"p256", TKTokenOperationSignData, kSecKeyAlgorithmECDSASignatureMessageX962SHA256, kSecKeyAlgorithmECDSASignatureMessageX962SHA256, false},
        {"p256", TKTokenOperationSignData, kSecKeyAlgorithmECDSASignatureMessageX962SHA256, kSecKeyAlgorithmECDSASignatureDigestX962, false},
        {"p256", TKTokenOperationSignData, kSecKeyAlgorithmECDSASignatureDigestX962SHA384, kSecKeyAlgorithmECDSASignatureDigestX962SHA384, false},
        {"p256", TKTokenOperationSignData, kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA256, kSecKeyAlgorithmRSASignatureRaw, false},
        {"p256", TKTokenOperationPerformKeyExchange, kSecKeyAlgorithmECDHKeyExchangeStandard, kSecKeyAlgorithmECDHKeyExchangeStandard, false},
        {"p384", TKTokenOperationSignData, kSecKeyAlgorithmECDSASignatureDigestX962SHA384, kSecKeyAlgorithmECDSASignatureDigestX962SHA384, true},
        {"p384", TKTokenOperationSignData, kSecKeyAlgorithmECDSASignatureDigestX962SHA256, kSecKeyAlgorithmECDSASignatureDigestX962SHA256, false},
        {"p521", TKTokenOperationSignData, kSecKeyAlgorithmECDSASignatureDigestX962SHA256, kSecKeyAlgorithmECDSASignatureDigestX962SHA256, false},
        {"p521", TKTokenOperationSignData, kSecKeyAlgorithmECDSASignatureDigestX962SHA384, kSecKeyAlgorithmECDSASignatureDigestX962SHA384, false},
        {"p521", TKTokenOperationSignData, kSecKeyAlgorithmECDSASignatureDigestX962SHA512, kSecKeyAlgorithmECDSASignatureDigestX962, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::string(c.requested) + " at " + std::string(c.step));
        std::vector<SecKeyAlgorithm> chain = TKSignatureAlgorithmChain(c.requested);
        if (chain.empty()) chain = {c.requested};
        const auto step = std::find(chain.begin(), chain.end(), c.step) - chain.begin();
        ASSERT_LT(static_cast<std::size_t>(step), chain.size());
        const TKTokenKeyAlgorithm alg(chain, static_cast<std::size_t>(step));
        EXPECT_EQ(session->delegate()->tokenSessionSupportsOperation(*session, c.operation,
                                                                     TKTokenObjectID::number(keyOf[c.key]), alg),
                  c.supported);
    }
    // A key that is not on the token supports nothing.
    const TKTokenKeyAlgorithm raw(TKSignatureAlgorithmChain(kSecKeyAlgorithmRSASignatureDigestPKCS1v15Raw), 1);
    EXPECT_FALSE(session->delegate()->tokenSessionSupportsOperation(*session, TKTokenOperationSignData,
                                                                    TKTokenObjectID::number(30), raw));
}

TEST_F(DriverExtension, KeyExchangeAndDecryptionAreRefused) {
    auto token = OneKeyToken("ec:P-256");
    ASSERT_NE(token, nullptr);
    auto session = LoggedIn(token, 16);
    ASSERT_NE(session, nullptr);
    const TKTokenKeyAlgorithm ecdh({kSecKeyAlgorithmECDHKeyExchangeStandard}, 0);
    NSError error;
    EXPECT_FALSE(session->delegate()->tokenSessionPerformKeyExchange(*session, Bytes(65, 4), TKTokenObjectID::number(16),
                                                                     ecdh, &error));
    EXPECT_EQ(error.domain, TKErrorDomain);
    EXPECT_EQ(error.code, TKErrorCodeAuthenticationNeeded);
    EXPECT_EQ(error.localizedDescription, "Authentication required!");
    // The bridge has no decryption; a key that cannot decrypt is refused
    // instead of signing the ciphertext.
    NSError decrypt;
    const TKTokenKeyAlgorithm rsaRaw({kSecKeyAlgorithmRSAEncryptionRaw}, 0);
    EXPECT_FALSE(session->delegate()->tokenSessionDecryptData(*session, Bytes(32, 1), TKTokenObjectID::number(16),
                                                              rsaRaw, &decrypt));
    EXPECT_EQ(decrypt.code, TKErrorCodeBadParameter);
}

// Another program on the bus beside the driver: the driver's login and
// signatures go on whatever it does, and where its doing ends the token's
// login (a wrong PIN), the driver asks for the PIN again instead of failing
// for good.
TEST_F(DriverExtension, AnotherClientNeverLeavesTheDriverStuck) {
    auto token = OneKeyToken("rsa:2048");
    ASSERT_NE(token, nullptr);
    const Bytes cert = g_shared->token->CertificateValues().at(0);
    auto session = LoggedIn(token, 16);
    ASSERT_NE(session, nullptr);
    auto key = KeyItem(*token, 16);
    auto sign = [&](NSError* error) {
        return TKHostSign(*session, *key, kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA256, Message(), error);
    };
    NSError first;
    auto sig = sign(&first);
    ASSERT_TRUE(sig.has_value()) << first.code;

    // tokenhost in another process reads the list and leaves.
    CmdResult list = RunCommand({KEYDESK_TEST_TOKENHOST, "list"}, std::chrono::seconds(120));
    ASSERT_EQ(list.exitCode, 0) << Describe(list);
    for (int i = 0; i < 2; ++i) {
        NSError error;
        sig = sign(&error);
        ASSERT_TRUE(sig.has_value()) << "after tokenhost list: error " << error.code;
        EXPECT_EQ(OpensslDgstVerify(cert, Message(), *sig), "");
    }

    // Another client asks for a signature without a PIN: refused.
    auto other = BridgeClient();
    ASSERT_TRUE(CallBridge(*other, "ReadCert", {}).has_value());
    const Bytes digestInfo(51, 0x11);
    auto stolen = CallBridge(*other, "SIGN",
                             {{"KID", xpc::Value(16)}, {"SIGNDATA", xpc::Value(xpc::Data(digestInfo.begin(), digestInfo.end()))}});
    ASSERT_TRUE(stolen.has_value());
    EXPECT_EQ(xpc::FindData(*stolen, "SIGNATURE"), nullptr);
    EXPECT_EQ(xpc::FindBool(*stolen, "Status"), false);

    // Its wrong PIN ends the token's login: the driver's next signature asks
    // for authentication, and the PIN brings it back.
    const Bytes wrong = DriverPin("00000000");
    EXPECT_EQ(CallBridge(*other, "LOGIN", {{"PASSWD", xpc::Value(xpc::Data(wrong.begin(), wrong.end()))}}),
              (xpc::Dictionary{{"Status", xpc::Value(false)}}));
    other->invalidate();
    NSError needed;
    EXPECT_FALSE(sign(&needed).has_value());
    EXPECT_EQ(needed.domain, TKErrorDomain);
    EXPECT_EQ(needed.code, TKErrorCodeAuthenticationNeeded);
    NSError again;
    ASSERT_TRUE(Authenticate(*session, *key, userPin, &again)) << again.code;
    NSError last;
    sig = sign(&last);
    ASSERT_TRUE(sig.has_value()) << last.code;
    EXPECT_EQ(OpensslDgstVerify(cert, Message(), *sig), "");
}

// The service ends between the PIN and the signature: the signature asks for
// authentication (not "object not found"), and after the PIN the driver,
// having read the list again from the new service, signs.
TEST_F(DriverExtension, ServiceRestartBetweenLoginAndSignAsksForThePinAgain) {
    auto token = OneKeyToken("ec:P-256");
    ASSERT_NE(token, nullptr);
    const Bytes cert = g_shared->token->CertificateValues().at(0);
    auto session = LoggedIn(token, 16);
    ASSERT_NE(session, nullptr);
    auto key = KeyItem(*token, 16);
    StopService(*g_shared->bus);
    NSError needed;
    EXPECT_FALSE(TKHostSign(*session, *key, kSecKeyAlgorithmECDSASignatureMessageX962SHA256, Message(), &needed));
    EXPECT_EQ(needed.code, TKErrorCodeAuthenticationNeeded);
    NSError again;
    ASSERT_TRUE(Authenticate(*session, *key, userPin, &again)) << again.code;
    NSError error;
    auto sig = TKHostSign(*session, *key, kSecKeyAlgorithmECDSASignatureMessageX962SHA256, Message(), &error);
    ASSERT_TRUE(sig.has_value()) << error.code;
    EXPECT_EQ(OpensslDgstVerify(cert, Message(), *sig), "");
}
