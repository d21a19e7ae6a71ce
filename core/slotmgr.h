// The slot manager (one CMgr_Slot per reader slot) and the two watcher threads.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <wx/event.h>
#include <wx/thread.h>

#include "pkcs11.h"
#include "slot.h"

// Serialisation: one process-wide recursive mutex guards the map `slots` and
// every CMgr_Slot. The watcher threads never hold it while they call the
// library: they read the library's answers into local values and take the
// lock only to store them (the slot is still updated before its event is
// posted). Every CMgr_Slot method takes it itself.
// GUI code that iterates `slots` or reads slot fields directly must hold it:
//
//     auto guard = GetMgr_SlotMgr()->Lock();
//     for (auto& [id, slot] : GetMgr_SlotMgr()->slots) { ... }
//
// Holding it briefly on the GUI thread is fine; the watchers only ever post
// events while holding it, they never wait for the GUI thread. Don't hold it
// across a modal dialog: the watchers would stall until the dialog ends.
// The map's owning pointer. It also converts to CMgr_Slot*, so code that
// takes a plain pointer from an entry (`CMgr_Slot* s = entry.second;`) keeps
// working; never delete through that pointer.
class CMgr_SlotPtr : public std::unique_ptr<CMgr_Slot> {
public:
    using std::unique_ptr<CMgr_Slot>::unique_ptr;
    CMgr_SlotPtr(std::unique_ptr<CMgr_Slot> p) noexcept : std::unique_ptr<CMgr_Slot>(std::move(p)) {}
    operator CMgr_Slot*() const noexcept { return get(); }
};

class CMgr_SlotMgr {
public:
    CMgr_SlotMgr() = default;
    // Stops the watchers and deletes the slot objects (Finalize). The
    // process's own manager is never destroyed, so its threads may run
    // until the process ends.
    ~CMgr_SlotMgr();
    CMgr_SlotMgr(const CMgr_SlotMgr&) = delete;
    CMgr_SlotMgr& operator=(const CMgr_SlotMgr&) = delete;

    // Slot ID -> owned slot object, ascending; pointers never null.
    std::map<CK_SLOT_ID, CMgr_SlotPtr> slots;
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
    // Stops the monitor thread and waits until it has ended. A monitor
    // blocked in C_WaitForSlotEvent is woken by finalising the library
    // (C_Finalize), the one way PKCS#11 offers: after that the library must
    // be initialised again before use. Only for shutting down (and tests).
    void _StopMonitor();
    // Stops both watchers (_StopTimeOut, _StopMonitor), deletes every slot
    // object and empties the map.
    bool Finalize();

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

    // Completed looks of the once-a-second fallback watcher and of the
    // time-out thread: what a test waits on to know that a watcher has looked
    // again since some change.
    std::atomic<unsigned long> fallbackPasses{0};
    std::atomic<unsigned long> timeOutPasses{0};
    // Blocking waits the monitor has entered (after its stop check).
    std::atomic<unsigned long> monitorWaits{0};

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

// Event codes of the token library's ProcessCallBack, grouped by keydesk's
// reaction: log the user out and show the token's new label; log the user
// out; show the new label. Any other code only refreshes the token information.
constexpr unsigned long kCallBackLogoutRelabelCodes[] = {265, 266, 268, 269};
constexpr unsigned long kCallBackLogoutCodes[] = {6, 7};
constexpr unsigned long kCallBackRelabelCode = 8;

enum class CallBackReaction { LogoutAndRelabel, Logout, Relabel, Refresh };
constexpr CallBackReaction CallBackReactionOf(unsigned long code) {
    for (unsigned long c : kCallBackLogoutRelabelCodes)
        if (c == code) return CallBackReaction::LogoutAndRelabel;
    for (unsigned long c : kCallBackLogoutCodes)
        if (c == code) return CallBackReaction::Logout;
    return code == kCallBackRelabelCode ? CallBackReaction::Relabel : CallBackReaction::Refresh;
}

// The token library's callback. ProcessCallBack (extern "C", exported by every
// executable that links keydeskcore) copies the event code and hands the call
// to the GUI thread (wxTheApp->CallAfter); there it runs the handler set here.
// Without a handler, or without an application object, the call is dropped.
using ProcessCallBackHandler = std::function<void(CK_SLOT_ID slotId, unsigned long code)>;
void SetProcessCallBackHandler(ProcessCallBackHandler handler);

extern "C" void ProcessCallBack(CK_SLOT_ID slotId, unsigned long* code);
