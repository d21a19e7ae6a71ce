// The shared fixtures checked on their own, against real programs and
// SoftHSM2 (so they are known good before the soft token uses them).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/command.h"
#include "support/p11.h"
#include "support/p11kit_config.h"
#include "support/paths.h"
#include "support/private_pcscd.h"
#include "support/simtoken_dir.h"
#include "support/softhsm_token.h"
#include "support/test_certs.h"

namespace keydesk::test {
namespace {

// One command and what it must give: stdout has to match exactly, while stderr need only contain
// errContains.
struct CommandCase {
    std::vector<std::string> argv;
    int exitCode;
    std::string out;
    std::string errContains;
};

TEST(RunCommandTest, ExitCodesAndOutput) {
    // The rows fix how RunCommand reports an end: the program's own exit code, 128 plus the signal
    // number when a signal killed it (SIGTERM is 15, so 143), and -1 with a message in err when it
    // could not be started.
    const CommandCase cases[] = {
        {{"sh", "-c", "printf hello; printf oops >&2; exit 3"}, 3, "hello", "oops"},
        {{"echo", "a b", "c"}, 0, "a b c\n", ""},
        {{"sh", "-c", "kill -TERM $$"}, 128 + 15, "", ""},
        {{"/nonexistent/program"}, -1, "", "cannot run"},
        {{"cat"}, 0, "", ""},  // stdin is /dev/null, so cat ends at once
    };
    for (const auto& c : cases) {
        CmdResult r = RunCommand(c.argv, std::chrono::seconds(20));
        EXPECT_EQ(c.exitCode, r.exitCode) << c.argv[0] << ": " << Describe(r);
        EXPECT_EQ(c.out, r.out) << c.argv[0];
        EXPECT_NE(std::string::npos, r.err.find(c.errContains)) << c.argv[0] << ": " << r.err;
        EXPECT_FALSE(r.timedOut);
    }
}

TEST(RunCommandTest, ArgumentsAreNotInterpretedByAShell) {
    // A shell would expand $HOME, end the command at the semicolon and match * against file names;
    // here printf must get the seven characters as they are.
    CmdResult r = RunCommand({"printf", "%s", "$HOME;*"});
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ("$HOME;*", r.out);
}

TEST(RunCommandTest, LargeOutputOnBothStreamsDoesNotBlock) {
    // Each stream gets more than a Linux pipe holds by default (64 KiB). A RunCommand that read
    // one stream to its end before the other would hang: the shell would block writing to the pipe
    // nobody empties and never close the first.
    CmdResult r = RunCommand(
        {"sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"}, std::chrono::seconds(20));
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ(300000u, r.out.size());
    EXPECT_EQ(300000u, r.err.size());
}

TEST(RunCommandTest, TimeOutKillsTheProgram) {
    auto start = std::chrono::steady_clock::now();
    CmdResult r = RunCommand({"sleep", "30"}, std::chrono::milliseconds(300));
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(-1, r.exitCode);
    // The bound is far above the 300 ms limit, for slow machines, but well below the 30 s sleep,
    // so passing it shows the program was killed and not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(SimTokenDirTest, SetsAndRestoresEnvironmentAndRemovesDirectory) {
    // One variable starts set and the other unset, so both ways of restoring are covered: putting
    // an old value back and removing the variable again.
    setenv("SIMTOKEN_DIR", "/before", 1);
    unsetenv("KEYDESK_TOKEN_LIBRARY");
    std::string path;
    {
        SimTokenDir dir;
        path = dir.path();
        struct stat st {};
        ASSERT_EQ(0, stat(path.c_str(), &st));
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // Only the owner may enter the directory, which holds the token's state.
        EXPECT_EQ(0700u, st.st_mode & 0777);
        EXPECT_EQ(path, std::getenv("SIMTOKEN_DIR"));
        ASSERT_NE(nullptr, std::getenv("KEYDESK_TOKEN_LIBRARY"));
        EXPECT_EQ(SimTokenLibraryPath(), std::getenv("KEYDESK_TOKEN_LIBRARY"));
        // A child process sees the same state directory.
        CmdResult r = RunCommand({"sh", "-c", "printf %s \"$SIMTOKEN_DIR\""});
        EXPECT_EQ(path, r.out);
        // A file left inside makes the removal below prove that the directory goes with its
        // contents; a plain rmdir would fail on it.
        std::ofstream(path + "/junk") << "x";
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_STREQ("/before", std::getenv("SIMTOKEN_DIR"));
    EXPECT_EQ(nullptr, std::getenv("KEYDESK_TOKEN_LIBRARY"));
    unsetenv("SIMTOKEN_DIR");
}

TEST(PathsTest, PointIntoTheBuildAndTheSystem) {
    // The two built files are checked by name only; just the system's SoftHSM2 module must exist
    // on disk.
    EXPECT_NE(std::string::npos, SimTokenLibraryPath().find("libsimtoken.so"));
    EXPECT_NE(std::string::npos, SimTokenCtlPath().find("simtokenctl"));
    EXPECT_TRUE(std::filesystem::exists(SoftHsmLibraryPath()));
}

TEST(TestCertsTest, MakesKeysCertificatesAndPkcs12Files) {
    TestCerts certs;
    KeyFiles rsa = certs.MakeRsa("rsa", "Test RSA");
    KeyFiles ec = certs.MakeEc("ec", "Test EC");
    for (const KeyFiles* f : {&rsa, &ec}) {
        // openssl prints the certificate's public key as PEM, so it can be looked for as text in
        // the output and compared with the key's own public file.
        CmdResult r = RunCommand({"openssl", "x509", "-in", f->certDer, "-inform", "DER", "-noout",
                                  "-subject", "-pubkey"});
        ASSERT_EQ(0, r.exitCode) << Describe(r);
        // The certificate carries the public key of the key file.
        std::string pub(reinterpret_cast<const char*>(TestCerts::ReadFile(f->pubPem).data()),
                        TestCerts::ReadFile(f->pubPem).size());
        EXPECT_NE(std::string::npos, r.out.find(pub)) << r.out;
        EXPECT_FALSE(TestCerts::ReadFile(f->keyDer).empty());
    }
    // Reading the private key files back shows the size and curve the helpers chose: RSA with 2048
    // bits and P-256.
    CmdResult bits = RunCommand({"openssl", "pkey", "-in", rsa.keyPem, "-noout", "-text"});
    EXPECT_NE(std::string::npos, bits.out.find("2048 bit"));
    CmdResult curve = RunCommand({"openssl", "pkey", "-in", ec.keyPem, "-noout", "-text"});
    EXPECT_NE(std::string::npos, curve.out.find("P-256"));

    // The two kinds of PKCS#12 file differ in their encryption. -info names the cipher on stderr,
    // which tells whether the legacy flag had an effect: RC2 for the old form, AES for the modern
    // one.
    for (bool legacy : {false, true}) {
        std::string p12 = certs.MakeP12(rsa, legacy ? "legacy" : "modern", "pw", legacy);
        // The password is word 5 of argv, counted from 0, and is replaced by that index below.
        // Extra words therefore have to go at the end, as -legacy does.
        std::vector<std::string> argv{"openssl", "pkcs12", "-in", p12, "-passin", "pass:pw",
                                      "-info", "-noout"};
        if (legacy) argv.push_back("-legacy");
        CmdResult r = RunCommand(argv);
        EXPECT_EQ(0, r.exitCode) << Describe(r);
        EXPECT_NE(std::string::npos, r.err.find(legacy ? "RC2" : "AES")) << r.err;
        // The wrong password is refused.
        argv[5] = "pass:wrong";
        EXPECT_NE(0, RunCommand(argv).exitCode);
    }
}

TEST(AttributeTemplateTest, OwnsItsValuesAcrossCopies) {
    AttributeTemplate t;
    t.AddULong(CKA_CLASS, CKO_DATA).AddBool(CKA_TOKEN, true).AddString(CKA_LABEL, "abc").AddNull(
        CKA_VALUE, 7);
    AttributeTemplate copy = t;
    // Emptying the original frees its values. If the copy's pValue pointers still led into the
    // original's storage, the checks below would read freed memory.
    t = AttributeTemplate();
    CK_ATTRIBUTE_PTR a = copy.data();
    ASSERT_EQ(4u, copy.size());
    EXPECT_EQ(CKO_DATA, *static_cast<CK_ULONG*>(a[0].pValue));
    EXPECT_EQ(CK_TRUE, *static_cast<CK_BBOOL*>(a[1].pValue));
    EXPECT_EQ("abc", std::string(static_cast<char*>(a[2].pValue), a[2].ulValueLen));
    // AddNull keeps the given length beside a null pointer, so a test can hand a module this odd
    // pair on purpose.
    EXPECT_EQ(nullptr, a[3].pValue);
    EXPECT_EQ(7u, a[3].ulValueLen);
}

// P11Module, P11Session, FindObjects and GetAttribute against SoftHSM2.
TEST(P11HelpersTest, WorkAgainstSoftHsm) {
    // The token comes before the module because SOFTHSM2_CONF has to be set when SoftHSM2
    // initialises. Destruction runs the other way round: session, module, then token with its
    // directory.
    SoftHsmToken token("helpers");
    ASSERT_TRUE(token.ok()) << token.error();
    P11Module module(SoftHsmLibraryPath());
    ASSERT_TRUE(module.ok()) << module.error();
    // SoftHSM2 has no vendor table, so a null aux() is the expected result here and not a failure
    // to load.
    EXPECT_EQ(nullptr, module.aux());
    // SoftHSM2 lists the initialised token and one free slot.
    auto slots = module.Slots(true);
    // Looks for the token's slot among the others instead of comparing the whole list, since the
    // free slot is listed too.
    EXPECT_NE(slots.end(), std::find(slots.begin(), slots.end(), token.slot()));

    P11Session session(module, token.slot());
    ASSERT_TRUE(session.ok()) << RvName(session.openResult());
    ASSERT_EQ(CKR_OK, session.Login(CKU_USER, token.userPin()));
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK, session.CreateObject(AttributeTemplate()
                                               .AddULong(CKA_CLASS, CKO_DATA)
                                               .AddBool(CKA_TOKEN, true)
                                               .AddString(CKA_LABEL, "hello")
                                               .AddBytes(CKA_VALUE, Bytes{1, 2, 3}),
                                           &h));
    auto found = session.FindObjects(AttributeTemplate().AddString(CKA_LABEL, "hello"));
    // Exactly one match is needed: the token is new, so nothing but the object made above can
    // carry this label.
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ(h, found[0]);
    EXPECT_TRUE(session.FindObjects(AttributeTemplate().AddString(CKA_LABEL, "other")).empty());
    AttributeValue label = GetAttribute(session, h, CKA_LABEL);
    ASSERT_TRUE(label.ok()) << RvName(label.rv);
    EXPECT_EQ("hello", label.AsString());
    EXPECT_EQ(Bytes({1, 2, 3}), GetAttribute(session, h, CKA_VALUE).value);
    EXPECT_EQ(CKO_DATA, GetAttribute(session, h, CKA_CLASS).AsULong());
    // No attribute has this type. The refusal must show in both places PKCS#11 reports it: the
    // return value and the length, set to CK_UNAVAILABLE_INFORMATION.
    AttributeValue bad = GetAttribute(session, h, 0x7FFFFFF0UL);
    EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, bad.rv);
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, bad.length);
}

// The fixture's pkcs11-tool helpers reach its own token: an object written
// with WriteObject is read back byte for byte, and UseAsTokenLibrary points
// KEYDESK_TOKEN_LIBRARY at SoftHSM2 only while the fixture lives.
TEST(SoftHsmTokenTest, WritesAndReadsWithPkcs11ToolAndSelectsTheLibrary) {
    TempDir files;
    const std::string data = files.File("data.bin");
    // The zero byte would cut the data short if it were handled as a C string, and 0xFF is not
    // valid UTF-8, so only a true byte copy comes back equal.
    TestCerts::WriteFile(data, Bytes{'k', 'd', 0, 0xFF});
    const char* before = std::getenv("KEYDESK_TOKEN_LIBRARY");
    // Copied into a string because a later change of the environment may invalidate getenv's
    // pointer. The "<unset>" mark keeps a missing variable apart from an empty one.
    const std::string saved = before != nullptr ? before : "<unset>";
    {
        SoftHsmToken token("toolhelp");
        ASSERT_TRUE(token.ok()) << token.error();
        EXPECT_EQ("toolhelp", token.label());
        CmdResult w = token.WriteObject(data, "data", "blob", "");
        ASSERT_EQ(0, w.exitCode) << Describe(w);
        const std::string back = files.File("back.bin");
        CmdResult r = token.Tool({"--read-object", "--type", "data", "--label", "blob", "-o", back}, true);
        ASSERT_EQ(0, r.exitCode) << Describe(r);
        EXPECT_EQ(Bytes({'k', 'd', 0, 0xFF}), TestCerts::ReadFile(back));
        // The same read with an unknown label must fail, which shows that the read above succeeded
        // because it found the object.
        EXPECT_NE(0, token.Tool({"--read-object", "--type", "data", "--label", "other", "-o", back}, true).exitCode);
        token.UseAsTokenLibrary();
        ASSERT_NE(nullptr, std::getenv("KEYDESK_TOKEN_LIBRARY"));
        EXPECT_EQ(SoftHsmLibraryPath(), std::getenv("KEYDESK_TOKEN_LIBRARY"));
    }
    const char* after = std::getenv("KEYDESK_TOKEN_LIBRARY");
    EXPECT_EQ(saved, after != nullptr ? after : "<unset>");
}

// Told by the token's own try counter (vendor PIN record, byte 3), not by
// the answer: the second Login must not reach the token.
TEST(P11HelpersTest, LoginNeverRetriesARefusedPin) {
    SimTokenDir sim;
    // The state is made and the token inserted before the module loads, so that the module finds a
    // token in slot 1 when it starts.
    ASSERT_EQ(0, sim.Ctl({"init", "--slots", "1"}).exitCode);
    ASSERT_EQ(0, sim.Ctl({"insert", "1", "--user-pin", "123456"}).exitCode);
    P11Module module(SimTokenLibraryPath());
    ASSERT_TRUE(module.ok()) << module.error();
    ASSERT_NE(nullptr, module.aux());
    const auto triesLeft = [&module] {
        CK_BYTE record[AUX_PIN_INFO_SIZE] = {};
        // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns an
        // int.
        EXPECT_EQ(CKR_OK, module.aux()->AuxGetPinInfo(1, record));
        return static_cast<int>(record[AUX_PIN_INFO_USER_TRIES]);
    };
    P11Session session(module, 1);
    ASSERT_TRUE(session.ok());
    // The count is read, not assumed, so the test does not depend on how many tries the soft token
    // starts with.
    const int before = triesLeft();
    EXPECT_EQ(CKR_PIN_INCORRECT, session.Login(CKU_USER, "999999"));
    EXPECT_EQ(before - 1, triesLeft()) << "the first wrong PIN reaches the token";
    // The answer is the same as for the first wrong PIN, so it cannot tell whether the token was
    // asked; only the unchanged counter below can.
    EXPECT_EQ(CKR_PIN_INCORRECT, session.Login(CKU_USER, "999999"));
    EXPECT_EQ(before - 1, triesLeft()) << "the refused PIN was tried again";
    // A different PIN is not held back: refusing one value must not block the session from logging
    // in with the right one.
    EXPECT_EQ(CKR_OK, session.Login(CKU_USER, "123456"));
}

TEST(P11ModuleTest, ReportsAMissingLibrary) {
    P11Module module("/nonexistent/libnothing.so");
    EXPECT_FALSE(module.ok());
    // A failed load leaves no function list, so callers must check ok() before using fn().
    EXPECT_EQ(nullptr, module.fn());
    EXPECT_NE(std::string::npos, module.error().find("dlopen"));
}

// The private pcscd serves its socket in the test's folder, its virtual
// readers answer there (seen through pcsc-lite's own client, OpenSC's
// pkcs11-tool), its card goes out and in, and nothing of it shows on the
// machine: no /run/pcscd, no port vpcd listens on in the machine's network.
// Stop ends it and its socket.
TEST(PrivatePcscdTest, ServesItsReadersOnlyThroughItsOwnSocket) {
    // Declared before pcscd so that it is destroyed after it; the daemon's socket and pid file
    // live in this folder.
    TempDir run("kd-pcsc");
    // The pkcs11-tool runs below inherit this variable. Each is a new process, so each reads it
    // afresh and talks to the private daemon.
    ScopedEnv pcscSocket("PCSCLITE_CSOCK_NAME", PrivatePcscd::SocketIn(run.path()));
    // The machine may run a pcscd of its own, so the test asks that the folder's presence stays as
    // it was, not that it is missing.
    const bool runExisted = std::filesystem::exists("/run/pcscd");
    PrivatePcscd pcscd(run.path(), /*withCard=*/true);
    ASSERT_TRUE(pcscd.ok()) << pcscd.error();
    EXPECT_TRUE(std::filesystem::exists(PrivatePcscd::SocketIn(run.path())));
    EXPECT_EQ(std::filesystem::exists("/run/pcscd"), runExisted);

    CmdResult r = RunCommand({"pkcs11-tool", "--module", OpenScModulePath(), "--list-slots"});
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    // The first reader holds the card, which no OpenSC driver knows, and the second holds none, so
    // the two lines differ.
    EXPECT_NE(r.out.find("Virtual PCD 00 00\n  (token not recognized)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Virtual PCD 00 01\n  (empty)"), std::string::npos) << r.out;
    EXPECT_NE(pcscd.Log().find("Disabling USB support"), std::string::npos) << pcscd.Log();

    // vpcd's ports (0x8C7B and the next) exist only in pcscd's own network.
    for (int port : {0x8C7B, 0x8C7C}) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        // The connection is tried from the machine's network, where nothing may answer on
        // loopback, although vpcd listens on the same numbers inside the namespace.
        EXPECT_NE(connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << port;
        close(fd);
    }

    // The card taken out and put back, as pcsc-lite's clients see it.
    const auto listsUntil = [&](const std::string& wanted) {
        // Asking once would not do: TakeCardOut and PutCardIn wait for the card's own marker file,
        // and pcscd may notice the change only later. The 300 pauses of 100 ms make 30 s, and the
        // time pkcs11-tool takes comes on top.
        for (int i = 0; i < 300; ++i) {  // 30 s
            // Stored in the outer r, so that a failed check prints the last list seen.
            r = RunCommand({"pkcs11-tool", "--module", OpenScModulePath(), "--list-slots"});
            if (r.out.find(wanted) != std::string::npos) return true;
            usleep(100 * 1000);
        }
        return false;
    };
    ASSERT_TRUE(pcscd.TakeCardOut());
    EXPECT_TRUE(listsUntil("Virtual PCD 00 00\n  (empty)")) << r.out;
    ASSERT_TRUE(pcscd.PutCardIn());
    EXPECT_TRUE(listsUntil("Virtual PCD 00 00\n  (token not recognized)")) << r.out;

    pcscd.Stop();
    // Stop itself deletes no files. The socket is gone because pcscd removes it when SIGTERM ends
    // it in order, which a SIGKILL would not allow.
    EXPECT_FALSE(std::filesystem::exists(PrivatePcscd::SocketIn(run.path())));
    // The variable still names the old socket, where no one answers now, so neither virtual reader
    // may be listed. The exit code is left unchecked.
    r = RunCommand({"pkcs11-tool", "--module", OpenScModulePath(), "--list-slots"});
    EXPECT_EQ(r.out.find("Virtual PCD"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace keydesk::test
