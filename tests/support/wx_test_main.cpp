// main of the toolkit test programs (see wx_test_main.h).
#include "support/wx_test_main.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/log.h>

#include "support/command.h"
#include "support/wx_modal_hook.h"

namespace keydesk::test {

// Weak, so that a test program's own definition replaces this one at link time instead of clashing
// with it.
__attribute__((weak)) void ConfigureWxTestMain(WxTestMainOptions& /*options*/) {}

}  // namespace keydesk::test

namespace {

using keydesk::test::WxTestMainOptions;

// A failed toolkit assertion fails the test instead of opening a dialog.
void FailOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                  const wxString& msg) {
    // This records a non-fatal failure at the toolkit's own file and line, and the test carries on
    // after the assertion.
    ADD_FAILURE_AT(file.utf8_str(), line) << "wx assertion in " << func.utf8_str() << ": "
                                          << cond.utf8_str() << " " << msg.utf8_str();
}

// The tests the filter selects, as "Suite.Name": asks this program itself
// with --gtest_list_tests, which applies the filter.
std::vector<std::string> SelectedTests(const char* self) {
    std::vector<std::string> names;
    // InitGoogleTest has already taken the flag out of argv, so the child gets the filter from the
    // parsed value.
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
        // The listing adds a comment to parameterised tests: "  Adds/0  # GetParam() = 3" is cut
        // back to "  Adds/0", which after the suite line "Sums." gives "Sums.Adds/0".
        const size_t comment = line.find('#');
        if (comment != std::string::npos) line.erase(comment);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (line.empty()) continue;
        if (line[0] != ' ')
            suite = line;  // "Suite."
        else
            names.push_back(suite + line.substr(line.find_first_not_of(' ')));
    }
    return names;
}

// Runs every selected test in its own process; 0 when all passed.
int RunEachInOwnProcess(const char* self, const std::vector<std::string>& tests) {
    int failed = 0;
    for (const std::string& name : tests) {
        const keydesk::test::CmdResult r =
            keydesk::test::RunCommand({self, "--gtest_filter=" + name}, std::chrono::seconds(120));
        std::fputs(r.out.c_str(), stdout);
        std::fputs(r.err.c_str(), stderr);
        // This also counts a child that ended with 2 because the toolkit did not start or setUp
        // returned false.
        if (r.exitCode != 0) {
            ++failed;
            std::printf("[  FAILED  ] %s (exit %d)\n", name.c_str(), r.exitCode);
        }
    }
    std::printf("%zu tests in own processes, %d failed\n", tests.size(), failed);
    return failed == 0 ? 0 : 1;
}

int RunTests(const WxTestMainOptions& options) {
    if (!options.eventLoop) return RUN_ALL_TESTS();
    std::unique_ptr<wxEventLoopBase> loop(wxAppConsole::GetInstance()->GetTraits()->CreateEventLoop());
    // The loop is made active but not run, so events are handled only when test code dispatches
    // them. Declared after the loop, the activator is destroyed first and restores the previous
    // active loop while this one still exists.
    wxEventLoopActivator active(loop.get());
    return RUN_ALL_TESTS();
}

}  // namespace

int main(int argc, char** argv) {
    WxTestMainOptions options;
    keydesk::test::ConfigureWxTestMain(options);
    int exitCode = 0;
    if (options.takeOver && options.takeOver(argc, argv, exitCode)) return exitCode;
    testing::InitGoogleTest(&argc, argv);
    // This is also where the child that SelectedTests starts ends, before it could ask for a list
    // itself.
    if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();  // discovery needs no display
    if (options.processPerTest) {
        const std::vector<std::string> tests = SelectedTests(argv[0]);
        // A child started for one test finds a single name here and goes on to run it, which keeps
        // the processes from starting each other without end. An empty list, as when the filter
        // matches nothing, also goes on in this process.
        if (tests.size() > 1) return RunEachInOwnProcess(argv[0], tests);
    }

    // A program with its own application class has registered its initializer.
    if (wxApp::GetInitializerFunction() == nullptr) {
        // The instance has to be set before wxEntryStart, which would otherwise fall back to a
        // plain console application. The toolkit owns it from then on.
        if (options.gui)
            wxApp::SetInstance(new wxApp);
        else
            wxAppConsole::SetInstance(new wxAppConsole);
    }
    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "cannot start the toolkit (no display? run under xvfb-run)\n");
        return 2;
    }
    wxSetAssertHandler(FailOnAssert);
    // SetActiveTarget hands back the previous target, which then belongs to the caller, so it is
    // deleted here.
    delete wxLog::SetActiveTarget(new wxLogStderr);  // log lines on stderr, never in a box
    if (options.setUp && !options.setUp()) return 2;
    if (options.modalHook) keydesk::test::ModalHook::Get().Register();

    const int rc = RunTests(options);
    if (options.exitWithoutCleanup) {
        // _exit neither flushes stdio buffers nor runs exit handlers, so without this the last
        // results could be lost when stdout is a pipe or a file.
        std::fflush(nullptr);
        _exit(rc);
    }
    if (options.modalHook) keydesk::test::ModalHook::Get().Unregister();
    wxEntryCleanup();
    return rc;
}
