// keydesk --list and --export-cert, run as the real program without a
// display, on the soft token.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "objects_testkit.h"
#include "support/env.h"
#include "support/simtoken_dir.h"

using keydesk::objtest::CertFiles;
using keydesk::test::CmdResult;
using keydesk::test::Describe;
using keydesk::test::ImportFiles;

namespace {

class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::make_unique<keydesk::test::SimTokenDir>();
        ASSERT_EQ(dir_->Ctl({"init", "--slots", "2"}).exitCode, 0);
        ASSERT_EQ(dir_->Ctl({"insert", "1", "--new", "--label", "Cli Token"}).exitCode, 0);
        rsa_ = keydesk::objtest::MakeCert(files_, "rsa", "rsa:2048", "/CN=Alice/O=Example CA");
        ec_ = keydesk::objtest::MakeCert(files_, "ec", "ec:prime256v1", "/CN=Eve/O=Curve CA");
        keydesk::objtest::Import(1, rsa_.cert, rsa_.key, "Alice", "01");
        keydesk::objtest::Import(1, ec_.cert, ec_.key, "Eve", "02");
        keydesk::objtest::ToolDelete(1, "cert", "02");
    }

    // keydesk with the arguments, no display, standard input from `input`
    // (a file; /dev/null when empty), in `cwd` when given.
    CmdResult Keydesk(const std::vector<std::string>& args, const std::string& input = "",
                      const std::string& cwd = "") {
        std::vector<std::string> argv{"sh", "-c", "f=$1; shift; exec \"$@\" < \"$f\"", "sh",
                                      input.empty() ? "/dev/null" : input, "env", "-u", "DISPLAY", "-u",
                                      "WAYLAND_DISPLAY"};
        if (!cwd.empty()) argv.insert(argv.end(), {"-C", cwd});
        argv.push_back(KEYDESK_TEST_PROGRAM);
        argv.insert(argv.end(), args.begin(), args.end());
        return keydesk::test::RunCommand(argv);
    }
    std::string PinFile(const std::string& pin) {
        const std::string path = files_.File("pin.txt");
        std::ofstream(path) << pin << "\n";
        return path;
    }

    ImportFiles files_;
    CertFiles rsa_, ec_;
    std::unique_ptr<keydesk::test::SimTokenDir> dir_;
};

TEST_F(CliTest, ListShowsGroupsAsThePanelNamesThem) {
    const CmdResult r = Keydesk({"--list", "--slot", "1"});
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_EQ(r.out,
              "Alice's Example CA ID\n"
              "\tCertificate\tAlice\t01\n"
              "\tPublicKey\tAlice\t01\n"
              "Cli Token\n"
              "\tPublicKey\tEve\t02\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(CliTest, ListWithLoginReadsThePinFromStandardInput) {
    const CmdResult r = Keydesk({"--list", "--login", "--slot", "1"}, PinFile(keydesk::objtest::kPin));
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_EQ(r.out,
              "Alice's Example CA ID\n"
              "\tCertificate\tAlice\t01\n"
              "\tPrivateKey\tAlice\t01\n"
              "\tPublicKey\tAlice\t01\n"
              "Cli Token\n"
              "\tPrivateKey\tEve\t02\n"
              "\tPublicKey\tEve\t02\n");
}

TEST_F(CliTest, FailuresExitNonZeroWithThePanelsTexts) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string pin;
        int exitCode;
        std::string err;
    };
    const std::string out = files_.File("out.cer");
    const std::vector<Case> cases = {
        {"wrong PIN", {"--list", "--slot", "1", "--login"}, "999999", 11, "Login failed!\n"},
        {"no PIN", {"--list", "--slot", "1", "--login"}, "", 11, "Login failed!\n"},
        {"no such slot", {"--list", "--slot", "7"}, "", 6, "No slot with this ID!\n"},
        {"empty slot", {"--list", "--slot", "2"}, "", 6, "Token is removed!\n"},
        {"export, empty slot", {"--export-cert", "--slot", "2", "--id", "01", out}, "", 6, "Token is removed!\n"},
        {"export, no such certificate", {"--export-cert", "--slot", "1", "--id", "02", out}, "", 13,
         "No certificate with this ID on the token!\n"},
        {"export, unwritable file", {"--export-cert", "--slot", "1", "--id", "01", files_.File("none/x.cer")}, "",
         3, "Create file failed!\n"},
    };
    for (const Case& c : cases) {
        const CmdResult r = Keydesk(c.args, c.pin.empty() ? std::string() : PinFile(c.pin));
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name << ": " << Describe(r);
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        if (!c.pin.empty()) {
            EXPECT_EQ(r.err.find(c.pin), std::string::npos) << c.name;
        }
    }
    EXPECT_NE(access(out.c_str(), F_OK), 0);
    // The wrong PIN cost one try and nothing else.
    const CmdResult status = dir_->Ctl({"status"});
    EXPECT_NE(status.out.find("user_tries=9/10"), std::string::npos) << status.out;
}

TEST_F(CliTest, WrongArgumentsShowTheUsage) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--list"},
                                               {"--list", "--slot", "x"},
                                               {"--list", "--slot", "1", "extra"},
                                               {"--list", "--slot", "1", "--bogus"},
                                               {"--export-cert", "--slot", "1", "--id", "0G", "f"},
                                               {"--export-cert", "--slot", "1", "f"},
                                               {"--export-cert", "--slot", "1", "--id", "01"}}) {
        const CmdResult r = Keydesk(args);
        EXPECT_EQ(r.exitCode, 64) << Describe(r);
        EXPECT_EQ(r.err.rfind("Usage:\n", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("keydesk --list --slot ID [--login]"), std::string::npos);
        EXPECT_NE(r.err.find("keydesk --export-cert --slot ID --id HEX [--login] FILE"), std::string::npos);
    }
}

// A token that refuses a call is a failure with its own status and the
// token's value, never an empty listing with status 0.
TEST_F(CliTest, TokenRefusalsHaveFixedStatuses) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string pin;
        std::string call;
        std::string value;
        int exitCode;
        std::string err;
    };
    const std::string out = files_.File("refused.cer");
    const std::vector<Case> cases = {
        {"list, no session", {"--list", "--slot", "1"}, "", "C_OpenSession", "CKR_DEVICE_ERROR", 14,
         "Unknown error! (0x00000030 CKR_DEVICE_ERROR)\n"},
        {"list, login refused", {"--list", "--slot", "1", "--login"}, keydesk::objtest::kPin, "C_Login",
         "0x200", 14, "Login failed! (0x00000200 CKR_FUNCTION_REJECTED)\n"},
        {"list, token gone at login", {"--list", "--slot", "1", "--login"}, keydesk::objtest::kPin, "C_Login",
         "CKR_DEVICE_REMOVED", 6, "Login failed! (0x00000032 CKR_DEVICE_REMOVED)\n"},
        {"export, no session", {"--export-cert", "--slot", "1", "--id", "01", out}, "", "C_OpenSession",
         "0x80000001", 14, "Unknown error! (0x80000001 CKR_VENDOR_DEFINED)\n"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(dir_->Ctl({"fail", "1", c.call, c.value}).exitCode, 0) << c.name;
        const CmdResult r = Keydesk(c.args, c.pin.empty() ? std::string() : PinFile(c.pin));
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name << ": " << Describe(r);
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
    }
    EXPECT_NE(access(out.c_str(), F_OK), 0);
}

TEST_F(CliTest, HelpShowsUsageAndExitStatuses) {
    const CmdResult r = Keydesk({"--help"});
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("Usage:\n", 0), 0u) << r.out;
    for (const char* line : {"  keydesk --list --slot ID [--login]\n", "  keydesk --import FILE --slot ID\n",
                             "Exit status:\n", "   0  success\n", "   1  wrong password for the file\n",
                             "  11  the user PIN was refused or the login ran out\n",
                             "  12  the certificate is already on the token and was not written again\n",
                             "  14  the token refused the request", "  64  wrong arguments\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line;
    EXPECT_EQ(Keydesk({"--help", "extra"}).exitCode, 64);
}

TEST_F(CliTest, ExportWritesWhatPkcs11ToolReads) {
    const std::string path = files_.File("alice");  // no extension added
    const CmdResult r = Keydesk({"--export-cert", "--slot", "1", "--id", "01", path});
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_EQ(r.out, "Export certificate successfully!\n");
    const keydesk::test::Bytes written = ImportFiles::Read(path);
    EXPECT_EQ(written, keydesk::objtest::ToolReadCert(1, "01", files_.dir()));
    EXPECT_EQ(written, ImportFiles::Read(rsa_.certDer));
}

TEST_F(CliTest, TextsFollowTheChosenLanguage) {
    keydesk::test::TempDir work("keydesk-cli-lang");
    const std::string lang = work.path() + "/Ostrel Verurirurivuz de Token.app/Contents/Resources/lang/";
    ASSERT_EQ(keydesk::test::RunCommand({"mkdir", "-p", lang}).exitCode, 0);
    ASSERT_EQ(keydesk::test::RunCommand({"cp", std::string(KEYDESK_TEST_LANG_SOURCE_DIR) + "/keydesk_3082.lng", lang})
                  .exitCode,
              0);
    const int32_t record[2] = {0, 3082};
    std::ofstream(lang + "TvoMgr.cfg", std::ios::binary).write(reinterpret_cast<const char*>(record), sizeof record);
    CmdResult r = Keydesk({"--list", "--slot", "2"}, "", work.path());
    EXPECT_EQ(r.exitCode, 6);
    EXPECT_EQ(r.err, "Se ha retirado el token.\n");
    r = Keydesk({"--list", "--slot", "1"}, "", work.path());
    EXPECT_NE(r.out.find("\tCertificado\tAlice\t01\n"), std::string::npos) << r.out;
    // Without a settings file nothing is created and the texts are English.
    keydesk::test::TempDir bare("keydesk-cli-bare");
    r = Keydesk({"--list", "--slot", "2"}, "", bare.path());
    EXPECT_EQ(r.err, "Token is removed!\n");
    EXPECT_EQ(keydesk::test::RunCommand({"find", bare.path(), "-mindepth", "1"}).out, "");
}

}  // namespace
