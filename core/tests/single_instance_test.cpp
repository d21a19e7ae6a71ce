// The single-instance guard across real processes: a second copy finds the
// lock held, a stale lock file is taken over with the new process ID, a
// planted symlink is not followed. Every test uses its own lock path.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <cerrno>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "single_instance.h"
#include "support/env.h"

using keydesk::test::TempDir;

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string PidLine(pid_t pid) { return std::to_string(pid) + "\n"; }

// A child that takes the guard, reports the result through a pipe and then
// waits until it is killed.
struct Holder {
    pid_t pid = -1;
    int result = -1;
    explicit Holder(const std::string& path) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            char r = static_cast<char>(check_single_on(path));
            if (write(fds[1], &r, 1) != 1) _exit(3);
            for (;;) pause();
        }
        close(fds[1]);
        char r = 0;
        if (read(fds[0], &r, 1) == 1) result = r;
        close(fds[0]);
    }
    void Kill() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    ~Holder() { Kill(); }
};

// check_single_on in a fresh child that exits with its result.
int RunOnce(const std::string& path, pid_t* childPid = nullptr) {
    pid_t pid = fork();
    if (pid == 0) _exit(check_single_on(path));
    if (childPid != nullptr) *childPid = pid;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SingleInstance, LockPathIsTmpAndTheLibraryFileName) {
    EXPECT_EQ(SingleInstanceLockPath(), "/tmp/libmorwen.1.0.0.dylib");
}

TEST(SingleInstance, SecondProcessFindsTheLockHeld) {
    TempDir dir;
    const std::string path = dir.File("instance.lock");
    Holder first(path);
    ASSERT_EQ(first.result, 0);
    EXPECT_EQ(ReadAll(path), PidLine(first.pid));
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    EXPECT_EQ(RunOnce(path), 1);
    // The refused copy leaves the running copy's process ID in place.
    EXPECT_EQ(ReadAll(path), PidLine(first.pid));
}

TEST(SingleInstance, StaleLockFromAKilledProcessIsTakenOver) {
    TempDir dir;
    const std::string path = dir.File("instance.lock");
    Holder first(path);
    ASSERT_EQ(first.result, 0);
    pid_t old = first.pid;
    first.Kill();  // SIGKILL: no clean-up, the file stays with the old ID
    ASSERT_EQ(ReadAll(path), PidLine(old));

    Holder second(path);
    ASSERT_EQ(second.result, 0);
    EXPECT_EQ(ReadAll(path), PidLine(second.pid));
    EXPECT_EQ(RunOnce(path), 1);
}

TEST(SingleInstance, LongerOldContentIsTruncated) {
    TempDir dir;
    const std::string path = dir.File("instance.lock");
    {
        std::ofstream out(path);
        out << "1234567890123\nleft over\n";
    }
    pid_t pid = -1;
    EXPECT_EQ(RunOnce(path, &pid), 0);
    EXPECT_EQ(ReadAll(path), PidLine(pid));
}

TEST(SingleInstance, CreatesTheFileWithMode0666DespiteTheUmask) {
    TempDir dir;
    const std::string path = dir.File("instance.lock");
    mode_t old = umask(077);
    int rc = RunOnce(path);
    umask(old);
    ASSERT_EQ(rc, 0);
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
}

// ---------------------------------------------------------------------------
// fs.protected_regular: O_CREAT on another user's file in a sticky
// world-writable directory (such as /tmp) answers EACCES even when the file is
// writable. Without changing the machine's setting, an open(2) that answers
// the same stands in for the kernel.

std::vector<int>& OpenFlags() {
    static std::vector<int> flags;
    return flags;
}

int ProtectedRegularOpen(const char* path, int flags, mode_t mode) {
    OpenFlags().push_back(flags);
    struct stat st{};
    if ((flags & O_CREAT) != 0 && lstat(path, &st) == 0) {
        errno = EACCES;
        return -1;
    }
    return open(path, flags, mode);
}

int RealOpen(const char* path, int flags, mode_t mode) { return open(path, flags, mode); }

// Also when the first open is refused as under fs.protected_regular: the
// second open keeps O_NOFOLLOW.
TEST(SingleInstance, PlantedSymlinkIsNotFollowed) {
    for (LockOpenFunction openFile : {static_cast<LockOpenFunction>(&RealOpen), &ProtectedRegularOpen}) {
        TempDir dir;
        const std::string victim = dir.File("victim.txt");
        {
            std::ofstream out(victim);
            out << "precious\n";
        }
        chmod(victim.c_str(), 0600);
        const std::string path = dir.File("instance.lock");
        ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
        EXPECT_EXIT(check_single_on(path, openFile), ::testing::ExitedWithCode(1),
                    "open in check_single_on\\(\\)");
        EXPECT_EQ(ReadAll(victim), "precious\n");
        struct stat st{};
        ASSERT_EQ(stat(victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

// A FIFO planted at the lock path by another local user who holds it open
// for reading: the open succeeds, but it is no lock file. The stand-in opens
// the FIFO without ever blocking and records the flags it was asked for.
int FifoWithAReaderOpen(const char* path, int flags, mode_t /*mode*/) {
    OpenFlags().push_back(flags);
    return open(path, O_RDWR | O_NONBLOCK);
}

TEST(SingleInstance, FifoAtTheLockPathIsRefusedWithTheReason) {
    TempDir dir;
    const std::string path = dir.File("instance.lock");
    ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
    EXPECT_EXIT(check_single_on(path, &FifoWithAReaderOpen), ::testing::ExitedWithCode(1),
                "check_single_on\\(\\): .*instance.lock is not a regular file");
}

// The same FIFO without a reader, through the real open(2): start-up must not
// block in open (it did, for good). Run in a child; a bound keeps a fault
// from hanging the test.
TEST(SingleInstance, FifoWithoutAReaderDoesNotBlockStartUp) {
    TempDir dir;
    const std::string path = dir.File("instance.lock");
    const std::string err = dir.File("stderr");
    ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        if (freopen(err.c_str(), "w", stderr) == nullptr) _exit(90);
        _exit(check_single_on(path) + 10);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 3000 && done == 0; ++i) {  // up to 30 s
        done = waitpid(pid, &status, WNOHANG);
        if (done == 0) usleep(10000);
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "check_single_on still blocked on the FIFO after 30 s";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(ReadAll(err).find("check_single_on()"), std::string::npos) << ReadAll(err);
}

TEST(SingleInstance, UncreatableLockFileEndsTheProcess) {
    EXPECT_EXIT(check_single_on("/nonexistent-dir-for-keydesk/instance.lock"), ::testing::ExitedWithCode(1),
                "open in check_single_on\\(\\)");
}


TEST(SingleInstance, AnotherUsersLockFileUnderProtectedRegularIsOpenedAndLocked) {
    TempDir dir;
    const std::string path = dir.File("instance.lock");
    {
        std::ofstream out(path);
        out << "4242\n";
    }
    chmod(path.c_str(), 0666);
    pid_t pid = fork();
    if (pid == 0) {
        int rc = check_single_on(path, &ProtectedRegularOpen);
        if (rc != 0) _exit(20 + rc);
        const std::vector<int>& f = OpenFlags();
        // Opened again without O_CREAT, still refusing a symlink.
        if (f.size() != 2 || (f[1] & O_CREAT) != 0 || (f[1] & O_NOFOLLOW) == 0) _exit(30);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadAll(path), PidLine(pid));
}

// The same with the kernel's own answer, where the machine has the setting on
// and the test may give a file to another user.
TEST(SingleInstance, RealProtectedRegularLockFileOfAnotherUser) {
    std::ifstream setting("/proc/sys/fs/protected_regular");
    int level = 0;
    if (!(setting >> level) || level < 1 || geteuid() != 0)
        GTEST_SKIP() << "needs fs.protected_regular >= 1 and root to make another user's file";
    TempDir dir;
    const std::string sticky = dir.File("sticky");
    ASSERT_EQ(mkdir(sticky.c_str(), 0777), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    ASSERT_EQ(chown(sticky.c_str(), 65534, 65534), 0);  // a directory not owned by us, as /tmp
    const std::string path = sticky + "/instance.lock";
    {
        std::ofstream out(path);
        out << "4242\n";
    }
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    pid_t pid = -1;
    EXPECT_EQ(RunOnce(path, &pid), 0);
    EXPECT_EQ(ReadAll(path), PidLine(pid));
}

}  // namespace
