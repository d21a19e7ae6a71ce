// General functions, slots, tokens and mechanisms.
#include <cstring>
#include <ctime>

#include "../token/pin.h"
#include "dispatch.h"
#include "module.h"
#include "pins.h"

namespace simtoken::dispatch {
using namespace simtoken::module;

namespace {

// A row of the table behind both GetMechanismList and GetMechanismInfo, so adding a mechanism here
// makes it listed and queryable at once.
struct Mech {
    CK_MECHANISM_TYPE type;
    bool rsaRange;  // key sizes from the token's RSA range
    // Read only when rsaRange is false. The RSA rows leave them 0 because GetMechanismInfo takes
    // the token's own range instead, and the digest rows report 0 because they use no key.
    CK_ULONG minBits, maxBits;
    CK_FLAGS flags;
};

// Curve support shared by the two EC rows: prime fields, curves given by name, and uncompressed
// points.
constexpr CK_FLAGS kEcFlags = CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS;
// GetMechanismList returns the types in this row order.
const Mech kMechs[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, true, 0, 0, CKF_HW | CKF_GENERATE_KEY_PAIR},
    {CKM_RSA_PKCS, true, 0, 0, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_VERIFY},
    {CKM_RSA_PKCS_OAEP, true, 0, 0, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT},
    {CKM_SHA256_RSA_PKCS, true, 0, 0, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_RSA_PKCS_PSS, true, 0, 0, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_SHA384_RSA_PKCS, true, 0, 0, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_SHA512_RSA_PKCS, true, 0, 0, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_EC_KEY_PAIR_GEN, false, 256, 384, CKF_HW | CKF_GENERATE_KEY_PAIR | kEcFlags},
    {CKM_ECDSA, false, 256, 384, CKF_HW | CKF_SIGN | CKF_VERIFY | kEcFlags},
    {CKM_SHA_1, false, 0, 0, CKF_HW | CKF_DIGEST},
    {CKM_SHA224, false, 0, 0, CKF_HW | CKF_DIGEST},
    {CKM_SHA256, false, 0, 0, CKF_HW | CKF_DIGEST},
    {CKM_SHA384, false, 0, 0, CKF_HW | CKF_DIGEST},
    {CKM_SHA512, false, 0, 0, CKF_HW | CKF_DIGEST},
};

}  // namespace

CK_RV Initialize(CK_VOID_PTR args) { return M().Initialize(args); }

// A non-null reserved pointer is refused before the module is touched, so such a call leaves it
// initialized.
CK_RV Finalize(CK_VOID_PTR reserved) {
    if (reserved != nullptr) return CKR_ARGUMENTS_BAD;
    return M().Finalize();
}

CK_RV GetInfo(CK_INFO_PTR info) {
    auto lk = M().Lock();
    // Checked under the lock and ahead of the argument, so an uninitialized module gives this
    // answer even when info is null.
    if (!M().Initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    std::memset(info, 0, sizeof *info);
    info->cryptokiVersion = {2, 40};
    PadField(info->manufacturerID, sizeof info->manufacturerID, "keydesk");
    PadField(info->libraryDescription, sizeof info->libraryDescription, "simtoken soft token");
    info->libraryVersion = {1, 0};
    return CKR_OK;
}

// Follows the two-call pattern: ask with a null list for the count, then call again with an array
// of that size. With tokenPresent set, slots whose tokenId is 0 are left out.
CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    auto lk = M().Lock();
    if (!M().Initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    std::vector<CK_SLOT_ID> ids;
    for (const auto& s : M().Slots())
        if (!tokenPresent || s.tokenId != 0) ids.push_back(s.id);
    // A pure count query: what *count held on entry is not looked at.
    if (list == nullptr) {
        *count = ids.size();
        return CKR_OK;
    }
    // Nothing is copied into a short array. With three matching slots and *count at 2, the caller
    // gets *count = 3 and can retry.
    if (*count < ids.size()) {
        *count = ids.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(ids.begin(), ids.end(), list);
    *count = ids.size();
    return CKR_OK;
}

CK_RV GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
    auto lk = M().Lock();
    const SlotRow* s = nullptr;
    CK_RV rv = M().SlotFor(slot, s);
    if (rv != CKR_OK) return rv;
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    if ((rv = M().Fault(slot, "C_GetSlotInfo")) != CKR_OK) return rv;
    // The row is looked up again because the pointer from before the Fault call is not relied on
    // after it. If the slot is not found this time, s is null and the flags below simply omit the
    // token.
    s = M().Slot(slot);
    std::memset(info, 0, sizeof *info);
    PadField(info->slotDescription, sizeof info->slotDescription,
             "simtoken reader " + std::to_string(slot));
    PadField(info->manufacturerID, sizeof info->manufacturerID, "keydesk");
    info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (s && s->tokenId ? CKF_TOKEN_PRESENT : 0);
    info->hardwareVersion = {1, 0};
    info->firmwareVersion = {1, 0};
    return CKR_OK;
}

CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    auto lk = M().Lock();
    TokenRow* t = nullptr;
    CK_RV rv = M().TokenFor(slot, t);
    if (rv != CKR_OK) return rv;
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    if ((rv = M().Fault(slot, "C_GetTokenInfo")) != CKR_OK) return rv;
    // Fetched again after Fault for the same reason as in GetSlotInfo; a token that is gone by now
    // ends the call with TokenFor's error, before info is written.
    if ((rv = M().TokenFor(slot, t)) != CKR_OK) return rv;
    std::memset(info, 0, sizeof *info);
    PadField(info->label, sizeof info->label, t->label);
    PadField(info->manufacturerID, sizeof info->manufacturerID, t->manufacturer);
    std::memcpy(info->model, t->model.data(), std::min<std::size_t>(16, t->model.size()));
    PadField(info->serialNumber, sizeof info->serialNumber, t->serial);
    info->flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED | CKF_CLOCK_ON_TOKEN |
                  (t->userPinInitialized ? CKF_USER_PIN_INITIALIZED : 0) | PinFlags(*t);
    // Both counts cover the sessions of all callers on this slot; rw is a bool, so each read-write
    // session adds 1 to the second count.
    std::size_t sessions = 0, rw = 0;
    for (Session* s : M().Handles().SessionsOf(slot)) {
        ++sessions;
        rw += s->rw;
    }
    info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulSessionCount = sessions;
    info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulRwSessionCount = rw;
    info->ulMaxPinLen = t->maxPin;
    info->ulMinPinLen = t->minPin;
    TokenCache& c = M().Objects(t->id);
    info->ulTotalPublicMemory = t->publicTotal;
    // Clamped at 0, since the field is unsigned: with a total of 1000 and 1200 in use, a plain
    // subtraction would wrap to a huge amount of free memory. Private memory is handled the same
    // way.
    info->ulFreePublicMemory = t->publicTotal > c.usedPublic ? t->publicTotal - c.usedPublic : 0;
    info->ulTotalPrivateMemory = t->privateTotal;
    info->ulFreePrivateMemory = t->privateTotal > c.usedPrivate ? t->privateTotal - c.usedPrivate : 0;
    info->hardwareVersion = {1, 0};
    info->firmwareVersion = {1, 0};
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    // Fourteen digits and the terminator strftime adds. The terminator is not copied: utcTime is
    // 16 characters without one, and its last two are set to '0'. For example, 5 March 2024
    // 07:08:09 UTC becomes 2024030507080900.
    char buf[17];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    std::memcpy(info->utcTime, buf, 14);
    info->utcTime[14] = info->utcTime[15] = '0';
    return CKR_OK;
}

CK_RV GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    auto lk = M().Lock();
    TokenRow* t = nullptr;
    CK_RV rv = M().TokenFor(slot, t);
    if (rv != CKR_OK) return rv;
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    // Derived from the table, so it follows when rows are added. The list is the same for every
    // token, but TokenFor must still succeed for the slot.
    CK_ULONG n = sizeof kMechs / sizeof kMechs[0];
    if (list == nullptr) {
        *count = n;
        return CKR_OK;
    }
    if (*count < n) {
        *count = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    for (CK_ULONG i = 0; i < n; ++i) list[i] = kMechs[i].type;
    *count = n;
    return CKR_OK;
}

CK_RV GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    auto lk = M().Lock();
    TokenRow* t = nullptr;
    CK_RV rv = M().TokenFor(slot, t);
    if (rv != CKR_OK) return rv;
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    for (const auto& m : kMechs) {
        if (m.type != type) continue;
        // RSA limits come from the token row, so two tokens can report different ranges for the
        // same mechanism.
        info->ulMinKeySize = m.rsaRange ? t->rsaMin : m.minBits;
        info->ulMaxKeySize = m.rsaRange ? t->rsaMax : m.maxBits;
        info->flags = m.flags;
        return CKR_OK;
    }
    return CKR_MECHANISM_INVALID;
}

// Resets the token: checks the SO PIN, makes a new token key guarded by that same PIN, then in one
// Write deletes the objects, stores the new label and key records and removes the user PIN. The
// order matters, as everything that can be refused up front is refused before the objects are
// deleted.
CK_RV InitToken(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG len, CK_UTF8CHAR_PTR label) {
    Module& m = M();
    auto lk = m.Lock();
    TokenRow* t = nullptr;
    CK_RV rv = m.TokenFor(slot, t);
    if (rv != CKR_OK) return rv;
    if (pin == nullptr || label == nullptr) return CKR_ARGUMENTS_BAD;
    if ((rv = m.Fault(slot, "C_InitToken")) != CKR_OK) return rv;
    // Open sessions block the reset, so no session on this slot lives on with state from before
    // it.
    if (!m.Handles().SessionsOf(slot).empty()) return CKR_SESSION_EXISTS;
    // Only the id is kept from here on; the Write below reads its own row by it instead of using
    // t.
    std::int64_t tokenId = t->id;
    keydesk::SecureBytes oldKey;
    rv = CheckPin(tokenId, true, pin, len, &oldKey);
    if (rv != CKR_OK) return rv;
    // A 32-byte blank-padded label; a terminating zero ends it early.
    std::string text(reinterpret_cast<const char*>(label),
                     strnlen(reinterpret_cast<const char*>(label), 32));
    while (!text.empty() && text.back() == ' ') text.pop_back();
    // The SO record, SO escrow, key id and sensor wrap are all made from this one key, so they
    // have to be replaced together.
    keydesk::SecureBytes key = NewTokenKey();
    if (key.empty()) return CKR_FUNCTION_FAILED;
    std::size_t n = UnpaddedPinLength(pin, len);
    Blob soRecord, soEscrow;
    // Built before the Write starts, so a failure here leaves the stored objects and the old PIN
    // records as they were.
    if (!MakeGuard(pin, n, key, Party::So, soRecord, soEscrow)) return CKR_FUNCTION_FAILED;
    rv = m.Write([&]() -> CK_RV {
        auto row = m.Db().Token(tokenId);
        if (!row) return CKR_TOKEN_NOT_PRESENT;
        m.Db().DeleteObjects(tokenId);
        // Read again after the deletion, so that UpdateToken does not write back a copy taken
        // before it.
        row = m.Db().Token(tokenId);
        row->label = text;
        row->soPin = soRecord;
        row->soEscrow = soEscrow;
        // Cleared along with userPin and userPinInitialized below: the user has no PIN after a
        // reset, and nothing stored for the user may refer to the previous key.
        row->userEscrow.clear();
        row->keyId = KeyId(key);
        row->sealFormat = kSealBound;
        row->soLeft = row->soMax;
        row->userPin.clear();
        row->userPinInitialized = false;
        row->userLeft = row->userMax;
        // Only a fingerprint token carries a sensor wrap, and it has to hold the new key; an empty
        // result counts as failure and the row is not updated.
        if (row->fingerprint) {
            row->sensorWrap = MakeSensorWrap(key);
            if (row->sensorWrap.empty()) return CKR_FUNCTION_FAILED;
        }
        m.Db().UpdateToken(*row);
        return CKR_OK;
    }, true);
    // Runs only after the Write has succeeded, and outside it.
    if (rv == CKR_OK) m.Db().Scrub();
    return rv;
}

// Takes no lock here, unlike the slot queries above: without CKF_DONT_BLOCK this call may wait for
// an event, and holding the module lock meanwhile would keep other calls out.
CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved) {
    if (reserved != nullptr) return CKR_ARGUMENTS_BAD;
    return M().WaitForSlotEvent(flags, slot);
}

}  // namespace simtoken::dispatch
