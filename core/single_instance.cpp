#include "single_instance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char* const P11LIB = "libmorwen.1.0.0.dylib";

namespace {

std::string& LockPathOverride() {
    static auto* path = new std::string;  // never destroyed, like the lock
    return *path;
}

int OpenFile(const char* path, int flags, mode_t mode) { return open(path, flags, mode); }

[[noreturn]] void Fail(const char* what, int fd) {
    std::perror(what);
    if (fd >= 0) close(fd);
    std::exit(1);
}

}  // namespace

std::string SingleInstanceLockPath() {
    const std::string& over = LockPathOverride();
    return over.empty() ? std::string("/tmp/") + P11LIB : over;
}

void SetSingleInstanceLockPath(const std::string& path) { LockPathOverride() = path; }

int check_single_on(const std::string& lockPath) { return check_single_on(lockPath, &OpenFile); }

int check_single_on(const std::string& lockPath, LockOpenFunction openFile) {
    // O_NOFOLLOW: the path lies in a world-writable directory, and a planted
    // symlink must not make us truncate and rewrite a file it points to.
    // O_NONBLOCK: a FIFO planted there must not block start-up in open(2)
    // (it changes nothing for a regular file, and the lock below never waits).
    const int openFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK;
    int fd = openFile(lockPath.c_str(), openFlags | O_CREAT, 0666);
    if (fd < 0 && errno == EACCES) {
        // fs.protected_regular (on by default on Debian) refuses O_CREAT on
        // another user's file in sticky /tmp even when it is writable (0666):
        // open the existing file without creating it.
        fd = openFile(lockPath.c_str(), openFlags, 0);
    }
    if (fd < 0) Fail("open in check_single_on()", -1);
    // Only a regular file is a lock file: not a FIFO or a device someone
    // else put at the fixed path.
    struct stat st;
    if (fstat(fd, &st) < 0) Fail("fstat in check_single_on()", fd);
    if (!S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "open in check_single_on(): %s is not a regular file\n", lockPath.c_str());
        close(fd);
        std::exit(1);
    }
    // Widen past the creation mask. Fails (ignored) on another user's file,
    // which is then used with the mode it has.
    (void)fchmod(fd, 0666);

    struct flock lk;
    std::memset(&lk, 0, sizeof lk);
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    lk.l_start = 0;
    lk.l_len = 0;
    if (fcntl(fd, F_SETLK, &lk) < 0) {
        if (errno == EACCES || errno == EAGAIN) return 1;  // descriptor stays open
        Fail("write_lock", fd);
    }
    if (ftruncate(fd, 0) < 0) Fail("ftruncate", fd);
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%d\n", static_cast<int>(getpid()));
    if (write(fd, buf, static_cast<size_t>(n)) != n) Fail("write in check_single_on()", fd);
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0) Fail("fcntl", fd);
    if (fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) Fail("fcntl again", fd);
    return 0;  // the descriptor, and the lock, stay until the process ends
}

int check_single_on() { return check_single_on(SingleInstanceLockPath()); }

bool isSingleAppCore() { return check_single_on() == 0; }
