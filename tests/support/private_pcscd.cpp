#include "support/private_pcscd.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/private_tmp.h"

namespace keydesk::test {
namespace {

// Debian's vpcd driver, and the folder pcscd looks for USB reader drivers in.
constexpr const char* kVpcdDriver = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";
constexpr const char* kUsbDrivers = "/usr/lib/pcsc/drivers";
// vpcd's own port (its package uses it too): free in the private network.
constexpr const char* kVpcdChannel = "0x8C7B";

constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr auto kStopLimit = std::chrono::seconds(15);
constexpr auto kStep = std::chrono::milliseconds(50);

bool Answers(const std::string& socketPath) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof addr.sun_path) return false;
    std::strcpy(addr.sun_path, socketPath.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

}  // namespace

std::string PrivatePcscd::SocketIn(const std::string& runDir) { return runDir + "/pcscd.comm"; }

PrivatePcscd::PrivatePcscd(const std::string& runDir, bool withCard) : runDir_(runDir), withCard_(withCard) {
    Start();
}

PrivatePcscd::~PrivatePcscd() { Stop(); }

std::string PrivatePcscd::Log() const {
    std::ifstream in(own_.File("pcscd.log"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool PrivatePcscd::Start() {
    if (pid_ > 0) return ok();
    error_.clear();
    std::string why;
    const std::optional<PrivateTmpForm> form = ChoosePrivateTmp(&why);
    if (!form) {
        error_ = why;
        return false;
    }
    // A socket or pid file left by a killed run would make pcscd refuse.
    std::error_code ec;
    std::filesystem::remove(SocketIn(runDir_), ec);
    std::filesystem::remove(runDir_ + "/pcscd.pid", ec);

    // The driver is reached through a file of ours (bound to it inside), as
    // the drivers' folder is hidden there.
    const std::string driver = own_.File("libifdvpcd.so");
    const std::string conf = own_.File("reader.conf.d");
    std::filesystem::create_directories(conf, ec);
    std::ofstream(driver).close();
    std::ofstream(conf + "/vpcd") << "FRIENDLYNAME \"Virtual PCD\"\n"
                                  << "DEVICENAME /dev/null:" << kVpcdChannel << "\n"
                                  << "LIBPATH " << driver << "\n"
                                  << "CHANNELID " << kVpcdChannel << "\n";
    std::string prepare = "mount --bind " + ShellQuoted(kVpcdDriver) + " " + ShellQuoted(driver) +
                          "\nmount -t tmpfs tmpfs " + ShellQuoted(kUsbDrivers) +
                          "\nmount -t tmpfs tmpfs /run\nmkdir /run/pcscd\nmount --bind " + ShellQuoted(runDir_) +
                          " /run/pcscd";
    std::vector<std::string> keep = {own_.path(), runDir_};
    if (withCard_) {
        // The card waits for its reader's port, and ends when the reader does.
        std::filesystem::remove(own_.File("card-in"), ec);
        std::filesystem::remove(own_.File("card-out"), ec);
        prepare += "\n" + ShellQuoted(KEYDESK_TEST_VPCD_CARD) + " " + kVpcdChannel + " " +
                   ShellQuoted(own_.File("card-in")) + " " + ShellQuoted(own_.File("card-out")) + " &";
        keep.push_back(std::filesystem::path(KEYDESK_TEST_VPCD_CARD).parent_path().string());
    }
    const std::vector<std::string> argv = PrivateTmpCommand(
        *form, {"pcscd", "--foreground", "--debug", "--config", conf}, keep, prepare, /*privateNetwork=*/true);

    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string log = own_.File("pcscd.log");
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        error_ = std::string("cannot fork: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        // pcscd ends with this process, also when a test crashes (the signal
        // survives the exec of unshare, sh and pcscd).
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(1);
        const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
        execvp(args[0], args.data());
        _exit(127);
    }
    pid_ = pid;

    const auto end = std::chrono::steady_clock::now() + kStartLimit;
    while (!Answers(SocketIn(runDir_)) || (withCard_ && !std::filesystem::exists(own_.File("card-in")))) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            error_ = "pcscd ended at start (status " + std::to_string(status) + "):\n" + Log();
            return false;
        }
        if (std::chrono::steady_clock::now() >= end) {
            error_ = "pcscd's socket did not answer, or the card was not in, within 30 s:\n" + Log();
            Stop();
            return false;
        }
        std::this_thread::sleep_for(kStep);
    }
    return true;
}

void PrivatePcscd::Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + kStopLimit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
        if (std::chrono::steady_clock::now() >= end) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(kStep);
    }
    pid_ = -1;
}

// The card removes "card-in" when it leaves the reader and makes it again
// when pcscd has powered it up after it came back.
bool PrivatePcscd::TakeCardOut() {
    std::ofstream(own_.File("card-out")).close();
    return WaitForCardIn(false);
}

bool PrivatePcscd::PutCardIn() {
    std::error_code ec;
    std::filesystem::remove(own_.File("card-out"), ec);
    return WaitForCardIn(true);
}

bool PrivatePcscd::WaitForCardIn(bool in) const {
    const auto end = std::chrono::steady_clock::now() + kStartLimit;
    std::error_code ec;
    while (std::filesystem::exists(own_.File("card-in"), ec) != in) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(kStep);
    }
    return true;
}

}  // namespace keydesk::test
