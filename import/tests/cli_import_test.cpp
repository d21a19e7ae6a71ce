// keydesk --import run as the real program without a display, on the soft
// token: PIN and password on standard input, exit status and messages.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "import_testkit.h"
#include "support/command.h"
#include "support/p11.h"
#include "support/paths.h"
#include "support/simtoken_dir.h"

using namespace keydesk::test;

namespace {

const char kPin[] = "123456";

class CliImportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        files_ = new ImportFiles();
        key_ = files_->Key("rsa", "rsa:2048");
        cert_ = files_->SelfSigned("user", key_, "/CN=Cli User/O=Cli Org");
        p12_ = files_->P12("user", key_, cert_, "file pw");
    }
    static void TearDownTestSuite() {
        delete files_;
        files_ = nullptr;
    }
    void SetUp() override {
        dir_ = std::make_unique<SimTokenDir>();
        ASSERT_EQ(dir_->Ctl({"init", "--slots", "2"}).exitCode, 0);
        ASSERT_EQ(dir_->Ctl({"insert", "1", "--new"}).exitCode, 0);
    }

    // keydesk with the arguments, no display, the lines on standard input.
    CmdResult Keydesk(const std::vector<std::string>& args, const std::vector<std::string>& lines) {
        const std::string input = files_->File("input.txt");
        {
            std::ofstream in(input, std::ios::trunc);
            for (const std::string& l : lines) in << l << "\n";
        }
        std::vector<std::string> argv{"sh", "-c", "f=$1; shift; exec \"$@\" < \"$f\"", "sh", input, "env",
                                      "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                                      "XDG_STATE_HOME=" + files_->File("state"), KEYDESK_TEST_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunCommand(argv);
    }
    // Objects of slot 1 as (class, CKA_ID) pairs, logged in.
    std::vector<std::pair<CK_OBJECT_CLASS, std::string>> Objects() {
        P11Module module(SimTokenLibraryPath());
        P11Session s(module, 1);
        EXPECT_EQ(s.Login(CKU_USER, kPin), CKR_OK);
        std::vector<std::pair<CK_OBJECT_CLASS, std::string>> out;
        for (CK_OBJECT_HANDLE h : s.FindObjects())
            out.emplace_back(GetAttribute(s, h, CKA_CLASS).AsULong(), GetAttribute(s, h, CKA_ID).AsString());
        return out;
    }

    static ImportFiles* files_;
    static std::string key_, cert_, p12_;
    std::unique_ptr<SimTokenDir> dir_;
};
ImportFiles* CliImportTest::files_ = nullptr;
std::string CliImportTest::key_, CliImportTest::cert_, CliImportTest::p12_;

TEST_F(CliImportTest, Pkcs12ImportsAndSigns) {
    CmdResult r = Keydesk({"--import", p12_, "--slot", "1"}, {kPin, "file pw"});
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_EQ(r.err, "");
    auto objs = Objects();
    ASSERT_EQ(objs.size(), 3u);
    EXPECT_EQ(objs[0].second.size(), 36u);
    ExpectToolSignsAndOpensslVerifies(*files_, 1, kPin, objs[0].second, cert_, false);
    // Once more: the certificate is there, nothing else is written.
    r = Keydesk({"--import", p12_, "--slot", "1"}, {kPin, "file pw"});
    EXPECT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_EQ(r.err, "The certificate already exists, cannot import!\n");
    EXPECT_EQ(Objects().size(), 3u);
}

TEST_F(CliImportTest, ResultsAndMessages) {
    const std::string cer = files_->File("user.cer");
    ImportFiles::Write(cer, ImportFiles::Read(files_->ToDer(cert_)));
    const std::string upper = files_->File("user.CER");
    ImportFiles::Write(upper, ImportFiles::Read(cert_));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> lines;
        int exitCode;
        std::string err;
        std::size_t objects;
    } cases[] = {
        {"wrong file password", {"--import", p12_, "--slot", "1"}, {kPin, "wrong"}, 1, "Wrong password!\n", 0},
        {"upper-case extension", {"--import", upper, "--slot", "1"}, {kPin}, 4, "Not supported certificate!\n", 0},
        {"missing file", {"--import", files_->File("none.p12"), "--slot", "1"}, {kPin, "x"}, 3, "File not found!\n", 0},
        {"no token in the slot", {"--import", cer, "--slot", "2"}, {kPin}, 6, "Token is removed!\n", 0},
        {"no such slot", {"--import", cer, "--slot", "9"}, {kPin}, 6, "Token is removed!\n", 0},
        {"wrong PIN", {"--import", cer, "--slot", "1"}, {"000000"}, 11, "The user PIN was refused!\n", 0},
        {"no slot given", {"--import", cer}, {kPin}, 64,
         "keydesk --import FILE (--slot ID | --token URI) [--module PATH]\n", 0},
        {"no token matches the URI", {"--import", cer, "--token", "pkcs11:token=Nobody"}, {kPin}, 6,
         "No token matches the URI!\n", 0},
        {"slot and URI", {"--import", cer, "--slot", "1", "--token", "pkcs11:slot-id=1"}, {kPin}, 64,
         "keydesk --import FILE (--slot ID | --token URI) [--module PATH]\n", 0},
        {"certificate file, token by URI", {"--import", cer, "--token", "pkcs11:slot-id=1;model=SimToken"}, {kPin}, 0,
         "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CmdResult r = Keydesk(c.args, c.lines);
        EXPECT_EQ(r.exitCode, c.exitCode) << Describe(r);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out.find("file pw"), std::string::npos);
        EXPECT_EQ(Objects().size(), c.objects);
    }
}

}  // namespace
