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

// Must equal the user PIN of the token that SetUp() inserts. It is used twice: as the first
// standard input line for the program, and by Objects() for its own login afterwards.
const char kPin[] = "123456";

// The key, certificate and PKCS#12 file are made once for the suite, while the token directory is
// new for each test. Keydesk() runs the program as a separate process, and Objects() then opens
// the token library itself and looks at what is really stored. The checks therefore do not depend
// on what the program says about its own work.
class CliImportTest : public ::testing::Test {
protected:
    // The order matters: the certificate is made from the key, and the PKCS#12 file from both. Its
    // password, "file pw", is what the tests later send as the second input line.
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
    // A token goes into slot 1 and slot 2 stays empty, which the "no token in the slot" case
    // relies on. A failed assertion here keeps the test body from running.
    void SetUp() override {
        dir_ = std::make_unique<SimTokenDir>();
        ASSERT_EQ(dir_->Ctl({"init", "--slots", "2"}).exitCode, 0);
        ASSERT_EQ(dir_->Ctl({"insert", "1", "--new"}).exitCode, 0);
    }

    // keydesk with the arguments, no display, the lines on standard input.
    CmdResult Keydesk(const std::vector<std::string>& args, const std::vector<std::string>& lines) {
        // The same file serves each call, so it is truncated first. That works because RunCommand
        // has returned before the next call writes to it.
        const std::string input = files_->File("input.txt");
        {
            // The inner block closes the stream, so the lines are flushed to disk before the shell
            // opens the file for reading.
            std::ofstream in(input, std::ios::trunc);
            for (const std::string& l : lines) in << l << "\n";
        }
        // After the script text, "sh" becomes $0 and the input path $1. The script saves the path,
        // shifts it away and runs the rest, from "env" on, with the file as standard input. The
        // quoted "$@" keeps an argument with spaces, such as a path, in one piece, and exec makes
        // the exit status the program's own. Without the two -u options a display of the
        // developer's desktop would reach the program.
        std::vector<std::string> argv{"sh", "-c", "f=$1; shift; exec \"$@\" < \"$f\"", "sh", input, "env",
                                      "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                                      "XDG_STATE_HOME=" + files_->File("state"),
                                      PrivateProgram(KEYDESK_TEST_PROGRAM)};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunCommand(argv);
    }
    // Objects of slot 1 as (class, CKA_ID) pairs, logged in.
    std::vector<std::pair<CK_OBJECT_CLASS, std::string>> Objects() {
        // Module and session are opened anew on each call, so the list shows the token as the
        // finished program left it. The login is needed because PKCS#11 hides private objects from
        // a search without it.
        P11Module module(SimTokenLibraryPath());
        P11Session s(module, 1);
        // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that
        // returns a value.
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
    // The order of the lines is fixed: first the token's PIN, then the password of the file.
    CmdResult r = Keydesk({"--import", p12_, "--slot", "1"}, {kPin, "file pw"});
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_EQ(r.err, "");
    auto objs = Objects();
    ASSERT_EQ(objs.size(), 3u);
    EXPECT_EQ(objs[0].second.size(), 36u);
    // The ID of the first object listed is used to choose the signing key, and the signature is
    // checked against the original certificate file. This holds only if the imported key carries
    // the same ID as that object.
    ExpectToolSignsAndOpensslVerifies(*files_, 1, kPin, objs[0].second, cert_, false);
    // Once more: the certificate is there, nothing else is written, and a
    // script learns it from the status.
    r = Keydesk({"--import", p12_, "--slot", "1"}, {kPin, "file pw"});
    EXPECT_EQ(r.exitCode, 12) << Describe(r);
    EXPECT_EQ(r.err, "The certificate already exists, cannot import!\n");
    EXPECT_EQ(Objects().size(), 3u);
}

TEST_F(CliImportTest, ResultsAndMessages) {
    const std::string cer = files_->File("user.cer");
    ImportFiles::Write(cer, ImportFiles::Read(files_->ToDer(cert_)));
    // The two paths differ only in the case of the extension, so they need a file system that
    // tells user.cer from user.CER.
    const std::string upper = files_->File("user.CER");
    ImportFiles::Write(upper, ImportFiles::Read(cert_));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> lines;
        int exitCode;
        std::string err;
        // Number of objects on the token after this row has run. The rows share one token, so the
        // value depends on the rows before: 0 until "certificate file" stores one, then 1. Moving
        // a row means checking these counts again.
        std::size_t objects;
    } cases[] = {
        {"wrong file password", {"--import", p12_, "--slot", "1"}, {kPin, "wrong"}, 1, "Wrong password!\n", 0},
        {"upper-case extension", {"--import", upper, "--slot", "1"}, {kPin}, 4, "Not supported certificate!\n", 0},
        {"missing file", {"--import", files_->File("none.p12"), "--slot", "1"}, {kPin, "x"}, 3, "File not found!\n", 0},
        {"no token in the slot", {"--import", cer, "--slot", "2"}, {kPin}, 6, "Token is removed!\n", 0},
        {"no such slot", {"--import", cer, "--slot", "9"}, {kPin}, 6, "No slot with this ID!\n", 0},
        {"wrong PIN", {"--import", cer, "--slot", "1"}, {"000000"}, 11, "The user PIN was refused!\n", 0},
        {"certificate file", {"--import", cer, "--slot", "1"}, {kPin}, 0, "", 1},
        // The token holds the certificate of the case above from here on.
        {"no token matches the URI", {"--import", cer, "--token", "pkcs11:token=Nobody"}, {kPin}, 6,
         "No token matches the URI!\n", 1},
        {"certificate file, token by URI", {"--import", cer, "--token", "pkcs11:slot-id=1;model=SimToken"}, {kPin}, 12,
         "The certificate already exists, cannot import!\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CmdResult r = Keydesk(c.args, c.lines);
        EXPECT_EQ(r.exitCode, c.exitCode) << Describe(r);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out.find("file pw"), std::string::npos);
        // Objects() logs in with the right PIN, so the "wrong PIN" row also shows that the token
        // still accepts it after the refused attempt.
        EXPECT_EQ(Objects().size(), c.objects);
    }
}

// Every failure has its own fixed, non-zero exit status, whatever value the
// token answers; nothing is left on the token.
TEST_F(CliImportTest, TokenRefusalsHaveFixedStatuses) {
    const std::string cer = files_->File("user.cer");
    ImportFiles::Write(cer, ImportFiles::Read(files_->ToDer(cert_)));
    const std::string p7b = files_->P7("user", {cert_}, true);
    // `call` names the token function that is made to fail, where a suffix such as ":cert" or
    // ":privkey" narrows it to one kind of object. `value` is what it answers, as a number or as a
    // CKR_ name.
    struct Case {
        const char* name;
        std::string file;
        std::string call;
        std::string value;
        int exitCode;
        std::string err;
    } cases[] = {
        // 0x200 was cut to 8 bits and read as success.
        {"certificate refused", cer, "C_CreateObject:cert", "0x200", 14,
         "Unknown error! (0x00000200 CKR_FUNCTION_REJECTED)\n"},
        {"vendor value", cer, "C_CreateObject:cert", "0x80000000", 14,
         "Unknown error! (0x80000000 CKR_VENDOR_DEFINED)\n"},
        // 0x101 was cut to 1, the wrong file password.
        {"login gone", cer, "C_CreateObject:cert", "0x101", 11,
         "Unknown error! (0x00000101 CKR_USER_NOT_LOGGED_IN)\n"},
        // 5 is also the importer's "no label"; the token's value wins.
        {"general error", cer, "C_CreateObject:cert", "CKR_GENERAL_ERROR", 14,
         "Unknown error! (0x00000005 CKR_GENERAL_ERROR)\n"},
        {"token full", cer, "C_CreateObject:cert", "CKR_DEVICE_MEMORY", 2, "Not enough space!\n"},
        {"PKCS#7 refused", p7b, "C_CreateObject:cert", "0x200", 14,
         "Unknown error! (0x00000200 CKR_FUNCTION_REJECTED)\n"},
        {"PKCS#12 key refused", p12_, "C_CreateObject:privkey", "0x200", 2, "Not enough space!\n"},
        {"login refused by the device", cer, "C_Login", "CKR_DEVICE_ERROR", 14,
         "Login failed! (0x00000030 CKR_DEVICE_ERROR)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The failure is set again for each row and must be used up by the program's run. In the
        // C_Login row, for example, Objects() logs in right afterwards and expects CKR_OK.
        ASSERT_EQ(dir_->Ctl({"fail", "1", c.call, c.value}).exitCode, 0);
        CmdResult r = Keydesk({"--import", c.file, "--slot", "1"}, {kPin, "file pw"});
        EXPECT_EQ(r.exitCode, c.exitCode) << Describe(r);
        EXPECT_EQ(r.err, c.err);
        // In the PKCS#12 row only the private key is refused, so zero also means that no
        // certificate or public key from the same file stays behind.
        EXPECT_EQ(Objects().size(), 0u);
    }
}

TEST_F(CliImportTest, WrongArgumentsShowTheUsage) {
    // The lists cover a missing target, a missing file name, a slot that is not a number, two
    // files, an unknown option, and --slot together with --token. None of the named files is
    // created, so the arguments have to be judged before a file is opened: otherwise status 3,
    // "File not found!", would come first.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--import", "x.cer"}, {"--import", "--slot", "1"}, {"--import", "x.cer", "--slot", "one"},
             {"--import", "a.cer", "b.cer", "--slot", "1"}, {"--import", "x.cer", "--slot", "1", "--bogus"},
             {"--import", "x.cer", "--slot", "1", "--token", "pkcs11:slot-id=1"}}) {
        CmdResult r = Keydesk(args, {kPin});
        // 64 differs from the statuses in the tables above, so a script can tell a wrong call from
        // a failed import.
        EXPECT_EQ(r.exitCode, 64) << Describe(r);
        // rfind with position 0 can match only at the very start, so this means "begins with".
        EXPECT_EQ(r.err.rfind("Usage:\n", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("  keydesk --import FILE (--slot ID | --token URI) [--module PATH]\n"), std::string::npos) << r.err;
    }
}

}  // namespace
