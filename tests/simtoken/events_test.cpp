// Slot events across processes, CKF_DONT_BLOCK, C_Finalize waking a blocked
// wait, and the host callback. Every wait is guarded: the second process is
// the probe helper, run with a time-out and killed if it overruns.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "simtoken_fixture.h"

namespace keydesk::test {
namespace {

bool WaitForFile(const std::string& path, std::chrono::seconds guard) {
    auto end = std::chrono::steady_clock::now() + guard;
    struct stat st {};
    while (std::chrono::steady_clock::now() < end) {
        if (stat(path.c_str(), &st) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class SimTokenEvents : public SimTokenTest {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(Setup(3, {1, 2})); }

    // Starts the probe blocking in C_WaitForSlotEvent, runs action once it is
    // waiting, and returns what the probe printed.
    CmdResult WaitInOtherProcess(const std::function<void()>& action) {
        TempDir tmp("probe");
        const std::string ready = tmp.File("ready");
        auto probe = std::async(std::launch::async, [&] {
            return RunCommand({ProbePath(), "wait-event", ready}, std::chrono::seconds(20));
        });
        bool isReady = WaitForFile(ready, std::chrono::seconds(15));
        EXPECT_TRUE(isReady) << "the probe never got ready";
        if (isReady) action();
        return probe.get();  // bounded by the 20-second guard
    }
};

TEST_F(SimTokenEvents, BlockingWaitInAnotherProcessReportsRemovalAndInsertion) {
    struct Case {
        std::vector<std::string> ctl;
        CK_SLOT_ID slot;
    } cases[] = {
        {{"remove", "2"}, 2},
        {{"insert", "2"}, 2},
        {{"insert", "3", "--new", "--label", "t3", "--user-pin", kUserPin, "--so-pin", kSoPin}, 3},
        {{"remove", "1"}, 1},
    };
    for (const auto& c : cases) {
        CmdResult r = WaitInOtherProcess([&] { Ctl(c.ctl); });
        EXPECT_EQ(0, r.exitCode) << Describe(r);
        EXPECT_EQ("rv=CKR_OK slot=" + std::to_string(c.slot) + "\n", r.out) << c.ctl[0] << " " << c.ctl[1];
    }
}

TEST_F(SimTokenEvents, DontBlockAnswersNoEventUntilSomethingHappens) {
    ASSERT_NO_FATAL_FAILURE(Load());
    CK_SLOT_ID slot = 0;
    EXPECT_EQ(CKR_NO_EVENT, fn()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr));
    Ctl({"remove", "1"});
    // The event reaches this process soon; poll with a guard.
    CK_RV rv = CKR_NO_EVENT;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (rv == CKR_NO_EVENT && std::chrono::steady_clock::now() < end) {
        rv = fn()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
        if (rv == CKR_NO_EVENT) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(CKR_OK, rv) << RvName(rv);
    EXPECT_EQ(1u, slot);
    // Reported once.
    EXPECT_EQ(CKR_NO_EVENT, fn()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr));
    // The slot information agrees by the time the event is seen.
    CK_SLOT_INFO info{};
    ASSERT_EQ(CKR_OK, fn()->C_GetSlotInfo(1, &info));
    EXPECT_EQ(0u, info.flags & CKF_TOKEN_PRESENT);
}

TEST_F(SimTokenEvents, InitWhileLoadedDoesNotHideTheNextInsertion) {
    ASSERT_NO_FATAL_FAILURE(Load());
    CK_SLOT_ID slot = 0;
    ASSERT_EQ(CKR_NO_EVENT, fn()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr));
    // Fresh state and a token in slot 1 while this process does not look:
    // slot 1 holds another token than before, which is an event.
    Ctl({"init", "--slots", "3"});
    ASSERT_NO_FATAL_FAILURE(Insert(1));
    std::vector<CK_SLOT_ID> seen;
    while (fn()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK && seen.size() < 10)
        seen.push_back(slot);
    EXPECT_NE(seen.end(), std::find(seen.begin(), seen.end(), CK_SLOT_ID{1})) << "slot 1 event missed";
    CK_SLOT_INFO info{};
    ASSERT_EQ(CKR_OK, fn()->C_GetSlotInfo(1, &info));
    EXPECT_NE(0u, info.flags & CKF_TOKEN_PRESENT);
}

TEST_F(SimTokenEvents, BlockingWaitInAnotherThreadOfThisProcess) {
    ASSERT_NO_FATAL_FAILURE(Load());
    auto waiter = std::async(std::launch::async, [&] {
        CK_SLOT_ID slot = 0;
        CK_RV rv = fn()->C_WaitForSlotEvent(0, &slot, nullptr);
        return std::make_pair(rv, slot);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Ctl({"remove", "2"});
    if (waiter.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Wake it so the test can end, then report.
        module().Finalize();
        if (waiter.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "C_WaitForSlotEvent never returned; aborting";
            std::_Exit(1);
        }
        FAIL() << "the blocked wait missed the removal";
    }
    auto [rv, slot] = waiter.get();
    EXPECT_EQ(CKR_OK, rv) << RvName(rv);
    EXPECT_EQ(2u, slot);
}

TEST_F(SimTokenEvents, FinalizeWakesABlockedWait) {
    CmdResult r = RunCommand({ProbePath(), "finalize-wake"}, std::chrono::seconds(20));
    EXPECT_EQ(0, r.exitCode) << Describe(r);
    EXPECT_EQ("finalize=CKR_OK wait=CKR_CRYPTOKI_NOT_INITIALIZED\n", r.out);
}

TEST_F(SimTokenEvents, CallbackReachesEveryProcessThatLoadedTheLibrary) {
    TempDir tmp("probe");
    const std::string ready = tmp.File("ready");
    auto probe = std::async(std::launch::async, [&] {
        return RunCommand({ProbePath(), "callback-wait", ready}, std::chrono::seconds(25));
    });
    ASSERT_TRUE(WaitForFile(ready, std::chrono::seconds(15)));
    // This test program exports no ProcessCallBack: loading the library here
    // too checks that a host without one is left alone.
    ASSERT_NO_FATAL_FAILURE(Load());
    Ctl({"callback", "2", "4660"});
    CmdResult r = probe.get();
    EXPECT_EQ(0, r.exitCode) << Describe(r);
    EXPECT_EQ("callbacks=1 slot=2 code=4660\n", r.out);
    CK_INFO info;
    EXPECT_EQ(CKR_OK, fn()->C_GetInfo(&info));  // still alive
}

}  // namespace
}  // namespace keydesk::test
