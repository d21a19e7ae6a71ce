/*
 * Runs the token administration sequences (login, PIN change and unlock, initialization, rename,
 * login timeout) and chooses the message for a refused PIN. Each sequence holds the slot manager's
 * lock until it returns, because it works on the shared slot object and its session. A sequence
 * stops at the first refusal and returns a Result naming that step, the library's code and whether
 * the user was logged out on the way. ChoosePinMessage takes no lock itself and may call the
 * library to read the token's flags.
 */
#include "token_admin.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "mgr_pkcs.h"
#include "slot.h"
#include "slotmgr.h"

namespace tokenadmin {

namespace {

// PKCS#11 takes non-const pointers even for input, hence the cast. The pointer goes straight into
// the string's buffer, so no second copy of the PIN is made; it is valid only while the string
// lives unchanged.
CK_UTF8CHAR* Utf8(const keydesk::SecureString& text) {
    return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(text.data()));
}

CK_ULONG Length(const keydesk::SecureString& text) { return static_cast<CK_ULONG>(text.size()); }

Result Fail(Step step, CK_RV rv, bool loggedOut = false) {
    Result r;
    r.step = step;
    r.rv = rv;
    r.loggedOut = loggedOut;
    return r;
}

// A failed step, or TokenRemoved when the token went away meanwhile. The dead
// shared session is closed so that nothing uses its handle again.
Result FailOrRemoved(CMgr_Slot* slot, CK_FUNCTION_LIST* fn, Step step, CK_RV rv, bool loggedOut) {
    // Asks the slot instead of judging by `rv`, since a token pulled out mid-step can show up as
    // many different errors. The original `rv` is still what the caller gets.
    if (TokenGone(fn, slot->slotId)) {
        slot->CloseSessionHandle();
        return Fail(Step::TokenRemoved, rv, loggedOut);
    }
    return Fail(step, rv, loggedOut);
}

// The checks every sequence starts with, in the order of the dialogs.
// `slot` receives the slot (valid while the caller holds the lock).
bool Prepare(unsigned long slotId, CMgr_Slot** slot, Result* failure) {
    *slot = GetMgr_SlotMgr()->GetSlot(slotId);
    if (*slot == nullptr) {
        *failure = Fail(Step::NoSlot, CKR_SLOT_ID_INVALID);
        return false;
    }
    // Reads the slot object's own flag without calling the library. A token removed after this
    // point is noticed by FailOrRemoved.
    if (!(*slot)->tokenPresent) {
        *failure = Fail(Step::TokenRemoved, CKR_DEVICE_REMOVED);
        return false;
    }
    // Callers copy p11Func only after Prepare has returned true, so this check is what lets them
    // call through it.
    if (p11Func == nullptr) {
        *failure = Fail(Step::NoLibrary, CKR_GENERAL_ERROR);
        return false;
    }
    return true;
}

}  // namespace

// When the call succeeds, the flag decides. When it fails, just the three codes below count as
// removal; any other error, such as CKR_GENERAL_ERROR, answers false, so the step that failed
// keeps its own name in the result.
bool TokenGone(CK_FUNCTION_LIST* fn, CK_SLOT_ID slotId) {
    CK_SLOT_INFO info;
    std::memset(&info, 0, sizeof info);
    const CK_RV rv = fn->C_GetSlotInfo(slotId, &info);
    if (rv == CKR_OK) return (info.flags & CKF_TOKEN_PRESENT) == 0;
    return rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_SLOT_ID_INVALID;
}

const char* StepName(Step step) {
    switch (step) {
        case Step::Done: return "Done";
        case Step::NoSlot: return "NoSlot";
        case Step::TokenRemoved: return "TokenRemoved";
        case Step::NoLibrary: return "NoLibrary";
        case Step::NoVendorTable: return "NoVendorTable";
        case Step::OpenSession: return "OpenSession";
        case Step::Login: return "Login";
        case Step::SetPin: return "SetPin";
        case Step::InitPin: return "InitPin";
        case Step::InitToken: return "InitToken";
        case Step::SetTokenName: return "SetTokenName";
        case Step::GetLoginTimeout: return "GetLoginTimeout";
        case Step::SetLoginTimeout: return "SetLoginTimeout";
    }
    return "?";
}

Result LoginUser(unsigned long slotId, const keydesk::SecureString& pin) {
    auto guard = GetMgr_SlotMgr()->Lock();
    CMgr_Slot* slot = nullptr;
    Result result;
    if (!Prepare(slotId, &slot, &result)) return result;
    CK_FUNCTION_LIST* fn = p11Func;
    const CK_RV rv = slot->LoginUser(reinterpret_cast<const unsigned char*>(pin.data()), Length(pin));
    // An existing login counts as success, and its code is handed on in `result.rv` so the caller
    // can tell the two apart.
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) return FailOrRemoved(slot, fn, Step::Login, rv, false);
    slot->RefreshTokenInfo();
    result.rv = rv;
    return result;
}

// For User and the SO change, `pin` is the old PIN of the same role. For Unlock, `pin` is the SO
// PIN and `newPin` becomes the user's PIN.
Result ChangePin(PinChange kind, unsigned long slotId, const keydesk::SecureString& pin,
                 const keydesk::SecureString& newPin) {
    auto guard = GetMgr_SlotMgr()->Lock();
    CMgr_Slot* slot = nullptr;
    Result result;
    if (!Prepare(slotId, &slot, &result)) return result;
    CK_FUNCTION_LIST* fn = p11Func;

    // PKCS#11 shares one login state among all the program's sessions on a token, so a user login
    // would make the SO login below fail. From here on every result says loggedOut, even when a
    // later step fails.
    slot->LogoutUser();
    const bool loggedOut = true;

    CK_SESSION_HANDLE session = 0;
    CK_RV rv = slot->GetSessionHandle(&session);
    if (rv != CKR_OK) return FailOrRemoved(slot, fn, Step::OpenSession, rv, loggedOut);

    // The answer is ignored on purpose: having no login to end is fine here.
    fn->C_Logout(session);
    const CK_USER_TYPE who = kind == PinChange::User ? CKU_USER : CKU_SO;
    rv = fn->C_Login(session, who, Utf8(pin), Length(pin));
    if (rv != CKR_OK) return FailOrRemoved(slot, fn, Step::Login, rv, loggedOut);

    Step mainStep = Step::SetPin;
    if (kind == PinChange::Unlock) {
        mainStep = Step::InitPin;
        rv = fn->C_InitPIN(session, Utf8(newPin), Length(newPin));
    } else {
        // C_SetPIN changes the PIN of whoever is logged in, so the login above decides whether
        // this is the user's or the SO's.
        rv = fn->C_SetPIN(session, Utf8(pin), Length(pin), Utf8(newPin), Length(newPin));
    }
    if (rv != CKR_OK) {
        // Unlock logs out in both cases; the others leave the session logged in.
        if (kind == PinChange::Unlock) fn->C_Logout(session);
        // Must come after the logout, because it may close the session that the logout uses.
        return FailOrRemoved(slot, fn, mainStep, rv, loggedOut);
    }

    fn->C_Logout(session);
    slot->RefreshTokenInfo();
    result.loggedOut = loggedOut;
    return result;
}

// Counts bytes, not characters: a letter that takes two bytes in UTF-8 uses up two of the
// kTokenLabelSize places.
bool TokenNameAcceptable(const std::string& name) {
    return !name.empty() && name.size() <= kTokenLabelSize;
}

// Builds the blank-padded label PKCS#11 expects: "Key1" becomes four letters, then kTokenLabelSize
// - 4 spaces. The closing zero lies after the label proper, and a longer name is cut to fit.
TokenLabelField MakeTokenLabelField(const std::string& name) {
    TokenLabelField field;
    std::memset(field.bytes, ' ', kTokenLabelSize);
    std::memcpy(field.bytes, name.data(), std::min(name.size(), kTokenLabelSize));
    field.bytes[kTokenLabelSize] = '\0';
    return field;
}

Result InitToken(unsigned long slotId, const keydesk::SecureString& soPin,
                 const keydesk::SecureString& newPin, const std::string& name) {
    TokenLabelField label = MakeTokenLabelField(name);
    auto guard = GetMgr_SlotMgr()->Lock();
    CMgr_Slot* slot = nullptr;
    Result result;
    if (!Prepare(slotId, &slot, &result)) return result;
    CK_FUNCTION_LIST* fn = p11Func;

    // No session of the program may stay open on the token while it is erased.
    fn->C_CloseAllSessions(slotId);
    slot->LogoutUser();
    const bool loggedOut = true;
    // C_CloseAllSessions has already ended the session behind the slot's handle. The slot must
    // drop it before GetSessionHandle is asked for one on the erased token.
    slot->CloseSessionHandle();

    // C_InitToken takes no label length and reads a fixed-size field, which is why the name is
    // padded first. It refuses while a session is open.
    CK_RV rv = fn->C_InitToken(slotId, Utf8(soPin), Length(soPin),
                               reinterpret_cast<CK_UTF8CHAR*>(label.bytes));
    if (rv != CKR_OK) return FailOrRemoved(slot, fn, Step::InitToken, rv, loggedOut);

    CK_SESSION_HANDLE session = 0;
    rv = slot->GetSessionHandle(&session);
    if (rv != CKR_OK) return FailOrRemoved(slot, fn, Step::OpenSession, rv, loggedOut);

    fn->C_Logout(session);
    // Erasing leaves the token without a usable user PIN, and C_InitPIN works only in a session
    // where the SO is logged in.
    rv = fn->C_Login(session, CKU_SO, Utf8(soPin), Length(soPin));
    if (rv != CKR_OK) return FailOrRemoved(slot, fn, Step::Login, rv, loggedOut);

    rv = fn->C_InitPIN(session, Utf8(newPin), Length(newPin));
    if (rv != CKR_OK) return FailOrRemoved(slot, fn, Step::InitPin, rv, loggedOut);

    fn->C_Logout(session);
    slot->RefreshTokenInfo();
    result.loggedOut = loggedOut;
    return result;
}

// Does not use Prepare, as p11Func is not needed here; a missing library is therefore not reported
// as NoLibrary.
Result RenameToken(unsigned long slotId, const std::string& name) {
    const TokenLabelField label = MakeTokenLabelField(name);
    auto guard = GetMgr_SlotMgr()->Lock();
    CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(slotId);
    if (slot == nullptr) return Fail(Step::NoSlot, CKR_SLOT_ID_INVALID);
    if (!slot->tokenPresent) return Fail(Step::TokenRemoved, CKR_DEVICE_REMOVED);
    const CK_RV rv = slot->SetTokenName(label.bytes);
    // Any refusal is the rename's failure (the label goes through the vendor
    // table, no session of the program is involved).
    if (rv != CKR_OK) return Fail(Step::SetTokenName, rv);
    // Keeps the slot's copy in step with the token, without the padding. It is changed only after
    // the token has accepted the name.
    slot->tokenLabel = name;
    return Result();
}

namespace {

struct PinTexts {
    unsigned long lenRangeNo;
    const char* lenRange;
    unsigned long lockedNo;
    const char* locked;
    unsigned long notRecognizedNo;
    const char* notRecognized;
    CK_FLAGS lockedFlag;
    unsigned long wrongLockedNo;
    const char* wrongLocked;
    CK_FLAGS finalTryFlag;
    unsigned long finalTryNo;
    const char* finalTry;
    unsigned long triesLeftNo;
    // Contains a %d, but ChoosePinMessage passes text and count on separately and leaves the
    // formatting to the receiver.
    const char* triesLeft;
    std::size_t triesByte;  // byte of the vendor PIN record holding the tries left
    bool user;
    // Standard mode: the token says few tries are left; a plain wrong PIN;
    // any other refusal (with its value).
    CK_FLAGS countLowFlag;
    unsigned long countLowNo;
    const char* countLow;
    unsigned long wrongNo;
    const char* wrong;
    unsigned long refusedNo;
    const char* refused;
};

// The values are matched to the fields by position. Many neighbours share a type, so a field added
// or moved in PinTexts must be moved in both tables or numbers and texts will silently shift.
const PinTexts kUserTexts = {
    802, "The PIN is too long",
    801, "Token is blocked by User PIN.",
    10129, "Card not recognized",
    CKF_USER_PIN_LOCKED, 803, "Wrong PIN!\n\n The token is blocked.",
    CKF_USER_PIN_FINAL_TRY, 804,
    "Wrong PIN\n\nThis is the LAST PIN attempt, if the PIN is still wrong, the token will be blocked.",
    805, "Wrong PIN.\n\n This is left times is>>%d",
    AUX_PIN_INFO_USER_TRIES, true,
    CKF_USER_PIN_COUNT_LOW, 42200, "Wrong PIN.\n\nThe token reports that only a few tries are left before it blocks the PIN.",
    42201, "Wrong PIN.",
    42204, "The token refused the request."};

const PinTexts kSOTexts = {
    836, "SO PIN is too long!",
    835, "Token is blocked by SO PIN!",
    101129, "Card not recognized",
    CKF_SO_PIN_LOCKED, 837, "Wrong SO PIN\n\nYour token is blocked by SO PIN!",
    CKF_SO_PIN_FINAL_TRY, 838,
    "Wrong SO PIN\n\n This is the LAST SO PIN attempt, if the PIN is still wrong, the token will be blocked.",
    839, "Wrong SO PIN.\n\n This is left times is>>%d",
    AUX_PIN_INFO_SO_TRIES, false,
    CKF_SO_PIN_COUNT_LOW, 42202, "Wrong SO PIN.\n\nThe token reports that only a few tries are left before it blocks the SO PIN.",
    42203, "Wrong SO PIN.",
    42204, "The token refused the request."};

PinMessage Text(unsigned long number, const char* text) {
    PinMessage m;
    m.kind = PinMessage::Kind::Text;
    m.number = number;
    m.text = text;
    return m;
}

PinMessage Code(unsigned long number, const char* text, CK_RV code) {
    PinMessage m;
    m.kind = PinMessage::Kind::Code;
    m.number = number;
    m.text = text;
    m.code = code;
    return m;
}

}  // namespace

// Goes from the most certain source to the least: result codes that speak for themselves, then the
// token's flags, then a count of tries. A default PinMessage comes back on success and also when
// nothing can be said, as without a function list.
PinMessage ChoosePinMessage(CK_USER_TYPE who, CK_RV result, CK_FUNCTION_LIST* functions, CK_SLOT_ID slotId) {
    const PinTexts& t = who == CKU_SO ? kSOTexts : kUserTexts;
    if (result == CKR_OK || result == CKR_USER_ALREADY_LOGGED_IN) return PinMessage();
    if (result == CKR_PIN_LEN_RANGE) return Text(t.lenRangeNo, t.lenRange);
    if (result == CKR_PIN_LOCKED) return Text(t.lockedNo, t.locked);
    if (result == CKR_TOKEN_NOT_RECOGNIZED) return Text(t.notRecognizedNo, t.notRecognized);
    if (functions == nullptr) return PinMessage();

    CK_TOKEN_INFO info{};
    const CK_RV infoRv = functions->C_GetTokenInfo(slotId, &info);
    if (infoRv != CKR_OK) return t.user ? Text(11129, "ostrel offline!") : Code(0, nullptr, infoRv);
    // The locked flag is tested before the final-try flag, so the graver state wins if a token
    // sets both.
    if (info.flags & t.lockedFlag) return Text(t.wrongLockedNo, t.wrongLocked);
    if (info.flags & t.finalTryFlag) return Text(t.finalTryNo, t.finalTry);

    if (IsStandardMode()) {
        // What the flags say, never a count the library did not give.
        if (info.flags & t.countLowFlag) return Text(t.countLowNo, t.countLow);
        // With no flag set, CKR_PIN_INCORRECT gives 42201 for the user and 42203 for the SO;
        // CKR_DEVICE_ERROR gives 42204 along with its code.
        if (result == CKR_PIN_INCORRECT || result == CKR_PIN_INVALID) return Text(t.wrongNo, t.wrong);
        return Code(t.refusedNo, t.refused, result);
    }
    VendorExtensionTable* aux = GetP11AuxFunc();
    if (aux == nullptr || aux->AuxGetPinInfo == nullptr) return PinMessage();
    CK_BYTE record[AUX_PIN_INFO_SIZE] = {};
    if (aux->AuxGetPinInfo(slotId, record) != CKR_OK) return PinMessage();
    PinMessage m;
    m.kind = PinMessage::Kind::TriesLeft;
    m.number = t.triesLeftNo;
    m.text = t.triesLeft;
    // The record holds tries for both roles, and triesByte picks the right one: a user byte of 3
    // gives message 805 with triesLeft 3.
    m.triesLeft = record[t.triesByte];
    return m;
}

// CKR_PIN_INCORRECT (0xA0) becomes " [0x000000a0]". Even a 64-bit code with 16 digits needs just
// 22 bytes with the closing zero, so the buffer suffices.
std::string PinMessageCode(CK_RV code) {
    char buf[32];
    std::snprintf(buf, sizeof buf, " [0x%08lx]", static_cast<unsigned long>(code));
    return buf;
}

Result ReadLoginTimeout(unsigned long slotId, CK_ULONG* milliseconds) {
    *milliseconds = 0;
    auto guard = GetMgr_SlotMgr()->Lock();
    VendorExtensionTable* aux = GetP11AuxFunc();
    if (aux == nullptr || aux->AuxGetLoginTimeout == nullptr) return Fail(Step::NoVendorTable, CKR_GENERAL_ERROR);
    // Read into a local first, so a failed call leaves the caller's value at 0 whatever the
    // library wrote.
    CK_ULONG value = 0;
    const CK_RV rv = aux->AuxGetLoginTimeout(slotId, &value);
    if (rv != CKR_OK) return Fail(Step::GetLoginTimeout, rv);
    *milliseconds = value;
    return Result();
}

Result WriteLoginTimeout(unsigned long slotId, CK_ULONG milliseconds) {
    auto guard = GetMgr_SlotMgr()->Lock();
    VendorExtensionTable* aux = GetP11AuxFunc();
    // The table can exist without this entry, so both are checked; either gap gives NoVendorTable.
    if (aux == nullptr || aux->AuxSetLoginTimeout == nullptr) return Fail(Step::NoVendorTable, CKR_GENERAL_ERROR);
    const CK_RV rv = aux->AuxSetLoginTimeout(slotId, milliseconds);
    if (rv != CKR_OK) return Fail(Step::SetLoginTimeout, rv);
    return Result();
}

}  // namespace tokenadmin
