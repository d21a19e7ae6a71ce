// Main of the window tests. Each test starts keydesk's real window in this
// process, and keydesk's library binding, slot manager and watcher threads
// belong to the process: so every test runs in a process of its own. Under
// ctest each test already is its own run; when more than one test is
// selected, this main runs itself once per test.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/log.h>

#include "single_instance.h"
#include "support/command.h"
#include "window_harness.h"
#include "xrcdemo.h"

wxIMPLEMENT_APP_NO_MAIN(MyApp);

namespace {

// A failed toolkit assertion fails the test instead of opening a dialog.
void FailOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                  const wxString& msg) {
    ADD_FAILURE_AT(file.utf8_str(), line)
        << "wx assertion in " << func.utf8_str() << ": " << cond.utf8_str() << " "
        << msg.utf8_str();
}

// The tests the filter selects, as "Suite.Name": asks this program itself
// with --gtest_list_tests, which applies the filter.
std::vector<std::string> SelectedTests(const char* self) {
    std::vector<std::string> names;
    const std::string filter = testing::GTEST_FLAG(filter);
    const keydesk::test::CmdResult r = keydesk::test::RunCommand(
        {self, "--gtest_list_tests", "--gtest_filter=" + filter}, std::chrono::seconds(30));
    std::string suite;
    size_t start = 0;
    while (start < r.out.size()) {
        size_t end = r.out.find('\n', start);
        if (end == std::string::npos) end = r.out.size();
        std::string line = r.out.substr(start, end - start);
        start = end + 1;
        const size_t comment = line.find('#');
        if (comment != std::string::npos) line.erase(comment);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (line.empty()) continue;
        if (line[0] != ' ') {
            suite = line;  // "Suite."
        } else {
            names.push_back(suite + line.substr(line.find_first_not_of(' ')));
        }
    }
    return names;
}

// Runs every selected test in its own process; 0 when all passed.
int RunEachInOwnProcess(const char* self, const std::vector<std::string>& tests) {
    int failed = 0;
    for (const std::string& name : tests) {
        const keydesk::test::CmdResult r = keydesk::test::RunCommand(
            {self, "--gtest_filter=" + name}, std::chrono::seconds(120));
        std::fputs(r.out.c_str(), stdout);
        std::fputs(r.err.c_str(), stderr);
        if (r.exitCode != 0) {
            ++failed;
            std::printf("[  FAILED  ] %s (exit %d)\n", name.c_str(), r.exitCode);
        }
    }
    std::printf("%zu tests in own processes, %d failed\n", tests.size(), failed);
    return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // A first copy of keydesk for the single-instance test: the real start-up
    // and event loop, holding the test's own lock file instead of the user's.
    if (const char* lock = std::getenv(keydesk::test::kFirstCopyLockEnv)) {
        SetSingleInstanceLockPath(lock);
        return wxEntry(argc, argv);
    }
    testing::InitGoogleTest(&argc, argv);
    if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    const std::vector<std::string> tests = SelectedTests(argv[0]);
    if (tests.size() > 1) return RunEachInOwnProcess(argv[0], tests);

    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "cannot start the toolkit (no display?)\n");
        return 1;
    }
    wxSetAssertHandler(FailOnAssert);
    wxLog::SetActiveTarget(new wxLogStderr);
    int result = 0;
    {
        wxEventLoop loop;
        wxEventLoopActivator activate(&loop);
        result = RUN_ALL_TESTS();
    }
    // keydesk never tears down (its watcher threads run until the process
    // ends); the tests end the same way.
    std::fflush(nullptr);
    _exit(result);
}
