// The vendor extension table: label, PIN tries record, login time-out and
// the fingerprint sensor.
#include <cstring>

#include "dispatch.h"
#include "module.h"

namespace simtoken::dispatch {
using namespace simtoken::module;

namespace {

constexpr unsigned kEnrollSteps = 4;  // completed steps that enrol a finger

// The fingers field is a bitmap with finger n at bit n % 8 of byte n / 8, so one non-zero byte is
// enough to answer.
bool AnyFinger(const TokenRow& t) {
    for (unsigned char b : t.fingers)
        if (b) return true;
    return false;
}

// Preamble of the fingerprint entries: a present fingerprint token.
CK_RV FingerToken(CK_SLOT_ID slot, TokenRow*& t) {
    CK_RV rv = M().TokenFor(slot, t);
    if (rv != CKR_OK) return rv;
    return t->fingerprint ? CKR_OK : CKR_FUNCTION_NOT_SUPPORTED;
}

// Changes a token row in a transaction.
template <typename Fn>
CK_RV UpdateToken(std::int64_t tokenId, Fn fn) {
    Module& m = M();
    return m.Write([&]() -> CK_RV {
        auto row = m.Db().Token(tokenId);
        if (!row) return CKR_TOKEN_NOT_PRESENT;
        CK_RV rv = fn(*row);
        // Written back only when fn succeeds, so a callback can refuse by returning an error and
        // its edits to this copy are dropped. AuxDeleteFinger relies on that.
        if (rv == CKR_OK) m.Db().UpdateToken(*row);
        return rv;
    });
}

}  // namespace

// Only the label can be set; the two unnamed parameters are ignored.
CK_RV AuxSetTokenInfo(CK_SLOT_ID slot, CK_ULONG item, CK_BYTE_PTR, CK_ULONG, const char* value) {
    auto lk = M().Lock();
    TokenRow* t = nullptr;
    CK_RV rv = M().TokenFor(slot, t);
    if (rv != CKR_OK) return rv;
    if (item != AUX_TOKEN_INFO_LABEL || value == nullptr) return CKR_ARGUMENTS_BAD;
    // Keeps at most 32 bytes and stops at an earlier zero, so value needs no terminator if it has
    // 32 bytes or more.
    std::string label(value, strnlen(value, 32));
    return UpdateToken(t->id, [&](TokenRow& row) {
        row.label = label;
        return CKR_OK;
    });
}

CK_RV AuxGetPinInfo(CK_SLOT_ID slot, CK_BYTE_PTR record) {
    auto lk = M().Lock();
    TokenRow* t = nullptr;
    CK_RV rv = M().TokenFor(slot, t);
    if (rv != CKR_OK) return rv;
    if (record == nullptr) return CKR_ARGUMENTS_BAD;
    // 0: SO tries allowed, 1: SO tries left, 2: user tries allowed,
    // 3: user tries left, 4: minimum PIN length, 5: maximum PIN length.
    std::memset(record, 0, AUX_PIN_INFO_SIZE);
    // Each entry is a single byte, so larger values are capped at 255; a bare cast would turn 300
    // into 44.
    record[0] = static_cast<CK_BYTE>(std::min(t->soMax, 255u));
    record[AUX_PIN_INFO_SO_TRIES] = static_cast<CK_BYTE>(std::min(t->soLeft, 255u));
    record[2] = static_cast<CK_BYTE>(std::min(t->userMax, 255u));
    record[AUX_PIN_INFO_USER_TRIES] = static_cast<CK_BYTE>(std::min(t->userLeft, 255u));
    record[4] = static_cast<CK_BYTE>(std::min(t->minPin, 255ul));
    record[5] = static_cast<CK_BYTE>(std::min(t->maxPin, 255ul));
    return CKR_OK;
}

// The time-out is in milliseconds, and 0 switches it off. It is kept in the token row, which
// AuxQueryLoginExpired reads at query time, so a change also applies to a login already under way.
CK_RV AuxSetLoginTimeout(CK_SLOT_ID slot, CK_ULONG ms) {
    auto lk = M().Lock();
    TokenRow* t = nullptr;
    CK_RV rv = M().TokenFor(slot, t);
    if (rv != CKR_OK) return rv;
    return UpdateToken(t->id, [&](TokenRow& row) {
        row.loginTimeout = ms;
        return CKR_OK;
    });
}

CK_RV AuxGetLoginTimeout(CK_SLOT_ID slot, CK_ULONG_PTR ms) {
    auto lk = M().Lock();
    TokenRow* t = nullptr;
    CK_RV rv = M().TokenFor(slot, t);
    if (rv != CKR_OK) return rv;
    if (ms == nullptr) return CKR_ARGUMENTS_BAD;
    *ms = t->loginTimeout;
    return CKR_OK;
}

// Sets *value to 1 if the user login on this slot has run out, else to 0. This is not a plain
// read: finding the login expired also ends it.
CK_RV AuxQueryLoginExpired(CK_SLOT_ID slot, CK_ULONG query, CK_ULONG_PTR value, CK_ULONG_PTR len) {
    Module& m = M();
    auto lk = m.Lock();
    TokenRow* t = nullptr;
    CK_RV rv = m.TokenFor(slot, t);
    if (rv != CKR_OK) return rv;
    if (query != AUX_QUERY_LOGIN_EXPIRED || value == nullptr || len == nullptr) return CKR_ARGUMENTS_BAD;
    // The length is in bytes, not in items; a short one is replaced by the size needed and *value
    // stays untouched.
    if (*len < sizeof(CK_ULONG)) {
        *len = sizeof(CK_ULONG);
        return CKR_BUFFER_TOO_SMALL;
    }
    *len = sizeof(CK_ULONG);
    *value = 0;
    LoginState* l = m.LoginOf(slot);
    // No login, or a login other than the user's, is reported as not expired.
    if (l == nullptr || l->user != CKU_USER) return CKR_OK;
    // Two independent causes: the token's expireGen no longer matches the one held by the login,
    // or the login has reached the time-out. The first applies even when the time-out is 0.
    bool expired = t->expireGen != l->expireGen;
    if (t->loginTimeout != 0) {
        // The steady clock keeps changes of the system time from shortening or extending a login.
        // The limit itself counts as expired: at a time-out of 5000, an age of exactly 5000 ms is
        // enough.
        auto age = std::chrono::steady_clock::now() - l->since;
        expired |= age >= std::chrono::milliseconds(t->loginTimeout);
    }
    if (expired) {
        // Reported once: the query ends the login.
        *value = 1;
        m.EndLogin(slot);
    }
    return CKR_OK;
}

// A null bitmap is an error here, not a length query; the size needed is returned only through a
// short *len.
CK_RV AuxGetFingerList(CK_SLOT_ID slot, CK_BYTE_PTR bitmap, CK_ULONG_PTR len) {
    auto lk = M().Lock();
    TokenRow* t = nullptr;
    CK_RV rv = FingerToken(slot, t);
    if (rv != CKR_OK) return rv;
    if (bitmap == nullptr || len == nullptr) return CKR_ARGUMENTS_BAD;
    if (*len < AUX_FINGER_LIST_SIZE) {
        *len = AUX_FINGER_LIST_SIZE;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(bitmap, t->fingers.data(), AUX_FINGER_LIST_SIZE);
    *len = AUX_FINGER_LIST_SIZE;
    return CKR_OK;
}

// Called once per sample. Progress is kept in the token row between calls, and the finger's bit is
// set when the count reaches kEnrollSteps, that is, on the fourth touch taken for the same finger.
CK_RV AuxEnrollFinger(CK_SLOT_ID slot, CK_BYTE finger, CK_BYTE step) {
    Module& m = M();
    auto lk = m.Lock();
    TokenRow* t = nullptr;
    CK_RV rv = FingerToken(slot, t);
    if (rv != CKR_OK) return rv;
    if (step == 0) return CKR_ARGUMENTS_BAD;
    return m.Write([&]() -> CK_RV {
        auto row = m.Db().Token(t->id);
        if (!row) return CKR_TOKEN_NOT_PRESENT;
        // Any finger on the sensor is a sample of the finger being enrolled.
        if (!m.Db().TakeTouch(row->id)) return CKR_VENDOR_FINGER_WAITING;
        // Step 1 or a change of finger starts the count afresh, so samples of two fingers are not
        // added together. After AuxFormatFingers enrollFinger is -1, which equals no CK_BYTE, so
        // the next enrolment starts afresh too.
        if (step == 1 || row->enrollFinger != finger) {
            row->enrollFinger = finger;
            row->enrollSteps = 0;
        }
        ++row->enrollSteps;
        // Finger 10, for example, is bit 2 of byte 1, so 0x04 is set there.
        if (row->enrollSteps >= kEnrollSteps)
            row->fingers[finger / 8] |= static_cast<unsigned char>(1u << (finger % 8));
        m.Db().UpdateToken(*row);
        return CKR_OK;
    });
}

CK_RV AuxDeleteFinger(CK_SLOT_ID slot, CK_BYTE finger) {
    auto lk = M().Lock();
    TokenRow* t = nullptr;
    CK_RV rv = FingerToken(slot, t);
    if (rv != CKR_OK) return rv;
    return UpdateToken(t->id, [&](TokenRow& row) -> CK_RV {
        unsigned char bit = static_cast<unsigned char>(1u << (finger % 8));
        if (!(row.fingers[finger / 8] & bit)) return CKR_ARGUMENTS_BAD;
        unsigned count = 0;
        // Each pass clears the lowest set bit of b, a copy, so the passes count the enrolled
        // fingers: 0x0C goes to 0x08 and then 0, which adds 2.
        for (unsigned char b : row.fingers)
            for (; b; b &= static_cast<unsigned char>(b - 1)) ++count;
        // The finger's own bit is known to be set at this point, so a count of 1 means it is the
        // only one left.
        if (count == 1) return CKR_VENDOR_LAST_FINGER;
        row.fingers[finger / 8] &= static_cast<unsigned char>(~bit);
        return CKR_OK;
    });
}

// Removes all fingers at once, without the last-finger rule of AuxDeleteFinger, and drops a
// half-done enrolment.
CK_RV AuxFormatFingers(CK_SLOT_ID slot) {
    auto lk = M().Lock();
    TokenRow* t = nullptr;
    CK_RV rv = FingerToken(slot, t);
    if (rv != CKR_OK) return rv;
    return UpdateToken(t->id, [&](TokenRow& row) {
        // 32 bytes give 256 bits, one for each value a CK_BYTE finger number can have.
        row.fingers.assign(32, 0);
        row.enrollFinger = -1;
        row.enrollSteps = 0;
        return CKR_OK;
    });
}

// Has no error code to return, so a missing token, a token without a sensor and a sensor with no
// enrolled finger all give CK_FALSE.
CK_BBOOL AuxHasFingerprint(CK_SLOT_ID slot) {
    auto lk = M().Lock();
    TokenRow* t = nullptr;
    if (FingerToken(slot, t) != CKR_OK) return CK_FALSE;
    return AnyFinger(*t) ? CK_TRUE : CK_FALSE;
}

}  // namespace simtoken::dispatch
