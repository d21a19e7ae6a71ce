// Token administration as model operations: login, the three PIN changes,
// initialisation, renaming and the login time-out. Each runs its PKCS#11 call
// sequence under the slot manager's lock (so the monitor cannot close the
// slot's shared session half-way) and reports the step that failed with the
// value it returned. No windows: the dialogs map a result to their messages.
#pragma once

#include <cstddef>
#include <string>

#include "pkcs11.h"
#include "secure_buffer.h"

namespace tokenadmin {

// Asks the library whether the token is still in its slot. Used after a failed
// call: a token pulled out half-way answers with errors of a dead handle, and
// the user is to be told that the token was removed.
bool TokenGone(CK_FUNCTION_LIST* fn, CK_SLOT_ID slotId);

// Where a sequence stopped.
enum class Step {
    Done,             // every step succeeded
    NoSlot,           // the slot is not in the slot map
    TokenRemoved,     // no token in the slot, before or during the sequence
    NoLibrary,        // no function list is loaded
    NoVendorTable,    // no vendor table, or it lacks the entry
    OpenSession,      // the slot's shared session could not be opened
    Login,            // C_Login (or the slot model's LoginUser)
    SetPin,           // C_SetPIN
    InitPin,          // C_InitPIN
    InitToken,        // C_InitToken
    SetTokenName,     // AuxSetTokenInfo through the slot model's SetTokenName
    GetLoginTimeout,  // AuxGetLoginTimeout
    SetLoginTimeout,  // AuxSetLoginTimeout
};

// A step's name for test output and diagnostics ("Login", "SetPin", ...).
const char* StepName(Step step);

struct Result {
    Step step = Step::Done;
    CK_RV rv = CKR_OK;       // what the failing step returned (the login's value on success)
    bool loggedOut = false;  // the slot model's LogoutUser was called
    bool ok() const { return step == Step::Done; }
};

// Logs the user in through the slot model's LoginUser; CKR_USER_ALREADY_LOGGED_IN
// counts as success. On success the token information is read again.
Result LoginUser(unsigned long slotId, const keydesk::SecureString& pin);

// The three PIN changes share one call order; they differ in who logs in and
// in the main call.
enum class PinChange {
    User,    // C_Login as the user, C_SetPIN(current, new)
    SO,      // C_Login as the SO, C_SetPIN(current SO PIN, new SO PIN)
    Unlock,  // C_Login as the SO, C_InitPIN(new user PIN); C_Logout also after a failure
};
// Logs the user out (closing the shared session), opens the shared session,
// C_Logout, C_Login, the main call, then C_Logout and a refresh.
Result ChangePin(PinChange kind, unsigned long slotId, const keydesk::SecureString& pin,
                 const keydesk::SecureString& newPin);

// Token label field: 32 bytes, the name filled up with blanks, no terminator.
constexpr std::size_t kTokenLabelSize = 32;
// True when `name` (already trimmed, UTF-8) has 1 to 32 bytes.
bool TokenNameAcceptable(const std::string& name);
// The label field for `name` (at most 32 bytes are used) plus one zero byte,
// so it also serves where a zero-terminated label is expected.
struct TokenLabelField {
    char bytes[kTokenLabelSize + 1];
};
TokenLabelField MakeTokenLabelField(const std::string& name);

// Drops every session of the program on the token, C_InitToken with the label
// made from `name`, then as the SO sets the new user PIN (C_InitPIN). A failure
// after C_InitToken leaves the token erased, renamed and without a user PIN.
Result InitToken(unsigned long slotId, const keydesk::SecureString& soPin,
                 const keydesk::SecureString& newPin, const std::string& name);

// Gives the token the label made from `name` (trimmed UTF-8, 1 to 32 bytes)
// through the vendor table, and on success stores `name` as the slot model's
// label without reading the token again.
Result RenameToken(unsigned long slotId, const std::string& name);

// The one message that tells the user about a refused PIN, chosen from the
// call's result and the token's state read after the refusal (the token
// flags, and the tries left from the maker's vendor table where there is
// one). Without a vendor table (standard mode) the message comes from the
// flags alone and never names a number of tries.
struct PinMessage {
    enum class Kind {
        None,       // nothing to show
        Text,       // the text `number` (English default `text`)
        TriesLeft,  // the text `number`, a format with one "%d" for `triesLeft`
        Code,       // the text `number` when not 0, then " [0x%08lx]" with `code`
    };
    Kind kind = Kind::None;
    unsigned long number = 0;
    const char* text = nullptr;
    unsigned int triesLeft = 0;
    CK_RV code = CKR_OK;
};
PinMessage ChoosePinMessage(CK_USER_TYPE who, CK_RV result, CK_FUNCTION_LIST* functions, CK_SLOT_ID slotId);
// " [0x%08lx]" of a value, as PinMessage::Kind::Code shows it.
std::string PinMessageCode(CK_RV code);

// The login time-out of the process's vendor table, in milliseconds.
Result ReadLoginTimeout(unsigned long slotId, CK_ULONG* milliseconds);
Result WriteLoginTimeout(unsigned long slotId, CK_ULONG milliseconds);
constexpr CK_ULONG kMsPerMinute = 60000;
// Whole minutes of a time-out (remainder dropped), and milliseconds of minutes.
inline int MinutesOf(CK_ULONG milliseconds) { return static_cast<int>(milliseconds / kMsPerMinute); }
inline CK_ULONG MillisecondsOf(int minutes) {
    return minutes <= 0 ? 0 : static_cast<CK_ULONG>(minutes) * kMsPerMinute;
}

}  // namespace tokenadmin
