/*
 * Runs a dbus-daemon as a child process on a generated configuration, reads the address it prints
 * through a pipe and puts that address into the environment. Queries to the daemon each open their
 * own connection to the stored address, and their D-Bus errors become plain results such as -1 or
 * false. Stopping goes in a fixed order: find the service's process while the bus still answers,
 * end the daemon, then wait for the service. Whether a process still runs is read from /proc,
 * which also works for processes that are not children of this one.
 */
#include "private_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <fstream>
#include <thread>
#include <vector>

extern char** environ;

namespace keydesk::test {
namespace {

std::string BusConfig(const std::string& socketDir, const std::string& serviceDir) {
    std::string xml =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>session</type>\n"
        "  <listen>unix:dir=" + socketDir + "</listen>\n"
        "  <auth>EXTERNAL</auth>\n";
    if (!serviceDir.empty()) xml += "  <servicedir>" + serviceDir + "</servicedir>\n";
    xml +=
        "  <policy context=\"default\">\n"
        "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
        "    <allow eavesdrop=\"true\"/>\n"
        "    <allow own=\"*\"/>\n"
        "  </policy>\n"
        // As a desktop's session bus allows: a client may have many calls
        // pending (the built-in default is 128), so a flood reaches the service.
        "  <limit name=\"max_replies_per_connection\">50000</limit>\n"
        "</busconfig>\n";
    return xml;
}

// The connection and proxy live only for this call, so fn must return a value that doesn't depend
// on them. An sdbus::Error passes through to the caller.
template <typename Fn>
auto WithBusDaemon(const std::string& address, Fn fn) -> decltype(fn(std::declval<sdbus::IProxy&>())) {
    auto conn = sdbus::createSessionBusConnectionWithAddress(address);
    auto proxy = sdbus::createProxy(*conn, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    return fn(*proxy);
}

}  // namespace

PrivateBus::PrivateBus(const std::string& serviceDir) : dir_("keydesk-bus") {
    const std::string config = dir_.File("bus.conf");
    {
        // The inner block closes the stream, so the configuration is completely written before the
        // daemon starts reading it.
        std::ofstream out(config);
        out << BusConfig(dir_.path(), serviceDir);
    }
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the daemon; the copy that dup2 makes as its standard
    // output lacks the flag and stays open.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> args = {"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address"};
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must stay unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "dbus-daemon", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With this write end left open, a daemon that exits early would give no end of file, and the
    // loop below would run to its deadline.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        error_ = "dbus-daemon cannot be started";
        return;
    }
    daemon_ = pid;
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The address may come in pieces, so reading goes on up to the newline. The 200 ms poll lets
    // the deadline be checked even when nothing arrives.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[512];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    auto nl = line.find('\n');
    if (nl == std::string::npos) {
        error_ = "dbus-daemon printed no address";
        // address_ is still empty here, so this only ends the daemon and asks the bus nothing.
        Stop();
        return;
    }
    address_ = line.substr(0, nl);
    addressEnv_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address_);
}

PrivateBus::~PrivateBus() { Stop(); }

void PrivateBus::Stop() {
    // The activated service leaves with the bus; wait for it so that no
    // process outlives the test.
    pid_t service = -1;
    if (!address_.empty()) {
        try {
            auto names = WithBusDaemon(address_, [](sdbus::IProxy& p) {
                std::vector<std::string> n;
                p.callMethod("ListNames").onInterface("org.freedesktop.DBus").storeResultsTo(n);
                return n;
            });
            for (const auto& n : names) {
                if (n.rfind("io.keydesk.", 0) == 0) service = NameOwnerPid(n);
            }
        } catch (const sdbus::Error&) {
        }
    }
    addressEnv_.reset();
    if (daemon_ > 0) {
        kill(daemon_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100 && waitpid(daemon_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // When the loop (100 rounds of 50 ms, about 5 s) has already reaped the daemon, this
        // returns -1 and not 0, so SIGKILL goes only to a daemon still running.
        if (waitpid(daemon_, &status, WNOHANG) == 0) {
            kill(daemon_, SIGKILL);
            waitpid(daemon_, &status, 0);
        }
        daemon_ = -1;
    }
    // The check for a positive pid matters: kill with -1 would signal every process the user may
    // signal.
    if (service > 0 && !WaitProcessGone(service, std::chrono::seconds(10))) {
        kill(service, SIGKILL);
        WaitProcessGone(service, std::chrono::seconds(5));
    }
    address_.clear();
}

pid_t PrivateBus::NameOwnerPid(const std::string& name) const {
    try {
        return WithBusDaemon(address_, [&](sdbus::IProxy& p) {
            std::uint32_t pid = 0;
            p.callMethod("GetConnectionUnixProcessID").onInterface("org.freedesktop.DBus").withArguments(name).storeResultsTo(pid);
            return static_cast<pid_t>(pid);
        });
    } catch (const sdbus::Error&) {
        return -1;
    }
}

// An unreachable bus also gives false, so WaitNameGone takes a stopped bus as the name being gone.
bool PrivateBus::NameHasOwner(const std::string& name) const {
    try {
        return WithBusDaemon(address_, [&](sdbus::IProxy& p) {
            bool has = false;
            p.callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments(name).storeResultsTo(has);
            return has;
        });
    } catch (const sdbus::Error&) {
        return false;
    }
}

bool PrivateBus::WaitNameGone(const std::string& name, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!NameHasOwner(name)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !NameHasOwner(name);
}

bool ProcessAlive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself contain some, hence the last one
    // counts: in "42 (a) b) S 1" it is at index 8 and the state at 10.
    auto close = all.rfind(')');
    if (close == std::string::npos || close + 2 >= all.size()) return false;
    char state = all[close + 2];
    return state != 'Z' && state != 'X';
}

bool WaitProcessGone(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!ProcessAlive(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !ProcessAlive(pid);
}

}  // namespace keydesk::test
