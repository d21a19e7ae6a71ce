/*
 * Carries the shared course of the three PIN dialogs, with a PinOperation supplying the texts and
 * message numbers. LoadPinDialog has to run first, because the PinFields it returns are what
 * UpdatePinOk and RunPinOperation work on. UpdatePinOk judges characters while the user types;
 * RunPinOperation repeats the check in bytes, calls the model and turns the step at which it
 * stopped into a message and button states.
 */
#include "PinDialogFamily.h"

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include "PinErrorMsg.h"
#include "TokenOpsCommon.h"
#include "mgr_pkcs.h"
#include "wxmultilang.h"

namespace tokenops {

// The initialisers are positional and must follow the field order of PinOperation. The zero
// numbers leave a missing slot, a failed session and a failed main call without a text from this
// table; a refused login is reported as a user PIN error.
const PinOperation kChangeUserPin = {
    "ID_DIALOG_CHANGEUSERPIN", 10141, "Change User PIN",
    "wxID_CHUP_NEW_STATIC", "Input new user PIN(%d to %d characters):",
    0, nullptr,
    0, nullptr,
    tokenadmin::PinChange::User, true,
    0, nullptr};

const PinOperation kChangeSOPin = {
    "ID_DIALOG_CHANGESOPIN", 10143, "Change Secure Officer PIN",
    "wxID_CHSP_NEW_STATIC", "Input new SO PIN(%d to %d characters):",
    833, "Change SO PIN failed!",
    833, "Change SO PIN failed!",
    tokenadmin::PinChange::SO, false,
    833, "Change SO PIN failed!"};

// The login error goes through the SO message because the first field holds the SO PIN, although
// the new PIN is the user's. Only a failed session shows 843.
const PinOperation kUnlockToken = {
    "ID_DIALOG_UNLOCKTOKEN", 10144, "Unlock Token",
    "wxID_UNLOCK_NEW_UP_STATIC", "Input new user PIN(%d to %d characters):",
    0, nullptr,
    843, "Unblock token failed!",
    tokenadmin::PinChange::Unlock, false,
    0, nullptr};

PinFields LoadPinDialog(wxDialog* dialog, wxWindow* parent, const PinOperation& op,
                        unsigned long slotId) {
    PinFields f;
    wxXmlResource::Get()->LoadDialog(dialog, parent, op.form);
    dialog->SetTitle(__(op.titleNo, op.title));
    wx_ml_loadDlgStr(dialog);
    f.pin = XRCCTRL(*dialog, "ID_TEXTCTRL_PIN", wxTextCtrl);
    f.newPin = XRCCTRL(*dialog, "ID_TEXTCTRL_NEWPIN", wxTextCtrl);
    f.confirm = XRCCTRL(*dialog, "ID_TEXTCTRL_CONFIRMPIN", wxTextCtrl);
    f.ok = XRCCTRL(*dialog, "wxID_OK", wxButton);
    // The cast gives null when the window is absent or is no static text, and the form then keeps
    // its prompt.
    f.prompt = dynamic_cast<wxStaticText*>(dialog->FindWindow(XRCID(op.promptKey)));
    if (f.prompt != nullptr) {
        const PinLimits limits = GetPinLimits(slotId);
        // Limits of 6 and 16 turn "(%d to %d characters)" into "(6 to 16 characters)"; for a
        // missing slot both numbers are 0.
        f.prompt->SetLabel(FormatNumbers(___(op.promptKey, op.prompt), static_cast<long>(limits.min),
                                         static_cast<long>(limits.max)));
    }
    // Runs after the translation and the prompt, whose final lengths decide the size needed.
    GrowToFitTexts(dialog);
    if (f.ok != nullptr) f.ok->Disable();
    return f;
}

void UpdatePinOk(const PinFields& f, unsigned long slotId) {
    if (f.ok == nullptr) return;
    f.ok->SetDefault();
    const PinLimits limits = GetPinLimits(slotId);
    if (f.pin == nullptr || f.newPin == nullptr || f.confirm == nullptr) {
        f.ok->Disable();
        return;
    }
    wxString newPin = f.newPin->GetValue();
    wxString confirm = f.confirm->GetValue();
    const bool valid = limits.Contains(static_cast<unsigned long>(FieldCharCount(f.pin))) &&
                       limits.Contains(static_cast<unsigned long>(FieldCharCount(f.newPin))) &&
                       newPin == confirm;
    // The comparison needed plain copies of both PINs, so they are overwritten before the result
    // is used.
    WipeWxString(newPin);
    WipeWxString(confirm);
    f.ok->Enable(valid);
}

void RunPinOperation(wxDialog* dialog, const PinFields& f, const PinOperation& op,
                     unsigned long slotId, bool* loggedOut) {
    keydesk::SecureString pin = ReadSecretUtf8(f.pin);
    keydesk::SecureString newPin = ReadSecretUtf8(f.newPin);
    keydesk::SecureString confirm = ReadSecretUtf8(f.confirm);
    const PinLimits limits = GetPinLimits(slotId);
    // Equality with the confirmation extends its length check to the new PIN. Bytes count here:
    // four characters of two bytes each are 8, so a maximum of 6 refuses them although UpdatePinOk
    // counted 4. Nothing has been disabled or sent yet at this return.
    if (pin.empty() || !limits.Contains(pin.size()) || newPin.empty() ||
        !limits.Contains(confirm.size()) || newPin != confirm)
        return;

    EnableOkCancel(dialog, false, false);
    const tokenadmin::Result r = tokenadmin::ChangePin(op.kind, slotId, pin, newPin);
    // Recorded before the dialog can end, and only ever raised, so a later attempt does not erase
    // an earlier logout.
    if (loggedOut != nullptr && r.loggedOut) *loggedOut = true;

    if (EndForResult(dialog, r, op.noSlotMsgNo, op.noSlotMsg)) return;
    switch (r.step) {
        case tokenadmin::Step::OpenSession:
            if (op.sessionMsgNo != 0) ShowUserMessage(dialog, op.sessionMsgNo, op.sessionMsg);
            EnableOkCancel(dialog, true, true);
            return;
        case tokenadmin::Step::Login:
            if (op.userPinErrors)
                ViewErrorUsrPinMsg(r.rv, p11Func, slotId, dialog);
            else
                ViewErrorSOPinMsg(r.rv, p11Func, slotId, dialog);
            if (f.ok != nullptr) f.ok->Enable();
            if (f.pin != nullptr) f.pin->SetValue(wxEmptyString);  // runs OnTextUpdate
            // Passes on the OK state left by the text event instead of forcing it, and gives
            // Cancel back.
            EnableOkCancel(dialog, f.ok != nullptr && f.ok->IsEnabled(), true);
            return;
        default:  // the main call
            if (op.mainFailMsgNo != 0) ShowUserMessage(dialog, op.mainFailMsgNo, op.mainFailMsg);
            EnableOkCancel(dialog, true, true);
            return;
    }
}

}  // namespace tokenops
