// Sessions, login and PINs.
#include <cstring>

#include "../token/pin.h"
#include "../token/pin_change.h"
#include "dispatch.h"
#include "module.h"
#include "pins.h"

namespace simtoken::dispatch {
using namespace simtoken::module;

namespace {

// The enrolled fingers are a bitmap of 256 bits in 32 bytes, lowest bit first. Finger 10 is bit 2
// of byte 1. A number out of range or a bitmap that is too short counts as not enrolled.
bool FingerEnrolled(const TokenRow& t, int finger) {
    if (finger < 0 || finger > 255 || t.fingers.size() < 32) return false;
    return (t.fingers[static_cast<std::size_t>(finger) / 8] >> (finger % 8)) & 1;
}

// C_Login without a PIN on a fingerprint token: the sensor decides.
CK_RV FingerLogin(Session& s, TokenRow& t) {
    Module& m = M();
    // A blocked user PIN blocks the finger as well. Asked before the touch is taken, so a locked
    // token does not use one up.
    if (t.userLeft == 0) return CKR_PIN_LOCKED;
    std::optional<int> touch;
    std::int64_t tokenId = t.id;
    m.WriteAlways([&] {
        touch = m.Db().TakeTouch(tokenId);
        return CKR_OK;
    });
    // No touch yet is not a failed try: the application is told to wait for the finger and can
    // call again.
    if (!touch) return CKR_VENDOR_LOGIN_FINGER_WAITING;
    // Looks the token up again after the write instead of going on with t, and may find that it is
    // gone.
    TokenRow* row = m.Token(tokenId);
    if (row == nullptr) return CKR_TOKEN_NOT_PRESENT;
    // Answers like a wrong PIN, but this function does not lower userLeft.
    if (!FingerEnrolled(*row, *touch)) return CKR_PIN_INCORRECT;
    LoginState l;
    // With no PIN to derive it from, the token key comes from the sensor's own wrap. It goes into
    // l.key, just as CheckPin fills it in Login.
    if (!OpenSensorWrap(row->sensorWrap, l.key)) return CKR_DEVICE_ERROR;
    CK_RV rv = m.Write([&]() -> CK_RV {
        auto stored = m.Db().Token(tokenId);
        if (!stored) return CKR_TOKEN_NOT_PRESENT;
        bool changed = false;
        CK_RV r = UpgradeAtLogin(m.Db(), *stored, l.key, nullptr, Party::User, changed);
        // Writes the row back only if the upgrade changed it, so an ordinary login leaves it
        // alone.
        if (r == CKR_OK && changed) m.Db().UpdateToken(*stored);
        return r;
    });
    if (rv != CKR_OK) return rv;
    // Read once more after the write, so that expireGen below is the current value.
    row = m.Token(tokenId);
    if (row == nullptr) return CKR_TOKEN_NOT_PRESENT;
    l.tokenId = tokenId;
    l.user = CKU_USER;
    l.since = std::chrono::steady_clock::now();
    l.expireGen = row->expireGen;
    // The last step: any failure above returns with the slot still logged out.
    m.SetLogin(s.slot, std::move(l));
    return CKR_OK;
}

// A new PIN for the user (so = false) or SO of a token whose key is oldKey;
// the token usually gets a new key with it (see ApplyNewPin). initUser: the
// SO's C_InitPIN, which also marks the user PIN set and unblocks it. This
// process's login to the token moves to the new key; other processes' logins
// under the old one end when they next call.
CK_RV WriteNewPin(CK_SLOT_ID slot, std::int64_t tokenId, bool so, bool initUser,
                  const CK_UTF8CHAR* pin, std::size_t len, const keydesk::SecureBytes& oldKey) {
    Module& m = M();
    keydesk::SecureBytes newKey = NewTokenKey();
    PinGuard guard;
    // The guard is made before the database write, so a failure here leaves the old PIN in force.
    if (newKey.empty() ||
        !MakeGuard(pin, len, newKey, so ? Party::So : Party::User, guard.record, guard.escrow))
        return CKR_FUNCTION_FAILED;
    bool rekeyed = false;
    CK_RV rv = m.Write([&]() -> CK_RV {
        // Works on the row as stored now, and ApplyNewPin and the C_InitPIN changes go into it
        // together with a single update.
        auto row = m.Db().Token(tokenId);
        if (!row) return CKR_DEVICE_REMOVED;
        CK_RV r = ApplyNewPin(m.Db(), *row, so, guard, oldKey, newKey, rekeyed);
        if (r != CKR_OK) return r;
        if (initUser) {
            row->userPinInitialized = true;
            row->userLeft = row->userMax;  // also ends a blocked user PIN
        }
        m.Db().UpdateToken(*row);
        return CKR_OK;
    }, true);
    if (rv != CKR_OK) return rv;
    m.Db().Scrub();
    LoginState* l = m.LoginOf(slot);
    // Moves the login along only if the key really changed and the login is for this token. Key
    // and key id must change together: AddObjects and SetAttributeValue compare the id with the
    // token's and would otherwise refuse to seal.
    if (rekeyed && l != nullptr && l->tokenId == tokenId) {
        l->key = std::move(newKey);
        l->keyId = KeyId(l->key);
    }
    return CKR_OK;
}

}  // namespace

// Opens a session bound to the token now in the slot. The token is looked up before the arguments
// are checked, so an empty slot is reported even if the session pointer is null.
CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                  CK_SESSION_HANDLE_PTR session) {
    Module& m = M();
    auto lk = m.Lock();
    TokenRow* t = nullptr;
    CK_RV rv = m.TokenFor(slot, t);
    if (rv != CKR_OK) return rv;
    if (session == nullptr) return CKR_ARGUMENTS_BAD;
    if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    if ((rv = m.Fault(slot, "C_OpenSession")) != CKR_OK) return rv;
    bool rw = (flags & CKF_RW_SESSION) != 0;
    LoginState* l = m.LoginOf(slot);
    // An SO login allows read/write sessions only. Login keeps the same rule from the other side
    // by refusing the SO while a read-only session is open.
    if (!rw && l && l->user == CKU_SO) return CKR_SESSION_READ_WRITE_SO_EXISTS;
    // The session records the slot's token id and event value as they are at this moment.
    const SlotRow* s = m.Slot(slot);
    if (s == nullptr || s->tokenId == 0) return CKR_TOKEN_NOT_PRESENT;
    *session = m.Handles().AddSession(slot, s->tokenId, s->events, rw).handle;
    return CKR_OK;
}

CK_RV CloseSession(CK_SESSION_HANDLE h) {
    Module& m = M();
    auto lk = m.Lock();
    Session* s = nullptr;
    CK_RV rv = m.SessionFor(h, s);
    if (rv != CKR_OK) return rv;
    // Taken out first, because s must not be used once its session is closed.
    CK_SLOT_ID slot = s->slot;
    m.Handles().CloseSession(h);
    // The login belongs to the application's sessions: the last one ends it.
    if (m.Handles().SessionsOf(slot).empty()) m.EndLogin(slot);
    return CKR_OK;
}

// Asks for the slot and not for a token, as there is no session handle to start from.
CK_RV CloseAllSessions(CK_SLOT_ID slot) {
    Module& m = M();
    auto lk = m.Lock();
    const SlotRow* s = nullptr;
    CK_RV rv = m.SlotFor(slot, s);
    if (rv != CKR_OK) return rv;
    m.CloseSlotSessions(slot);
    return CKR_OK;
}

CK_RV GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info) {
    Module& m = M();
    auto lk = m.Lock();
    Session* s = nullptr;
    CK_RV rv = m.SessionFor(h, s);
    if (rv != CKR_OK) return rv;
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    info->slotID = s->slot;
    info->state = m.SessionState(*s);
    // The serial flag can be set without looking, since OpenSession refuses to open a session
    // without it.
    info->flags = CKF_SERIAL_SESSION | (s->rw ? CKF_RW_SESSION : 0);
    info->ulDeviceError = 0;
    return CKR_OK;
}

// Three cases share this call: a context-specific login that only checks a PIN again, a finger
// login, and a PIN login that creates the slot's login state. The tests before CheckPin or
// FingerLogin keep a call that could not succeed from reaching the PIN.
CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
    Module& m = M();
    auto lk = m.Lock();
    Session* s = nullptr;
    CK_RV rv = m.SessionFor(h, s);
    if (rv != CKR_OK) return rv;
    if (user != CKU_USER && user != CKU_SO && user != CKU_CONTEXT_SPECIFIC)
        return CKR_USER_TYPE_INVALID;
    if ((rv = m.Fault(s->slot, "C_Login")) != CKR_OK) return rv;
    TokenRow* t = m.Token(s->tokenId);
    if (t == nullptr) return CKR_DEVICE_REMOVED;
    LoginState* cur = m.LoginOf(s->slot);
    if (user == CKU_CONTEXT_SPECIFIC) {
        // Only for an operation that waits for it; a stray call costs no try.
        if (s->op == Session::Op::None) return CKR_OPERATION_NOT_INITIALIZED;
        if (cur == nullptr) return CKR_USER_NOT_LOGGED_IN;
        // Checks the PIN of whoever is logged in now. The null key pointer means no key is handed
        // back, and the existing login stays as it is.
        return CheckPin(t->id, cur->user == CKU_SO, pin, len, nullptr);
    }
    // One login holds for all sessions of the slot, so a second one is refused whichever session
    // asks.
    if (cur != nullptr)
        return cur->user == user ? CKR_USER_ALREADY_LOGGED_IN : CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    // The SO may not log in while any session of the slot is read-only; OpenSession refuses to
    // create one afterwards.
    if (user == CKU_SO)
        for (Session* o : m.Handles().SessionsOf(s->slot))
            if (!o->rw) return CKR_SESSION_READ_ONLY_EXISTS;
    // A null PIN with length 0 means the finger, and only for the user of a fingerprint token. In
    // all other cases it is a bad argument and no PIN is tried.
    if (pin == nullptr) {
        if (len != 0) return CKR_ARGUMENTS_BAD;
        if (user == CKU_USER && t->fingerprint) return FingerLogin(*s, *t);
        return CKR_ARGUMENTS_BAD;
    }
    // Built as a local and handed over at the end, so a wrong PIN leaves no half-made login.
    // CheckPin fills in the key.
    LoginState l;
    rv = CheckPin(t->id, user == CKU_SO, pin, len, &l.key);
    if (rv != CKR_OK) return rv;
    // Looked up again after the PIN check, so expireGen is the value that holds now; if the token
    // has gone, 0 is used.
    t = m.Token(s->tokenId);
    l.tokenId = s->tokenId;
    l.user = user;
    l.since = std::chrono::steady_clock::now();
    l.expireGen = t ? t->expireGen : 0;
    m.SetLogin(s->slot, std::move(l));
    return CKR_OK;
}

CK_RV Logout(CK_SESSION_HANDLE h) {
    Module& m = M();
    auto lk = m.Lock();
    Session* s = nullptr;
    CK_RV rv = m.SessionFor(h, s);
    if (rv != CKR_OK) return rv;
    if (m.LoginOf(s->slot) == nullptr) return CKR_USER_NOT_LOGGED_IN;
    // Ends the login for the whole slot, so the other sessions are logged out too, though they
    // stay open.
    m.EndLogin(s->slot);
    return CKR_OK;
}

// The SO sets the user's PIN without knowing the old one; the SO login supplies the token key
// instead.
CK_RV InitPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
    Module& m = M();
    auto lk = m.Lock();
    Session* s = nullptr;
    CK_RV rv = m.SessionFor(h, s);
    if (rv != CKR_OK) return rv;
    if ((rv = m.Fault(s->slot, "C_InitPIN")) != CKR_OK) return rv;
    LoginState* l = m.LoginOf(s->slot);
    if (l == nullptr || l->user != CKU_SO) return CKR_USER_NOT_LOGGED_IN;
    if (!s->rw) return CKR_SESSION_READ_ONLY;
    if (pin == nullptr) return CKR_ARGUMENTS_BAD;
    TokenRow* t = m.Token(s->tokenId);
    if (t == nullptr) return CKR_DEVICE_REMOVED;
    // The length limits apply to the PIN without its padding, and n is also the length given to
    // WriteNewPin, so padding does not become part of the PIN. Both limits are inclusive.
    std::size_t n = UnpaddedPinLength(pin, len);
    if (n < t->minPin || n > t->maxPin) return CKR_PIN_LEN_RANGE;
    // A copy, because WriteNewPin takes the key by reference and may replace the one in the login.
    keydesk::SecureBytes key = l->key;
    // The flags say that this is the user's PIN, although the SO is logged in, and that it must
    // also be marked as set and unblocked.
    return WriteNewPin(s->slot, s->tokenId, false, true, pin, n, key);
}

CK_RV SetPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin,
             CK_ULONG newLen) {
    Module& m = M();
    auto lk = m.Lock();
    Session* s = nullptr;
    CK_RV rv = m.SessionFor(h, s);
    if (rv != CKR_OK) return rv;
    if ((rv = m.Fault(s->slot, "C_SetPIN")) != CKR_OK) return rv;
    if (!s->rw) return CKR_SESSION_READ_ONLY;
    if (oldPin == nullptr || newPin == nullptr) return CKR_ARGUMENTS_BAD;
    LoginState* l = m.LoginOf(s->slot);
    // Without a login, or with the user's, the user PIN is changed; the SO PIN is changed only
    // under an SO login.
    bool so = l != nullptr && l->user == CKU_SO;
    TokenRow* t = m.Token(s->tokenId);
    if (t == nullptr) return CKR_DEVICE_REMOVED;
    std::size_t n = UnpaddedPinLength(newPin, newLen);
    // Tested before the old PIN is checked, so a new PIN of the wrong length costs no try.
    if (n < t->minPin || n > t->maxPin) return CKR_PIN_LEN_RANGE;
    keydesk::SecureBytes key;
    // Proves the old PIN and yields the token key with it, which is why a PIN can be changed
    // without logging in first.
    rv = CheckPin(s->tokenId, so, oldPin, oldLen, &key);
    if (rv != CKR_OK) return rv;
    return WriteNewPin(s->slot, s->tokenId, so, false, newPin, n, key);
}

}  // namespace simtoken::dispatch
