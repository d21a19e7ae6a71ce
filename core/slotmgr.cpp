#include "slotmgr.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <set>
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
    // Never destroyed: it must outlive every manager and every watcher thread
    // still running while static objects are destroyed at exit.
    static auto* m = new std::recursive_mutex;
    return *m;
}

CMgr_SlotMgr* GetMgr_SlotMgr() {
    // Never destroyed, for the same reason: no thread may walk a destroyed map.
    static auto* slotMgr = new CMgr_SlotMgr;
    return slotMgr;
}

CMgr_SlotMgr::~CMgr_SlotMgr() { Finalize(); }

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
    return it == slots.end() ? nullptr : it->second.get();
}

void CMgr_SlotMgr::_AddSlot(CK_SLOT_ID slotId) {
    {
        auto g = Lock();
        if (slots.count(slotId) != 0) return;
    }
    if (p11Func == nullptr) return;
    // Built and read without the lock; entered under it.
    if (CMgr_Slot::QuerySlot(slotId).rv != CKR_OK) return;
    auto slot = std::make_unique<CMgr_Slot>(slotId);
    if (!slot->_Initialize()) return;
    auto g = Lock();
    slots.emplace(slotId, std::move(slot));  // kept out when another thread was first
}

void CMgr_SlotMgr::_TokenInserted(CK_SLOT_ID slotId) {
    CMgr_Slot* slot = GetSlot(slotId);
    if (slot != nullptr) {
        // Slot objects stay in the map until Finalize: safe without the lock.
        slot->_OnTokenInserted();
        return;
    }
    // A new slot reads its slot and token information while it is built.
    _AddSlot(slotId);
}

void CMgr_SlotMgr::_TokenRemoved(CK_SLOT_ID slotId) {
    if (CMgr_Slot* slot = GetSlot(slotId)) slot->_OnTokenRemoved();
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

namespace {

// Waits until flag is set or `limit` passes; returns the flag.
bool WaitFor(const std::atomic<bool>& flag, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!flag.load()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The monitor sees a stop request within one sleep step unless it is
// blocked in the library's wait; generous bounds for a loaded machine.
constexpr auto kStopGrace = std::chrono::milliseconds(500);
constexpr auto kStopLimit = std::chrono::seconds(60);

}  // namespace

void CMgr_SlotMgr::_StopMonitor() {
    if (monitorStopped.load()) return;
    stopRequested = true;
    if (!WaitFor(monitorStopped, kStopGrace) && p11Func != nullptr) {
        // Blocked in C_WaitForSlotEvent: finalising the library makes the
        // wait return.
        p11Func->C_Finalize(nullptr);
    }
    WaitFor(monitorStopped, kStopLimit);
    stopRequested = false;
}

void CMgr_SlotMgr::_StopTimeOut() {
    if (timeOutStopped.load()) return;
    timeOutStopRequested = true;
    WaitFor(timeOutStopped, kStopLimit);
    timeOutStopRequested = false;
}

bool CMgr_SlotMgr::Finalize() {
    _StopTimeOut();
    _StopMonitor();
    std::map<CK_SLOT_ID, CMgr_SlotPtr> gone;
    {
        auto g = Lock();
        gone.swap(slots);
    }
    gone.clear();  // each slot closes its session and releases its library load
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
// The library is asked without the lock; the slot stores the answers under it
// and is up to date before the event is posted.
void DispatchSlot(CMgr_SlotMgr* mgr, CK_SLOT_ID slotId) {
    CMgr_Slot::SlotReading info = CMgr_Slot::QuerySlot(slotId);
    if (info.rv != CKR_OK) return;
    CMgr_Slot* slot = mgr->GetSlot(slotId);
    if (slot == nullptr) {
        // A slot the library did not list before (a reader plugged in), with
        // or without a token: entered as Initialize enters its slots.
        mgr->_AddSlot(slotId);
    } else if (info.info.flags & CKF_TOKEN_PRESENT) {
        slot->_OnTokenInserted(info);  // the slot information is not read twice
    } else {
        mgr->_TokenRemoved(slotId);
    }
    PostSlotEvent(mgr->GetSlotTreeTarget(), slotId);
}

// The library's slot list (C_GetSlotList with a null list first, which lets
// a library look for readers that came or went); false when it fails.
bool ListSlots(std::vector<CK_SLOT_ID>& ids) {
    ids.clear();
    CK_ULONG count = 0;
    if (p11Func->C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_OK) return false;
    ids.assign(count, 0);
    if (count != 0 && p11Func->C_GetSlotList(CK_FALSE, ids.data(), &count) != CKR_OK) return false;
    ids.resize(std::min<std::size_t>(count, ids.size()));
    return true;
}

// What one look at a slot shows: whether a token is in it and which token
// (serial number, label, initialised or not), so that a token swapped,
// renamed or re-initialised between two looks counts as a change.
struct SlotLook {
    bool present = false;
    std::string serial;
    std::string label;
    bool initialized = false;
    bool operator==(const SlotLook& o) const {
        return present == o.present && serial == o.serial && label == o.label && initialized == o.initialized;
    }
};
using SlotSnapshot = std::map<CK_SLOT_ID, SlotLook>;

std::string Field(const CK_UTF8CHAR* f, std::size_t n) { return std::string(reinterpret_cast<const char*>(f), n); }

// The model as Initialize (or the last dispatch) left it, in the same form.
SlotSnapshot ModelSnapshot(CMgr_SlotMgr* mgr) {
    SlotSnapshot out;
    auto g = mgr->Lock();
    for (const auto& [id, slot] : mgr->slots) {
        SlotLook look;
        look.present = slot->tokenPresent;
        if (look.present && slot->tokenInfoValid) {
            look.serial = slot->serialNumber;
            look.label = slot->tokenLabel;
            look.initialized = (slot->tokenFlags & CKF_TOKEN_INITIALIZED) != 0;
        }
        out[id] = look;
    }
    return out;
}

bool TakeSnapshot(SlotSnapshot& out) {
    out.clear();
    std::vector<CK_SLOT_ID> ids;
    if (!ListSlots(ids)) return false;
    for (CK_SLOT_ID id : ids) {
        CMgr_Slot::SlotReading info = CMgr_Slot::QuerySlot(id);
        if (info.rv != CKR_OK) continue;
        SlotLook look;
        look.present = (info.info.flags & CKF_TOKEN_PRESENT) != 0;
        if (look.present) {
            CK_TOKEN_INFO ti;
            std::memset(&ti, 0, sizeof ti);
            if (p11Func->C_GetTokenInfo(id, &ti) == CKR_OK) {
                // Compared with the model's fields: serial as reported, label trimmed.
                look.serial = Field(ti.serialNumber, sizeof ti.serialNumber);
                look.serial.resize(std::strlen(look.serial.c_str()));
                look.label = Field(ti.label, sizeof ti.label);
                while (!look.label.empty() && look.label.back() == ' ') look.label.pop_back();
                look.label.resize(std::strlen(look.label.c_str()));
                look.initialized = (ti.flags & CKF_TOKEN_INITIALIZED) != 0;
            }
        }
        out[id] = look;
    }
    return true;
}

// Slots with a session the library no longer knows: their token went out
// and (maybe) came back between two looks.
std::set<CK_SLOT_ID> SlotsWithDeadSessions(CMgr_SlotMgr* mgr) {
    std::vector<std::pair<CMgr_Slot*, CK_SESSION_HANDLE>> open;
    {
        auto g = mgr->Lock();
        for (const auto& [id, slot] : mgr->slots)
            if (slot->session != 0) open.emplace_back(slot.get(), slot->session);
    }
    std::set<CK_SLOT_ID> dead;
    for (const auto& [slot, handle] : open)
        if (!slot->_SessionAlive(handle)) dead.insert(slot->slotId);
    return dead;
}

// Slots the library has events for, where it can report them without blocking.
std::set<CK_SLOT_ID> PendingEvents() {
    std::set<CK_SLOT_ID> slots;
    for (int i = 0; i < 64; ++i) {  // bounded: some libraries never run dry
        CK_SLOT_ID id = 0;
        if (p11Func->C_WaitForSlotEvent(CKF_DONT_BLOCK, &id, nullptr) != CKR_OK) break;
        slots.insert(id);
    }
    return slots;
}

// The fallback when the library cannot block in C_WaitForSlotEvent: once a
// second, compare the slots with the model and dispatch every slot whose
// token came, went or changed, whose session the library has ended, or that
// the library reports an event for without blocking. It starts from the model
// Initialize built, so changes made while the window was built are seen.
void WatchSlots(CMgr_SlotMgr* mgr) {
    SlotSnapshot last = ModelSnapshot(mgr);
    while (!SleepUnless(mgr->stopRequested, kPollInterval)) {
        std::set<CK_SLOT_ID> events = PendingEvents();
        SlotSnapshot now;
        if (!TakeSnapshot(now)) continue;
        std::set<CK_SLOT_ID> dead = SlotsWithDeadSessions(mgr);

        for (const auto& [id, look] : now) {
            auto old = last.find(id);
            SlotLook was = old != last.end() ? old->second : SlotLook{};
            const bool known = old != last.end();
            if (!(look == was) || !known || events.count(id) != 0 || dead.count(id) != 0) {
                if (!look.present && !was.present && known && dead.count(id) == 0) continue;
                DispatchSlot(mgr, id);
            }
        }
        for (const auto& [id, was] : last) {
            if (!was.present || now.count(id) != 0) continue;
            // The slot vanished with its token: it cannot be read any more,
            // so clear the model directly.
            mgr->_TokenRemoved(id);
            PostSlotEvent(mgr->GetSlotTreeTarget(), id);
        }
        // What the model holds now is the base of the next comparison.
        last = ModelSnapshot(mgr);
        for (const auto& [id, look] : now)
            if (last.count(id) == 0) last[id] = look;  // slots that could not be entered
        ++mgr->fallbackPasses;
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
    if (IsStandardMode()) {
        // Without the maker's table the slots are looked at once a second
        // instead of through the module's wait: OpenSC's wait loses a change
        // that comes while it sets itself up, and never reports a card it
        // does not recognise going in. Returns only when a stop is requested.
        WatchSlots(mgr);
        mgr->monitorStopped = true;
        return 0;
    }
    for (;;) {
        slotId = 0;
        ++mgr->monitorWaits;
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
        // The slots to ask about, taken under the lock; the library is asked
        // without it. Slot objects stay in the map until Finalize.
        std::vector<CMgr_Slot*> present;
        {
            auto g = mgr->Lock();
            for (auto& [id, slot] : mgr->slots)
                if (slot->tokenPresent && slot->session != 0) present.push_back(slot.get());
        }
        for (CMgr_Slot* slot : present) {
            if (!slot->IsLoginAsUser()) continue;
            // The slot's own pointer is the same table; it also serves a
            // manager bound outside the process-wide binding.
            VendorExtensionTable* table = aux != nullptr ? aux : slot->auxFunctionList;
            if (table == nullptr || table->AuxQueryLoginExpired == nullptr) continue;
            // Fresh per call, so a value left by one slot never speaks for the next.
            CK_ULONG value = 0;
            CK_ULONG length = sizeof(CK_ULONG);
            if (table->AuxQueryLoginExpired(slot->slotId, AUX_QUERY_LOGIN_EXPIRED, &value, &length) != CKR_OK ||
                value != 1)
                continue;
            // Updated before the event is posted, like the monitor's updates.
            slot->RefreshTokenInfo();
            PostSlotEvent(mgr->GetTokenInfoTarget(), slot->slotId);
        }
        ++mgr->timeOutPasses;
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
