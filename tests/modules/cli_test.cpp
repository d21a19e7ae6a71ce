// keydesk's command line on modules nobody here wrote, chosen with --module:
// the p11-kit proxy (SoftHSM2 registered in a private p11-kit configuration;
// the proxy numbers slots its own way, so the token is named by its URI)
// and OpenSC's module with no reader and with the virtual readers of a private
// pcscd.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/command.h"
#include "support/env.h"
#include "support/p11kit_config.h"
#include "support/private_pcscd.h"
#include "support/softhsm_token.h"
#include "support/test_certs.h"

using namespace keydesk::test;

namespace {

// keydesk with the arguments in a folder of its own, no display, `input` on
// standard input.
CmdResult Keydesk(const TempDir& work, const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv{"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-C", work.path(),
                                  KEYDESK_TEST_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommandWithInput(argv, input);
}

class ProxyCli : public ::testing::Test {
protected:
    void SetUp() override {
        p11kit_.Register("keydesk-softhsm", SoftHsmToken::Library());
        token_ = std::make_unique<SoftHsmToken>("viaproxy");
        ASSERT_TRUE(token_->ok()) << token_->error();
        // The environment names another library: --module must win.
        library_ = std::make_unique<ScopedEnv>("KEYDESK_TOKEN_LIBRARY", work_.File("missing.so"));
    }

    PrivateP11KitConfig p11kit_;
    std::unique_ptr<SoftHsmToken> token_;
    std::unique_ptr<ScopedEnv> library_;
    TempDir work_{"kd-proxy-cli"};
    TestCerts certs_;
};

TEST_F(ProxyCli, ListsExportsAndImportsThroughTheProxy) {
    const KeyFiles alice = certs_.MakeRsa("alice", "Alice");
    ASSERT_EQ(token_->WriteObject(alice.certDer, "cert", "alice", "A1").exitCode, 0);
    const std::string proxy = P11KitProxyPath();

    CmdResult r = Keydesk(work_, {"--module", proxy, "--list", "--token", "pkcs11:token=viaproxy"});
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_NE(r.out.find("\tCertificate\talice\tA1\tpkcs11:model=SoftHSM%20v2;manufacturer=SoftHSM%20project;"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(";token=viaproxy;id=%A1;object=alice;type=cert\n"), std::string::npos) << r.out;

    // Export by the URIs --list printed: the bytes pkcs11-tool reads from SoftHSM2 itself.
    const std::size_t at = r.out.find("pkcs11:");
    const std::string uri = r.out.substr(at, r.out.find('\n', at) - at);
    const std::string exported = work_.File("alice.cer");
    r = Keydesk(work_, {"--export-cert", "--module", proxy, "--token", uri, "--id", uri, exported});
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    const std::string direct = work_.File("direct.cer");
    ASSERT_EQ(token_->Tool({"--read-object", "--type", "cert", "--id", "A1", "-o", direct}).exitCode, 0);
    EXPECT_EQ(TestCerts::ReadFile(exported), TestCerts::ReadFile(direct));
    EXPECT_EQ(TestCerts::ReadFile(exported), TestCerts::ReadFile(alice.certDer));

    // Import of a PKCS#12 file through the proxy lands on SoftHSM2's token.
    const KeyFiles bob = certs_.MakeRsa("bob", "Bob");
    const std::string p12 = certs_.MakeP12(bob, "bob", "file pw");
    r = Keydesk(work_, {"--import", p12, "--module", proxy, "--token", "pkcs11:token=viaproxy"},
                token_->userPin() + "\nfile pw\n");
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    r = token_->Tool({"--list-objects", "--type", "cert"});
    EXPECT_NE(r.out.find("Bob"), std::string::npos) << r.out;

    // A wrong PIN through the proxy is refused with the flags' message, and
    // no token matches a label the proxy does not know.
    r = Keydesk(work_, {"--module", proxy, "--list", "--login", "--token", "pkcs11:token=viaproxy"}, "000000\n");
    EXPECT_EQ(r.exitCode, 11) << Describe(r);
    EXPECT_EQ(r.err.rfind("Login failed!\n", 0), 0u) << r.err;
    r = Keydesk(work_, {"--module", proxy, "--list", "--token", "pkcs11:token=elsewhere"});
    EXPECT_EQ(r.exitCode, 6) << Describe(r);
    EXPECT_EQ(r.err, "No token matches the URI!\n");
}

TEST(OpenScCli, NoReaderMeansNoTokenAndNoCrash) {
    TempDir work("kd-opensc-cli");
    // A PC/SC socket nobody serves: the machine's pcscd and readers stay out.
    ScopedEnv pcsc("PCSCLITE_CSOCK_NAME", work.File("pcscd.comm"));
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"--list", "--token", "pkcs11:"}, "No token matches the URI!\n"},
        {{"--list", "--slot", "0"}, "No slot with this ID!\n"},
        {{"--export-cert", "--token", "pkcs11:model=PKCS%2315", "--id", "01", work.File("x.cer")},
         "No token matches the URI!\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"--module", OpenScModulePath()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CmdResult r = Keydesk(work, args);
        EXPECT_EQ(r.exitCode, 6) << Describe(r);  // no token; a crash would give 128 + signal
        EXPECT_EQ(r.err, c.err) << Describe(r);
        EXPECT_EQ(r.out, "");
    }
}

// Each keydesk run asks OpenSC afresh: while the private pcscd serves its
// readers, their slots (OpenSC numbers them 0 and 4) exist, empty or with
// the card in the first; before it starts and after it stops, there is no
// such slot.
TEST(OpenScCli, ReaderSlotsExistWhilePcscdServesThem) {
    TempDir work("kd-opensc-cli");
    TempDir run("kd-pcsc");
    ScopedEnv pcsc("PCSCLITE_CSOCK_NAME", PrivatePcscd::SocketIn(run.path()));
    const auto list = [&](const std::string& slot) {
        return Keydesk(work, {"--module", OpenScModulePath(), "--list", "--slot", slot});
    };
    CmdResult r = list("0");
    EXPECT_EQ(r.exitCode, 6) << Describe(r);
    EXPECT_EQ(r.err, "No slot with this ID!\n");
    {
        PrivatePcscd pcscd(run.path());
        ASSERT_TRUE(pcscd.ok()) << pcscd.error();
        for (const std::string slot : {"0", "4"}) {
            r = list(slot);
            EXPECT_EQ(r.exitCode, 6) << slot << ": " << Describe(r);
            EXPECT_EQ(r.err, "Token is removed!\n") << slot;
        }
        r = list("1");
        EXPECT_EQ(r.err, "No slot with this ID!\n") << Describe(r);
    }
    {
        // A card OpenSC does not recognise in the first reader: its token
        // is there but cannot be read.
        PrivatePcscd pcscd(run.path(), /*withCard=*/true);
        ASSERT_TRUE(pcscd.ok()) << pcscd.error();
        r = list("0");
        EXPECT_EQ(r.exitCode, 14) << Describe(r);
        EXPECT_EQ(r.err, "<Card not recognized>\n") << pcscd.Log();
        // Every entry that works on a token says the same, before it reads any input.
        const std::vector<std::vector<std::string>> entries = {
            {"--import", work.File("none.p12"), "--slot", "0"},
            {"--keygen", "--slot", "0", "--type", "ec:p256", "--label", "k"},
            {"--csr", "--slot", "0", "--id", "01", "--subject", "/CN=x", work.File("x.csr")},
            {"--show-cert", "--slot", "0", "--id", "01"},
            {"--export-cert", "--slot", "0", "--id", "01", work.File("x.der")},
        };
        for (std::vector<std::string> args : entries) {
            SCOPED_TRACE(args[0]);
            args.insert(args.begin(), {"--module", OpenScModulePath()});
            r = Keydesk(work, args);
            EXPECT_EQ(r.exitCode, 14) << Describe(r);
            EXPECT_EQ(r.err, "<Card not recognized>\n");
        }
        r = list("4");
        EXPECT_EQ(r.err, "Token is removed!\n") << Describe(r);
    }
    r = list("0");
    EXPECT_EQ(r.exitCode, 6) << Describe(r);
    EXPECT_EQ(r.err, "No slot with this ID!\n");
}

}  // namespace
