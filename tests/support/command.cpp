/*
 * Runs external programs by fork and exec and collects their output. The public functions build an
 * argument vector and hand it to Run, which sets up pipes, forks, feeds standard input, drains
 * both outputs until they close, then reaps the child and turns its status into a CmdResult. One
 * deadline covers both the draining and the wait for exit. RunPkcs11Tool also changes environment
 * variables for the length of its call.
 */
#include "support/command.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <set>

#include "support/env.h"
#include "support/paths.h"

extern char** environ;

namespace keydesk::test {

namespace {

// Owns both ends of a pipe; -1 marks an end that is not open. The destructor closes what remains,
// so each early return in Run releases its descriptors.
struct Pipe {
    int fd[2] = {-1, -1};
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    void CloseRead() {
        if (fd[0] >= 0) close(fd[0]);
        fd[0] = -1;
    }
    void CloseWrite() {
        if (fd[1] >= 0) close(fd[1]);
        fd[1] = -1;
    }
};

}  // namespace

namespace {
CmdResult Run(const std::vector<std::string>& argv, const std::string* input,
              std::optional<std::chrono::milliseconds> timeout);
}  // namespace

CmdResult RunCommand(const std::vector<std::string>& argv,
                     std::optional<std::chrono::milliseconds> timeout) {
    return Run(argv, nullptr, timeout);
}

CmdResult RunCommandWithInput(const std::vector<std::string>& argv, const std::string& input,
                              std::optional<std::chrono::milliseconds> timeout) {
    return Run(argv, &input, timeout);
}

namespace {

CmdResult Run(const std::vector<std::string>& argv, const std::string* input,
              std::optional<std::chrono::milliseconds> timeout) {
    CmdResult result;
    if (argv.empty()) {
        result.err = "RunCommand: empty argv";
        return result;
    }
    Pipe in, out, err, exec;  // exec: the child reports an exec failure through it
    // O_CLOEXEC keeps the original descriptors out of the new program. dup2 clears the flag on its
    // copies, so only 0, 1 and 2 stay open from these pipes.
    if (pipe2(in.fd, O_CLOEXEC) != 0 || pipe2(out.fd, O_CLOEXEC) != 0 ||
        pipe2(err.fd, O_CLOEXEC) != 0 || pipe2(exec.fd, O_CLOEXEC) != 0) {
        result.err = "RunCommand: pipe failed";
        return result;
    }
    // Built before the fork, since allocating in the child could deadlock on a heap lock held by
    // another thread. execvp needs the closing null.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        result.err = "RunCommand: fork failed";
        return result;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        if (input != nullptr) {
            dup2(in.fd[0], 0);
        } else {
            int devnull = open("/dev/null", O_RDONLY);
            if (devnull >= 0) dup2(devnull, 0);
        }
        dup2(out.fd[1], 1);
        dup2(err.fd[1], 2);
        setpgid(0, 0);
        execvp(args[0], args.data());
        // Reached only when execvp failed. The errno value goes to the parent, which can thus tell
        // a missing program from one that itself exits with 127.
        int e = errno;
        ssize_t ignored = write(exec.fd[1], &e, sizeof e);
        (void)ignored;
        _exit(127);
    }
    // Parent and child both set the group, so it exists before a later kill(-pid) whichever of
    // them runs first.
    setpgid(pid, pid);
    in.CloseRead();
    if (input != nullptr) {
        // Short inputs only: they fit the pipe, so writing cannot block. A
        // child that exits unread must not kill this process with SIGPIPE.
        sigset_t pipeSig, oldMask;
        sigemptyset(&pipeSig);
        sigaddset(&pipeSig, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSig, &oldMask);
        const char* p = input->data();
        std::size_t left = input->size();
        while (left > 0) {
            ssize_t w = write(in.fd[1], p, left);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            p += w;
            left -= static_cast<std::size_t>(w);
        }
        const timespec none{0, 0};
        // Takes back a SIGPIPE raised by the writes while it is still blocked; restoring the mask
        // first would deliver it.
        while (sigtimedwait(&pipeSig, nullptr, &none) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    }
    // Closing the input shows the child end of file. The parent's copies of the other write ends
    // must go too, or the reads below would never see end of file.
    in.CloseWrite();
    out.CloseWrite();
    err.CloseWrite();
    exec.CloseWrite();

    const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout
                                  : std::chrono::steady_clock::time_point::max();
    bool outOpen = true, errOpen = true;
    char buf[65536];
    while (outOpen || errOpen) {
        // poll skips negative descriptors, so a closed stream drops out while the other is still
        // read. Reading both together keeps a child from blocking on a full pipe.
        pollfd fds[2] = {{outOpen ? out.fd[0] : -1, POLLIN, 0}, {errOpen ? err.fd[0] : -1, POLLIN, 0}};
        int waitMs = 1000;
        if (timeout) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // Milliseconds are truncated, so 0.4 ms left counts as 0 and ends the run. With a
            // time-out of 2500 ms and a silent child the waits are about 1000, 1000 and 500.
            if (left.count() <= 0) {
                result.timedOut = true;
                break;
            }
            if (left.count() < waitMs) waitMs = static_cast<int>(left.count());
        }
        int n = poll(fds, 2, waitMs);
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(got));
            } else if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
                (i == 0 ? outOpen : errOpen) = false;
            }
        }
    }
    int status = 0;
    if (result.timedOut) {
        // The whole process group: a program may have started helpers.
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        result.exitCode = -1;
        result.err += "\n[RunCommand: killed after time-out]";
        return result;
    }
    // Output closed; the program may still be running past its deadline.
    while (true) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) break;
        if (timeout && std::chrono::steady_clock::now() >= deadline) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            result.timedOut = true;
            result.exitCode = -1;
            result.err += "\n[RunCommand: killed after time-out]";
            return result;
        }
        usleep(2000);
    }
    int execErr = 0;
    // A successful exec closed the write end, so this reads 0 bytes; a failed one left a whole
    // int. With the parent's write end closed as well, the read does not wait.
    if (read(exec.fd[0], &execErr, sizeof execErr) == static_cast<ssize_t>(sizeof execErr)) {
        result.exitCode = -1;
        result.err += std::string("[RunCommand: cannot run ") + argv[0] + ": " + std::strerror(execErr) + "]";
        return result;
    }
    // An exit with 3 gives 3; death by SIGKILL, signal 9, gives 137.
    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.exitCode = 128 + WTERMSIG(status);
    return result;
}

}  // namespace

namespace {

// Paths of the sanitizer runtimes loaded into this process, ':'-separated.
// The address or thread runtime comes first whatever the order of the
// mappings: it refuses to start behind another library.
std::string SanitizerRuntimes() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    const char* runtimes[] = {"/libasan.so", "/libtsan.so", "/libubsan.so"};
    std::vector<std::string> found[3];
    std::set<std::string> seen;
    while (std::getline(maps, line)) {
        // A mapping line ends with the file path, and one library has several mappings, so seen
        // lets each path in once. With ubsan mapped before asan, the result is still the asan
        // path, a colon, then the ubsan path.
        size_t slash = line.find('/');
        if (slash == std::string::npos) continue;
        std::string path = line.substr(slash);
        for (int i = 0; i < 3; ++i)
            if (path.find(runtimes[i]) != std::string::npos && seen.insert(path).second)
                found[i].push_back(path);
    }
    std::string out;
    for (const auto& paths : found)
        for (const auto& path : paths) out += (out.empty() ? "" : ":") + path;
    return out;
}

}  // namespace

CmdResult RunPkcs11Tool(const std::string& module, const std::vector<std::string>& args,
                        std::chrono::milliseconds timeout) {
    std::vector<std::string> argv{"pkcs11-tool", "--module", module};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string runtimes = SanitizerRuntimes();
    // Both must outlive RunCommand, which forks with the changed environment; the old values
    // return when they are destroyed. Without a loaded runtime the environment stays untouched.
    std::unique_ptr<ScopedEnv> preload, asan;
    if (!runtimes.empty()) {
        preload = std::make_unique<ScopedEnv>("LD_PRELOAD", runtimes);
        asan = std::make_unique<ScopedEnv>("ASAN_OPTIONS", "detect_leaks=0");
    }
    return RunCommand(argv, timeout);
}

CmdResult RunSimTokenCtl(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    std::vector<std::string> argv{SimTokenCtlPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, timeout);
}

std::string Describe(const CmdResult& r) {
    return "exit " + std::to_string(r.exitCode) + (r.timedOut ? " (timed out)" : "") +
           "; stdout: [" + r.out + "]; stderr: [" + r.err + "]";
}

}  // namespace keydesk::test
