// keydesk --keygen, --csr and --show-cert as the program, without a
// display, on the soft token; results checked with openssl and pkcs11-tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <regex>

#include "import_testkit.h"
#include "support/command.h"
#include "support/paths.h"
#include "support/simtoken_dir.h"

using keydesk::test::CmdResult;
using keydesk::test::Describe;
using keydesk::test::ImportFiles;

namespace {

// Each test gets its own token directory with two slots. Only slot 1 holds a token; slot 2 stays
// empty for the refusal that needs a slot without one. A fatal failure in SetUp keeps the test
// body from running.
class CliEnrolTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::make_unique<keydesk::test::SimTokenDir>();
        ASSERT_EQ(dir_->Ctl({"init", "--slots", "2"}).exitCode, 0);
        ASSERT_EQ(dir_->Ctl({"insert", "1", "--new", "--label", "Cli Enrol"}).exitCode, 0);
    }
    // keydesk without a display; `input` is its standard input.
    CmdResult Keydesk(const std::vector<std::string>& args, const std::string& input = "123456\n") {
        // env drops both display variables and then runs the program, so the exit code seen is the
        // program's own.
        std::vector<std::string> argv{"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", KEYDESK_TEST_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        return keydesk::test::RunCommandWithInput(argv, input);
    }
    // Returns the new key's ID, 40 hex digits for 20 bytes. The match covers the whole output, so
    // one extra word on standard output fails it. The checks are EXPECT because ASSERT cannot be
    // used in a function that returns a value; after a failure the caller gets whatever the first
    // 40 characters are.
    std::string Keygen(const std::string& type, const std::string& label) {
        const CmdResult r = Keydesk({"--keygen", "--slot", "1", "--type", type, "--label", label});
        EXPECT_EQ(r.exitCode, 0) << Describe(r);
        EXPECT_TRUE(std::regex_match(r.out, std::regex("[0-9A-F]{40}\n"))) << r.out;
        EXPECT_EQ(r.err, "");
        return r.out.substr(0, 40);
    }
    CmdResult OpenSsl(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"openssl"};
        argv.insert(argv.end(), args.begin(), args.end());
        return keydesk::test::RunCommand(argv);
    }

    ImportFiles files_;
    std::unique_ptr<keydesk::test::SimTokenDir> dir_;
};

TEST_F(CliEnrolTest, KeygenPrintsTheIdAndCsrWritesAVerifiedRequest) {
    struct Case {
        const char* type;
        bool ec;
    };
    for (const Case& c : {Case{"rsa:2048", false}, Case{"ec:p256", true}, Case{"ec:p384", true}}) {
        SCOPED_TRACE(c.type);
        const std::string id = Keygen(c.type, std::string("cli ") + c.type);
        // The colon of the type becomes a dash to give a plain file name: "rsa:2048" leads to
        // "cli-rsa-2048.csr".
        const std::string csr = files_.File("cli-" + std::string(c.type).replace(std::string(c.type).find(':'), 1, "-") + ".csr");
        const CmdResult r = Keydesk({"--csr", "--slot", "1", "--id", id, "--subject", "/CN=Cli User/O=Cli Org/C=FR",
                                     "--san", "email:cli@example.org,dns:cli.example.org", csr});
        ASSERT_EQ(r.exitCode, 0) << Describe(r);
        EXPECT_EQ(r.out, "The certificate request was saved.\n");
        const CmdResult verify = OpenSsl({"req", "-in", csr, "-verify", "-noout"});
        EXPECT_EQ(verify.exitCode, 0) << Describe(verify);
        const CmdResult text = OpenSsl({"req", "-in", csr, "-noout", "-text"});
        // The subject was given as CN, O, C and is expected as C, O, CN: the program writes the
        // fields in its own fixed order, not in that of the argument.
        EXPECT_NE(text.out.find("Subject: C = FR, O = Cli Org, CN = Cli User"), std::string::npos) << text.out;
        EXPECT_NE(text.out.find("email:cli@example.org, DNS:cli.example.org"), std::string::npos) << text.out;
        // The new key signs (pkcs11-tool) and the request's key verifies it.
        const std::string pub = csr + ".pub.pem";
        // The public key is taken from the request, not from the token, so a request that carries
        // a key other than the one stored under id fails the check below.
        ImportFiles::OpenSsl({"req", "-in", csr, "-pubkey", "-noout", "-out", pub});
        keydesk::test::ExpectToolSignatureVerifies(files_, keydesk::test::SimTokenLibraryPath(), 1, "123456", id, pub,
                                                   c.ec);
    }
}

TEST_F(CliEnrolTest, RefusalsAndWrongUseGiveClearMessages) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int exitCode;
        std::string err;  // start of the error output
    };
    // Exit codes in this table: 64 for wrong use, 6 for a slot or token that is not there, 7 for a
    // known type the token cannot generate, 11 for a failed login, 13 for an ID that finds
    // nothing. So rsa:4096, which the help text lists, gives 7, and ec:p521, which it does not,
    // gives 64. An empty input counts as a failed login, while --show-cert gets as far as its
    // search without a PIN.
    const std::vector<Case> cases = {
        {{"--keygen", "--slot", "1", "--type", "rsa:4096", "--label", "big"}, "123456\n", 7,
         "The token cannot generate this key type or size: rsa:4096\nThe token takes RSA keys of 1024 to 2048 bits.\n"},
        {{"--keygen", "--slot", "1", "--type", "ec:p521", "--label", "odd"}, "123456\n", 64,
         "The token cannot generate this key type or size: ec:p521\nUsage:\n  keydesk --keygen (--slot ID | --token URI) --type"},
        {{"--keygen", "--slot", "1", "--type", "ec:p256", "--label", "x"}, "654321\n", 11, "Login failed!\n"},
        {{"--keygen", "--slot", "1", "--type", "ec:p256", "--label", "x"}, "", 11, "Login failed!\n"},
        {{"--keygen", "--slot", "2", "--type", "ec:p256", "--label", "x"}, "123456\n", 6, "Token is removed!\n"},
        {{"--keygen", "--slot", "9", "--type", "ec:p256", "--label", "x"}, "123456\n", 6, "No slot with this ID!\n"},
        {{"--keygen", "--slot", "1", "--type", "ec:p256"}, "123456\n", 64, "Usage:\n  keydesk --keygen "},
        {{"--keygen", "--slot", "1", "--type", "ec:p256", "--label", "x", "--id", "0g"}, "123456\n", 64, "Usage:\n"},
        {{"--csr", "--slot", "1", "--id", "AB", "--subject", "/CN=x", files_.File("none.csr")}, "123456\n", 13,
         "No key pair with this ID on the token!\n"},
        {{"--csr", "--slot", "1", "--id", "AB", "--subject", "CN=x", files_.File("none.csr")}, "123456\n", 64,
         "The label, ID, subject or alternative names cannot be used!\n"},
        {{"--csr", "--slot", "1", "--id", "AB", "--subject", "/CN=x", "--san", "ip:1.2.3.4", files_.File("n.csr")},
         "123456\n", 64, "The label, ID, subject or alternative names cannot be used!\n"},
        {{"--csr", "--slot", "1", "--id", "AB", "--subject", "/CN=x"}, "123456\n", 64, "Usage:\n  keydesk --csr "},
        {{"--show-cert", "--slot", "1", "--id", "AB"}, "", 13, "No certificate with this ID on the token!\n"},
        {{"--keygen", "--slot", "1", "--token", "pkcs11:slot-id=1", "--type", "ec:p256", "--label", "x"}, "123456\n",
         64, "Usage:\n  keydesk --keygen "},
        {{"--keygen", "--token", "pkcs11:token=Nobody", "--type", "ec:p256", "--label", "x"}, "123456\n", 6,
         "No token matches the URI!\n"},
        {{"--show-cert", "--slot", "1", "--id", "pkcs11:token=X"}, "", 64, "Usage:\n  keydesk --show-cert "},
    };
    for (const Case& c : cases) {
        std::string call;
        for (const std::string& a : c.args) call += a + " ";
        SCOPED_TRACE(call);
        const CmdResult r = Keydesk(c.args, c.input);
        EXPECT_EQ(r.exitCode, c.exitCode) << Describe(r);
        // Only the start is compared, as long as the expected text: a row with "Usage:\n" checks 7
        // characters and leaves the rest of the usage text free. An output shorter than expected
        // still fails.
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
        EXPECT_EQ(r.out, "");
        // The PIN read from standard input must not come back in either stream.
        EXPECT_EQ((r.out + r.err).find("123456"), std::string::npos);
    }
    // Nothing was generated by the refused calls.
    const CmdResult objects = keydesk::test::RunPkcs11Tool(keydesk::test::SimTokenLibraryPath(),
                                                           {"--slot", "1", "--login", "--pin", "123456", "-O"});
    // The listing logs in first so that private keys would show too. pkcs11-tool heads its entries
    // with the word "Object", so its absence means an empty token.
    EXPECT_EQ(objects.out.find("Object"), std::string::npos) << objects.out;
}

// The key "kept" is generated before a fault is set, because the signing case needs a key pair to
// find before it can reach C_Sign.
TEST_F(CliEnrolTest, ATokenGoneDuringGenerationOrSigningExitsWithTokenIsRemoved) {
    const std::string id = Keygen("ec:p256", "kept");
    struct Case {
        const char* call;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"C_GenerateKeyPair", {"--keygen", "--slot", "1", "--type", "rsa:2048", "--label", "lost"}},
        {"C_Sign", {"--csr", "--slot", "1", "--id", id, "--subject", "/CN=x", files_.File("lost.csr")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        ASSERT_EQ(dir_->Ctl({"fail", "1", c.call, "CKR_DEVICE_REMOVED"}).exitCode, 0);
        const CmdResult r = Keydesk(c.args);
        EXPECT_EQ(r.exitCode, 6) << Describe(r);
        EXPECT_EQ(r.err, "Token is removed!\n");
        EXPECT_EQ(r.out, "");
    }
    // The stream is good only if the file can be opened, so a failed signing must leave no request
    // file behind.
    EXPECT_FALSE(std::ifstream(files_.File("lost.csr")).good());
}

// Help asked for goes to standard output with exit code 0, unlike the usage text after wrong use.
// Whole lines are matched, from indent to newline, so a changed option in one of these four
// entries has to be changed here too.
TEST_F(CliEnrolTest, HelpListsEveryEntry) {
    const CmdResult r = Keydesk({"--help"}, "");
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    for (const char* line :
         {"  keydesk --keygen (--slot ID | --token URI) --type rsa:2048|rsa:3072|rsa:4096|ec:p256|ec:p384 --label TEXT "
          "[--id HEX|URI] [--module PATH]\n",
          "  keydesk --csr (--slot ID | --token URI) --id HEX|URI --subject /CN=.../O=... [--san email:a@b,dns:host] "
          "[--module PATH] FILE\n",
          "  keydesk --show-cert (--slot ID | --token URI) --id HEX|URI [--module PATH]\n",
          "  keydesk --list (--slot ID | --token URI) [--login] [--module PATH]\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
}

// Takes one key through the whole enrolment: request, signing by a test CA, import, display. The
// display is asked for by the key's ID, so it succeeds only if the imported certificate can be
// found under that same ID.
TEST_F(CliEnrolTest, ShowCertAgreesWithOpenssl) {
    const std::string id = Keygen("ec:p256", "shown");
    const std::string csr = files_.File("shown.csr");
    ASSERT_EQ(Keydesk({"--csr", "--slot", "1", "--id", id, "--subject", "/CN=Shown/O=Show Org", "--san",
                       "dns:shown.example.org", csr})
                  .exitCode,
              0);
    const std::string caKey = files_.Key("ca", "rsa:2048");
    const std::string caCert = files_.SelfSigned("ca", caKey, "/CN=Show CA/O=Show CA Org");
    const std::string cert = files_.File("shown.cer");
    // Without -copy_extensions openssl would leave the request's alternative name out of the
    // certificate, and the check for it below would fail. The ten days of validity make "Valid
    // now" a yes.
    ImportFiles::OpenSsl({"x509", "-req", "-in", csr, "-CA", caCert, "-CAkey", caKey, "-CAcreateserial", "-days", "10",
                          "-sha256", "-copy_extensions", "copy", "-out", cert});
    const CmdResult imp = Keydesk({"--import", cert, "--slot", "1"});
    ASSERT_EQ(imp.exitCode, 0) << Describe(imp);
    const CmdResult r = Keydesk({"--show-cert", "--slot", "1", "--id", id}, "");
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    // The same certificate named by URIs, as --list prints them.
    std::string idUri = "pkcs11:id=";
    // Writes each byte of the ID percent-encoded, so "0A1B" becomes "%0A%1B". Comparing i + 1 with
    // the size keeps the loop from running on an empty ID, where size() - 1 would wrap around.
    for (std::size_t i = 0; i + 1 < id.size(); i += 2) idUri += "%" + id.substr(i, 2);
    const CmdResult byUri = Keydesk({"--show-cert", "--token", "pkcs11:slot-id=1", "--id", idUri}, "");
    EXPECT_EQ(byUri.exitCode, 0) << Describe(byUri);
    EXPECT_EQ(byUri.out, r.out);
    // Returns the rest of the line after "name: ". For "Key usage: (none)" the value starts 9 + 2
    // characters after the match. The colon in the search keeps "Subject" from matching "Subject
    // alternative names". A missing field gives a text that no expectation below holds.
    auto value = [&](const std::string& name) {
        const std::size_t at = r.out.find(name + ": ");
        if (at == std::string::npos) return std::string("<missing>");
        const std::size_t start = at + name.size() + 2;
        return r.out.substr(start, r.out.find('\n', start) - start);
    };
    // openssl prints "name=value" for these options, and the part up to the first "=" is cut off.
    // Without a "=" the position wraps to 0 and the first line is kept whole.
    auto tool = [&](const std::string& option) {
        std::string out = OpenSsl({"x509", "-in", cert, "-noout", option}).out;
        out = out.substr(out.find('=') + 1);
        return out.substr(0, out.find('\n'));
    };
    // The subject fields are written in the order C, O, OU, CN, emailAddress.
    EXPECT_EQ(value("Subject"), "O = Show Org, CN = Shown");
    // The issuer keeps CN before O, as the CA's subject was given: names are shown in the
    // certificate's own order and not sorted for display.
    EXPECT_EQ(value("Issuer"), "CN = Show CA, O = Show CA Org");
    EXPECT_EQ(value("Key"), "EC P-256 (256 bits)");
    EXPECT_EQ(value("Valid now"), "Yes");
    EXPECT_EQ(value("Key usage"), "(none)");
    EXPECT_EQ(value("Subject alternative names"), "DNS:shown.example.org");
    // With no digest named, openssl's fingerprint is SHA-1.
    EXPECT_EQ(value("SHA-1 fingerprint"), tool("-fingerprint"));
    std::string serial = value("Serial number");
    // The program puts colons between the serial's bytes and openssl does not, so "0A:1B" is
    // compared as "0A1B".
    serial.erase(std::remove(serial.begin(), serial.end(), ':'), serial.end());
    EXPECT_EQ(serial, tool("-serial"));
    const std::string text = OpenSsl({"x509", "-in", cert, "-noout", "-text"}).out;
    EXPECT_NE(text.find("Not Before: " + value("Valid from") + "\n"), std::string::npos) << text;
    // openssl writes "Not After" with a space before the colon. The dates must match its format to
    // the letter, up to the end of the line.
    EXPECT_NE(text.find("Not After : " + value("Valid to") + "\n"), std::string::npos) << text;
    // This needs two options and tool passes only one, so the whole line is compared, including
    // openssl's lower-case "sha256".
    const CmdResult sha256 = OpenSsl({"x509", "-in", cert, "-noout", "-fingerprint", "-sha256"});
    EXPECT_EQ("sha256 Fingerprint=" + value("SHA-256 fingerprint") + "\n", sha256.out);
}

}  // namespace
