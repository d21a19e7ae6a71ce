// One keydesk at a time: a second copy shows the fixed message and ends. The
// tests use a lock file of their own and signal only the process they started.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <iterator>

#include <gtest/gtest.h>
#include <wx/toplevel.h>

#include "single_instance.h"
#include "support/private_tmp.h"
#include "window_harness.h"
#include "xrcdemo.h"

namespace keydesk::test {
namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// This test program run as a first copy of keydesk (see window_main.cpp),
// holding `lockPath`; killed and reaped by the destructor.
class FirstCopy {
public:
    explicit FirstCopy(const std::string& lockPath) {
        std::string self(4096, '\0');
        const ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
        if (n <= 0) return;
        self.resize(static_cast<size_t>(n));
        pid_ = fork();
        if (pid_ == 0) {
            setenv(kFirstCopyLockEnv, lockPath.c_str(), 1);
            execl(self.c_str(), self.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~FirstCopy() { Stop(); }
    pid_t pid() const { return pid_; }
    // SIGTERM to the child this test started; true when it ended.
    bool Stop() {
        if (pid_ <= 0) return false;
        kill(pid_, SIGTERM);
        int status = 0;
        const bool ended = waitpid(pid_, &status, 0) == pid_;
        pid_ = -1;
        return ended;
    }

private:
    pid_t pid_ = -1;
};

TEST(WindowSingleInstance, SecondCopyShowsMessageAndEnds) {
    KeydeskWindow w;
    w.Ctl({"init", "--slots", "1"});
    w.Insert(1, "Alpha");
    FirstCopy first(w.lockPath());
    ASSERT_GT(first.pid(), 0);
    const std::string firstLine = std::to_string(first.pid()) + "\n";
    const bool locked = w.WaitFor([&] { return ReadFile(w.lockPath()) == firstLine; },
                                  std::chrono::seconds(30));
    ASSERT_TRUE(locked) << "the first copy did not take the lock";

    EXPECT_FALSE(isSingleApp());
    EXPECT_FALSE(w.Start()) << "start-up ends at the guard";
    const auto& shown = w.dialogs().shown();
    ASSERT_EQ(2u, shown.size());
    for (const ShownDialog& d : shown) {
        EXPECT_EQ("Ostrel ya iniciado", d.message);
        EXPECT_EQ("Mensaje", d.title);
    }
    EXPECT_TRUE(wxTopLevelWindows.empty());
    EXPECT_EQ(firstLine, ReadFile(w.lockPath())) << "the lock keeps the first PID";
    EXPECT_TRUE(first.Stop());
}

TEST(WindowSingleInstance, StaleLockFileIsTakenOver) {
    KeydeskWindow w;
    w.Ctl({"init", "--slots", "1"});
    {
        std::ofstream stale(w.lockPath(), std::ios::trunc);
        stale << "999999\nleft over\n";
    }
    ASSERT_TRUE(w.Start());
    EXPECT_EQ(std::to_string(getpid()) + "\n", ReadFile(w.lockPath()));
    EXPECT_TRUE(w.dialogs().shown().empty());
}

// The harness never touches the user's lock file.
TEST(WindowSingleInstance, TestsUseALockFileOfTheirOwn) {
    KeydeskWindow w;
    w.Ctl({"init", "--slots", "1"});
    EXPECT_EQ(w.lockPath(), SingleInstanceLockPath());
    EXPECT_NE("/tmp/libmorwen.1.0.0.dylib", SingleInstanceLockPath());
    ASSERT_TRUE(w.Start());
    EXPECT_EQ(std::to_string(getpid()) + "\n", ReadFile(w.lockPath()));
}

// Another local user can make a FIFO at the fixed lock path: keydesk must not
// block in open(2) there, but end before any window with the reason. The
// program runs with a /tmp of its own, so the FIFO is never the user's path.
TEST(WindowSingleInstance, FifoAtTheFixedLockPathEndsStartUpWithTheReason) {
    std::string why;
    const std::optional<PrivateTmpForm> form = ChoosePrivateTmp(&why);
    ASSERT_TRUE(form.has_value()) << why;
    const std::string program = KEYDESK_TEST_PROGRAM;
    const std::string lock = std::string("/tmp/") + P11LIB;
    const CmdResult r = RunWithPrivateTmp(*form, {program}, {std::filesystem::path(program).parent_path().string()},
                                          "mkfifo -m 0666 " + lock, std::chrono::seconds(30));
    EXPECT_FALSE(r.timedOut) << "keydesk blocked on the FIFO";
    EXPECT_EQ(1, r.exitCode) << Describe(r);
    EXPECT_NE(std::string::npos, r.err.find("check_single_on()")) << Describe(r);
}

}  // namespace
}  // namespace keydesk::test
