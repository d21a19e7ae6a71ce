// Turns off the echo of a terminal on standard input while alive, so a PIN
// typed there does not show; nothing when standard input is no terminal.
#pragma once

#include <termios.h>
#include <unistd.h>

namespace keydesk {

class TerminalEchoOff {
public:
    TerminalEchoOff() {
        if (isatty(STDIN_FILENO) != 1 || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    ~TerminalEchoOff() {
        if (active_) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    }
    TerminalEchoOff(const TerminalEchoOff&) = delete;
    TerminalEchoOff& operator=(const TerminalEchoOff&) = delete;

    // Whether the echo was turned off (and comes back on at the end).
    bool active() const { return active_; }

private:
    termios saved_{};
    bool active_ = false;
};

}  // namespace keydesk
