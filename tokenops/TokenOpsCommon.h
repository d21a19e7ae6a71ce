// Helpers shared by the token administration dialogs: user messages, secret
// text fields, the token label rule, PIN limits and safe number formatting of
// texts that come from the language files.
#pragma once

#include <cstddef>
#include <string>

#include <wx/string.h>

#include "pkcs11.h"
#include "secure_buffer.h"
#include "token_admin.h"

class wxDialog;
class wxWindow;
class wxTextCtrl;
class CMgr_Slot;

namespace tokenops {

// Grows a window that was laid out for its form's English texts so that
// translated and run-time texts are not cut; never shrinks it.
void GrowToFitTexts(wxWindow* window);

// Caption 133, OK button only, `parent` as parent; the text is looked up by number.
void ShowUserMessage(wxWindow* parent, unsigned long number, const char* defaultText);
// The same with a text already made.
void ShowUserText(wxWindow* parent, const wxString& text);

// The field's text as UTF-8 in a self-wiping buffer. The copies made here (the
// wxString and its UTF-8 conversion) are overwritten before they are freed;
// the toolkit's own buffers (the field's text, conversion buffers inside
// GetValue) are out of reach and are not.
keydesk::SecureString ReadSecretUtf8(wxTextCtrl* field);
// Overwrites the characters of a string that held a secret, then empties it.
void WipeWxString(wxString& text);
// Character count of the field's first line (0 for a missing field), counted
// from a copy that is overwritten afterwards: GetLineLength would leave an
// unwiped copy of the whole PIN behind on every keystroke.
long FieldCharCount(wxTextCtrl* field);

// Fills each "%d" of `format` with the next number; "%%" gives "%". Any other
// conversion in a (translated) format is shown as it is, never handed to printf.
wxString FormatNumbers(const wxString& format, long first);
wxString FormatNumbers(const wxString& format, long first, long second);

// The typed name with white space removed at both ends, as UTF-8. The label
// rule and field are the model's (tokenadmin::TokenNameAcceptable,
// tokenadmin::MakeTokenLabelField).
std::string TrimmedTokenName(const wxString& typed);

// The token's PIN length limits from the slot model (number items 5 and 4).
struct PinLimits {
    bool known = false;  // false when the slot is missing: no length fits
    unsigned long min = 0;
    unsigned long max = 0;
    bool Contains(unsigned long length) const { return known && length >= min && length <= max; }
};
PinLimits GetPinLimits(CMgr_Slot* slot);
// The limits of the slot `slotId`; unknown when the slot is missing.
PinLimits GetPinLimits(unsigned long slotId);

// The slot object of `slotId` or null.
CMgr_Slot* FindSlot(unsigned long slotId);

// Ends the dialog for the model results that end it: 1 on success; 0 and
// 5020 "Token is removed!" for a removed token; 0 (and the message
// `abandonNo` when it is not 0) for a missing slot or library. False, leaving
// the dialog open, for every other result.
bool EndForResult(wxDialog* dialog, const tokenadmin::Result& result, unsigned long abandonNo = 0,
                  const char* abandonText = nullptr);

// Enables or disables the dialog's OK and Cancel buttons.
void EnableOkCancel(wxWindow* dialog, bool ok, bool cancel);

}  // namespace tokenops
