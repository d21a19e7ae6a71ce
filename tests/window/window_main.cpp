// Options of the shared test main for the window tests. Each test starts
// keydesk's real window in this process, and keydesk's library binding, slot
// manager and watcher threads belong to the process: so every test runs in a
// process of its own, with an event loop, and the process ends without
// tearing keydesk down (its watcher threads run until the process ends).
#include "support/wx_test_main.h"
#include "xrcdemo.h"

wxIMPLEMENT_APP_NO_MAIN(MyApp);

void keydesk::test::ConfigureWxTestMain(WxTestMainOptions& options) {
    options.eventLoop = true;
    options.processPerTest = true;
    options.exitWithoutCleanup = true;
}
