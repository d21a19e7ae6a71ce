// One keydesk at a time: a second copy shows the fixed message and ends.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <iterator>

#include <gtest/gtest.h>
#include <wx/toplevel.h>

#include "single_instance.h"
#include "window_harness.h"
#include "xrcdemo.h"

namespace keydesk::test {
namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WindowSingleInstance, SecondCopyShowsMessageAndEnds) {
    KeydeskWindow w;
    w.Ctl({"init", "--slots", "1"});
    w.Insert(1, "Alpha");
    // The first copy: the real program, in this test's working directory.
    auto first = std::async(std::launch::async, [] {
        return RunCommand({KEYDESK_TEST_PROGRAM}, std::chrono::seconds(30));
    });
    pid_t firstPid = 0;
    const bool locked = w.WaitFor([&] {
        const std::string content = ReadFile(SingleInstanceLockPath());
        if (content.empty() || content.back() != '\n') return false;
        firstPid = static_cast<pid_t>(std::stol(content));
        return firstPid != getpid() && kill(firstPid, 0) == 0;
    }, std::chrono::seconds(15));
    ASSERT_TRUE(locked) << "the first keydesk did not take the lock";
    const std::string lockContent = ReadFile(SingleInstanceLockPath());

    EXPECT_FALSE(isSingleApp());
    EXPECT_FALSE(w.Start()) << "start-up ends at the guard";
    const auto& shown = w.dialogs().shown();
    ASSERT_EQ(2u, shown.size());
    for (const ShownDialog& d : shown) {
        EXPECT_EQ("Ostrel ya iniciado", d.message);
        EXPECT_EQ("Mensaje", d.title);
    }
    EXPECT_TRUE(wxTopLevelWindows.empty());
    EXPECT_EQ(lockContent, ReadFile(SingleInstanceLockPath())) << "the lock keeps the first PID";
    EXPECT_EQ(std::to_string(firstPid) + "\n", lockContent);

    kill(firstPid, SIGTERM);
    const CmdResult r = first.get();
    EXPECT_FALSE(r.timedOut);
}

TEST(WindowSingleInstance, StaleLockFileIsTakenOver) {
    KeydeskWindow w;
    w.Ctl({"init", "--slots", "1"});
    {
        std::ofstream stale(SingleInstanceLockPath(), std::ios::trunc);
        stale << "999999\nleft over\n";
    }
    ASSERT_TRUE(w.Start());
    EXPECT_EQ(std::to_string(getpid()) + "\n", ReadFile(SingleInstanceLockPath()));
    EXPECT_TRUE(w.dialogs().shown().empty());
}

}  // namespace
}  // namespace keydesk::test
