// Fingerprint work on a token, without windows: the finger list bitmap, the
// enrolment and verification steps, deletion, format, and the step loop that
// the enrolment and verification worker runs. Every token call goes through
// the process's vendor table (GetP11AuxFunc) and function list (p11Func) and
// runs under the slot manager's lock, except the sensor's waits for a finger.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pkcs11.h"
#include "vendor_table.h"

class CMgr_Slot;

namespace finger {

// The model field of a token with a fingerprint sensor.
constexpr const char* kFingerprintModel = "Fendrel5500";

// Codes the enrolment and verification dialog tells apart.
constexpr CK_RV kEnrollWaiting = CKR_VENDOR_FINGER_WAITING;       // 0x80464450
constexpr CK_RV kLastFinger = CKR_VENDOR_LAST_FINGER;             // 0x80464451
constexpr CK_RV kLoginWaiting = CKR_VENDOR_LOGIN_FINGER_WAITING;  // 0x80464453
// Completed enrolment steps that register a finger: the dialog ends with 1
// at this one, and the worker ends after it.
constexpr unsigned kEnrollStepsToFinish = 5;
// The token left the slot (the dialog ends with 2).
bool IsTokenGone(CK_RV code);

// Finger list: bit j of byte i stands for finger ID 8i+j.
struct FingerList {
    unsigned char bytes[AUX_FINGER_LIST_SIZE] = {};
    CK_ULONG length = 0;  // bytes the token used
};
// The enrolled finger IDs, ascending.
std::vector<unsigned> FingerIds(const unsigned char* bitmap, std::size_t length);
// The first clear bit (bytes in order, bits from 0 up). False when every bit
// of the `length` bytes is set: there is no free ID.
bool FreeFingerId(const unsigned char* bitmap, std::size_t length, unsigned char* id);

// True when the vendor table has every finger entry the dialogs call.
bool HasFingerFunctions(const VendorExtensionTable* table);
// The slot's model field, up to its first zero byte, reads "Fendrel5500".
bool IsFingerprintModel(CMgr_Slot* slot);
// The slot holds a fingerprint-model token and the process's vendor table has
// the finger functions: the fingerprint manager can serve it.
bool OffersFingerManager(CK_SLOT_ID slotId);
// AuxHasFingerprint: a finger is enrolled (false without the vendor table).
bool HasEnrolledFinger(CK_SLOT_ID slotId);

// AuxGetFingerList with a zeroed 32-byte buffer; CKR_GENERAL_ERROR without
// the vendor table.
CK_RV ReadFingerList(CK_SLOT_ID slotId, FingerList& out);
// One enrolment step (AuxEnrollFinger).
CK_RV EnrollStep(CK_SLOT_ID slotId, unsigned char fingerId, unsigned char step);
// One verification step on the slot's shared session: C_Logout, then C_Login
// as the user without a PIN, which makes the token read a finger. A session
// the token has dropped is closed in the slot model so the next step opens a
// fresh one.
CK_RV VerifyStep(CK_SLOT_ID slotId);
// AuxDeleteFinger; kLastFinger when the token keeps its last finger.
CK_RV DeleteFinger(CK_SLOT_ID slotId, unsigned char fingerId);
// AuxFormatFingers; on success also C_Logout on the slot's session (the user
// must log in with the PIN again) and a re-read of the token information.
CK_RV FormatFingers(CK_SLOT_ID slotId);

// What the worker does.
enum class Mode : unsigned char { Verify = 0, Register = 1 };

// Why the worker ended before its first step (nothing is reported then).
enum class StartFault {
    None,
    ListUnreadable,  // "get finger count error --"
    NoFreeId,        // "no free id to register finger."
    NoSlot,          // "cann't get mgr handle."
    NoSession,       // "cann't get session form mgr handle."
};

// Shared between a worker and its dialog: the stop request, the pause flag
// that the dialog's OK waits for, and whether the worker has ended. The
// pause sleeps on a condition, so a stop request ends it at once.
class WorkerControl {
public:
    explicit WorkerControl(std::atomic<int>& permitClose) : permit_(permitClose) {}

    void RequestStop();
    bool StopRequested() const { return stop_.load(); }
    // Sleeps up to `ms`; false when a stop was requested.
    bool Pause(unsigned ms);
    // Waits until the worker is in its pause or has ended, at most `boundMs`.
    // True when it got there.
    bool WaitForPauseOrEnd(unsigned boundMs);
    // Waits until the worker has ended, at most `boundMs`. True when it has.
    bool WaitForEnd(unsigned boundMs);
    void SetPermit(bool on);
    bool Permit() const { return permit_.load() != 0; }
    void MarkEnded();
    bool Ended() const { return ended_.load(); }

private:
    std::atomic<int>& permit_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
};

// The worker's whole run: read the finger list, choose the finger ID
// (registration), check the slot and its session, then repeat the step,
// report its result, and pause (about 500 ms, `pauseMs`) with the permit flag
// set, until a stop is requested, the verification has succeeded or the last
// enrolment step (kEnrollStepsToFinish) has completed. Returns why it did not
// start, or None. `report` runs on the worker's thread.
StartFault RunFingerWork(CK_SLOT_ID slotId, Mode mode, WorkerControl& control,
                         const std::function<void(CK_RV)>& report, unsigned pauseMs = 500);
// The standard-output line of a start fault ("" for None).
const char* StartFaultText(StartFault fault);

// Fills the first number conversion of `format` (%d, %i, %u, %x, %X with
// optional flags, width and l; "%%" gives "%") with `value`; any other
// conversion stays as written, so a translated text never reaches printf.
// The result is cut to at most 127 bytes, at a UTF-8 character boundary.
std::string FormatStatus(const std::string& format, unsigned long value);

}  // namespace finger
