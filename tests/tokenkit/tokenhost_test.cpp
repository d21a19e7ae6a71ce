// tokenhost from the command line, as a user runs it on the demo token:
// the bridge service by bus activation on a private bus, the soft token's
// demo set behind it, signatures checked with `openssl dgst -verify`.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "driver_support.h"
#include "private_bus.h"
#include "support/paths.h"
#include "support/test_certs.h"

using namespace keydesk::test;
using namespace std::chrono_literals;

namespace {

// Runs the tokenhost program as a child process and judges it by exit code, output and the
// signature files it writes. The fixture prepares the demo token, a scratch directory and a
// private bus anew for each test, in that order, and drops the bus first. Most input goes through
// a pipe with the PIN as its line; the last test uses a pseudo-terminal instead, to see what a
// user would see. Signatures are checked outside tokenhost, against certificates read straight
// from the token.
class Tokenhost : public ::testing::Test {
protected:
    void SetUp() override {
        CmdResult demo = dir.Ctl({"demo"});
        ASSERT_EQ(demo.exitCode, 0) << Describe(demo);
        bus = std::make_unique<PrivateBus>(KEYDESK_TEST_SERVICE_DIR);
        ASSERT_TRUE(bus->ok()) << bus->error();
    }
    // Also reached after a failed SetUp, when there may be no bus yet; resetting the null pointer
    // is harmless.
    void TearDown() override { bus.reset(); }

    // The demo certificate with that CKA_ID, read with pkcs11-tool.
    Bytes DemoCert(const std::string& id) {
        const std::string out = files.File("cert-" + id + ".der");
        CmdResult r = RunPkcs11Tool(SimTokenLibraryPath(), {"--slot", "1", "--read-object", "--type", "cert",
                                                             "--id", id, "-o", out});
        // EXPECT and not ASSERT, because the function returns a value. On failure the test is
        // already marked failed and the caller goes on with empty bytes.
        EXPECT_EQ(r.exitCode, 0) << Describe(r);
        return r.exitCode == 0 ? TestCerts::ReadFile(out) : Bytes{};
    }

    SimTokenDir dir;
    TempDir files{"keydesk-tokenhost"};
    std::unique_ptr<PrivateBus> bus;
};

}  // namespace

TEST_F(Tokenhost, ListPrintsTheDemoTokensItems) {
    CmdResult r = RunCommand({KEYDESK_TEST_TOKENHOST, "list"}, 120s);
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    // The whole output is compared, so order and spacing count too. The 4 items are two
    // certificates and their two keys, paired 20 with 16 and 21 with 17.
    EXPECT_EQ(r.out,
              "token HaldenSmartCardDriver: 4 items\n"
              "certificate objectID=<20> subject=CN = Demo RSA\n"
              "key objectID=16 certificate=<20> keyID=16 algID=7 keyType=RSA keySize=2048 canSign=1 "
              "signConstraint=PIN\n"
              "certificate objectID=<21> subject=CN = Demo EC\n"
              "key objectID=17 certificate=<21> keyID=17 algID=17 keyType=EC keySize=256 canSign=1 "
              "signConstraint=PIN\n");
}

TEST_F(Tokenhost, SignaturesOfTheDemoKeysVerifyWithOpenssl) {
    const std::string in = files.File("document.txt");
    TestCerts::WriteFile(in, Bytes(5000, 'd'));
    // Pairs a key number for tokenhost with the CKA_ID of its certificate on the token. The second
    // key is given in hex, 0x11 = 17, so both notations are tried.
    struct Case {
        const char* key;
        const char* certId;
    } cases[] = {{"16", "01"}, {"0x11", "02"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // The key's text is part of the name, so the second signature cannot be mistaken for one
        // left by the first.
        const std::string out = files.File(std::string("document.") + c.key + ".sig");
        CmdResult r = RunWithInput({KEYDESK_TEST_TOKENHOST, "sign", "--key", c.key, "--in", in, "--out", out},
                                   "123456\n");
        ASSERT_EQ(r.exitCode, 0) << Describe(r);
        EXPECT_NE(r.out.find("verified with certificate"), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("123456"), std::string::npos);  // the PIN is never echoed
        EXPECT_EQ(r.out.find("123456"), std::string::npos);
        EXPECT_EQ(OpensslDgstVerify(DemoCert(c.certId), TestCerts::ReadFile(in), TestCerts::ReadFile(out)), "");
    }
}

TEST_F(Tokenhost, ErrorsGiveTheFrameworksCodeAndName) {
    const std::string in = files.File("data.bin");
    TestCerts::WriteFile(in, Bytes(10, 1));
    const std::string out = files.File("data.sig");
    // The pin is the entire standard input, so an empty one means end of input at once. The
    // message needs to be just a part of the error output. Exit code 1 stands for a command that
    // failed, 2 for a command line that is incomplete, as in the last case without --in and --out.
    // Key 18 is unknown because the demo keys are 16 and 17.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string pin;
        int exitCode;
        const char* message;
    } cases[] = {
        {"wrong PIN", {"sign", "--key", "16", "--in", in, "--out", out}, "654321\n", 1,
         "error -5 TKErrorCodeAuthenticationFailed"},
        {"unknown key", {"sign", "--key", "18", "--in", in, "--out", out}, "123456\n", 1,
         "error -6 TKErrorCodeObjectNotFound"},
        {"no PIN line", {"sign", "--key", "16", "--in", in, "--out", out}, "", 1,
         "error -5 TKErrorCodeAuthenticationFailed"},
        {"missing input file", {"sign", "--key", "16", "--in", in + ".none", "--out", out}, "123456\n", 1,
         "cannot read"},
        {"not a key number", {"sign", "--key", "sixteen", "--in", in, "--out", out}, "123456\n", 1,
         "--key takes a number"},
        {"no such extension", {"--extension", files.File("none.so"), "list"}, "", 1, "none.so"},
        {"usage", {"sign", "--key", "16"}, "", 2, "usage:"},
    };
    // The checks are EXPECTs, so one failing case does not hide the ones after it; the trace names
    // the case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {KEYDESK_TEST_TOKENHOST};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        CmdResult r = RunWithInput(argv, c.pin);
        EXPECT_EQ(r.exitCode, c.exitCode) << Describe(r);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// The extension named with --extension is the one loaded.
TEST_F(Tokenhost, ExtensionOption) {
    CmdResult r = RunCommand({KEYDESK_TEST_TOKENHOST, "--extension", KEYDESK_TEST_EXTENSION_MODULE, "list"}, 120s);
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_NE(r.out.find("key objectID=16"), std::string::npos);
    // A library without the entry is refused.
    CmdResult other = RunCommand({KEYDESK_TEST_TOKENHOST, "--extension", SimTokenLibraryPath(), "list"}, 120s);
    EXPECT_EQ(other.exitCode, 1);
    EXPECT_NE(other.err.find("NSExtensionMain"), std::string::npos) << other.err;
}

// tokenhost typed at a terminal (a pseudo-terminal here): the PIN is not
// echoed, and the signature is made.
TEST_F(Tokenhost, PinTypedAtATerminalIsNotEchoed) {
    const std::string in = files.File("typed.txt");
    TestCerts::WriteFile(in, Bytes(100, 't'));
    const std::string out = files.File("typed.sig");
    int master = -1;
    // The child gets the terminal's other end as standard input, output and error, so tokenhost
    // finds a real terminal there. The parent keeps master, on which it reads the screen and
    // types.
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0) << "no pseudo-terminal";
    if (pid == 0) {
        execl(KEYDESK_TEST_TOKENHOST, KEYDESK_TEST_TOKENHOST, "sign", "--key", "16", "--in", in.c_str(), "--out",
              out.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl failed. _exit ends the copy without running the test program's own
        // exit handlers and destructors.
        _exit(127);
    }
    std::string screen;
    // Reads what the terminal shows until pred holds or the program ends.
    auto readUntil = [&](const std::function<bool()>& pred) {
        // The deadline bounds the wait; polling in steps of 200 ms lets the loop look at it while
        // the program is silent. Running out of time is not reported here, so the caller checks
        // the screen itself.
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (!pred() && std::chrono::steady_clock::now() < deadline) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char buf[512];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) return;  // EIO: the program has closed the terminal
            screen.append(buf, static_cast<std::size_t>(n));
        }
    };
    // Input typed while the terminal still echoes would appear on the screen and fail the last
    // check, so the prompt is awaited first.
    readUntil([&] { return screen.find("PIN for key") != std::string::npos; });
    ASSERT_NE(screen.find("PIN for key"), std::string::npos) << screen;
    const std::string typed = "123456\n";
    ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    // The predicate never holds, so this reads until the terminal closes or time runs out. Reading
    // on also keeps the program from blocking on a full terminal buffer.
    readUntil([] { return false; });
    // Closed after the output has been drained; closing earlier would hang up the terminal under a
    // running program.
    close(master);
    int status = 0;
    // Asks without blocking for up to 30 s, so a hanging program fails the test and does not stall
    // it. It is then killed and reaped, leaving no process behind, and its status is not judged.
    if (!WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30s)) {
        ADD_FAILURE() << "tokenhost did not end: " << screen;
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return;
    }
    // The exit status has a meaning only after a normal exit, so that is tested first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
    EXPECT_NE(screen.find("verified with certificate"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("123456"), std::string::npos) << "the PIN was echoed: " << screen;
}
