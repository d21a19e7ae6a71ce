// What the change-user-PIN, change-SO-PIN and unlock dialogs share: the three
// PIN fields with their rules, the prompt with the token's PIN limits, and the
// mapping of the model's result (tokenadmin::ChangePin) to messages and
// buttons. The differences between the three are data (PinOperation).
#pragma once

#include "pkcs11.h"
#include "secure_buffer.h"
#include "token_admin.h"

class wxButton;
class wxDialog;
class wxStaticText;
class wxTextCtrl;
class wxWindow;

namespace tokenops {

// How one dialog of the family differs from the others.
struct PinOperation {
    const char* form;
    unsigned long titleNo;
    const char* title;
    const char* promptKey;  // also the prompt's window name
    const char* prompt;
    unsigned long noSlotMsgNo;  // 0: no message when the slot or library is missing
    const char* noSlotMsg;
    unsigned long sessionMsgNo;  // 0: no message when no session can be opened
    const char* sessionMsg;
    tokenadmin::PinChange kind;
    bool userPinErrors;        // ViewErrorUsrPinMsg, else ViewErrorSOPinMsg
    unsigned long mainFailMsgNo;  // 0: no message when the main call fails
    const char* mainFailMsg;
};

extern const PinOperation kChangeUserPin;
extern const PinOperation kChangeSOPin;
extern const PinOperation kUnlockToken;

// The controls of one family dialog, looked up after loading its form.
struct PinFields {
    wxTextCtrl* pin = nullptr;      // "ID_TEXTCTRL_PIN": current PIN or SO PIN
    wxTextCtrl* newPin = nullptr;   // "ID_TEXTCTRL_NEWPIN"
    wxTextCtrl* confirm = nullptr;  // "ID_TEXTCTRL_CONFIRMPIN"
    wxButton* ok = nullptr;         // "wxID_OK"
    wxStaticText* prompt = nullptr;
};

// Loads the form into `dialog`, sets title and prompt, disables OK.
PinFields LoadPinDialog(wxDialog* dialog, wxWindow* parent, const PinOperation& op,
                        unsigned long slotId);
// OK exactly when both PINs fit the token's limits and the new PIN is confirmed.
void UpdatePinOk(const PinFields& fields, unsigned long slotId);
// The OK handler of the family. `loggedOut` (may be null) is set once the
// user has been logged out.
void RunPinOperation(wxDialog* dialog, const PinFields& fields, const PinOperation& op,
                     unsigned long slotId, bool* loggedOut);

}  // namespace tokenops
