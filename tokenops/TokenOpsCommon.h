// Helpers shared by the token administration dialogs: user messages, secret
// text fields, the token label rule, PIN limits and safe number formatting of
// texts that come from the language files.
#pragma once

#include <cstddef>
#include <string>

#include <wx/string.h>

#include "pkcs11.h"
#include "secure_buffer.h"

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

// The field's text as UTF-8 in a self-wiping buffer. The temporary copies the
// toolkit makes on the way are overwritten before they are freed.
keydesk::SecureString ReadSecretUtf8(wxTextCtrl* field);
// Overwrites the characters of a string that held a secret, then empties it.
void WipeWxString(wxString& text);
// Character count of the field's first line (0 for a missing field).
long FieldCharCount(wxTextCtrl* field);

// Fills each "%d" of `format` with the next number; "%%" gives "%". Any other
// conversion in a (translated) format is shown as it is, never handed to printf.
wxString FormatNumbers(const wxString& format, long first);
wxString FormatNumbers(const wxString& format, long first, long second);

// Token label field: 32 bytes, filled with blanks, no terminator.
constexpr std::size_t kTokenLabelSize = 32;
// The typed name with white space removed at both ends, as UTF-8.
std::string TrimmedTokenName(const wxString& typed);
// True when the trimmed name has 1 to 32 bytes of UTF-8.
bool TokenNameAcceptable(const std::string& trimmedUtf8);
// The label field for `name` (at most 32 bytes are used) plus one zero byte,
// so it also serves where a zero-terminated label is expected.
struct TokenLabelField {
    char bytes[kTokenLabelSize + 1];
};
TokenLabelField MakeTokenLabelField(const std::string& name);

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
// The slot model's token-present flag, read under the slot manager's lock.
bool IsTokenPresent(CMgr_Slot* slot);
// Stores `label` (UTF-8, without padding) as the slot model's token label.
void StoreTokenLabel(CMgr_Slot* slot, const std::string& label);

}  // namespace tokenops
