// No answer from the bridge service: every wait of the bridge client ends
// after 30 s. One test sees all three commands time out at once (the token
// is removed after each command's token was read): a signature in this
// process, a login in a `tokenhost sign` and a certificate read in a
// `tokenhost list`, each with the results the driver gives for no reply.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "bridge_support.h"
#include "driver_support.h"
#include "private_bus.h"
#include "support/test_certs.h"

using namespace keydesk::test;
using namespace std::chrono_literals;

namespace {
// The token and the bus outlive the extension's bridge client, which closes
// its bus connection only when the process exits.
struct Shared {
    BridgeToken token;
    std::unique_ptr<PrivateBus> bus;
};
Shared* g_shared = nullptr;
}  // namespace

TEST(DriverTimeout, NoServiceAnswerEndsEveryWaitAfterThirtySeconds) {
    g_shared = new Shared;
    std::atexit([] { delete g_shared; });  // runs after the client's own exit handler
    BridgeToken& token = g_shared->token;
    ASSERT_TRUE(token.ok()) << token.error();
    token.ImportRsa("timeout", "a1");
    ASSERT_TRUE(token.ok()) << token.error();
    g_shared->bus = std::make_unique<PrivateBus>(KEYDESK_TEST_SERVICE_DIR);
    ASSERT_TRUE(g_shared->bus->ok()) << g_shared->bus->error();
    ExtensionHost host;
    ASSERT_TRUE(host.ok()) << host.error();

    // This process: token, session and login while the token is there.
    NSError error;
    auto tk = host.CreateToken(&error);
    ASSERT_NE(tk, nullptr) << error.code;
    auto session = Session(tk);
    auto key = KeyItem(*tk, 16);
    ASSERT_NE(key, nullptr);
    ASSERT_TRUE(Authenticate(*session, *key, kBridgeUserPin, &error)) << error.code;

    // tokenhost sign: its token is read, then it waits for the PIN.
    const std::string data = token.certs().dir() + "/data.bin";
    TestCerts::WriteFile(data, Bytes(100, 0x42));
    Child signer({KEYDESK_TEST_TOKENHOST, "sign", "--key", "16", "--in", data, "--out", data + ".sig"});
    ASSERT_TRUE(signer.started());
    ASSERT_TRUE(signer.WaitForError("PIN for key 16", 60s)) << signer.err();

    CmdResult removed = token.dir().Ctl({"remove", "1"});
    ASSERT_EQ(removed.exitCode, 0) << Describe(removed);

    // Now no command gets an answer.
    const auto start = std::chrono::steady_clock::now();
    auto sign = std::async(std::launch::async, [&] {
        NSError e;
        auto sig = TKHostSign(*session, *key, kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA256, Bytes(10, 1), &e);
        return std::make_pair(sig, e);
    });
    signer.Write(std::string(kBridgeUserPin) + "\n");
    signer.CloseInput();
    Child lister({KEYDESK_TEST_TOKENHOST, "list"});
    ASSERT_TRUE(lister.started());

    // A signature without a reply: "true with empty output", which the session
    // reports as authentication needed.
    auto [sig, signError] = sign.get();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 29500ms);
    EXPECT_FALSE(sig.has_value());
    EXPECT_EQ(signError.domain, TKErrorDomain);
    EXPECT_EQ(signError.code, TKErrorCodeAuthenticationNeeded);
    EXPECT_EQ(signError.localizedDescription, "Authentication required!");

    // A login without a reply fails; a certificate read without one makes no token.
    EXPECT_EQ(signer.Wait(120s), 1) << signer.err();
    EXPECT_NE(signer.err().find("error -5 TKErrorCodeAuthenticationFailed"), std::string::npos) << signer.err();
    EXPECT_EQ(lister.Wait(120s), 1) << lister.err();
    EXPECT_NE(lister.err().find("error -6 TKErrorCodeObjectNotFound"), std::string::npos) << lister.err();
    EXPECT_EQ(lister.out(), "");
}
