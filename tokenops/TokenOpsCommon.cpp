/*
 * Supports the token dialogs with message boxes, PIN reading and counting, number formatting, slot
 * lookup and the common way of ending a dialog. Secrets are copied out of a text field, used, and
 * the copies overwritten before the function returns. PIN limits go from the slot id through
 * FindSlot to the slot, and a missing manager or slot ends as limits that no length satisfies.
 */
#include "TokenOpsCommon.h"

#include <algorithm>
#include <cstring>

#include <wx/dialog.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include "slot.h"
#include "slotmgr.h"
#include "wxmultilang.h"

namespace tokenops {

void GrowToFitTexts(wxWindow* window) {
    wxSizer* sizer = window != nullptr ? window->GetSizer() : nullptr;
    if (sizer == nullptr) return;
    const wxSize need = sizer->GetMinSize();
    const wxSize have = window->GetClientSize();
    // Each direction grows on its own: a need of 400x200 in a window of 300x250 gives 400x250.
    if (need.x > have.x || need.y > have.y)
        window->SetClientSize(wxSize(std::max(need.x, have.x), std::max(need.y, have.y)));
    // Needed even at an unchanged size, because the labels may have changed length.
    window->Layout();
}

void ShowUserText(wxWindow* parent, const wxString& text) {
    wxMessageBox(text, __(133, "Corvane Keydesk(User)"), wxOK, parent);
}

void ShowUserMessage(wxWindow* parent, unsigned long number, const char* defaultText) {
    ShowUserText(parent, __(number, defaultText));
}

void WipeWxString(wxString& text) {
    // clear() alone would leave the characters in memory, so they are overwritten first.
    for (wxString::iterator it = text.begin(); it != text.end(); ++it) *it = wxT('\0');
    text.clear();
}

keydesk::SecureString ReadSecretUtf8(wxTextCtrl* field) {
    if (field == nullptr) return keydesk::SecureString();
    wxString value = field->GetValue();
    const wxScopedCharBuffer utf8 = value.utf8_str();
    keydesk::SecureString secret(utf8.data(), utf8.length());
    // Has to wait until `secret` has been built from these bytes. The buffer offers only const
    // access, hence the cast.
    keydesk::SecureWipe(const_cast<char*>(utf8.data()), utf8.length());
    WipeWxString(value);
    return secret;
}

long FieldCharCount(wxTextCtrl* field) {
    if (field == nullptr) return 0;
    wxString value = field->GetValue();
    long count = 0;
    // Stops at the first line break: "1234", a line break and "56" count as 4.
    for (wxString::const_iterator it = value.begin(); it != value.end() && *it != wxT('\n'); ++it)
        ++count;
    WipeWxString(value);
    return count;
}

namespace {

// Walks the format once, taking numbers in order. With the single number 5, "%d%% of %s" becomes
// "5% of %s", and in "%d %d" the second "%d" stays as text because no number is left.
wxString FormatList(const wxString& format, const long* numbers, std::size_t count) {
    wxString out;
    std::size_t next = 0;
    for (wxString::const_iterator it = format.begin(); it != format.end(); ++it) {
        if (*it != wxT('%')) {
            out += *it;
            continue;
        }
        wxString::const_iterator conv = it + 1;
        // Tested before the next character is read; a lone "%" at the end is kept.
        if (conv == format.end()) {
            out += *it;
            break;
        }
        if (*conv == wxT('%')) {
            out += wxT('%');
            it = conv;
            continue;
        }
        // "%d", "%i", "%u" and "%ld" take the next number; anything else stays literal.
        wxString::const_iterator end = conv;
        // The "l" is skipped only if a character follows it, so "%l" at the end of the format
        // stays literal and is not read past.
        if (*end == wxT('l') && end + 1 != format.end()) ++end;
        if ((*end == wxT('d') || *end == wxT('i') || *end == wxT('u')) && next < count) {
            out << numbers[next++];
            // Leaves the iterator on the conversion letter, and the loop's own step moves past it.
            it = end;
            continue;
        }
        // Only the "%" is copied here; later rounds copy the rest, so "%5d" comes out unchanged.
        out += *it;
    }
    return out;
}

}  // namespace

wxString FormatNumbers(const wxString& format, long first) {
    const long numbers[] = {first};
    return FormatList(format, numbers, 1);
}

wxString FormatNumbers(const wxString& format, long first, long second) {
    const long numbers[] = {first, second};
    return FormatList(format, numbers, 2);
}

// Works on a copy and leaves inner spaces alone: "  My key " gives "My key". The result's length
// is in bytes, not characters.
std::string TrimmedTokenName(const wxString& typed) {
    wxString name = typed;
    name.Trim(true);
    name.Trim(false);
    const wxScopedCharBuffer utf8 = name.utf8_str();
    return std::string(utf8.data(), utf8.length());
}

CMgr_Slot* FindSlot(unsigned long slotId) {
    // Without a slot manager the answer is the same null as for an unknown slot, so callers need
    // one check.
    CMgr_SlotMgr* manager = GetMgr_SlotMgr();
    return manager == nullptr ? nullptr : manager->GetSlot(slotId);
}

// A true result means the dialog has been ended, so the caller must return without enabling its
// buttons again.
bool EndForResult(wxDialog* dialog, const tokenadmin::Result& result, unsigned long abandonNo,
                  const char* abandonText) {
    switch (result.step) {
        case tokenadmin::Step::Done:
            dialog->EndModal(1);
            return true;
        case tokenadmin::Step::TokenRemoved:
            // EndModal ends the modal loop but does not destroy the dialog, which can therefore
            // still be the parent of the message.
            dialog->EndModal(0);
            ShowUserMessage(dialog, 5020, "Token is removed!");
            return true;
        case tokenadmin::Step::NoSlot:
        case tokenadmin::Step::NoLibrary:
            dialog->EndModal(0);
            if (abandonNo != 0) ShowUserMessage(dialog, abandonNo, abandonText);
            return true;
        default:
            return false;
    }
}

void EnableOkCancel(wxWindow* dialog, bool ok, bool cancel) {
    if (dialog == nullptr) return;
    if (wxWindow* w = dialog->FindWindow(wxID_OK)) w->Enable(ok);
    if (wxWindow* w = dialog->FindWindow(wxID_CANCEL)) w->Enable(cancel);
}

PinLimits GetPinLimits(CMgr_Slot* slot) {
    PinLimits limits;
    if (slot == nullptr) return limits;
    // Set only for an existing slot. Without it, limits of 0 and 0 would accept an empty PIN for a
    // missing one.
    limits.known = true;
    // Item 5 is the minimum and item 4 the maximum; swapped, they would make Contains refuse every
    // length unless both were equal.
    limits.min = slot->GetTokenRetLongInfo(5);
    limits.max = slot->GetTokenRetLongInfo(4);
    return limits;
}

PinLimits GetPinLimits(unsigned long slotId) { return GetPinLimits(FindSlot(slotId)); }

}  // namespace tokenops
