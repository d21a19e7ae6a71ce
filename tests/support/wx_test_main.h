// The one main of the test programs that need the toolkit. A program links
// keydesk_wx_test_main and, when it needs more than the defaults, defines
// ConfigureWxTestMain to set its options.
#pragma once

#include <functional>

namespace keydesk::test {

struct WxTestMainOptions {
    // wxApp (needs a display: run under xvfb-run) or wxAppConsole. A program
    // that implements its own application class (wxIMPLEMENT_APP_NO_MAIN)
    // gets that one.
    bool gui = true;
    // An active event loop on the main thread while the tests run.
    bool eventLoop = false;
    // More than one test selected: run each in a process of its own (for
    // programs whose tests start process-wide state that cannot be undone).
    bool processPerTest = false;
    // End with _exit after the tests instead of tearing the toolkit down
    // (for programs whose threads run until the process ends).
    bool exitWithoutCleanup = false;
    // Registers ModalHook::Get() for the whole run.
    bool modalHook = true;
    // Runs after the toolkit started (handlers, forms); false ends with 2.
    std::function<bool()> setUp;
    // Asked first, before any test flag is read: true when the program runs as
    // something else this time (a child a test started), ending with exitCode.
    std::function<bool(int argc, char** argv, int& exitCode)> takeOver;
};

// Defined by a test program to change the options; the default keeps them.
void ConfigureWxTestMain(WxTestMainOptions& options);

}  // namespace keydesk::test
