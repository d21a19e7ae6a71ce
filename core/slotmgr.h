// The slot manager (one CMgr_Slot per reader slot) and the two watcher threads.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>

#include <wx/event.h>
#include <wx/thread.h>

#include "pkcs11.h"
#include "slot.h"

// Serialisation: one process-wide recursive mutex guards the map `slots` and
// every CMgr_Slot. The monitor thread holds it while it adds a slot or updates
// a slot object (never across the blocking C_WaitForSlotEvent), the time-out
// thread while it walks the map, and every CMgr_Slot method takes it itself.
// GUI code that iterates `slots` or reads slot fields directly must hold it:
//
//     auto guard = GetMgr_SlotMgr()->Lock();
//     for (auto& [id, slot] : GetMgr_SlotMgr()->slots) { ... }
//
// Holding it briefly on the GUI thread is fine; the watchers only ever post
// events while holding it, they never wait for the GUI thread. Don't hold it
// across a modal dialog: the watchers would stall until the dialog ends.
class CMgr_SlotMgr {
public:
    CMgr_SlotMgr() = default;
    ~CMgr_SlotMgr();  // frees the map nodes only; the slot objects stay
    CMgr_SlotMgr(const CMgr_SlotMgr&) = delete;
    CMgr_SlotMgr& operator=(const CMgr_SlotMgr&) = delete;

    // Slot ID -> owned slot object, ascending; pointers never null.
    std::map<CK_SLOT_ID, CMgr_Slot*> slots;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> monitorStopped{true};

    using LockGuard = std::unique_lock<std::recursive_mutex>;
    LockGuard Lock() const { return LockGuard(Mutex()); }
    static std::recursive_mutex& Mutex();

    bool Initialize();
    CMgr_Slot* GetSlot(unsigned long slotId);
    void _AddSlot(CK_SLOT_ID slotId);
    void _TokenInserted(CK_SLOT_ID slotId);
    void _TokenRemoved(CK_SLOT_ID slotId);
    bool StartMonitor();
    bool StartTimeOut();
    void _StopMonitor();
    bool Finalize();  // stops the monitor, deletes every slot object

    // Where the watchers post their slot events: the slot tree gets the
    // monitor's, the token information panel the time-out thread's. Null
    // (the default) drops the event. The windows must outlive the threads
    // (they live until the process ends). Safe to call from any thread.
    void SetEventTargets(wxEvtHandler* slotTree, wxEvtHandler* tokenInfoPanel);
    wxEvtHandler* GetSlotTreeTarget() const { return slotTreeTarget.load(); }
    wxEvtHandler* GetTokenInfoTarget() const { return tokenInfoTarget.load(); }

    // Ends a time-out thread started by StartTimeOut (the application never
    // does; tests and an orderly shut-down do). Waits until it has ended.
    void _StopTimeOut();

    std::atomic<bool> timeOutStopRequested{false};
    std::atomic<bool> timeOutStopped{true};

private:
    std::atomic<wxEvtHandler*> slotTreeTarget{nullptr};
    std::atomic<wxEvtHandler*> tokenInfoTarget{nullptr};
};

// The single slot manager of the process.
CMgr_SlotMgr* GetMgr_SlotMgr();

// Waits for slot events and updates the slot model, then posts a slot event to
// the slot tree. Falls back to watching the slots once a second when the
// library does not support a blocking wait.
class wxMonitorThread : public wxThread {
public:
    wxMonitorThread() : wxThread(wxTHREAD_DETACHED) {}
    bool SetCMgr_SlotMgr(CMgr_SlotMgr* mgr);
    CMgr_SlotMgr* manager = nullptr;

protected:
    ExitCode Entry() override;
};

// Once a second posts a slot event to the token information panel for every
// logged-in slot whose login time-out has run out.
class isTimeOutThread : public wxThread {
public:
    isTimeOutThread() : wxThread(wxTHREAD_DETACHED) {}
    bool SetCMgr_SlotMgr(CMgr_SlotMgr* mgr);
    CMgr_SlotMgr* manager = nullptr;

protected:
    ExitCode Entry() override;
};

// The token library's callback. ProcessCallBack (extern "C", exported by every
// executable that links keydeskcore) copies the event code and hands the call
// to the GUI thread (wxTheApp->CallAfter); there it runs the handler set here.
// Without a handler, or without an application object, the call is dropped.
using ProcessCallBackHandler = std::function<void(CK_SLOT_ID slotId, unsigned long code)>;
void SetProcessCallBackHandler(ProcessCallBackHandler handler);

extern "C" void ProcessCallBack(CK_SLOT_ID slotId, unsigned long* code);
