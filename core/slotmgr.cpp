#include "slotmgr.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <wx/app.h>

#include "defevent.h"
#include "mgr_pkcs.h"

namespace {

// The stack sizes the watcher threads ask for (4096 and 1024 bytes) are below
// the platform's minimum thread stack and would be refused; they get the
// default stack instead.
constexpr unsigned int kWatcherStackSize = 0;

// How long the monitor pauses after a failed wait, and how often it looks at
// the slots when the library cannot block in C_WaitForSlotEvent.
constexpr auto kErrorPause = std::chrono::milliseconds(200);
constexpr auto kPollInterval = std::chrono::milliseconds(1000);
constexpr auto kSleepStep = std::chrono::milliseconds(50);

// Sleeps for d, waking early when stop becomes true. Returns stop's value.
bool SleepUnless(const std::atomic<bool>& stop, std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    while (!stop.load()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= end) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kSleepStep, end - now));
    }
    return true;
}

}  // namespace

std::recursive_mutex& CMgr_SlotMgr::Mutex() {
    static std::recursive_mutex m;
    return m;
}

CMgr_SlotMgr* GetMgr_SlotMgr() {
    static CMgr_SlotMgr slotMgr;
    return &slotMgr;
}

CMgr_SlotMgr::~CMgr_SlotMgr() {
    // The watcher threads may still use the slot objects at process exit.
    auto g = Lock();
    slots.clear();
}

bool CMgr_SlotMgr::Initialize() {
    if (p11Func == nullptr) return false;
    CK_ULONG count = 0;
    if (p11Func->C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_OK) return false;
    if (count == 0) return true;
    std::vector<CK_SLOT_ID> ids(count, 0);
    CK_ULONG second = count;
    p11Func->C_GetSlotList(CK_FALSE, ids.data(), &second);
    if (second != count) return false;
    for (CK_SLOT_ID id : ids) _AddSlot(id);
    return true;
}

CMgr_Slot* CMgr_SlotMgr::GetSlot(unsigned long slotId) {
    auto g = Lock();
    auto it = slots.find(slotId);
    return it == slots.end() ? nullptr : it->second;
}

void CMgr_SlotMgr::_AddSlot(CK_SLOT_ID slotId) {
    auto g = Lock();
    if (slots.count(slotId) != 0) return;
    if (p11Func == nullptr) return;
    CK_SLOT_INFO info;
    std::memset(&info, 0, sizeof info);
    if (p11Func->C_GetSlotInfo(slotId, &info) != CKR_OK) return;
    auto* slot = new CMgr_Slot(slotId);
    if (slot->_Initialize())
        slots[slotId] = slot;
    else
        delete slot;
}

void CMgr_SlotMgr::_TokenInserted(CK_SLOT_ID slotId) {
    auto g = Lock();
    auto it = slots.find(slotId);
    if (it != slots.end()) {
        it->second->_OnTokenInserted();
        return;
    }
    _AddSlot(slotId);
    it = slots.find(slotId);
    if (it != slots.end()) it->second->_OnTokenInserted();
}

void CMgr_SlotMgr::_TokenRemoved(CK_SLOT_ID slotId) {
    auto g = Lock();
    auto it = slots.find(slotId);
    if (it != slots.end()) it->second->_OnTokenRemoved();
}

bool CMgr_SlotMgr::StartMonitor() {
    auto* t = new wxMonitorThread;
    if (t->Create(kWatcherStackSize) != wxTHREAD_NO_ERROR) {
        delete t;
        return false;
    }
    t->manager = this;
    // Cleared before the thread runs, so a thread that ends at once cannot
    // have its "stopped" overwritten afterwards.
    monitorStopped = false;
    if (t->Run() != wxTHREAD_NO_ERROR) {
        monitorStopped = true;
        delete t;
        return false;
    }
    return true;
}

bool CMgr_SlotMgr::StartTimeOut() {
    auto* t = new isTimeOutThread;
    if (t->Create(kWatcherStackSize) != wxTHREAD_NO_ERROR) {
        delete t;
        return false;
    }
    t->manager = this;
    timeOutStopped = false;
    if (t->Run() != wxTHREAD_NO_ERROR) {
        timeOutStopped = true;
        delete t;
        return false;
    }
    return true;
}

void CMgr_SlotMgr::_StopMonitor() {
    stopRequested = true;
    while (!monitorStopped.load()) std::this_thread::sleep_for(std::chrono::microseconds(500000));
    stopRequested = false;
}

void CMgr_SlotMgr::_StopTimeOut() {
    timeOutStopRequested = true;
    while (!timeOutStopped.load()) std::this_thread::sleep_for(kSleepStep);
    timeOutStopRequested = false;
}

bool CMgr_SlotMgr::Finalize() {
    _StopMonitor();
    auto g = Lock();
    for (auto& entry : slots) delete entry.second;
    slots.clear();
    return true;
}

void CMgr_SlotMgr::SetEventTargets(wxEvtHandler* slotTree, wxEvtHandler* tokenInfoPanel) {
    slotTreeTarget = slotTree;
    tokenInfoTarget = tokenInfoPanel;
}

// ---------------------------------------------------------------------------
// Monitor thread

bool wxMonitorThread::SetCMgr_SlotMgr(CMgr_SlotMgr* mgr) {
    if (mgr == nullptr) return false;
    manager = mgr;
    return true;
}

namespace {

// Brings the model up to date for one reported slot and tells the slot tree.
void DispatchSlot(CMgr_SlotMgr* mgr, CK_SLOT_ID slotId) {
    CK_SLOT_INFO info;
    std::memset(&info, 0, sizeof info);
    {
        auto g = mgr->Lock();
        if (p11Func->C_GetSlotInfo(slotId, &info) != CKR_OK) return;
        if (info.flags & CKF_TOKEN_PRESENT)
            mgr->_TokenInserted(slotId);
        else
            mgr->_TokenRemoved(slotId);
    }
    // Posted after the update, so the handler finds the new state in place.
    PostSlotEvent(mgr->GetSlotTreeTarget(), slotId);
}

// What one look at the library shows of a slot: whether a token is in it
// and which token (serial number, initialised or not), so that a token
// swapped or re-initialised between two looks counts as a new token.
struct SlotLook {
    bool present = false;
    std::string serial;
    bool initialized = false;
    bool operator==(const SlotLook& o) const {
        return present == o.present && serial == o.serial && initialized == o.initialized;
    }
};
using SlotSnapshot = std::map<CK_SLOT_ID, SlotLook>;

bool TakeSnapshot(SlotSnapshot& out) {
    out.clear();
    CK_ULONG count = 0;
    if (p11Func->C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_OK) return false;
    std::vector<CK_SLOT_ID> ids(count, 0);
    if (count != 0 && p11Func->C_GetSlotList(CK_FALSE, ids.data(), &count) != CKR_OK) return false;
    ids.resize(std::min<std::size_t>(count, ids.size()));
    for (CK_SLOT_ID id : ids) {
        CK_SLOT_INFO info;
        std::memset(&info, 0, sizeof info);
        if (p11Func->C_GetSlotInfo(id, &info) != CKR_OK) continue;
        SlotLook look;
        look.present = (info.flags & CKF_TOKEN_PRESENT) != 0;
        if (look.present) {
            CK_TOKEN_INFO ti;
            std::memset(&ti, 0, sizeof ti);
            if (p11Func->C_GetTokenInfo(id, &ti) == CKR_OK) {
                look.serial.assign(reinterpret_cast<const char*>(ti.serialNumber), sizeof ti.serialNumber);
                look.initialized = (ti.flags & CKF_TOKEN_INITIALIZED) != 0;
            }
        }
        out[id] = look;
    }
    return true;
}

// The fallback when the library cannot block in C_WaitForSlotEvent: once a
// second, compare a snapshot of the slots with the previous one and dispatch
// every slot whose token came, went or changed. (A non-blocking wait is no
// help: some such libraries answer CKR_NO_EVENT to it for ever.)
void WatchSlots(CMgr_SlotMgr* mgr) {
    SlotSnapshot last;
    bool haveLast = TakeSnapshot(last);
    while (!SleepUnless(mgr->stopRequested, kPollInterval)) {
        SlotSnapshot now;
        if (!TakeSnapshot(now)) continue;

        if (haveLast) {
            for (const auto& [id, look] : now) {
                auto old = last.find(id);
                SlotLook was = old != last.end() ? old->second : SlotLook{};
                if (!(look == was)) DispatchSlot(mgr, id);
            }
            for (const auto& [id, was] : last) {
                if (!was.present || now.count(id) != 0) continue;
                // The slot vanished with its token: it cannot be read any more,
                // so clear the model directly.
                {
                    auto g = mgr->Lock();
                    mgr->_TokenRemoved(id);
                }
                PostSlotEvent(mgr->GetSlotTreeTarget(), id);
            }
        }
        last = std::move(now);
        haveLast = true;
    }
}

}  // namespace

wxThread::ExitCode wxMonitorThread::Entry() {
    if (manager == nullptr) return 0;
    CMgr_SlotMgr* mgr = manager;
    if (p11Func == nullptr) {
        // Marked stopped, or a later _StopMonitor would wait for ever.
        mgr->monitorStopped = true;
        return 0;
    }
    CK_SLOT_ID slotId = 0;
    if (mgr->stopRequested.load()) {
        mgr->monitorStopped = true;
        return 0;
    }
    for (;;) {
        slotId = 0;
        CK_RV rv = p11Func->C_WaitForSlotEvent(0, &slotId, nullptr);
        if (rv == CKR_FUNCTION_NOT_SUPPORTED) {
            WatchSlots(mgr);  // returns only when a stop is requested
            break;
        }
        if (rv == CKR_OK) {
            DispatchSlot(mgr, slotId);
        } else if (!mgr->stopRequested.load()) {
            // A library that fails at once would otherwise keep a core busy.
            SleepUnless(mgr->stopRequested, kErrorPause);
        }
        if (mgr->stopRequested.load()) break;
    }
    mgr->monitorStopped = true;
    return 0;
}

// ---------------------------------------------------------------------------
// Login time-out thread

bool isTimeOutThread::SetCMgr_SlotMgr(CMgr_SlotMgr* mgr) {
    if (mgr == nullptr) return false;
    manager = mgr;
    return true;
}

wxThread::ExitCode isTimeOutThread::Entry() {
    CMgr_SlotMgr* mgr = manager;
    if (mgr == nullptr) return 0;
    VendorExtensionTable* aux = GetP11AuxFunc();
    while (!mgr->timeOutStopRequested.load()) {
        {
            auto g = mgr->Lock();
            for (auto& [id, slot] : mgr->slots) {
                if (!slot->tokenPresent || !slot->IsLoginAsUser()) continue;
                // The slot's own pointer is the same table; it also serves a
                // manager bound outside the process-wide binding.
                VendorExtensionTable* table = aux != nullptr ? aux : slot->auxFunctionList;
                if (table == nullptr || table->AuxQueryLoginExpired == nullptr) continue;
                // Fresh per call, so a value left by one slot never speaks for the next.
                CK_ULONG value = 0;
                CK_ULONG length = sizeof(CK_ULONG);
                if (table->AuxQueryLoginExpired(id, AUX_QUERY_LOGIN_EXPIRED, &value, &length) != CKR_OK ||
                    value != 1)
                    continue;
                // Updated before the event is posted, like the monitor's updates.
                slot->RefreshTokenInfo();
                PostSlotEvent(mgr->GetTokenInfoTarget(), id);
            }
        }
        if (SleepUnless(mgr->timeOutStopRequested, std::chrono::milliseconds(1000))) break;
    }
    mgr->timeOutStopped = true;
    return 0;
}

// ---------------------------------------------------------------------------
// The token library's callback

namespace {

std::mutex& HandlerMutex() {
    static std::mutex m;
    return m;
}

ProcessCallBackHandler& Handler() {
    static ProcessCallBackHandler h;
    return h;
}

ProcessCallBackHandler CurrentHandler() {
    std::lock_guard<std::mutex> g(HandlerMutex());
    return Handler();
}

}  // namespace

void SetProcessCallBackHandler(ProcessCallBackHandler handler) {
    std::lock_guard<std::mutex> g(HandlerMutex());
    Handler() = std::move(handler);
}

extern "C" __attribute__((visibility("default"))) void ProcessCallBack(CK_SLOT_ID slotId, unsigned long* code) {
    if (code == nullptr) return;
    // The pointer belongs to the caller and need not outlive this call.
    unsigned long value = *code;
    if (!CurrentHandler()) return;
    wxAppConsole* app = wxAppConsole::GetInstance();
    if (app == nullptr) return;
    // Always deferred, also on the GUI thread: the library may be calling from
    // inside one of its own functions, where GUI work must not re-enter it.
    app->CallAfter([slotId, value]() {
        ProcessCallBackHandler h = CurrentHandler();
        if (h) h(slotId, value);
    });
}
