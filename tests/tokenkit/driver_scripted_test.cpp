// The driver against a scripted bridge service that this test runs on a
// private session bus under the service's name: what exactly the driver
// sends, and what it makes of replies the real service gives rarely (lists
// with separators in odd places, empty answers).
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "driver_support.h"
#include "private_bus.h"
#include "support/test_certs.h"
#include "xpc/HdSmartTokenXPCProtocol.h"

using namespace keydesk::test;
using xpc::Dictionary;
using xpc::Value;

namespace {

using Answer = std::function<std::optional<Dictionary>(const std::string& command, const Dictionary& request)>;

// The service: records every command and answers as the test says (no
// answer at all for nullopt).
struct Script {
    // Guards both fields below: SendCmd records a command and reads the answer under it, while the
    // test body goes through Set and Seen.
    std::mutex mutex;
    std::vector<std::pair<std::string, Dictionary>> seen;
    Answer answer;

    // Starts a fresh recording along with the new answer, so a later count in Seen covers just the
    // commands sent since the latest Set. Tests rely on this to drop the ReadCert that creating a
    // token leaves behind.
    void Set(Answer a) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.clear();
        answer = std::move(a);
    }
    // Returns a copy, so the caller can inspect the commands without holding the lock.
    std::vector<std::pair<std::string, Dictionary>> Seen() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
};
// Global because a new ScriptedService object is made for each accepted connection. The recording
// and the answer must outlive those objects and be reachable from the test body.
Script g_script;

class ScriptedService : public HdSmartTokenXPCProtocol {
public:
    // The command is recorded before the answer runs, so it shows up in Seen even if the answer
    // throws or yields nullopt. The function is copied under the lock and called after it is
    // released, so test code runs without the mutex held. With nullopt, or before the first Set,
    // reply is not called; an exception from the answer leaves SendCmd, which the "Failed" case
    // below depends on.
    void SendCmd(const std::string& command, const Dictionary& request, xpc::ReplyBlock reply) override {
        Answer answer;
        {
            std::lock_guard<std::mutex> lock(g_script.mutex);
            g_script.seen.emplace_back(command, request);
            answer = g_script.answer;
        }
        std::optional<Dictionary> a = answer ? answer(command, request) : std::nullopt;
        if (a && reply) reply(*a);
    }
};

class Delegate : public xpc::NSXPCListenerDelegate {
public:
    // The interface and the object are set before resume, so that the connection is complete when
    // its first command is delivered.
    bool shouldAcceptNewConnection(xpc::NSXPCListener&, const std::shared_ptr<xpc::NSXPCConnection>& c) override {
        c->setExportedInterface(HdSmartTokenXPCInterface());
        c->setExportedObject(std::make_shared<ScriptedService>());
        c->resume();
        return true;
    }
};

// Certificates made once: a, b, and one whose serial holds 0x7C 0x7C.
struct Shared {
    // Members are destroyed in reverse order, so the order here matters: the listener goes first,
    // while the delegate it points to and the bus it runs on still exist.
    TempDir dir{"keydesk-scripted"};
    NSData a, b, bars;
    std::unique_ptr<PrivateBus> bus;
    Delegate delegate;
    std::unique_ptr<xpc::NSXPCListener> listener;
};
// Null until the environment's SetUp has run and again after the exit handler. The fixture checks
// it before a test body runs.
Shared* g = nullptr;

class ScriptedEnvironment : public ::testing::Environment {
public:
    // The bus has to be up before the listener can register the service name on it. If the bus
    // fails to start, the assertion leaves listener null, a state the exit handler allows for.
    void SetUp() override {
        g = new Shared;
        // Stopped at exit, after the extension's client has closed its bus
        // connection (registered before the client exists, so it runs after).
        std::atexit([] {
            if (g->listener) g->listener->invalidate();
            delete g;
            g = nullptr;
        });
        // The key types matter to the signing tests: a holds an RSA key and b an EC key, so a list
        // of a then b gives an RSA key numbered 16 and an EC key numbered 17.
        g->a = TestCerts::ReadFile(MakeCert(g->dir.path(), "a", "rsa:2048").certDer);
        g->b = TestCerts::ReadFile(MakeCert(g->dir.path(), "b", "ec:P-256").certDer);
        // The serial is six 0x7C bytes in a row, and the list separator is two of them. Cutting
        // the list at each such pair would break this certificate apart.
        g->bars = TestCerts::ReadFile(MakeCert(g->dir.path(), "bars", "ec:P-256", "0x7C7C7C7C7C7C").certDer);
        g->bus = std::make_unique<PrivateBus>();
        ASSERT_TRUE(g->bus->ok()) << g->bus->error();
        g->listener = std::make_unique<xpc::NSXPCListener>(kHdSmartTokenXPCServiceName, HdSmartTokenXPCInterface());
        g->listener->setDelegate(&g->delegate);
        ASSERT_TRUE(g->listener->resumeAsync()) << g->listener->error();
    }
};
// Registered during static initialization, before the tests are run. GoogleTest takes ownership of
// the environment object.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new ScriptedEnvironment);

xpc::Data ToData(const NSData& d) { return xpc::Data(d.begin(), d.end()); }
NSData ToBytes(const xpc::Data& d) { return NSData(d.begin(), d.end()); }

// ReadCert answers with this list, LOGIN and SIGN as given.
Answer Service(NSData list, bool loginOk = true, std::optional<NSData> signature = NSData{1, 2, 3}) {
    return [list, loginOk, signature](const std::string& cmd, const Dictionary&) -> std::optional<Dictionary> {
        if (cmd == "ReadCert") return Dictionary{{"Status", Value(true)}, {"Certs", Value(ToData(list))}};
        if (cmd == "LOGIN") return Dictionary{{"Status", Value(loginOk)}};
        if (cmd == "SIGN") {
            if (!signature) return Dictionary{{"Status", Value(false)}};
            return Dictionary{{"Status", Value(true)}, {"SIGNATURE", Value(ToData(*signature))}};
        }
        return Dictionary{{"Status", Value(false)}};
    };
}

// Computes the expected hash directly with OpenSSL, so the signing test does not depend on the
// driver's own digest step.
NSData Sha256(const NSData& m) {
    NSData h(32);
    unsigned int n = 0;
    EVP_Digest(m.data(), m.size(), h.data(), &n, EVP_sha256(), nullptr);
    return h;
}

const NSData kMessage = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};

class DriverScripted : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(g, nullptr);
        ASSERT_TRUE(host.ok()) << host.error();
    }
    // Leaves its script installed and the ReadCert recorded, so a test that counts commands calls
    // Set again first. A failure is reported with EXPECT because ASSERT cannot be used in a
    // function that returns a value; callers check for null themselves.
    std::shared_ptr<TKSmartCardToken> Token(NSData list) {
        g_script.Set(Service(std::move(list)));
        NSError error;
        auto token = host.CreateToken(&error);
        EXPECT_NE(token, nullptr) << error.code;
        return token;
    }
    // A session whose PIN operation the service confirmed.
    std::shared_ptr<TKTokenSession> LoggedIn(const std::shared_ptr<TKSmartCardToken>& token) {
        // An empty list is enough here: the token was built from its certificates earlier, and the
        // login needs just the default LOGIN answer of Status true.
        g_script.Set(Service({}));
        auto session = Session(token);
        NSError error;
        // The key item is dereferenced unchecked, so the token must have a certificate at position
        // 0, which is what gives it key 16.
        if (!session || !Authenticate(*session, *KeyItem(*token, 16), "123456", &error)) return nullptr;
        return session;
    }
    ExtensionHost host;
};

}  // namespace

// Which certificate gets which identifiers, for lists the real service sends
// rarely or never.
TEST_F(DriverScripted, ListsPublishEachCertificateAtItsPosition) {
    const NSData junk = {'n', 'o', 't', ' ', 'a', ' ', 'c', 'e', 'r', 't'};
    NSData twelve;
    // Grows the list by one certificate per pass: b alone at i = 0, two copies at i = 1, twelve
    // after i = 11. The matching case expects ten published, positions 0 to 9, so the last two are
    // dropped.
    for (int i = 0; i < 12; ++i) twelve = i == 0 ? g->b : JoinCertList({twelve, g->b});
    struct Case {
        const char* what;
        NSData list;
        // The position counts pieces of the list, including those that are not certificates. In
        // the list a, junk, b the second published certificate is therefore at position 2, not 1.
        std::vector<std::pair<std::size_t, NSData>> published;  // position, certificate
    } cases[] = {
        {"two", JoinCertList({g->a, g->b}), {{0, g->a}, {1, g->b}}},
        {"trailing separator", JoinCertList({g->a, g->b}, true), {{0, g->a}, {1, g->b}}},
        {"separator bytes inside the first", JoinCertList({g->bars, g->a, g->b}), {{0, g->bars}, {1, g->a}, {2, g->b}}},
        {"a piece that is no certificate", JoinCertList({g->a, junk, g->b}), {{0, g->a}, {2, g->b}}},
        {"an empty piece", JoinCertList({g->a, {}, g->b}), {{0, g->a}, {2, g->b}}},
        {"twelve", twelve, {{0, g->b}, {1, g->b}, {2, g->b}, {3, g->b}, {4, g->b}, {5, g->b}, {6, g->b}, {7, g->b},
                            {8, g->b}, {9, g->b}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto token = Token(c.list);
        ASSERT_NE(token, nullptr);
        const auto& items = token->keychainContents().items();
        // Two items per certificate: the certificate at the even index 2 * k, its key right after
        // it.
        ASSERT_EQ(items.size(), 2 * c.published.size());
        for (std::size_t k = 0; k < c.published.size(); ++k) {
            const auto [position, der] = c.published[k];
            auto cert = std::dynamic_pointer_cast<TKTokenKeychainCertificate>(items[2 * k]);
            ASSERT_NE(cert, nullptr);
            // The certificate's ID is one data byte and the key's ID is a number, both derived
            // from the position. Position 2 gives the byte 0x22 and the key number 18, even if the
            // piece at position 1 was skipped.
            EXPECT_EQ(cert->objectID(), TKTokenObjectID::data({static_cast<unsigned char>(0x20 + position)}));
            EXPECT_EQ(cert->data(), der);
            EXPECT_EQ(items[2 * k + 1]->objectID(), TKTokenObjectID::number(16 + static_cast<long long>(position)));
        }
    }
}

// A refused read, a missing list, an empty list and a list of two pieces that are no certificates
// must look the same to the caller: no token, with the object-not-found error.
TEST_F(DriverScripted, NoCertificateMeansNoToken) {
    struct Case {
        const char* what;
        Answer answer;
    } cases[] = {
        {"Status true, empty Certs", Service({})},
        {"Status true, no Certs", [](const std::string&, const Dictionary&) -> std::optional<Dictionary> {
             return Dictionary{{"Status", Value(true)}};
         }},
        {"Status false", [](const std::string&, const Dictionary&) -> std::optional<Dictionary> {
             return Dictionary{{"Status", Value(false)}};
         }},
        {"no certificate in the list", Service({'x', 0x7C, 0x7C, 'y'})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_script.Set(c.answer);
        NSError error;
        EXPECT_EQ(host.CreateToken(&error), nullptr);
        EXPECT_EQ(error.domain, TKErrorDomain);
        EXPECT_EQ(error.code, TKErrorCodeObjectNotFound);
        auto seen = g_script.Seen();
        // One entry means that the driver does not retry after such an answer. The request itself
        // carries no fields.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].first, "ReadCert");
        EXPECT_TRUE(seen[0].second.empty());
    }
    // An invalid card: a token without items even for a list without certificates.
    g_script.Set(Service({'x'}));
    NSError error;
    auto token = host.CreateToken(&error, /*validCard=*/false);
    ASSERT_NE(token, nullptr);
    EXPECT_TRUE(token->keychainContents().items().empty());
}

// A PIN shorter than eight characters is filled up with 0xFF to eight bytes, so "1234" is sent as
// its four digits and four 0xFF. Eight characters go out as they are, and ten are neither cut nor
// padded.
TEST_F(DriverScripted, PinBytesOnTheWire) {
    auto token = Token(JoinCertList({g->a}));
    ASSERT_NE(token, nullptr);
    auto key = KeyItem(*token, 16);
    ASSERT_NE(key, nullptr);
    struct Case {
        const char* pin;
        NSData sent;
    } cases[] = {
        {"1234", {'1', '2', '3', '4', 0xFF, 0xFF, 0xFF, 0xFF}},
        {"12345678", {'1', '2', '3', '4', '5', '6', '7', '8'}},
        {"0123456789", {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pin);
        // Clears the ReadCert from creating the token, or the previous case's LOGIN, so the single
        // entry expected below is this PIN's. A new session per case keeps the logins apart.
        g_script.Set(Service({}));
        auto session = Session(token);
        NSError error;
        EXPECT_TRUE(Authenticate(*session, *key, c.pin, &error)) << error.code;
        auto seen = g_script.Seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].first, "LOGIN");
        ASSERT_EQ(seen[0].second.size(), 1u);
        const xpc::Data* sent = xpc::FindData(seen[0].second, "PASSWD");
        ASSERT_NE(sent, nullptr);
        EXPECT_EQ(ToBytes(*sent), c.sent);
    }
}

TEST_F(DriverScripted, RefusedLoginThenSignSendsNoCommand) {
    auto token = Token(JoinCertList({g->a}));
    ASSERT_NE(token, nullptr);
    auto key = KeyItem(*token, 16);
    auto session = Session(token);
    // Before any login: -9 and nothing on the bus.
    g_script.Set(Service({}, /*loginOk=*/false));
    NSError before;
    EXPECT_FALSE(TKHostSign(*session, *key, kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA256, kMessage, &before));
    EXPECT_EQ(before.code, TKErrorCodeAuthenticationNeeded);
    EXPECT_TRUE(g_script.Seen().empty());
    // A refused login: -5, and signing still sends nothing.
    NSError login;
    EXPECT_FALSE(Authenticate(*session, *key, "123456", &login));
    EXPECT_EQ(login.code, TKErrorCodeAuthenticationFailed);
    NSError after;
    EXPECT_FALSE(TKHostSign(*session, *key, kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA256, kMessage, &after));
    EXPECT_EQ(after.code, TKErrorCodeAuthenticationNeeded);
    auto seen = g_script.Seen();
    // The single LOGIN shows that neither signing attempt reached the service.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "LOGIN");
}

// RSA: the key gets the DigestInfo and hands the service's answer back
// unchanged (the service pads once). EC: the key gets the digest; the
// service's r || s comes back as DER.
TEST_F(DriverScripted, SignSendsKidAndTheDataOfTheStep) {
    auto token = Token(JoinCertList({g->a, g->b}));
    ASSERT_NE(token, nullptr);
    auto session = LoggedIn(token);
    ASSERT_NE(session, nullptr);
    NSError error;

    // Not a real signature, just 256 bytes, the length an RSA-2048 key produces. Getting them back
    // unchanged shows that the driver hands the answer on without checking it against the key.
    const NSData rsaAnswer(256, 0xA5);
    // Replacing the script does not undo the login, which the driver's session remembers. The
    // single entry expected below therefore also shows that no second LOGIN is sent.
    g_script.Set(Service({}, true, rsaAnswer));
    auto rsa = TKHostSign(*session, *KeyItem(*token, 16), kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA256, kMessage,
                          &error);
    ASSERT_TRUE(rsa.has_value()) << error.code;
    EXPECT_EQ(*rsa, rsaAnswer);
    auto seen = g_script.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "SIGN");
    EXPECT_EQ(xpc::FindInteger(seen[0].second, "KID"), 16);
    // The expected data is these 19 bytes followed by the 32-byte hash, 51 bytes in all, and not a
    // block padded to the key's 256 bytes.
    NSData digestInfo = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                         0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    const NSData hash = Sha256(kMessage);
    digestInfo.insert(digestInfo.end(), hash.begin(), hash.end());
    ASSERT_NE(xpc::FindData(seen[0].second, "SIGNDATA"), nullptr);
    EXPECT_EQ(ToBytes(*xpc::FindData(seen[0].second, "SIGNDATA")), digestInfo);

    NSData raw(64);
    // Fills raw with 1 to 64, so that no two bytes are equal and swapped or shifted halves would
    // be noticed: r must be 1 to 32 and s 33 to 64.
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<unsigned char>(i + 1);
    g_script.Set(Service({}, true, raw));
    auto ec = TKHostSign(*session, *KeyItem(*token, 17), kSecKeyAlgorithmECDSASignatureMessageX962SHA256, kMessage,
                         &error);
    ASSERT_TRUE(ec.has_value()) << error.code;
    seen = g_script.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(xpc::FindInteger(seen[0].second, "KID"), 17);
    // The EC key gets the bare 32-byte hash, without the prefix used for RSA.
    EXPECT_EQ(ToBytes(*xpc::FindData(seen[0].second, "SIGNDATA")), hash);
    // A separate pointer is needed because d2i_ECDSA_SIG moves it past the bytes it consumed.
    // Comparing it with the end afterwards proves that nothing follows the DER structure.
    const unsigned char* p = ec->data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(ec->size()));
    ASSERT_NE(sig, nullptr);
    EXPECT_EQ(p, ec->data() + ec->size());
    NSData r(32), s(32);
    // The numbers are written at a fixed width of 32 bytes, with leading zeros if needed, to
    // compare with the halves of raw. The get0 calls return pointers owned by sig, so the copies
    // are made before it is freed.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), r.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), s.data(), 32);
    ECDSA_SIG_free(sig);
    EXPECT_EQ(r, NSData(raw.begin(), raw.begin() + 32));
    EXPECT_EQ(s, NSData(raw.begin() + 32, raw.end()));
}

// The cases share one session, so they also show that a failed signature does not end the login.
// After the empty signature is reported as authentication needed, the EC case still gets as far as
// the service's 63-byte answer, which cannot be split into two equal halves.
TEST_F(DriverScripted, SignFailuresMapToTheFrameworksErrors) {
    auto token = Token(JoinCertList({g->a, g->b}));
    ASSERT_NE(token, nullptr);
    auto session = LoggedIn(token);
    ASSERT_NE(session, nullptr);
    NSError error;
    struct Case {
        const char* what;
        long long key;
        std::optional<NSData> answer;
        long code;
        const char* description;
    } cases[] = {
        {"Status false", 16, std::nullopt, TKErrorCodeObjectNotFound, ""},
        {"empty signature", 16, NSData{}, TKErrorCodeAuthenticationNeeded, "Authentication required!"},
        {"EC answer of odd length", 17, NSData(63, 1), TKErrorCodeCorruptedData, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_script.Set(Service({}, true, c.answer));
        NSError e;
        auto key = KeyItem(*token, c.key);
        // The algorithm has to suit the key type: 16 is the RSA key of a, 17 the EC key of b.
        const SecKeyAlgorithm alg = c.key == 16 ? kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA256
                                                : kSecKeyAlgorithmECDSASignatureMessageX962SHA256;
        EXPECT_FALSE(TKHostSign(*session, *key, alg, kMessage, &e));
        EXPECT_EQ(e.domain, TKErrorDomain);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.localizedDescription, c.description);
    }
    // The connection is resumed and suspended once per command, failed ones
    // included: the next command still goes out and is answered.
    g_script.Set(Service({}, true, NSData{9}));
    NSError last;
    // One byte is enough as an answer, since an RSA result is passed through whatever its length.
    // If signing failed, the empty optional would simply compare unequal.
    EXPECT_EQ(TKHostSign(*session, *KeyItem(*token, 16), kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA256, kMessage,
                         &last),
              NSData{9});
}

namespace {

// Turns down connections without setting them up, for the "AccessDenied" case below.
class Refusing : public xpc::NSXPCListenerDelegate {
public:
    bool shouldAcceptNewConnection(xpc::NSXPCListener&, const std::shared_ptr<xpc::NSXPCConnection>&) override {
        return false;
    }
};

}  // namespace

// The service answers with a D-Bus error instead of a reply: the driver's wait
// ends at once with a failure, not after its 30 seconds.
TEST_F(DriverScripted, ErrorRepliesEndTheWaitAtOnce) {
    // The listener keeps a plain pointer to its delegate, so this object has to live until the
    // next case replaces that listener.
    Refusing refusing;
    xpc::ListenerLimits tight;
    // So low that even the ReadCert call exceeds it.
    tight.maxCommandBytes = 1;
    struct Case {
        const char* error;
        xpc::NSXPCListenerDelegate* delegate;  // null: no service on the bus
        xpc::ListenerLimits limits;
        bool throws;
    } cases[] = {
        {"ServiceUnknown", nullptr, {}, false},
        {"AccessDenied", &refusing, {}, false},
        {"LimitsExceeded", &g->delegate, tight, false},
        {"Failed", &g->delegate, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // The old listener is stopped and destroyed before the next one claims the same service
        // name. In the case without a delegate none is created, which leaves the name without an
        // owner.
        if (g->listener) g->listener->invalidate();
        g->listener.reset();
        if (c.delegate != nullptr) {
            g->listener = std::make_unique<xpc::NSXPCListener>(kHdSmartTokenXPCServiceName, HdSmartTokenXPCInterface());
            g->listener->setDelegate(c.delegate);
            // The limits and the delegate are in place before the listener starts to take
            // connections.
            g->listener->setLimits(c.limits);
            ASSERT_TRUE(g->listener->resumeAsync()) << g->listener->error();
        }
        // A local copy for the lambda to capture by value, because g_script keeps the answer after
        // this loop and its cases are gone.
        const bool throws = c.throws;
        g_script.Set([throws](const std::string&, const Dictionary&) -> std::optional<Dictionary> {
            if (throws) throw std::runtime_error("the service's work failed");
            // A good answer with a valid certificate. If it got through in one of the cases that
            // do not throw, a token would be created, so the null token below shows that the error
            // took its place.
            return Dictionary{{"Status", Value(true)}, {"Certs", Value(ToData(g->a))}};
        });
        const auto start = std::chrono::steady_clock::now();
        NSError error;
        EXPECT_EQ(host.CreateToken(&error), nullptr);
        EXPECT_EQ(error.code, TKErrorCodeObjectNotFound);
        // Well before the client's own 30-second wait would have ended it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    }
    // The usual service again for the other tests.
    if (g->listener) g->listener->invalidate();
    // The new listener is built before the assignment destroys the old one, which is why the old
    // one is invalidated first. Other tests share this listener through g and need it running with
    // the scripted delegate and default limits.
    g->listener = std::make_unique<xpc::NSXPCListener>(kHdSmartTokenXPCServiceName, HdSmartTokenXPCInterface());
    g->listener->setDelegate(&g->delegate);
    ASSERT_TRUE(g->listener->resumeAsync()) << g->listener->error();
}
