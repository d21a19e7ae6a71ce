/*
 * Gives a test a bound library, a slot manager and an event recorder. Slot events queued by the
 * watcher threads reach the recorder only while the test's own thread runs the event loop, so a
 * test has to pump before it looks at the recorded events.
 */
#include "core_testkit.h"

#include <thread>

#include <wx/app.h>
#include <wx/evtloop.h>

#include "defevent.h"

namespace keydesk::coretest {

ScopedBinding::ScopedBinding() {
    ok_ = binding_.Initialize();
    if (ok_) p11Func = binding_.functionList;
}

ScopedBinding::~ScopedBinding() {
    if (ok_) binding_.Finalize();
    p11Func = nullptr;
}

ScopedSlotMgr::~ScopedSlotMgr() { mgr_.Finalize(); }

void ScopedSlotMgr::StopThreads() {
    // The core's own stop: a monitor blocked in the wait is woken by C_Finalize.
    mgr_._StopTimeOut();
    // Comes last because it may finalise the library, which the time-out thread could still be
    // using.
    mgr_._StopMonitor();
}

SlotEventSink::SlotEventSink(CMgr_SlotMgr* mgr) : mgr_(mgr) {
    Bind(wxEVT_MY_CUSTOM_ON_SLOTEVENT, &SlotEventSink::OnSlotEvent, this);
}

void SlotEventSink::OnSlotEvent(wxCommandEvent& ev) {
    auto* data = static_cast<wxSlotEventClientData*>(ev.GetClientObject());
    Received r{};
    r.slotId = data != nullptr ? data->GetSlotId() : 0;
    // The receiver frees the payload, then clears the pointer so the event doesn't keep a dangling
    // one.
    delete data;
    ev.SetClientObject(nullptr);
    r.at = std::chrono::steady_clock::now();
    // Keeps the watchers from changing the slot during the copy; the mutex is recursive, so
    // GetSlot can lock it again.
    auto g = mgr_->Lock();
    CMgr_Slot* slot = mgr_->GetSlot(r.slotId);
    r.inMap = slot != nullptr;
    if (slot != nullptr) {
        r.tokenPresent = slot->tokenPresent;
        r.tokenInfoValid = slot->tokenInfoValid;
        r.session = slot->session;
        r.tokenLabel = slot->tokenLabel;
    }
    events.push_back(r);
}

size_t SlotEventSink::CountFor(unsigned long slotId) const {
    size_t n = 0;
    for (const auto& e : events) n += (e.slotId == slotId);
    return n;
}

bool PumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    for (;;) {
        if (wxAppConsole* app = wxAppConsole::GetInstance()) app->ProcessPendingEvents();
        if (pred()) return true;
        // Checked only between waits of up to 20 ms, so a 50 ms timeout may end nearer 60.
        if (std::chrono::steady_clock::now() >= end) return pred();
        // Wakes early when another thread queues an event (the loop's wake-up pipe).
        if (loop != nullptr)
            loop->DispatchTimeout(20);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void PumpFor(std::chrono::milliseconds d) {
    PumpUntil([] { return false; }, d);
}

}  // namespace keydesk::coretest
