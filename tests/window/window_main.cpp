// Options of the shared test main for the window tests. Each test starts
// keydesk's real window in this process, and keydesk's library binding, slot
// manager and watcher threads belong to the process: so every test runs in a
// process of its own, with an event loop, and the process ends without
// tearing keydesk down (its watcher threads run until the process ends).
#include <cstdlib>

#include <wx/init.h>

#include "single_instance.h"
#include "support/wx_test_main.h"
#include "window_harness.h"
#include "xrcdemo.h"

wxIMPLEMENT_APP_NO_MAIN(MyApp);

void keydesk::test::ConfigureWxTestMain(WxTestMainOptions& options) {
    options.eventLoop = true;
    options.processPerTest = true;
    options.exitWithoutCleanup = true;
    // A first copy of keydesk for the single-instance test: the real start-up
    // and event loop, holding the test's own lock file instead of the user's.
    options.takeOver = [](int argc, char** argv, int& exitCode) {
        const char* lock = std::getenv(kFirstCopyLockEnv);
        if (lock == nullptr) return false;
        SetSingleInstanceLockPath(lock);
        exitCode = wxEntry(argc, argv);
        return true;
    };
}
