// The fingerprint model on the soft token: finger list, free ID, status
// formatting, the worker's step loop in both modes, deletion and format.
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "finger_model.h"
#include "mgr_pkcs.h"
#include "slot.h"
#include "slotmgr.h"
#include "support/command.h"
#include "support/env.h"
#include "support/simtoken_dir.h"
#include "wrap_sensor.h"

namespace {

using namespace finger;

// ------------------------------------------------------------ pure functions

TEST(FingerList, IdsAscendingFromBitmap) {
    // Bits are counted from the lowest up, and an ID is eight times the byte index plus the bit.
    // So {0x05, 0x01} gives bits 0 and 2 of byte 0, then bit 0 of byte 1, which is ID 8. In the
    // last case 0x81 sits in byte 31, so its bits 0 and 7 are IDs 248 and 255.
    const struct {
        std::vector<unsigned char> bytes;
        std::vector<unsigned> ids;
    } cases[] = {
        {{}, {}},
        {{0x00, 0x00}, {}},
        {{0x05, 0x01}, {0, 2, 8}},
        {{0x80}, {7}},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x81},
         {248, 255}},
    };
    for (const auto& c : cases) EXPECT_EQ(FingerIds(c.bytes.data(), c.bytes.size()), c.ids);
}

TEST(FingerList, FirstFreeIdOrNone) {
    std::vector<unsigned char> full(32, 0xFF);
    std::vector<unsigned char> lastFree(32, 0xFF);
    // 0x7F clears only bit 7 of the last byte, so 31 * 8 + 7 = 255 is the one free ID in a
    // full-length bitmap.
    lastFree[31] = 0x7F;
    // The search stops at the given length: {0xFF} has no free ID, while {0xFF, 0x00} yields 8. In
    // {0xFF, 0xFD} the only clear bit is bit 1 of byte 1, hence 8 + 1 = 9.
    const struct {
        std::vector<unsigned char> bytes;
        bool found;
        unsigned id;
    } cases[] = {
        {{0x07}, true, 3},
        {{0x00}, true, 0},
        {{0xFF, 0x00}, true, 8},
        {{0xFF, 0xFD}, true, 9},
        {{0xFF}, false, 0},  // one byte used and full: no free ID in it
        {full, false, 0},
        {lastFree, true, 255},
    };
    for (const auto& c : cases) {
        // 0xAA is 170, which no case expects, so a leftover value cannot pass for a found ID.
        unsigned char id = 0xAA;
        ASSERT_EQ(FreeFingerId(c.bytes.data(), c.bytes.size(), &id), c.found) << int(c.bytes[0]);
        if (c.found) {
            EXPECT_EQ(id, c.id);
        } else {
            EXPECT_EQ(id, 0xAA);  // untouched
        }
    }
}

TEST(StatusLine, FillsOneNumberAndNothingElse) {
    // Only the first numeric conversion takes the value, and %% shrinks to a single percent sign.
    // Conversions that are not filled, such as %s, %n and %p, come out as written. The last
    // expected line is split into two literals because a 3 straight after \xAC would be read as
    // part of the hex escape.
    const struct {
        const char* format;
        unsigned long value;
        const char* line;
    } cases[] = {
        {"Error:%0x", 0x80464450UL, "Error:80464450"},
        {"error the code:%0x", 0xA0, "error the code:a0"},
        {"%ld times successful scans.", 2, "2 times successful scans."},
        {"Register successfully", 7, "Register successfully"},
        {"%s and %x", 0x1F, "%s and 1f"},          // a %s never reaches printf
        {"%x then %d", 0x10, "10 then %d"},        // one argument only
        {"100%% %08X", 0xBEEF, "100% 0000BEEF"},
        {"%n%p%", 1, "%n%p%"},
        {"\xE7\xAC\xAC%ld\xE6\xAC\xA1", 3, "\xE7\xAC\xAC" "3\xE6\xAC\xA1"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatStatus(c.format, c.value), c.line) << c.format;
}

TEST(StatusLine, CutAt127BytesOnACharacterBoundary) {
    EXPECT_EQ(FormatStatus(std::string(200, 'a'), 0), std::string(127, 'a'));
    // 126 ASCII bytes, then a 3-byte character that would straddle byte 127.
    const std::string text = std::string(126, 'b') + "\xE6\xAC\xA1" + "tail";
    // Byte 127 would be the first of the three bytes of the character, so the whole character is
    // dropped and the line ends at 126 bytes, without the tail.
    EXPECT_EQ(FormatStatus(text, 0), std::string(126, 'b'));
    EXPECT_EQ(FormatStatus("%999999999999d", 5).size(), 64u);  // width bounded
}

// ------------------------------------------------------------ on the soft token

constexpr CK_SLOT_ID kSlot = 1;

// There is no SetUp: the tests differ in the token they need, so each calls Insert before it
// touches the slot manager or the finger functions.
class FingerModelTest : public ::testing::Test {
protected:
    // `wrapped`: bind the soft token behind the core tests' wrapper module,
    // whose sensor steps can be slowed or held (WrapSensor).
    void Insert(const std::vector<std::string>& options, bool wrapped = false) {
        dir_ = std::make_unique<keydesk::test::SimTokenDir>();
        // Set before GetP11Func below, so the variable is already in place when the library is
        // bound. lib_ keeps it set until TearDown.
        if (wrapped) lib_ = std::make_unique<keydesk::test::ScopedEnv>("KEYDESK_TOKEN_LIBRARY", std::string(WRAP_MODULE));
        // Two slots, of which Insert fills only the first, so slot 2 stays empty for the case that
        // asks about a slot without a token.
        CtlOk({"init", "--slots", "2"});
        std::vector<std::string> args = {"insert", "1", "--new", "--user-pin", "1234", "--min-pin", "4"};
        args.insert(args.end(), options.begin(), options.end());
        CtlOk(args);
        p11Func = GetP11Func();
        ASSERT_NE(p11Func, nullptr);
        ASSERT_NE(GetP11AuxFunc(), nullptr);
        ASSERT_TRUE(GetMgr_SlotMgr()->Initialize());
        ASSERT_NE(GetMgr_SlotMgr()->GetSlot(kSlot), nullptr);
    }
    // Two tests also call this at the end of each case, so it runs again after their last one. The
    // null check and the resets allow for that. The slot manager goes first, then the library, and
    // only then the environment variable and the token directory they were using.
    void TearDown() override {
        GetMgr_SlotMgr()->Finalize();
        if (p11Func != nullptr) p11Func->C_Finalize(nullptr);
        p11Func = nullptr;
        lib_.reset();
        dir_.reset();
    }
    // Returns void because a fatal assertion requires it. A failure leaves this helper, not the
    // test that called it.
    void CtlOk(const std::vector<std::string>& args) {
        const keydesk::test::CmdResult r = dir_->Ctl(args);
        ASSERT_EQ(r.exitCode, 0) << keydesk::test::Describe(r);
    }
    std::vector<unsigned> Enrolled() {
        FingerList list;
        // 999 cannot be a real ID, since the bitmap tests end at 255. A failed read therefore
        // never looks like an empty list or matches an expected one.
        if (ReadFingerList(kSlot, list) != CKR_OK) return {999};
        return FingerIds(list.bytes, list.length);
    }
    bool LoggedIn() { return GetMgr_SlotMgr()->GetSlot(kSlot)->IsLoginAsUser(); }

    std::unique_ptr<keydesk::test::SimTokenDir> dir_;
    std::unique_ptr<keydesk::test::ScopedEnv> lib_;
};

// The worker's loop on a thread of its own, recording what it reports.
class LoopRun {
public:
    // The thread starts in the constructor body, when every member it uses already exists. mode is
    // captured by value because the parameter is gone once the constructor returns. The permit is
    // taken by reference, so the tests declare it before the run and it outlives the worker.
    LoopRun(Mode mode, std::atomic<int>& permit) : control_(permit) {
        thread_ = std::thread([this, mode] {
            fault_ = RunFingerWork(kSlot, mode, control_, [this](CK_RV rv) {
                std::lock_guard<std::mutex> lock(mutex_);
                codes_.push_back(rv);
                cv_.notify_all();
            });
            // done_ is set under the lock after the fault has been stored and the last code
            // recorded. Whoever sees done_ therefore sees the final fault and the full list of
            // codes.
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
            cv_.notify_all();
        });
    }
    // Destroying a joinable std::thread ends the process, so a test that leaves early through a
    // failed assertion still has to join here.
    ~LoopRun() { Stop(); }
    void Stop() {
        control_.RequestStop();
        // After the first join the thread is no longer joinable, which makes a second Stop, such
        // as the destructor's, harmless.
        if (thread_.joinable()) thread_.join();
    }
    // Waits (generously) until pred(codes) holds or the loop has ended.
    bool WaitFor(const std::function<bool(const std::vector<CK_RV>&)>& pred) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The end of the loop also wakes the wait, so a condition that can no longer come true
        // fails at once and not after 60 seconds. The second pred call tells the two apart. pred
        // runs with mutex_ held, so it must not call Count, Size or other methods that lock it.
        return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return pred(codes_) || done_; }) && pred(codes_);
    }
    size_t Count(CK_RV code) {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<size_t>(std::count(codes_.begin(), codes_.end(), code));
    }
    size_t Size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return codes_.size();
    }
    // Counts from the start of the run, not from this call: to wait for a further report of the
    // same code, pass a higher n.
    bool WaitForCount(CK_RV code, size_t n) {
        return WaitFor([&](const std::vector<CK_RV>& c) {
            return static_cast<size_t>(std::count(c.begin(), c.end(), code)) >= n;
        });
    }
    bool WaitForMore(size_t than) {
        return WaitFor([&](const std::vector<CK_RV>& c) { return c.size() > than; });
    }
    StartFault fault() {
        std::lock_guard<std::mutex> lock(mutex_);
        return fault_;
    }
    bool done() {
        std::lock_guard<std::mutex> lock(mutex_);
        return done_;
    }
    // Waits (generously) until the loop has ended by itself.
    bool WaitDone() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return done_; });
    }
    // Returns a copy, so the caller can read it while the worker goes on adding codes.
    std::vector<CK_RV> codes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return codes_;
    }
    WorkerControl& control() { return control_; }

private:
    WorkerControl control_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<CK_RV> codes_;
    // None is also the value while the loop is still running, so it means a clean start only once
    // the loop has ended.
    StartFault fault_ = StartFault::None;
    bool done_ = false;
    std::thread thread_;
};

TEST_F(FingerModelTest, RegistrationEnrolsTheFirstFreeIdStepByStep) {
    Insert({"--fingerprint", "--fingers", "0,1,2"});  // bitmap 0x07
    std::atomic<int> permit{0};
    LoopRun run(Mode::Register, permit);
    ASSERT_TRUE(run.WaitForCount(kEnrollWaiting, 1));  // no touch yet: the token waits
    for (size_t step = 1; step <= 4; ++step) {
        // One touch per step: the next is sent only after the total of CKR_OK reports has reached
        // this step, so no two touches fall into the same one.
        CtlOk({"touch", "1", "9"});
        ASSERT_TRUE(run.WaitForCount(CKR_OK, step)) << step;
    }
    // The bitmap 0x07 has bits 0 to 2 set, so the first free ID is 3. It is already listed after
    // four steps although the loop wants a fifth.
    EXPECT_EQ(Enrolled(), (std::vector<unsigned>{0, 1, 2, 3}));
    EXPECT_FALSE(run.done());
    // The fifth completed step is the last: the loop ends by itself, nothing
    // is reported after it.
    CtlOk({"touch", "1", "9"});
    ASSERT_TRUE(run.WaitDone()) << "still stepping after the last enrolment step";
    // Shows that the loop ended on its own, since nothing in the test has asked it to stop.
    EXPECT_FALSE(run.control().StopRequested());
    EXPECT_EQ(run.Count(CKR_OK), kEnrollStepsToFinish);
    EXPECT_EQ(run.codes().back(), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(run.fault(), StartFault::None);
    EXPECT_TRUE(run.control().Ended());
}

TEST_F(FingerModelTest, VerificationWaitsThroughAWrongFingerAndLogsInWithAnEnrolledOne) {
    Insert({"--fingerprint", "--fingers", "0"});
    std::atomic<int> permit{0};
    LoopRun run(Mode::Verify, permit);
    ASSERT_TRUE(run.WaitForCount(kLoginWaiting, 1));
    CtlOk({"touch", "1", "wrong"});
    ASSERT_TRUE(run.WaitForCount(CKR_PIN_INCORRECT, 1));
    EXPECT_FALSE(LoggedIn());
    EXPECT_EQ(run.Count(CKR_OK), 0u);
    CtlOk({"touch", "1", "0"});
    ASSERT_TRUE(run.WaitForCount(CKR_OK, 1));
    // Joins the worker first, so the login state is read when no further step can change it.
    run.Stop();
    EXPECT_TRUE(LoggedIn());  // on the slot's shared session
}

// A successful verification is the end: a further step would begin with
// C_Logout. Nobody stops the loop here, as a window busy elsewhere would not.
TEST_F(FingerModelTest, VerificationEndsItselfAfterTheLoginAndTheUserStaysLoggedIn) {
    Insert({"--fingerprint", "--fingers", "0"}, true);
    WrapSensor sensor(WRAP_MODULE);
    ASSERT_TRUE(sensor.ok());
    // Checks that the bound function list is the wrapper's. Otherwise the logout count below would
    // say nothing about this run.
    ASSERT_TRUE(sensor.Bound(p11Func));
    std::atomic<int> permit{0};
    LoopRun run(Mode::Verify, permit);
    ASSERT_TRUE(run.WaitForCount(kLoginWaiting, 1));
    CtlOk({"touch", "1", "0"});
    ASSERT_TRUE(run.WaitForCount(CKR_OK, 1));
    ASSERT_TRUE(run.WaitDone()) << "still stepping after the login";
    EXPECT_EQ(run.codes().back(), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(sensor.LogoutsSinceFingerLogin(), 0);
    EXPECT_TRUE(LoggedIn());
}

// A sensor step that waits for a finger leaves the slot manager's lock free:
// what the window and the watchers call meanwhile returns while the step is
// still waiting (held inside the wrapped library until the test lets it go).
TEST_F(FingerModelTest, SensorStepWaitsWithoutTheSlotManagersLock) {
    Insert({"--fingerprint", "--fingers", "0"}, true);
    WrapSensor sensor(WRAP_MODULE);
    ASSERT_TRUE(sensor.ok());
    ASSERT_TRUE(sensor.Bound(p11Func));
    for (Mode mode : {Mode::Register, Mode::Verify}) {
        SCOPED_TRACE(static_cast<int>(mode));
        // Must come before the run starts, so that its very first sensor step is caught and held.
        sensor.Hold(true);
        std::atomic<int> permit{0};
        LoopRun run(mode, permit);
        ASSERT_TRUE(sensor.WaitInside(30000));
        // The window's calls: each takes the lock.
        CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(kSlot);
        ASSERT_NE(slot, nullptr);
        // The model name has 11 characters and the token's field may be padded after it, so only
        // that much is compared.
        EXPECT_EQ(slot->GetTokenRetStrInfo(12).substr(0, 11), kFingerprintModel);
        EXPECT_TRUE(OffersFingerManager(kSlot));
        {
            auto guard = GetMgr_SlotMgr()->Lock();
            EXPECT_FALSE(GetMgr_SlotMgr()->slots.empty());
        }
        // The step is still inside the library after all the calls above have returned, so none of
        // them had to wait for it.
        EXPECT_EQ(sensor.Inside(), 1) << "the step ended before the calls returned";
        // The held step has to return before the loop can act on the stop request, so the hold is
        // lifted before WaitDone.
        sensor.Hold(false);
        run.control().RequestStop();
        ASSERT_TRUE(run.WaitDone());
    }
}

TEST_F(FingerModelTest, RemovalIsReportedAsTheTokenGoneInBothModes) {
    Insert({"--fingerprint", "--fingers", "0"});
    for (Mode mode : {Mode::Register, Mode::Verify}) {
        SCOPED_TRACE(static_cast<int>(mode));
        if (mode == Mode::Verify) CtlOk({"insert", "1"});  // back after the first round
        std::atomic<int> permit{0};
        LoopRun run(mode, permit);
        // Waits for a first report, so the removal hits a loop that is already stepping. A token
        // missing at the start could end as a start fault, which reports nothing.
        ASSERT_TRUE(run.WaitForMore(0));
        CtlOk({"remove", "1"});
        ASSERT_TRUE(run.WaitFor([](const std::vector<CK_RV>& c) {
            return !c.empty() && IsTokenGone(c.back());
        }));
        run.Stop();
    }
}

TEST_F(FingerModelTest, StartFaultsReportNothing) {
    std::string all;
    // Builds "0,1,...,255", which fills every bit of the 32-byte bitmap.
    for (int i = 0; i < 256; ++i) all += (i ? "," : "") + std::to_string(i);
    const struct {
        std::vector<std::string> options;
        Mode mode;
        StartFault fault;
    } cases[] = {
        {{}, Mode::Verify, StartFault::ListUnreadable},  // no sensor: no finger list
        {{"--fingerprint", "--fingers", all}, Mode::Register, StartFault::NoFreeId},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(StartFaultText(c.fault));
        Insert(c.options);
        std::atomic<int> permit{0};
        LoopRun run(c.mode, permit);
        ASSERT_TRUE(run.control().WaitForPauseOrEnd(60000));
        // Joins the worker before the explicit TearDown below finalizes the library. The run
        // object itself lives until the end of the iteration, after that call.
        run.Stop();
        EXPECT_EQ(run.fault(), c.fault);
        EXPECT_EQ(run.Size(), 0u);
        if (c.fault == StartFault::NoFreeId) {
            EXPECT_EQ(Enrolled().size(), 256u);  // nothing enrolled over
        }
        TearDown();
    }
}

TEST_F(FingerModelTest, StopEndsThePauseAndTheLoop) {
    Insert({"--fingerprint", "--fingers", "0"});
    std::atomic<int> permit{0};
    LoopRun run(Mode::Verify, permit);
    // The worker reaches its pause after the first step and says so.
    ASSERT_TRUE(run.control().WaitForPauseOrEnd(60000));
    // The wait above returns for a pause as well as for an end, and this tells which of the two it
    // was.
    EXPECT_FALSE(run.done());
    run.Stop();
    EXPECT_TRUE(run.done());
    EXPECT_EQ(permit.load(), 0);  // cleared on the way out
}

TEST_F(FingerModelTest, DeleteKeepsTheLastFingerAndFormatLogsOut) {
    Insert({"--fingerprint", "--fingers", "0,3"});
    EXPECT_TRUE(HasEnrolledFinger(kSlot));
    EXPECT_EQ(DeleteFinger(kSlot, 3), CKR_OK);
    EXPECT_EQ(Enrolled(), (std::vector<unsigned>{0}));
    // With ID 3 gone, 0 is the last finger. The call is refused with kLastFinger and the list
    // stays as it was.
    EXPECT_EQ(DeleteFinger(kSlot, 0), kLastFinger);
    EXPECT_EQ(Enrolled(), (std::vector<unsigned>{0}));

    const std::string pin = "1234";
    // Logs in with the PIN that Insert gave the token. Without a login first, the logged-out state
    // after the format would prove nothing.
    ASSERT_EQ(GetMgr_SlotMgr()->GetSlot(kSlot)->LoginUser(reinterpret_cast<const unsigned char*>(pin.data()),
                                                          static_cast<CK_ULONG>(pin.size())),
              CKR_OK);
    ASSERT_TRUE(LoggedIn());
    EXPECT_EQ(FormatFingers(kSlot), CKR_OK);
    EXPECT_TRUE(Enrolled().empty());
    EXPECT_FALSE(HasEnrolledFinger(kSlot));
    EXPECT_FALSE(LoggedIn());
}

TEST_F(FingerModelTest, ManagerOnlyForTheFingerprintModel) {
    const struct {
        std::vector<std::string> options;
        CK_SLOT_ID slot;
        bool offered;
    } cases[] = {
        {{"--fingerprint"}, 1, true},
        {{"--fingerprint", "--fingers", "0"}, 1, true},
        {{"--fingerprint", "--model-pad", "blank"}, 1, false},  // "Fendrel5500     "
        {{"--model", "Fendrel5500"}, 1, true},                  // zero-padded below
        {{}, 1, false},
        {{"--fingerprint"}, 2, false},  // the empty slot
    };
    for (const auto& c : cases) {
        std::vector<std::string> options = c.options;
        // Only the {"--model", ...} row has two options beginning with --model, so it alone gets
        // the zero padding. The rows starting with --fingerprint are inserted as listed.
        if (options.size() == 2 && options[0] == "--model") {
            options.push_back("--model-pad");
            options.push_back("zero");
        }
        Insert(options);
        EXPECT_EQ(OffersFingerManager(c.slot), c.offered) << ::testing::PrintToString(options) << " slot " << c.slot;
        TearDown();
    }
}

}  // namespace
