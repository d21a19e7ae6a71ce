/*
 * Carries out fingerprint operations on a token and drives the loop that repeats sensor steps on a
 * worker's thread. RunFingerWork first has Prepare check the finger list, the slot and the
 * session, then alternates a step, a report and a pause. The window's thread steers that loop only
 * through WorkerControl, whose flags change under one mutex and wake one condition variable. Short
 * token calls hold the slot manager's lock, while the waits for a finger do not. Both exits of
 * RunFingerWork mark the control as ended, because the dialog waits for that before it lets go.
 */
#include "finger_model.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "mgr_pkcs.h"
#include "slot.h"
#include "slotmgr.h"

namespace finger {

bool IsTokenGone(CK_RV code) {
    // Only the low 32 bits count, the same part the worker sends to the dialog, so a code is
    // judged alike on both sides.
    const CK_RV low = code & 0xFFFFFFFFUL;
    return low == CKR_TOKEN_NOT_PRESENT || low == CKR_DEVICE_REMOVED;
}

// Bytes 0x05 0x01 give 0, 2 and 8: bits 0 and 2 of the first byte, then bit 0 of the second. A
// null bitmap gives an empty list.
std::vector<unsigned> FingerIds(const unsigned char* bitmap, std::size_t length) {
    std::vector<unsigned> ids;
    if (bitmap == nullptr) return ids;
    for (std::size_t i = 0; i < length; ++i)
        for (unsigned j = 0; j < 8; ++j)
            if (bitmap[i] & (1u << j)) ids.push_back(static_cast<unsigned>(8 * i + j));
    return ids;
}

// A first byte of 0x07 has bits 0 to 2 set, so the free ID is 3. With the length capped, the
// highest result is 8*31+7 = 255, which still fits the byte. A length of 0 gives false, and `id`
// is then left untouched.
bool FreeFingerId(const unsigned char* bitmap, std::size_t length, unsigned char* id) {
    if (bitmap == nullptr || id == nullptr) return false;
    // IDs are one byte: 32 bytes cover all of them.
    if (length > AUX_FINGER_LIST_SIZE) length = AUX_FINGER_LIST_SIZE;
    for (std::size_t i = 0; i < length; ++i)
        for (unsigned j = 0; j < 8; ++j)
            if (!(bitmap[i] & (1u << j))) {
                *id = static_cast<unsigned char>(8 * i + j);
                return true;
            }
    return false;
}

bool HasFingerFunctions(const VendorExtensionTable* table) {
    // The entries are required together: a single missing one switches off all finger work, so
    // callers need not test each pointer before they use it.
    return table != nullptr && table->AuxGetFingerList != nullptr && table->AuxEnrollFinger != nullptr &&
           table->AuxDeleteFinger != nullptr && table->AuxFormatFingers != nullptr &&
           table->AuxHasFingerprint != nullptr;
}

bool IsFingerprintModel(CMgr_Slot* slot) {
    if (slot == nullptr) return false;
    std::string model = slot->GetTokenRetStrInfo(12);
    // The comparison below is exact, so zero bytes after the name would make it fail. Without a
    // zero byte, find returns npos and the whole string is kept.
    model = model.substr(0, model.find('\0'));
    return model == kFingerprintModel;
}

namespace {

CMgr_Slot* SlotOf(CK_SLOT_ID slotId) {
    CMgr_SlotMgr* manager = GetMgr_SlotMgr();
    return manager == nullptr ? nullptr : manager->GetSlot(slotId);
}

// The vendor table when it has the finger functions, else null.
VendorExtensionTable* FingerTable() {
    VendorExtensionTable* table = GetP11AuxFunc();
    return HasFingerFunctions(table) ? table : nullptr;
}

}  // namespace

bool OffersFingerManager(CK_SLOT_ID slotId) {
    if (FingerTable() == nullptr) return false;
    // Held to the end of the function, so the presence flag and the model are read from the same
    // state of the slot.
    auto guard = GetMgr_SlotMgr()->Lock();
    CMgr_Slot* slot = SlotOf(slotId);
    return slot != nullptr && slot->tokenPresent && IsFingerprintModel(slot);
}

bool HasEnrolledFinger(CK_SLOT_ID slotId) {
    VendorExtensionTable* table = FingerTable();
    if (table == nullptr) return false;
    auto guard = GetMgr_SlotMgr()->Lock();
    return table->AuxHasFingerprint(slotId) != CK_FALSE;
}

CK_RV ReadFingerList(CK_SLOT_ID slotId, FingerList& out) {
    // Clears the result first: after any failure the length is 0, whatever the token has written
    // into the bytes.
    out = FingerList();
    VendorExtensionTable* table = FingerTable();
    if (table == nullptr) return CKR_GENERAL_ERROR;
    // Goes in as the buffer's capacity and comes back as the number of bytes used.
    CK_ULONG length = AUX_FINGER_LIST_SIZE;
    CK_RV rv;
    {
        auto guard = GetMgr_SlotMgr()->Lock();
        rv = table->AuxGetFingerList(slotId, out.bytes, &length);
    }
    if (rv != CKR_OK) return rv;
    // Capped so that later loops over `length` stay inside the array even if the token reports
    // more.
    out.length = length > AUX_FINGER_LIST_SIZE ? AUX_FINGER_LIST_SIZE : length;
    return CKR_OK;
}

// The sensor steps wait for a finger, which can take seconds on a real
// sensor: they run without the slot manager's lock, so that the window and
// the watchers are not held meanwhile. The library serialises its own calls
// (it is initialised for several threads); the lock guards the slot model.
CK_RV EnrollStep(CK_SLOT_ID slotId, unsigned char fingerId, unsigned char step) {
    VendorExtensionTable* table = FingerTable();
    if (table == nullptr) return CKR_GENERAL_ERROR;
    return table->AuxEnrollFinger(slotId, fingerId, step);
}

CK_RV VerifyStep(CK_SLOT_ID slotId) {
    if (p11Func == nullptr) return CKR_GENERAL_ERROR;
    // Slot objects stay in the map until the manager is finalised.
    CMgr_Slot* slot = SlotOf(slotId);
    if (slot == nullptr) return CKR_DEVICE_REMOVED;
    CK_SESSION_HANDLE session = 0;
    {
        // The shared session: taken, and logged out, under the lock.
        auto guard = GetMgr_SlotMgr()->Lock();
        const CK_RV rv = slot->GetSessionHandle(&session);
        if (rv != CKR_OK) return rv;
        // Under PKCS#11, C_Login on a session already logged in returns
        // CKR_USER_ALREADY_LOGGED_IN, so the user is logged out first. Failures other than a
        // missing token are ignored, such as not having been logged in on the first round.
        const CK_RV out = p11Func->C_Logout(session);
        if (IsTokenGone(out)) {
            slot->CloseSessionHandle();
            return out;
        }
    }
    // The sensor reads a finger: without the lock.
    const CK_RV rv = p11Func->C_Login(session, CKU_USER, nullptr, 0);
    // Only a dead session or a missing token drops the handle. After a wrong finger the session is
    // kept for the next step.
    if (rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED || IsTokenGone(rv)) {
        auto guard = GetMgr_SlotMgr()->Lock();
        // Only the session this step used: the window may have opened another.
        if (slot->session == session) slot->CloseSessionHandle();
    }
    return rv;
}

CK_RV DeleteFinger(CK_SLOT_ID slotId, unsigned char fingerId) {
    VendorExtensionTable* table = FingerTable();
    if (table == nullptr) return CKR_GENERAL_ERROR;
    auto guard = GetMgr_SlotMgr()->Lock();
    return table->AuxDeleteFinger(slotId, fingerId);
}

CK_RV FormatFingers(CK_SLOT_ID slotId) {
    VendorExtensionTable* table = FingerTable();
    if (table == nullptr) return CKR_GENERAL_ERROR;
    auto guard = GetMgr_SlotMgr()->Lock();
    const CK_RV rv = table->AuxFormatFingers(slotId);
    if (rv != CKR_OK) return rv;
    CMgr_Slot* slot = SlotOf(slotId);
    // The fingers are already erased at this point, so a slot that cannot be found does not turn
    // the result into a failure. The logout's result is ignored for the same reason.
    if (slot == nullptr) return CKR_OK;
    CK_SESSION_HANDLE session = 0;
    if (p11Func != nullptr && slot->GetSessionHandle(&session) == CKR_OK) p11Func->C_Logout(session);
    slot->RefreshTokenInfo();
    return CKR_OK;
}

void WorkerControl::RequestStop() {
    {
        // stop_ is atomic, yet it is set under the mutex: otherwise Pause could find it false,
        // miss the notification and sleep its full time. SetPermit and MarkEnded lock for the same
        // reason.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
}

bool WorkerControl::Pause(unsigned ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before sleeping and after each wake-up, so an earlier stop ends the
    // pause at once, while a notification about the other flags does not shorten it.
    changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
    return !stop_.load();
}

bool WorkerControl::WaitForEnd(unsigned boundMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    // ended_ is never cleared, so a worker that ended earlier makes this return true at once.
    // False means the bound ran out with the worker still busy.
    return changed_.wait_for(lock, std::chrono::milliseconds(boundMs), [this] { return ended_.load(); });
}

bool WorkerControl::WaitForPauseOrEnd(unsigned boundMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The end counts as well, because a worker that failed to start never sets the permit flag and
    // OK would otherwise wait out the whole bound.
    return changed_.wait_for(lock, std::chrono::milliseconds(boundMs),
                             [this] { return permit_.load() != 0 || ended_.load(); });
}

void WorkerControl::SetPermit(bool on) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        permit_ = on ? 1 : 0;
    }
    changed_.notify_all();
}

void WorkerControl::MarkEnded() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
    }
    changed_.notify_all();
}

const char* StartFaultText(StartFault fault) {
    switch (fault) {
        case StartFault::ListUnreadable: return "get finger count error --";
        case StartFault::NoFreeId: return "no free id to register finger.";
        case StartFault::NoSlot: return "cann't get mgr handle.";
        case StartFault::NoSession: return "cann't get session form mgr handle.";
        case StartFault::None: break;
    }
    return "";
}

namespace {

StartFault Prepare(CK_SLOT_ID slotId, Mode mode, unsigned char* fingerId) {
    FingerList list;
    if (ReadFingerList(slotId, list) != CKR_OK) return StartFault::ListUnreadable;
    // Applies to both modes: a token that reports no list bytes has no room for IDs, and
    // verification does not start either.
    if (list.length == 0) return StartFault::NoFreeId;
    // A full list has no free ID: never enrol over an existing finger.
    if (mode == Mode::Register && !FreeFingerId(list.bytes, list.length, fingerId)) return StartFault::NoFreeId;
    // ReadFingerList takes and releases the lock by itself, so it is taken here only for the slot
    // and session check. The session handle is not passed on; VerifyStep asks for its own.
    auto guard = GetMgr_SlotMgr()->Lock();
    CMgr_Slot* slot = SlotOf(slotId);
    if (slot == nullptr) return StartFault::NoSlot;
    CK_SESSION_HANDLE session = 0;
    if (slot->GetSessionHandle(&session) != CKR_OK) return StartFault::NoSession;
    return StartFault::None;
}

}  // namespace

StartFault RunFingerWork(CK_SLOT_ID slotId, Mode mode, WorkerControl& control,
                         const std::function<void(CK_RV)>& report, unsigned pauseMs) {
    unsigned char fingerId = 0;
    const StartFault fault = Prepare(slotId, mode, &fingerId);
    if (fault != StartFault::None) {
        std::printf("%s\n", StartFaultText(fault));
        std::fflush(stdout);
        control.MarkEnded();
        return fault;
    }
    // The flag is a reference to an atomic owned elsewhere and may still hold a value from before
    // this run.
    control.SetPermit(false);
    unsigned char step = 1;
    while (!control.StopRequested()) {
        CK_RV rv;
        bool done = false;
        if (mode == Mode::Register) {
            rv = EnrollStep(slotId, fingerId, step);
            // A success at steps 1 to 4 moves on to the next step, and at step 5 the comparison 5
            // >= 5 ends the run. After a failure `step` is unchanged, so the same step is tried
            // again.
            if (rv == CKR_OK) done = step++ >= kEnrollStepsToFinish;
        } else {
            rv = VerifyStep(slotId);
            done = rv == CKR_OK;
        }
        // Comes before the check of `done`, so that the final success reaches the dialog too.
        report(rv);
        // The work is done: a further verification step would log the user
        // out again (C_Logout first), however long the dialog takes to end.
        if (done) break;
        // The pause: the only time the dialog's OK may stop the worker.
        if (!control.Pause(1)) break;
        // Wakes an OK waiting in WaitForPauseOrEnd. The flag is cleared again before the next step
        // or the exit, which is why the pause's result is kept in a variable first.
        control.SetPermit(true);
        const bool go_on = control.Pause(pauseMs);
        control.SetPermit(false);
        if (!go_on) break;
    }
    // Must stay last: the dialog takes it to mean that no token call or report will follow.
    control.MarkEnded();
    return StartFault::None;
}

// "Error:%0x" with 0x54 gives "Error:54", and "%ld times" with 3 gives "3 times". The
// specification is rebuilt from checked parts, so snprintf gets exactly one integer conversion of
// a known type.
std::string FormatStatus(const std::string& format, unsigned long value) {
    std::string out;
    bool filled = false;
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c != '%') {
            out += c;
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        // %[flags][width][l]conversion
        std::size_t j = i + 1;
        bool zero = false;
        while (j < format.size() && std::strchr("-+ #0", format[j]) != nullptr) zero |= format[j++] == '0';
        // The cap of 1000 keeps a long run of digits from overflowing the int. The later limit of
        // 64 keeps the padded number within the 96-byte buffer.
        int width = 0;
        for (; j < format.size() && format[j] >= '0' && format[j] <= '9'; ++j)
            width = std::min(width * 10 + (format[j] - '0'), 1000);
        while (j < format.size() && format[j] == 'l') ++j;
        const char conv = j < format.size() ? format[j] : '\0';
        // strchr also finds the terminating zero, hence the separate test for a format that ends
        // early. Only the percent sign is copied and `i` stays put, so the rest follows as plain
        // text: "%s" comes out as "%s".
        if (filled || std::strchr("diuxX", conv) == nullptr || conv == '\0') {
            out += c;  // shown as written
            continue;
        }
        std::string spec = "%";
        if (zero) spec += '0';
        if (width > 0) spec += std::to_string(width > 64 ? 64 : width);
        // Any number of l's in the text was skipped; exactly one is put back, because the value is
        // passed as a long.
        spec += 'l';
        spec += conv == 'i' ? 'd' : conv;
        char number[96];
        if (conv == 'd' || conv == 'i')
            std::snprintf(number, sizeof number, spec.c_str(), static_cast<long>(value));
        else
            std::snprintf(number, sizeof number, spec.c_str(), value);
        out += number;
        filled = true;
        // Stops on the conversion letter; the loop's own increment then moves past it.
        i = j;
    }
    // The line buffer holds 127 bytes; never cut inside a UTF-8 character.
    if (out.size() > 127) {
        // out[cut] is the first byte to be dropped. If a two-byte character occupies 126 and 127,
        // byte 127 is a continuation byte, so the cut moves back to 126 and the whole character
        // goes.
        std::size_t cut = 127;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
    }
    return out;
}

}  // namespace finger
