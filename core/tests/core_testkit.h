// Helpers for the core's tests: a wx application with an event loop on the
// test's main thread, a binding of the token library scoped to one test, and
// a receiver that records slot events as the GUI thread sees them.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <wx/event.h>

#include "mgr_pkcs.h"
#include "slotmgr.h"

namespace keydesk::coretest {

// Binds the library named by KEYDESK_TOKEN_LIBRARY with a binding of its own
// (not the process-wide one, so each test can bind afresh) and points
// p11Func at it; the destructor finalises the library and clears p11Func.
class ScopedBinding {
public:
    ScopedBinding();
    ~ScopedBinding();
    ScopedBinding(const ScopedBinding&) = delete;
    ScopedBinding& operator=(const ScopedBinding&) = delete;
    bool ok() const { return ok_; }
    mgrCPKCS11& binding() { return binding_; }

private:
    mgrCPKCS11 binding_;
    bool ok_ = false;
};

// A slot manager of the test's own, finalised (monitor and time-out thread
// stopped, slot objects deleted) by the destructor.
class ScopedSlotMgr {
public:
    ScopedSlotMgr() = default;
    ~ScopedSlotMgr();
    CMgr_SlotMgr* operator->() { return &mgr_; }
    CMgr_SlotMgr& get() { return mgr_; }
    // Stops the time-out thread, then the monitor (CMgr_SlotMgr::_StopMonitor,
    // which finalises the library when the monitor is blocked in the wait).
    void StopThreads();

private:
    CMgr_SlotMgr mgr_;
};

// Records every slot event it receives on the GUI thread, with the slot's
// state at that moment.
class SlotEventSink : public wxEvtHandler {
public:
    explicit SlotEventSink(CMgr_SlotMgr* mgr);
    struct Received {
        unsigned long slotId;
        bool inMap;
        bool tokenPresent;
        bool tokenInfoValid;
        CK_SESSION_HANDLE session;
        std::string tokenLabel;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<Received> events;  // GUI thread only
    size_t CountFor(unsigned long slotId) const;

private:
    void OnSlotEvent(wxCommandEvent& ev);
    CMgr_SlotMgr* mgr_;
};

// Runs the application's event loop until pred() is true or timeout passes;
// returns pred().
bool PumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
// Runs the event loop for the given time.
void PumpFor(std::chrono::milliseconds d);

}  // namespace keydesk::coretest
