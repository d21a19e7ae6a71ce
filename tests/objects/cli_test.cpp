// keydesk --list and --export-cert, run as the real program without a
// display, on the soft token.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "objects_testkit.h"
#include "support/env.h"
#include "support/paths.h"
#include "support/simtoken_dir.h"

using keydesk::objtest::CertFiles;
using keydesk::test::CmdResult;
using keydesk::test::Describe;
using keydesk::test::ImportFiles;

namespace {

// Checks the command line from outside: what a run prints on each stream, its exit status, and
// what is left on disk or on the token. The fixture builds a two-slot soft token for each test,
// fills slot 1 and leaves slot 2 empty. Tests then start the program through Keydesk() and compare
// its output with texts built by Uri(), which asks pkcs11-tool for the serial number, or with
// certificate files made during setup. Failures are provoked through wrong input, the empty slot,
// or refusals planted with the token's control tool.
class CliTest : public ::testing::Test {
protected:
    // The order matters: slots must exist before a token goes in, and the token before the
    // imports. A failed ASSERT here makes gtest skip the test body, so the tests may rely on both
    // key pairs being there.
    void SetUp() override {
        dir_ = std::make_unique<keydesk::test::SimTokenDir>();
        ASSERT_EQ(dir_->Ctl({"init", "--slots", "2"}).exitCode, 0);
        ASSERT_EQ(dir_->Ctl({"insert", "1", "--new", "--label", "Cli Token"}).exitCode, 0);
        rsa_ = keydesk::objtest::MakeCert(files_, "rsa", "rsa:2048", "/CN=Alice/O=Example CA");
        ec_ = keydesk::objtest::MakeCert(files_, "ec", "ec:prime256v1", "/CN=Eve/O=Curve CA");
        keydesk::objtest::Import(1, rsa_.cert, rsa_.key, "Alice", "01");
        keydesk::objtest::Import(1, ec_.cert, ec_.key, "Eve", "02");
        // Eve's certificate goes after the import, which leaves her key pair alone under ID 02.
        // The listing tests need keys without a certificate, and the export test needs an ID that
        // exists but has no certificate.
        keydesk::objtest::ToolDelete(1, "cert", "02");
    }

    // keydesk with the arguments, no display, standard input from `input`
    // (a file; /dev/null when empty), in `cwd` when given.
    CmdResult Keydesk(const std::vector<std::string>& args, const std::string& input = "",
                      const std::string& cwd = "") {
        // The shell takes the input path as $1 and shifts it away, so no path is ever pasted into
        // script text and spaces need no quoting. The shell opens the input before env changes
        // folder, so a relative input path is still resolved in the test's own folder. With exec
        // the program replaces the shell, and its exit status arrives unchanged.
        std::vector<std::string> argv{"sh", "-c", "f=$1; shift; exec \"$@\" < \"$f\"", "sh",
                                      input.empty() ? "/dev/null" : input, "env", "-u", "DISPLAY", "-u",
                                      "WAYLAND_DISPLAY"};
        // env accepts its own options only ahead of the command, so the folder has to be added
        // before the program's path is.
        if (!cwd.empty()) argv.insert(argv.end(), {"-C", cwd});
        argv.push_back(keydesk::test::PrivateProgram(KEYDESK_TEST_PROGRAM));
        argv.insert(argv.end(), args.begin(), args.end());
        return keydesk::test::RunCommand(argv);
    }
    // The serial number of the token in the slot, as pkcs11-tool lists it.
    std::string Serial(unsigned long slot) {
        // Finds the slot's tag, then the next "serial num" after it, then the value after ": ". A
        // search that fails makes the following ones start at the end of the text, where they fail
        // too, so the single check on the last position covers all three.
        const CmdResult r = keydesk::objtest::Pkcs11Tool({"-T"});
        char slotTag[32];
        // The tag is in hexadecimal and keeps its closing bracket: slot 1 gives "(0x1)", which
        // cannot match inside "(0x10)".
        std::snprintf(slotTag, sizeof slotTag, "(0x%lx)", slot);
        const std::size_t from = r.out.find(slotTag);
        const std::size_t key = r.out.find("serial num", from == std::string::npos ? r.out.size() : from);
        const std::size_t colon = r.out.find(": ", key == std::string::npos ? r.out.size() : key);
        // The "?" and the whole tool output end up in the expected URI, so the comparison fails
        // and shows what pkcs11-tool said.
        if (colon == std::string::npos) return "?" + r.out;
        return r.out.substr(colon + 2, r.out.find('\n', colon) - colon - 2);
    }
    // The URI --list prints for an object on the "Cli Token" of slot 1.
    std::string Uri(const std::string& id, const std::string& label, const std::string& type) {
        // The id must arrive already percent-encoded, such as "%01", and the attributes stand in
        // the order the program prints them, because the tests compare whole lines. The serial
        // number is looked up again on each call.
        return "pkcs11:model=SimToken;manufacturer=keydesk;serial=" + Serial(1) + ";token=Cli%20Token;id=" + id +
               ";object=" + label + ";type=" + type;
    }
    // Reuses one file, so a second call replaces the PIN of the first; run the program before
    // asking for another. The temporary stream closes at the end of its statement, so the PIN is
    // on disk when the path is returned.
    std::string PinFile(const std::string& pin) {
        const std::string path = files_.File("pin.txt");
        std::ofstream(path) << pin << "\n";
        return path;
    }

    ImportFiles files_;
    // Paths of the generated files. They outlive the import, so exported bytes can be compared
    // with the original DER file.
    CertFiles rsa_, ec_;
    std::unique_ptr<keydesk::test::SimTokenDir> dir_;
};

// Without a login the private keys are absent. Alice's objects are grouped under a name made from
// her certificate's CN and O, while Eve's key has no certificate and falls under the token's
// label.
TEST_F(CliTest, ListShowsGroupsAsThePanelNamesThem) {
    const CmdResult r = Keydesk({"--list", "--slot", "1"});
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_EQ(r.out,
              "Alice's Example CA ID\n"
              "\tCertificate\tAlice\t01\t" + Uri("%01", "Alice", "cert") + "\n"
              "\tPublicKey\tAlice\t01\t" + Uri("%01", "Alice", "public") + "\n"
              "Cli Token\n"
              "\tPublicKey\tEve\t02\t" + Uri("%02", "Eve", "public") + "\n");
    EXPECT_EQ(r.err, "");
}

// The same groups as without a login, with one PrivateKey line added to each, placed between
// certificate and public key. The whole output is compared, so an extra or missing line fails.
TEST_F(CliTest, ListWithLoginReadsThePinFromStandardInput) {
    const CmdResult r = Keydesk({"--list", "--login", "--slot", "1"}, PinFile(keydesk::objtest::kPin));
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_EQ(r.out,
              "Alice's Example CA ID\n"
              "\tCertificate\tAlice\t01\t" + Uri("%01", "Alice", "cert") + "\n"
              "\tPrivateKey\tAlice\t01\t" + Uri("%01", "Alice", "private") + "\n"
              "\tPublicKey\tAlice\t01\t" + Uri("%01", "Alice", "public") + "\n"
              "Cli Token\n"
              "\tPrivateKey\tEve\t02\t" + Uri("%02", "Eve", "private") + "\n"
              "\tPublicKey\tEve\t02\t" + Uri("%02", "Eve", "public") + "\n");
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
    // "no PIN" runs with /dev/null as input, so the program meets end of file where the PIN should
    // be. Exporting ID 02 gives 13 rather than 6 because the token is present and only Eve's
    // certificate is gone.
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
        // The PIN must not be echoed in an error message. The guard is needed because searching
        // for an empty string succeeds at position 0, which would fail the cases without a PIN.
        if (!c.pin.empty()) {
            EXPECT_EQ(r.err.find(c.pin), std::string::npos) << c.name;
        }
    }
    // Two of the failing exports name this path, and neither may leave a file behind.
    EXPECT_NE(access(out.c_str(), F_OK), 0);
    // The wrong PIN cost one try and nothing else.
    const CmdResult status = dir_->Ctl({"status"});
    // Ten tries less the one for "999999" leaves nine. Had the run with no PIN reached the token
    // with an empty one, this would be 8.
    EXPECT_NE(status.out.find("user_tries=9/10"), std::string::npos) << status.out;
}

TEST_F(CliTest, WrongArgumentsShowTheUsage) {
    // Covers missing, malformed, surplus and contradictory arguments. For example "0G" is not
    // hexadecimal, "pkcs11:id=%0" breaks off inside a percent escape, "pkcs11:token=X" carries no
    // id for --id, and --slot excludes --token.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--list"},
                                               {"--list", "--slot", "x"},
                                               {"--list", "--slot", "1", "extra"},
                                               {"--list", "--slot", "1", "--bogus"},
                                               {"--export-cert", "--slot", "1", "--id", "0G", "f"},
                                               {"--export-cert", "--slot", "1", "f"},
                                               {"--export-cert", "--slot", "1", "--id", "01"},
                                               {"--list", "--token"},
                                               {"--list", "--token", "token=Cli"},
                                               {"--list", "--token", "pkcs11:frobnicate=1"},
                                               {"--list", "--slot", "1", "--token", "pkcs11:"},
                                               {"--list", "--token", "pkcs11:", "--token", "pkcs11:"},
                                               {"--export-cert", "--slot", "1", "--id", "pkcs11:token=X", "f"},
                                               {"--export-cert", "--slot", "1", "--id", "pkcs11:id=%0", "f"}}) {
        const CmdResult r = Keydesk(args);
        EXPECT_EQ(r.exitCode, 64) << Describe(r);
        // rfind with position 0 can match only at the start of the text, so this is a starts-with
        // test.
        EXPECT_EQ(r.err.rfind("Usage:\n", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("keydesk --list (--slot ID | --token URI) [--login] [--module PATH]"),
                  std::string::npos);
        EXPECT_NE(r.err.find("keydesk --export-cert (--slot ID | --token URI) --id HEX|URI [--login] "
                             "[--module PATH] FILE"),
                  std::string::npos);
    }
    // --module without its value, or twice, before any entry is looked at.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--list", "--slot", "1", "--module"}, {"--module", "/a.so", "--module", "/b.so", "--list"}}) {
        const CmdResult r = Keydesk(args);
        EXPECT_EQ(r.exitCode, 64) << Describe(r);
        // An exact comparison: this error gives the general one-line form, not the "Usage:" text
        // of the entries.
        EXPECT_EQ(r.err, "keydesk [--module PATH] [ENTRY ...]\n");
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
    // Status 14 stands for a refusal by the token, but CKR_DEVICE_REMOVED gives 6, the same as an
    // empty slot. A login refused for a reason other than the PIN gives 14, not 11. The value
    // 0x80000001 lies in the vendor range that starts at 0x80000000, so it is printed in full
    // beside the name CKR_VENDOR_DEFINED.
    const std::vector<Case> cases = {
        {"list, no session", {"--list", "--slot", "1"}, "", "C_OpenSession", "CKR_DEVICE_ERROR", 14,
         "Unknown error! (0x00000030 CKR_DEVICE_ERROR)\n"},
        {"list, login refused", {"--list", "--slot", "1", "--login"}, keydesk::objtest::kPin, "C_Login",
         "0x200", 14, "Login failed! (0x00000200 CKR_FUNCTION_REJECTED)\n"},
        {"list, token gone at login", {"--list", "--slot", "1", "--login"}, keydesk::objtest::kPin, "C_Login",
         "CKR_DEVICE_REMOVED", 6, "Login failed! (0x00000032 CKR_DEVICE_REMOVED)\n"},
        {"export, no session", {"--export-cert", "--slot", "1", "--id", "01", out}, "", "C_OpenSession",
         "0x80000001", 14, "Unknown error! (0x80000001 CKR_VENDOR_DEFINED)\n"},
        // The search refused: an empty listing would read as an empty token.
        {"list, search refused", {"--list", "--slot", "1"}, "", "C_FindObjectsInit", "CKR_DEVICE_ERROR", 14,
         "The token's objects cannot be read!\n"},
        {"export, search refused", {"--export-cert", "--slot", "1", "--id", "01", out}, "", "C_FindObjectsInit",
         "CKR_DEVICE_ERROR", 14, "The token's objects cannot be read!\n"},
    };
    for (const Case& c : cases) {
        // Plants the refusal just before the run it is meant for. The second case must get past
        // the C_OpenSession that the first made fail, so the cases rely on an earlier refusal no
        // longer being in force.
        ASSERT_EQ(dir_->Ctl({"fail", "1", c.call, c.value}).exitCode, 0) << c.name;
        const CmdResult r = Keydesk(c.args, c.pin.empty() ? std::string() : PinFile(c.pin));
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name << ": " << Describe(r);
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
    }
    EXPECT_NE(access(out.c_str(), F_OK), 0);
}

// Help that was asked for goes to standard output with status 0, whereas wrong arguments put the
// usage on standard error with 64. An extra argument after --help counts as wrong.
TEST_F(CliTest, HelpShowsUsageAndExitStatuses) {
    const CmdResult r = Keydesk({"--help"});
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("Usage:\n", 0), 0u) << r.out;
    for (const char* line : {"  keydesk --list (--slot ID | --token URI) [--login] [--module PATH]\n",
                             "  keydesk --import FILE (--slot ID | --token URI) [--module PATH]\n",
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
    // Two independent references: what pkcs11-tool reads from the token, and the DER file that was
    // imported. Matching both shows the certificate passed through unchanged.
    EXPECT_EQ(written, keydesk::objtest::ToolReadCert(1, "01", files_.dir()));
    EXPECT_EQ(written, ImportFiles::Read(rsa_.certDer));
}

// Labels reach the terminal as one line of plain text: C1 controls (U+009B
// is a CSI), a raw 0x9B byte, bidirectional overrides and broken UTF-8 become
// "?", other characters stay.
TEST_F(CliTest, ListReplacesTerminalControlsInLabels) {
    const CertFiles other = keydesk::objtest::MakeCert(files_, "ctl", "rsa:2048", "/CN=Ctl/O=Ctl CA");
    // The literal is split because a hex escape swallows all hex digits that follow: in "\x9B2J"
    // the 2 would join the escape, and the letters B to E would do the same.
    const std::string label = "A\xC2\x9B" "2J\x9B" "B\xE2\x80\xAE" "C\xE2\x81\xA6" "D\x1B" "E\xC3\xA9\xE4\xB8\xAD\xE0\x80";
    keydesk::objtest::Import(1, other.cert, other.key, label, "03");
    const CmdResult r = Keydesk({"--list", "--slot", "1"});
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    // A whole control or override character becomes one "?", so C2 9B gives one, as do the lone 9B
    // and each three-byte override. The unfinished E0 80 at the end gives two, one for each byte.
    // The accented letter and the Chinese character stay.
    EXPECT_NE(r.out.find("\tA?2J?B?C?D?E\xC3\xA9\xE4\xB8\xAD??\t03\t"), std::string::npos) << r.out;
    for (const char* bad : {"\x9B", "\xE2\x80\xAE", "\xE2\x81\xA6", "\x1B"})
        EXPECT_EQ(r.out.find(bad), std::string::npos) << r.out;
}

// The language files and the settings file are read beside the program, as
// the window reads them, whatever folder the caller is in.
TEST_F(CliTest, TextsFollowTheLanguageBesideTheProgram) {
    const std::string bundle = "/Ostrel Verurirurivuz de Token.app/Contents/Resources/lang/";
    // Writes two 32-bit integers in the machine's byte order, the second being the language code.
    // The file name is appended directly, so the folder must end in a slash, as the bundle path
    // does.
    auto settings = [](const std::string& dir, int32_t code) {
        const int32_t record[2] = {0, code};
        std::ofstream(dir + "TvoMgr.cfg", std::ios::binary)
            .write(reinterpret_cast<const char*>(record), sizeof record);
    };
    // A copy of the program with Spanish chosen beside it.
    keydesk::test::TempDir program("keydesk-cli-prog");
    const std::string lang = program.path() + bundle;
    ASSERT_EQ(keydesk::test::RunCommand({"mkdir", "-p", lang}).exitCode, 0);
    ASSERT_EQ(keydesk::test::RunCommand({"cp", std::string(KEYDESK_TEST_LANG_SOURCE_DIR) + "/keydesk_3082.lng", lang})
                  .exitCode,
              0);
    settings(lang, 3082);
    const std::string copy = program.path() + "/keydesk";
    ASSERT_EQ(keydesk::test::RunCommand({"cp", KEYDESK_TEST_PROGRAM, copy}).exitCode, 0);
    // The caller's folder holds language files of its own.
    keydesk::test::TempDir caller("keydesk-cli-caller");
    // A decoy with the same layout under the caller's folder. If the program looked there instead
    // of beside itself, the Spanish texts expected below would not appear.
    const std::string planted = caller.path() + bundle;
    ASSERT_EQ(keydesk::test::RunCommand({"mkdir", "-p", planted}).exitCode, 0);
    std::ofstream(planted + "keydesk_1033.lng") << "[settings]\nCodePage=1033\n[strings]\n5020=Planted text\n";
    settings(planted, 1033);

    // Keydesk() always starts the usual test program, so the copy needs a runner of its own,
    // started from the caller's folder.
    auto run = [&](const std::string& prog, const std::vector<std::string>& args) {
        std::vector<std::string> argv{"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-C", caller.path(), prog};
        argv.insert(argv.end(), args.begin(), args.end());
        return keydesk::test::RunCommand(argv);
    };
    CmdResult r = run(copy, {"--list", "--slot", "2"});
    EXPECT_EQ(r.exitCode, 6);
    // The message for the empty slot is translated, while the exit status stays 6 whatever the
    // language.
    EXPECT_EQ(r.err, "Se ha retirado el token.\n");
    r = run(copy, {"--list", "--slot", "1"});
    EXPECT_NE(r.out.find("\tCertificado\tAlice\t01\tpkcs11:"), std::string::npos) << r.out;
    r = run(copy, {"--help"});
    EXPECT_NE(r.out.find("Estado de salida:\n"), std::string::npos) << r.out;
    // Without a settings file beside it the program speaks English and
    // creates nothing there.
    ASSERT_EQ(unlink((lang + "TvoMgr.cfg").c_str()), 0);
    // The Spanish language file is still beside the program and the caller's folder still has its
    // settings, so English here shows that neither of them selects a language.
    r = run(copy, {"--list", "--slot", "2"});
    EXPECT_EQ(r.err, "Token is removed!\n");
    EXPECT_NE(access((lang + "TvoMgr.cfg").c_str(), F_OK), 0);
}

TEST_F(CliTest, TokenUriSelectsTheTokenAsSlotDoes) {
    // The second token shares its model with the first, which makes "pkcs11:model=SimToken"
    // ambiguous until slot-id=1 is added.
    ASSERT_EQ(dir_->Ctl({"insert", "2", "--new", "--label", "Other Token"}).exitCode, 0);
    const std::string bySlot = Keydesk({"--list", "--slot", "1"}).out;
    // Without this check, an empty listing on both sides would pass the comparisons below.
    ASSERT_NE(bySlot, "");
    struct Case {
        std::string uri;
        int exitCode;
        std::string err;
    };
    // All attributes of a URI must hold together: the label of slot 1 with slot-id=2 matches
    // nothing. No match and several matches share status 6 and differ in their text.
    const std::vector<Case> cases = {
        {"pkcs11:token=Cli%20Token", 0, ""},
        {"pkcs11:serial=" + Serial(1), 0, ""},
        {"pkcs11:manufacturer=keydesk;token=Cli%20Token", 0, ""},
        {"pkcs11:model=SimToken;slot-id=1", 0, ""},
        {"pkcs11:token=Cli%20Token;slot-id=2", 6, "No token matches the URI!\n"},
        {"pkcs11:token=Nobody", 6, "No token matches the URI!\n"},
        {"pkcs11:model=SimToken", 6,
         "More than one token matches the URI; name it more exactly or use --slot!\n"},
    };
    for (const Case& c : cases) {
        const CmdResult r = Keydesk({"--list", "--token", c.uri});
        EXPECT_EQ(r.exitCode, c.exitCode) << c.uri << ": " << Describe(r);
        EXPECT_EQ(r.err, c.err) << c.uri;
        EXPECT_EQ(r.out, c.exitCode == 0 ? bySlot : "") << c.uri;
    }
}

TEST_F(CliTest, ListedUrisExportTheCertificateAgain) {
    const CmdResult list = Keydesk({"--list", "--slot", "1"});
    ASSERT_EQ(list.exitCode, 0) << Describe(list);
    // The first URI printed belongs to Alice's certificate, as her group comes first and
    // certificates lead their group. The type=cert check below guards that assumption.
    const std::size_t at = list.out.find("pkcs11:");
    ASSERT_NE(at, std::string::npos) << list.out;
    const std::string uri = list.out.substr(at, list.out.find('\n', at) - at);
    ASSERT_NE(uri.find("type=cert"), std::string::npos) << uri;
    // The certificate's URI both names the token and gives the id.
    const std::string path = files_.File("by-uri.cer");
    const CmdResult r = Keydesk({"--export-cert", "--token", uri, "--id", uri, path});
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_EQ(ImportFiles::Read(path), ImportFiles::Read(rsa_.certDer));
    // Here the URI supplies just the ID, %01, and --slot chooses the token.
    const std::string path2 = files_.File("by-id.cer");
    ASSERT_EQ(Keydesk({"--export-cert", "--slot", "1", "--id", "pkcs11:id=%01", path2}).exitCode, 0);
    EXPECT_EQ(ImportFiles::Read(path2), ImportFiles::Read(rsa_.certDer));
}

// The option is tried both before and after the entry, since its position must not matter. Status
// 15 shows that the missing library was tried, because the soft token would have given a listing.
TEST_F(CliTest, ModuleOptionComesBeforeTheEnvironment) {
    // KEYDESK_TOKEN_LIBRARY names the soft token; --module names a missing
    // library, which must be the one tried.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--module", files_.File("missing.so"), "--list", "--slot", "1"},
             {"--list", "--slot", "1", "--module", files_.File("missing.so")}}) {
        const CmdResult r = Keydesk(args);
        EXPECT_EQ(r.exitCode, 15) << Describe(r);
        EXPECT_EQ(r.err, "The token library cannot be loaded!\n");
    }
    // Naming the soft token itself works as without --module.
    const CmdResult r = Keydesk({"--list", "--slot", "1", "--module", keydesk::test::SimTokenLibraryPath()});
    EXPECT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_EQ(r.out, Keydesk({"--list", "--slot", "1"}).out);
}

}  // namespace
