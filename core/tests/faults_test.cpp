// Hot-plug races and the threading contract with the library, on the soft
// token directly and behind a wrapper (wrap_module.cpp) that can refuse the
// blocking wait, hold a watcher inside C_GetTokenInfo or refuse OS locking.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "core_testkit.h"
#include "defevent.h"
#include "mgr_pkcs.h"
#include "slot.h"
#include "slotmgr.h"
#include "support/env.h"
#include "support/simtoken_dir.h"
#include "support/test_certs.h"

using namespace keydesk::test;
using namespace keydesk::coretest;
using namespace std::chrono_literals;

namespace {

const std::string kUserPin = "135790";

// The wrapper's controls, taken from the loaded module.
struct Wrap {
    void* handle = nullptr;
    void (*setWaitUnsupported)(int) = nullptr;
    void (*setCantLock)(int) = nullptr;
    long (*initFlags)() = nullptr;
    void (*hold)() = nullptr;
    int (*waitHeld)(int) = nullptr;
    int (*held)() = nullptr;
    void (*release)() = nullptr;

    Wrap() {
        handle = dlopen(WRAP_MODULE, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return;
        setWaitUnsupported = reinterpret_cast<void (*)(int)>(dlsym(handle, "wrap_set_wait_unsupported"));
        setCantLock = reinterpret_cast<void (*)(int)>(dlsym(handle, "wrap_set_cant_lock"));
        initFlags = reinterpret_cast<long (*)()>(dlsym(handle, "wrap_init_flags"));
        hold = reinterpret_cast<void (*)()>(dlsym(handle, "wrap_hold_token_info"));
        waitHeld = reinterpret_cast<int (*)(int)>(dlsym(handle, "wrap_wait_token_info_held"));
        held = reinterpret_cast<int (*)()>(dlsym(handle, "wrap_token_info_held"));
        release = reinterpret_cast<void (*)()>(dlsym(handle, "wrap_release_token_info"));
    }
    ~Wrap() {
        if (release != nullptr) release();
        if (handle != nullptr) dlclose(handle);
    }
    bool ok() const { return release != nullptr && setWaitUnsupported != nullptr; }
};

class Faults : public ::testing::Test {
protected:
    void Ctl(const std::vector<std::string>& args) {
        CmdResult r = sim_.Ctl(args);
        ASSERT_EQ(r.exitCode, 0) << Describe(r);
    }
    // A token with one certificate labelled `certLabel`.
    void InsertWithCert(const std::string& slot, const std::string& label, const std::string& certLabel,
                        bool replace) {
        std::vector<std::string> args = {"insert", slot};
        if (replace) args.push_back("--new");
        for (const std::string& a : {std::string("--label"), label, std::string("--user-pin"), kUserPin})
            args.push_back(a);
        ASSERT_NO_FATAL_FAILURE(Ctl(args));
        KeyFiles f = certs_.MakeEc(certLabel, certLabel);
        ASSERT_NO_FATAL_FAILURE(
            Ctl({"import", slot, "--pin", kUserPin, "--cert", f.certPem, "--label", certLabel}));
    }
    // Binds the soft token, or the wrapper in front of it.
    void Bind(bool wrapped) {
        if (wrapped) {
            wrap_ = std::make_unique<Wrap>();
            ASSERT_TRUE(wrap_->ok()) << dlerror();
            libEnv_ = std::make_unique<ScopedEnv>("KEYDESK_TOKEN_LIBRARY", std::string(WRAP_MODULE));
        }
        bound_ = std::make_unique<ScopedBinding>();
        ASSERT_TRUE(bound_->ok());
    }
    void Start(bool monitor, bool timeOut) {
        ASSERT_TRUE(mgr().Initialize());
        sink_ = std::make_unique<SlotEventSink>(&mgr());
        tokenInfoSink_ = std::make_unique<SlotEventSink>(&mgr());
        mgr().SetEventTargets(sink_.get(), tokenInfoSink_.get());
        if (monitor) {
            ASSERT_TRUE(mgr().StartMonitor());
        }
        if (timeOut) {
            ASSERT_TRUE(mgr().StartTimeOut());
        }
    }
    void TearDown() override {
        if (wrap_) wrap_->release();
        if (mgr_) mgr_->StopThreads();
        mgr_.reset();
        bound_.reset();
        if (sink_) sink_->DeletePendingEvents();
        if (tokenInfoSink_) tokenInfoSink_->DeletePendingEvents();
        libEnv_.reset();
        wrap_.reset();
    }
    CMgr_SlotMgr& mgr() { return mgr_->get(); }
    CK_RV Login(CMgr_Slot* slot) {
        return slot->LoginUser(reinterpret_cast<const unsigned char*>(kUserPin.data()), kUserPin.size());
    }
    std::set<std::string> Labels(CMgr_Slot* slot) {
        auto g = mgr().Lock();
        std::set<std::string> out;
        for (const auto& o : slot->objects) out.insert(o.label);
        return out;
    }

    SimTokenDir sim_;
    TestCerts certs_;
    std::unique_ptr<Wrap> wrap_;
    std::unique_ptr<ScopedEnv> libEnv_;
    std::unique_ptr<ScopedBinding> bound_;
    std::unique_ptr<ScopedSlotMgr> mgr_ = std::make_unique<ScopedSlotMgr>();
    std::unique_ptr<SlotEventSink> sink_;
    std::unique_ptr<SlotEventSink> tokenInfoSink_;
};

// ---------------------------------------------------------------------------
// A token swapped, or taken out and put back, while the slot holds a session.

struct SwapCase {
    const char* name;
    bool waitUnsupported;  // the once-a-second fallback instead of the blocking wait
};

class TokenSwap : public Faults, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(TokenSwap, QuickRemoveAndInsertReachesTheNewToken) {
    Ctl({"init", "--slots", "1"});
    ASSERT_NO_FATAL_FAILURE(InsertWithCert("1", "old token", "old-cert", false));
    ASSERT_NO_FATAL_FAILURE(Bind(true));
    wrap_->setWaitUnsupported(GetParam().waitUnsupported ? 1 : 0);
    ASSERT_NO_FATAL_FAILURE(Start(true, false));
    CMgr_Slot* slot = mgr().GetSlot(1);
    ASSERT_NE(slot, nullptr);
    ASSERT_EQ(Login(slot), CKR_OK);
    ASSERT_TRUE(slot->LoadTokenData());
    ASSERT_EQ(Labels(slot), std::set<std::string>{"old-cert"});

    // Out and in at once (simtokenctl takes the old token out first): the
    // library reports one event for both, and the fallback sees a slot that
    // is still present with other contents.
    KeyFiles f = certs_.MakeEc("new-cert", "new-cert");
    Ctl({"insert", "1", "--new", "--label", "new token", "--user-pin", kUserPin});
    ASSERT_TRUE(PumpUntil([&] { return !sink_->events.empty() && sink_->events.back().tokenLabel == "new token"; },
                          10s))
        << sink_->events.size() << " events";
    EXPECT_TRUE(Labels(slot).empty()) << "the old token's objects are gone";
    Ctl({"import", "1", "--pin", kUserPin, "--cert", f.certPem, "--label", "new-cert"});

    EXPECT_EQ(Login(slot), CKR_OK);
    EXPECT_TRUE(slot->IsLoginAsUser());
    ASSERT_TRUE(slot->LoadTokenData());
    EXPECT_EQ(Labels(slot), std::set<std::string>{"new-cert"});
}

INSTANTIATE_TEST_SUITE_P(Watchers, TokenSwap,
                         ::testing::Values(SwapCase{"BlockingWait", false}, SwapCase{"Fallback", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The same token put back before the fallback looks again: its serial, label
// and flags are unchanged, yet the library has ended the slot's session.
TEST_F(Faults, FallbackNoticesTheSameTokenPutBackWithinOnePoll) {
    Ctl({"init", "--slots", "1"});
    ASSERT_NO_FATAL_FAILURE(InsertWithCert("1", "mine", "my-cert", false));
    ASSERT_NO_FATAL_FAILURE(Bind(true));
    wrap_->setWaitUnsupported(1);
    ASSERT_NO_FATAL_FAILURE(Start(true, false));
    CMgr_Slot* slot = mgr().GetSlot(1);
    ASSERT_EQ(Login(slot), CKR_OK);
    ASSERT_TRUE(slot->LoadTokenData());

    // Out and in again between two polls: the watcher is held inside its
    // next look at a token, with the slot already listed as present.
    wrap_->hold();
    ASSERT_EQ(wrap_->waitHeld(15000), 1) << "the fallback never looked at the token";
    Ctl({"remove", "1"});
    Ctl({"insert", "1"});
    wrap_->release();

    ASSERT_TRUE(PumpUntil([&] { return sink_->CountFor(1) > 0; }, 10s)) << "the put-back went unnoticed";
    EXPECT_TRUE(sink_->events.back().tokenPresent);
    EXPECT_EQ(sink_->events.back().session, 0u) << "the dead session is dropped";
    EXPECT_EQ(Login(slot), CKR_OK);
    ASSERT_TRUE(slot->LoadTokenData());
    EXPECT_EQ(Labels(slot), std::set<std::string>{"my-cert"});
}

// ---------------------------------------------------------------------------
// The fallback starts from the model that Initialize built.

TEST_F(Faults, FallbackSeesATokenInsertedDuringStartUp) {
    Ctl({"init", "--slots", "2"});
    ASSERT_NO_FATAL_FAILURE(Bind(true));
    wrap_->setWaitUnsupported(1);
    ASSERT_TRUE(mgr().Initialize());
    // Between enumerating the slots and starting the watchers (the window is
    // being built meanwhile).
    Ctl({"insert", "2", "--label", "early"});
    sink_ = std::make_unique<SlotEventSink>(&mgr());
    mgr().SetEventTargets(sink_.get(), nullptr);
    ASSERT_TRUE(mgr().StartMonitor());
    ASSERT_TRUE(PumpUntil([&] { return sink_->CountFor(2) > 0; }, 10s)) << "missed";
    EXPECT_TRUE(sink_->events.front().tokenPresent);
    EXPECT_EQ(sink_->events.front().tokenLabel, "early");
}

// ---------------------------------------------------------------------------
// The GUI thread is not kept waiting while a watcher talks to the library.

struct SlowCase {
    const char* name;
    bool monitor;  // else the login-timeout thread
};

class SlowLibrary : public Faults, public ::testing::WithParamInterface<SlowCase> {};

TEST_P(SlowLibrary, GuiThreadAnswersWhileAWatcherWaitsForTheToken) {
    Ctl({"init", "--slots", "2"});
    Ctl({"insert", "1", "--label", "steady", "--user-pin", kUserPin});
    ASSERT_NO_FATAL_FAILURE(Bind(true));
    ASSERT_NO_FATAL_FAILURE(Start(GetParam().monitor, !GetParam().monitor));
    CMgr_Slot* steady = mgr().GetSlot(1);
    ASSERT_EQ(Login(steady), CKR_OK);

    wrap_->hold();
    if (GetParam().monitor)
        Ctl({"insert", "2", "--label", "slow"});
    else
        Ctl({"expire", "1"});  // the time-out thread refreshes the token information
    ASSERT_EQ(wrap_->waitHeld(15000), 1) << "no watcher asked for the token information";

    // What the window does on every update: look the slot up, ask the login state.
    const auto t0 = std::chrono::steady_clock::now();
    CMgr_Slot* again = mgr().GetSlot(1);
    bool loggedIn = again != nullptr && again->IsLoginAsUser();
    CMgr_Slot* other = mgr().GetSlot(2);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(wrap_->held(), 1) << "the GUI thread waited for the watcher's call";
    EXPECT_EQ(again, steady);
    EXPECT_NE(other, nullptr);
    EXPECT_EQ(loggedIn, GetParam().monitor) << "the expired login ended at the query";
    std::printf("GUI thread answered in %.3f ms while the watcher waited in C_GetTokenInfo\n",
                std::chrono::duration<double, std::milli>(took).count());
    wrap_->release();

    // The slot is still updated before its event is posted.
    SlotEventSink* target = GetParam().monitor ? sink_.get() : tokenInfoSink_.get();
    const unsigned long id = GetParam().monitor ? 2 : 1;
    ASSERT_TRUE(PumpUntil([&] { return target->CountFor(id) > 0; }, 10s));
    if (GetParam().monitor) {
        EXPECT_TRUE(target->events.front().tokenPresent);
        EXPECT_EQ(target->events.front().tokenLabel, "slow");
    }
}

INSTANTIATE_TEST_SUITE_P(Watchers, SlowLibrary,
                         ::testing::Values(SlowCase{"Monitor", true}, SlowCase{"TimeOutThread", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The library is told that several threads call it.

TEST_F(Faults, LibraryIsInitialisedForOsLocking) {
    Ctl({"init", "--slots", "1"});
    ASSERT_NO_FATAL_FAILURE(Bind(true));
    EXPECT_EQ(wrap_->initFlags(), static_cast<long>(CKF_OS_LOCKING_OK));
}

TEST_F(Faults, LibraryThatCannotLockIsInitialisedWithoutArguments) {
    Ctl({"init", "--slots", "1"});
    wrap_ = std::make_unique<Wrap>();
    ASSERT_TRUE(wrap_->ok());
    wrap_->setCantLock(1);
    libEnv_ = std::make_unique<ScopedEnv>("KEYDESK_TOKEN_LIBRARY", std::string(WRAP_MODULE));
    bound_ = std::make_unique<ScopedBinding>();
    ASSERT_TRUE(bound_->ok());
    EXPECT_EQ(wrap_->initFlags(), -1L) << "the second C_Initialize had arguments";
    wrap_->setCantLock(0);
}

// ---------------------------------------------------------------------------
// Stopping the watchers.

TEST_F(Faults, StopMonitorEndsAMonitorBlockedInTheWait) {
    Ctl({"init", "--slots", "1"});
    ASSERT_NO_FATAL_FAILURE(Bind(false));
    ASSERT_NO_FATAL_FAILURE(Start(true, true));
    // No slot event follows: only the core's own stop can end the wait.
    auto stopped = std::async(std::launch::async, [this] { mgr()._StopMonitor(); });
    const bool ended = stopped.wait_for(30s) == std::future_status::ready;
    if (!ended) {
        RunSimTokenCtl({"insert", "1"});  // wake the old code so the test can end
        stopped.wait();
    }
    EXPECT_TRUE(ended) << "_StopMonitor waited for a slot event";
    EXPECT_TRUE(mgr().monitorStopped.load());
}

// Set in a death test's child that leaves through exit() without the
// toolkit's clean-up on purpose: what the toolkit keeps then is no leak of
// keydesk's, so a sanitizer build skips its leak check there.
bool g_skipLeakCheckAtExit = false;

}  // namespace

extern "C" int __lsan_is_turned_off() { return g_skipLeakCheckAtExit ? 1 : 0; }

namespace {

// The process-wide manager at exit: its threads still run while static
// objects are destroyed.
TEST(FaultsAtExit, ExitWhileTheWatchersRunIsClean) {
    SimTokenDir sim;
    ASSERT_EQ(sim.Ctl({"init", "--slots", "3"}).exitCode, 0);
    ASSERT_EQ(sim.Ctl({"insert", "1", "--user-pin", kUserPin}).exitCode, 0);
    EXPECT_EXIT(
        {
            p11Func = GetP11Func();
            if (p11Func == nullptr) std::_Exit(3);
            CMgr_SlotMgr* mgr = GetMgr_SlotMgr();
            if (!mgr->Initialize()) std::_Exit(4);
            CMgr_Slot* slot = mgr->GetSlot(1);
            if (slot == nullptr ||
                slot->LoginUser(reinterpret_cast<const unsigned char*>(kUserPin.data()), kUserPin.size()) != CKR_OK)
                std::_Exit(5);
            if (!mgr->StartMonitor() || !mgr->StartTimeOut()) std::_Exit(6);
            // Let both threads reach their loops, then leave through exit().
            std::this_thread::sleep_for(200ms);
            g_skipLeakCheckAtExit = true;
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
