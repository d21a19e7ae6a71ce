/*
 * Turns a failed PIN call into at most one message box. The two public functions differ only in
 * the user type they pass on; ShowPinMessage lets the token model choose the kind of message and
 * builds the text to suit it.
 */
#include "PinErrorMsg.h"

#include <wx/string.h>

#include "TokenOpsCommon.h"
#include "token_admin.h"
#include "wxmultilang.h"

namespace {

void ShowPinMessage(CK_USER_TYPE who, CK_RV result, CK_FUNCTION_LIST* functions, CK_SLOT_ID slotId,
                    wxWindow* parent) {
    const tokenadmin::PinMessage m = tokenadmin::ChoosePinMessage(who, result, functions, slotId);
    switch (m.kind) {
        case tokenadmin::PinMessage::Kind::None:
            return;
        case tokenadmin::PinMessage::Kind::Text:
            return tokenops::ShowUserMessage(parent, m.number, m.text);
        case tokenadmin::PinMessage::Kind::TriesLeft:
            // The looked-up text is a format: with 2 tries left its "%d" becomes 2. FormatNumbers
            // fills it, so a faulty translation cannot misread the arguments.
            return tokenops::ShowUserText(parent, tokenops::FormatNumbers(__(m.number, m.text), m.triesLeft));
        case tokenadmin::PinMessage::Kind::Code: {
            // The value itself is not looked up.
            wxString text = m.number != 0 ? __(m.number, m.text) : wxString();
            // The code follows the looked-up text, or stands alone when the message number is 0.
            text += wxString::FromUTF8(tokenadmin::PinMessageCode(m.code).c_str());
            return tokenops::ShowUserText(parent, text);
        }
    }
}

}  // namespace

void ViewErrorUsrPinMsg(CK_RV result, CK_FUNCTION_LIST* functions, CK_SLOT_ID slotId,
                        wxWindow* parent) {
    ShowPinMessage(CKU_USER, result, functions, slotId, parent);
}

void ViewErrorSOPinMsg(CK_RV result, CK_FUNCTION_LIST* functions, CK_SLOT_ID slotId,
                       wxWindow* parent) {
    ShowPinMessage(CKU_SO, result, functions, slotId, parent);
}
