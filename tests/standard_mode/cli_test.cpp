// keydesk's command line on SoftHSM2 (standard mode), run as the real
// program without a display: list, a wrong PIN told from the token flags,
// import of a PKCS#12 file, and export byte-equal to pkcs11-tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/env.h"
#include "support/softhsm_token.h"
#include "support/test_certs.h"

using namespace keydesk::test;

namespace {

class StandardCli : public ::testing::Test {
protected:
    void SetUp() override {
        token_ = std::make_unique<SoftHsmToken>("kdcli");
        ASSERT_TRUE(token_->ok()) << token_->error();
        token_->UseAsTokenLibrary();
    }

    // keydesk with the arguments in a folder of its own, no display,
    // standard input `input`.
    CmdResult Keydesk(const std::vector<std::string>& args, const std::string& input = "") {
        std::vector<std::string> argv{"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-C", work_.path(),
                                      KEYDESK_TEST_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunCommandWithInput(argv, input);
    }
    std::string SlotArg() const { return std::to_string(token_->slot()); }

    // The object lines of --list (with a tab first): kind, label, CKA_ID
    // (the URI after them left out).
    static std::vector<std::vector<std::string>> ObjectLines(const std::string& out) {
        std::vector<std::vector<std::string>> lines;
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] != '\t') continue;
            std::vector<std::string> fields;
            std::istringstream cells(line.substr(1));
            std::string cell;
            while (std::getline(cells, cell, '\t')) fields.push_back(cell);
            // The object's URI comes last; the command-line tests check it.
            EXPECT_TRUE(!fields.empty() && fields.back().rfind("pkcs11:", 0) == 0) << line;
            if (!fields.empty()) fields.pop_back();
            lines.push_back(fields);
        }
        return lines;
    }

    std::unique_ptr<SoftHsmToken> token_;
    TempDir work_{"kd-standard-cli"};
    TestCerts certs_;
};

TEST_F(StandardCli, ListShowsWhatPkcs11ToolWroteAndPrivateKeysOnlyAfterLogin) {
    const KeyFiles k = certs_.MakeRsa("alice", "Alice");
    ASSERT_EQ(0, token_->WriteObject(k.certDer, "cert", "alice", "a1").exitCode);
    ASSERT_EQ(0, token_->WriteObject(k.keyDer, "privkey", "alice", "a1").exitCode);

    CmdResult open = Keydesk({"--list", "--slot", SlotArg()});
    ASSERT_EQ(0, open.exitCode) << Describe(open);
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"Certificate", "alice", "A1"}}), ObjectLines(open.out))
        << open.out;

    CmdResult all = Keydesk({"--list", "--slot", SlotArg(), "--login"}, token_->userPin() + "\n");
    ASSERT_EQ(0, all.exitCode) << Describe(all);
    // One group named by the certificate; objects in the order the token finds them.
    EXPECT_EQ(0u, all.out.rfind("Alice's Alice ID\n\t", 0)) << all.out;
    std::vector<std::vector<std::string>> objects = ObjectLines(all.out);
    std::sort(objects.begin(), objects.end());
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"Certificate", "alice", "A1"}, {"PrivateKey", "alice", "A1"}}),
              objects)
        << all.out;
}

TEST_F(StandardCli, WrongPinIsToldFromTheTokenFlags) {
    const KeyFiles k = certs_.MakeRsa("carol", "Carol");
    const std::string p12 = certs_.MakeP12(k, "carol", "secret");
    const std::string flags =
        "Wrong PIN.\n\nThe token reports that only a few tries are left before it blocks the PIN.\n";
    // Every entry that logs in tells the same from the flags, after its own line.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        std::string firstLine;
    };
    const std::vector<Case> cases = {
        {"list", {"--list", "--slot", SlotArg(), "--login"}, "999999\n", "Login failed!\n"},
        {"import", {"--import", p12, "--slot", SlotArg()}, "999999\nsecret\n", "The user PIN was refused!\n"},
        {"keygen",
         {"--keygen", "--slot", SlotArg(), "--type", "ec:p256", "--label", "never"},
         "999999\n",
         "Login failed!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CmdResult r = Keydesk(c.args, c.input);
        EXPECT_EQ(11, r.exitCode) << Describe(r);
        EXPECT_EQ(c.firstLine + flags, r.err);
        EXPECT_EQ("", r.out);
    }
    // Nothing was written, and the right PIN still works: SoftHSM2 does not block.
    CmdResult listed = Keydesk({"--list", "--slot", SlotArg(), "--login"}, token_->userPin() + "\n");
    EXPECT_EQ(0, listed.exitCode) << Describe(listed);
    EXPECT_EQ(std::string::npos, listed.out.find("never")) << listed.out;
    EXPECT_EQ(std::string::npos, listed.out.find("carol")) << listed.out;
}

TEST_F(StandardCli, ImportedPkcs12ExportsWhatPkcs11ToolReads) {
    const KeyFiles k = certs_.MakeRsa("bob", "Bob");
    const std::string p12 = certs_.MakeP12(k, "bob", "secret");
    CmdResult imported = Keydesk({"--import", p12, "--slot", SlotArg()}, token_->userPin() + "\nsecret\n");
    ASSERT_EQ(0, imported.exitCode) << Describe(imported);

    CmdResult list = Keydesk({"--list", "--slot", SlotArg(), "--login"}, token_->userPin() + "\n");
    ASSERT_EQ(0, list.exitCode) << Describe(list);
    std::string certId;
    std::vector<std::string> kinds;
    for (const auto& fields : ObjectLines(list.out)) {
        ASSERT_EQ(3u, fields.size()) << list.out;
        kinds.push_back(fields[0]);
        if (fields[0] == "Certificate") certId = fields[2];
    }
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ((std::vector<std::string>{"Certificate", "PrivateKey", "PublicKey"}), kinds) << list.out;
    ASSERT_FALSE(certId.empty()) << list.out;

    const std::string mine = certs_.dir() + "/exported.der";
    CmdResult exported = Keydesk({"--export-cert", "--slot", SlotArg(), "--id", certId, mine});
    ASSERT_EQ(0, exported.exitCode) << Describe(exported);
    const std::string theirs = certs_.dir() + "/tool.der";
    CmdResult read = token_->Tool({"--read-object", "--type", "cert", "--id", certId, "-o", theirs});
    ASSERT_EQ(0, read.exitCode) << Describe(read);
    EXPECT_EQ(TestCerts::ReadFile(theirs), TestCerts::ReadFile(mine));
    EXPECT_EQ(TestCerts::ReadFile(k.certDer), TestCerts::ReadFile(mine));
}

}  // namespace
