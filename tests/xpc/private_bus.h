// A private session bus for one test: its own dbus-daemon with a generated
// configuration (and, when given, a service directory for bus activation).
// While alive, DBUS_SESSION_BUS_ADDRESS points at it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/env.h"

namespace keydesk::test {

class PrivateBus {
public:
    // The daemon inherits the current environment and passes it on to the
    // services it activates: set SIMTOKEN_DIR and KEYDESK_TOKEN_LIBRARY first.
    explicit PrivateBus(const std::string& serviceDir = std::string());
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool ok() const { return !address_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& address() const { return address_; }

    // The process that owns a bus name, or -1.
    pid_t NameOwnerPid(const std::string& name) const;
    bool NameHasOwner(const std::string& name) const;
    // Waits (bounded) until nobody owns the name.
    bool WaitNameGone(const std::string& name, std::chrono::milliseconds timeout) const;

private:
    void Stop();
    TempDir dir_;
    pid_t daemon_ = -1;
    std::string address_;
    std::string error_;
    std::unique_ptr<ScopedEnv> addressEnv_;
};

// Waits (bounded, looking every 10 ms) until pred() holds; false when the
// time ran out first.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Whether a process is alive (not gone, not a zombie).
bool ProcessAlive(pid_t pid);
// Waits (bounded) until the process has ended.
bool WaitProcessGone(pid_t pid, std::chrono::milliseconds timeout);

}  // namespace keydesk::test
