// The watcher threads against the soft token in real time: simtokenctl
// inserts, removes and expires while the core runs; events are received on
// this thread (the GUI thread) through the wx event loop.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <wx/app.h>
#include <wx/thread.h>

#include "core_testkit.h"
#include "defevent.h"
#include "mgr_pkcs.h"
#include "slot.h"
#include "slotmgr.h"
#include "support/simtoken_dir.h"

using namespace keydesk::test;
using namespace keydesk::coretest;
using namespace std::chrono_literals;

namespace {

const std::string kUserPin = "135790";

class Watchers : public ::testing::Test {
protected:
    void Ctl(const std::vector<std::string>& args) {
        CmdResult r = sim_.Ctl(args);
        ASSERT_EQ(r.exitCode, 0) << Describe(r);
    }
    void Start(bool monitor, bool timeOut) {
        bound_ = std::make_unique<ScopedBinding>();
        ASSERT_TRUE(bound_->ok());
        ASSERT_TRUE(mgr_->get().Initialize());
        sink_ = std::make_unique<SlotEventSink>(&mgr_->get());
        tokenInfoSink_ = std::make_unique<SlotEventSink>(&mgr_->get());
        mgr_->get().SetEventTargets(sink_.get(), tokenInfoSink_.get());
        if (monitor) {
            ASSERT_TRUE(mgr_->get().StartMonitor());
        }
        if (timeOut) {
            ASSERT_TRUE(mgr_->get().StartTimeOut());
        }
    }
    void TearDown() override {
        if (mgr_) mgr_->StopThreads();
        mgr_.reset();
        bound_.reset();
        // Events still queued for the sinks go before the sinks do.
        if (sink_) sink_->DeletePendingEvents();
        if (tokenInfoSink_) tokenInfoSink_->DeletePendingEvents();
    }
    CMgr_SlotMgr& mgr() { return mgr_->get(); }

    SimTokenDir sim_;
    std::unique_ptr<ScopedBinding> bound_;
    std::unique_ptr<ScopedSlotMgr> mgr_ = std::make_unique<ScopedSlotMgr>();
    std::unique_ptr<SlotEventSink> sink_;           // plays the slot tree
    std::unique_ptr<SlotEventSink> tokenInfoSink_;  // plays the token information panel
};

TEST_F(Watchers, InsertionUpdatesTheSlotBeforeTheEventArrives) {
    Ctl({"init", "--slots", "3"});
    Ctl({"insert", "1"});
    ASSERT_NO_FATAL_FAILURE(Start(true, false));
    {
        auto g = mgr().Lock();  // fields are read under the manager's lock
        ASSERT_FALSE(mgr().GetSlot(2)->tokenPresent);
    }

    Ctl({"insert", "2", "--label", "arrived"});
    ASSERT_TRUE(PumpUntil([&] { return sink_->CountFor(2) > 0; }, 10s));
    const auto& e = sink_->events.front();
    EXPECT_EQ(e.slotId, 2u);
    EXPECT_TRUE(e.inMap);
    EXPECT_TRUE(e.tokenPresent);
    EXPECT_TRUE(e.tokenInfoValid);
    EXPECT_EQ(e.tokenLabel, "arrived");
    EXPECT_EQ(sink_->CountFor(1), 0u);
    EXPECT_TRUE(tokenInfoSink_->events.empty());
}

TEST_F(Watchers, RemovalClosesTheSessionAndClearsTheTokenBeforeTheEventArrives) {
    Ctl({"init", "--slots", "2"});
    Ctl({"insert", "2", "--label", "leaving", "--user-pin", kUserPin});
    ASSERT_NO_FATAL_FAILURE(Start(true, false));
    CMgr_Slot* slot = mgr().GetSlot(2);
    ASSERT_EQ(slot->LoginUser(reinterpret_cast<const unsigned char*>(kUserPin.data()), kUserPin.size()), CKR_OK);
    ASSERT_TRUE(slot->LoadTokenData());
    CK_SESSION_HANDLE h = 0;
    {
        auto g = mgr().Lock();
        h = slot->session;
    }
    ASSERT_NE(h, 0u);

    Ctl({"remove", "2"});
    ASSERT_TRUE(PumpUntil([&] { return sink_->CountFor(2) > 0; }, 10s));
    const auto& e = sink_->events.front();
    EXPECT_TRUE(e.inMap);
    EXPECT_FALSE(e.tokenPresent);
    EXPECT_FALSE(e.tokenInfoValid);
    EXPECT_EQ(e.session, 0u);
    EXPECT_TRUE(e.tokenLabel.empty());
    CK_SESSION_INFO info;
    EXPECT_NE(p11Func->C_GetSessionInfo(h, &info), CKR_OK);

    // Put back: the same token, read afresh.
    Ctl({"insert", "2"});
    ASSERT_TRUE(PumpUntil([&] { return sink_->CountFor(2) > 1; }, 10s));
    EXPECT_TRUE(sink_->events.back().tokenPresent);
    EXPECT_EQ(sink_->events.back().tokenLabel, "leaving");
}

TEST_F(Watchers, TokenInASlotMissingFromTheMapAddsTheSlot) {
    Ctl({"init", "--slots", "3"});
    // Slot 3 cannot be read at start-up and stays out of the map.
    Ctl({"fail", "3", "C_GetSlotInfo", "CKR_DEVICE_ERROR"});
    ASSERT_NO_FATAL_FAILURE(Start(true, false));
    ASSERT_EQ(mgr().GetSlot(3), nullptr);

    Ctl({"insert", "3", "--label", "newcomer"});
    ASSERT_TRUE(PumpUntil([&] { return sink_->CountFor(3) > 0; }, 10s));
    const auto& e = sink_->events.front();
    EXPECT_TRUE(e.inMap);
    EXPECT_TRUE(e.tokenPresent);
    EXPECT_EQ(e.tokenLabel, "newcomer");
    auto g = mgr().Lock();
    EXPECT_EQ(mgr().slots.size(), 3u);
}

TEST_F(Watchers, ExpiredLoginPostsOneEventForTheLoggedInSlot) {
    Ctl({"init", "--slots", "3"});
    Ctl({"insert", "1", "--user-pin", kUserPin});
    Ctl({"insert", "2", "--user-pin", kUserPin});
    Ctl({"insert", "3", "--user-pin", kUserPin});
    ASSERT_NO_FATAL_FAILURE(Start(false, true));
    // A session on slot 3 without a login: its expiry is never asked for.
    CK_SESSION_HANDLE unused = 0;
    ASSERT_EQ(mgr().GetSlot(3)->GetSessionHandle(&unused), CKR_OK);
    for (CK_SLOT_ID id : {1, 2})
        ASSERT_EQ(mgr().GetSlot(id)->LoginUser(reinterpret_cast<const unsigned char*>(kUserPin.data()),
                                               kUserPin.size()),
                  CKR_OK);
    // Slot 3 is not logged in: its expiry is never asked for.
    Ctl({"expire", "1"});
    Ctl({"expire", "3"});
    // The thread looks once a second; the guard leaves room for a loaded machine.
    ASSERT_TRUE(PumpUntil([&] { return tokenInfoSink_->CountFor(1) > 0; }, 10s));
    EXPECT_EQ(tokenInfoSink_->events.front().slotId, 1u);
    // The query ended the login: no further events for slot 1 in the next
    // two looks (and their events are in the queue by the time they count).
    const unsigned long seen = mgr().timeOutPasses.load();
    ASSERT_TRUE(PumpUntil([&] { return mgr().timeOutPasses.load() >= seen + 2; }, 10s));
    wxAppConsole::GetInstance()->ProcessPendingEvents();
    EXPECT_EQ(tokenInfoSink_->CountFor(1), 1u);
    EXPECT_EQ(tokenInfoSink_->CountFor(2), 0u) << "logged in, not expired";
    EXPECT_EQ(tokenInfoSink_->CountFor(3), 0u) << "not logged in";
    EXPECT_FALSE(mgr().GetSlot(1)->IsLoginAsUser());
    EXPECT_TRUE(mgr().GetSlot(2)->IsLoginAsUser());
    EXPECT_TRUE(sink_->events.empty()) << "time-out events go to the token information panel";
}

TEST_F(Watchers, NullTargetsDropTheEvents) {
    Ctl({"init", "--slots", "2"});
    ASSERT_NO_FATAL_FAILURE(Start(true, false));
    mgr().SetEventTargets(nullptr, nullptr);
    Ctl({"insert", "1", "--label", "silent"});
    // The model still follows the token.
    ASSERT_TRUE(PumpUntil([&] {
        auto g = mgr().Lock();
        return mgr().GetSlot(1)->tokenPresent;
    }, 10s));
    EXPECT_EQ(mgr().GetSlot(1)->GetTokenRetStrInfo(14), "silent");
    // With a target again, the next change arrives; nothing of the first
    // (the monitor handles one slot event after the other).
    mgr().SetEventTargets(sink_.get(), nullptr);
    Ctl({"insert", "2"});
    ASSERT_TRUE(PumpUntil([&] { return sink_->CountFor(2) > 0; }, 10s));
    EXPECT_EQ(sink_->CountFor(1), 0u);
}

TEST_F(Watchers, MonitorStopsAfterTheNextEventWhenAsked) {
    Ctl({"init", "--slots", "2"});
    const unsigned long waits = mgr().monitorWaits.load();
    ASSERT_NO_FATAL_FAILURE(Start(true, false));
    EXPECT_FALSE(mgr().monitorStopped.load());
    // A first event shows the thread in its loop (a request seen before
    // that stops it at once, without an event).
    Ctl({"insert", "1"});
    ASSERT_TRUE(PumpUntil([&] { return sink_->CountFor(1) > 0; }, 10s));
    // Back in the wait after that event (its first wait plus one): the stop
    // is seen only after the next event.
    ASSERT_TRUE(PumpUntil([&] { return mgr().monitorWaits.load() >= waits + 2; }, 10s));
    mgr().stopRequested = true;
    EXPECT_FALSE(mgr().monitorStopped.load()) << "still blocked in the wait";
    Ctl({"insert", "2"});
    ASSERT_TRUE(PumpUntil([&] { return mgr().monitorStopped.load(); }, 10s));
    // The event that woke it was still handled and posted.
    ASSERT_TRUE(PumpUntil([&] { return sink_->CountFor(2) > 0; }, 10s));
    EXPECT_TRUE(sink_->events.front().tokenPresent);
    mgr().stopRequested = false;
}

// ---------------------------------------------------------------------------
// ProcessCallBack

struct CallRecord {
    CK_SLOT_ID slot;
    unsigned long code;
    bool onMainThread;
};

TEST_F(Watchers, ProcessCallBackIsExportedAndRunsTheHandlerOnTheGuiThread) {
    EXPECT_NE(dlsym(RTLD_DEFAULT, "ProcessCallBack"), nullptr) << "not exported from the executable";
    Ctl({"init", "--slots", "2"});
    Ctl({"insert", "1"});
    ASSERT_NO_FATAL_FAILURE(Start(false, false));

    std::vector<CallRecord> calls;
    SetProcessCallBackHandler([&calls](CK_SLOT_ID slot, unsigned long code) {
        calls.push_back({slot, code, wxThread::IsMain()});
    });
    Ctl({"callback", "1", "265"});
    Ctl({"callback", "2", "8"});
    ASSERT_TRUE(PumpUntil([&] { return calls.size() >= 2; }, 10s));
    EXPECT_EQ(calls[0].slot, 1u);
    EXPECT_EQ(calls[0].code, 265u);
    EXPECT_EQ(calls[1].slot, 2u);
    EXPECT_EQ(calls[1].code, 8u);
    for (const auto& c : calls) EXPECT_TRUE(c.onMainThread);

    SetProcessCallBackHandler(nullptr);
}

TEST(ProcessCallBackDirect, WithoutAHandlerTheCallIsDroppedAlsoWhenOneIsSetLater) {
    std::vector<CallRecord> calls;
    SetProcessCallBackHandler(nullptr);
    unsigned long dropped = 6;
    ProcessCallBack(1, &dropped);
    SetProcessCallBackHandler([&calls](CK_SLOT_ID slot, unsigned long code) {
        calls.push_back({slot, code, wxThread::IsMain()});
    });
    // Calls reach the GUI thread in order: once the later one is there, the
    // dropped one would have been too.
    unsigned long later = 8;
    ProcessCallBack(2, &later);
    ASSERT_TRUE(PumpUntil([&] { return !calls.empty(); }, 10s));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].slot, 2u);
    EXPECT_EQ(calls[0].code, 8u);
    SetProcessCallBackHandler(nullptr);
}

TEST(ProcessCallBackDirect, CopiesTheCodeAndIgnoresANullPointer) {
    std::vector<CallRecord> calls;
    SetProcessCallBackHandler([&calls](CK_SLOT_ID slot, unsigned long code) {
        calls.push_back({slot, code, wxThread::IsMain()});
    });
    ProcessCallBack(4, nullptr);
    {
        unsigned long code = 7;
        std::thread t([&code] { ProcessCallBack(3, &code); });
        t.join();
        code = 999;  // the caller's variable changes after the call
    }
    // A later call from this thread marks the end of what was handed over.
    unsigned long last = 9;
    ProcessCallBack(5, &last);
    ASSERT_TRUE(PumpUntil([&] { return !calls.empty() && calls.back().code == 9; }, 10s));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].slot, 3u);
    EXPECT_EQ(calls[0].code, 7u);
    EXPECT_TRUE(calls[0].onMainThread);
    SetProcessCallBackHandler(nullptr);
}

// ---------------------------------------------------------------------------
// Concurrency: the GUI thread reads and works on slots while tokens come
// and go and the time-out thread walks the map.

TEST_F(Watchers, GuiReadsWhileTokensAreInsertedAndRemovedRepeatedly) {
    Ctl({"init", "--slots", "4"});
    Ctl({"insert", "1", "--user-pin", kUserPin, "--label", "steady"});
    Ctl({"insert", "2", "--label", "flip"});
    ASSERT_NO_FATAL_FAILURE(Start(true, true));
    CMgr_Slot* steady = mgr().GetSlot(1);
    ASSERT_EQ(steady->LoginUser(reinterpret_cast<const unsigned char*>(kUserPin.data()), kUserPin.size()),
              CKR_OK);

    // Another process plays the user at the readers.
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    const int rounds = 12;
    std::thread plugger([&] {
        for (int i = 0; i < rounds; ++i) {
            for (const char* slot : {"2", "3"}) {
                const char* verb = nullptr;
                // Slot 2 starts full, slot 3 empty.
                bool full = (std::string(slot) == "2") == (i % 2 == 0);
                verb = full ? "remove" : "insert";
                if (RunSimTokenCtl({verb, slot}).exitCode != 0) ++failures;
            }
        }
        done = true;
    });

    size_t reads = 0;
    while (!done.load()) {
        {
            auto g = mgr().Lock();
            for (auto& [id, slot] : mgr().slots) {
                std::string label = slot->GetTokenRetStrInfo(14);
                if (slot->tokenPresent && slot->tokenInfoValid) {
                    EXPECT_FALSE(label.empty()) << "slot " << id;
                }
                if (!slot->tokenPresent) {
                    EXPECT_TRUE(slot->objects.empty());
                }
                (void)slot->GetTokenRetLongInfo(10);
                ++reads;
            }
        }
        // GUI work on the slots between reads: listing objects, session state.
        CMgr_Slot* two = mgr().GetSlot(2);
        if (two != nullptr) two->LoadTokenData();
        (void)steady->IsLoginAsUser();
        PumpFor(5ms);
    }
    plugger.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(reads, 0u);

    // After the last change the model agrees with the library.
    auto agrees = [&] {
        auto g = mgr().Lock();
        for (auto& [id, slot] : mgr().slots) {
            CK_SLOT_INFO info;
            if (p11Func->C_GetSlotInfo(id, &info) != CKR_OK) return false;
            if (slot->tokenPresent != ((info.flags & CKF_TOKEN_PRESENT) != 0)) return false;
        }
        return true;
    };
    EXPECT_TRUE(PumpUntil(agrees, 10s));
    EXPECT_GT(sink_->CountFor(2), 0u);
    EXPECT_GT(sink_->CountFor(3), 0u);
    for (const auto& e : sink_->events) EXPECT_TRUE(e.inMap);
    EXPECT_TRUE(steady->IsLoginAsUser()) << "the steady token's login survives the others' churn";
}

}  // namespace
