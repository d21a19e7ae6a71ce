// GUI face of the language tables: texts as wxString (decoded from UTF-8),
// relabelling of freshly loaded forms by window name, language settings.
//
//   SetTitle(__(133, "Corvane Keydesk(User)"));
//   wx_ml_loadDlgStr(this);
//   label->SetLabel(wxString::Format(___("wxID_CHUP_NEW_STATIC",
//                   "Input new user PIN(%d to %d characters):"), lo, hi));
//
// GUI thread only.
#ifndef KEYDESK_WXMULTILANG_H
#define KEYDESK_WXMULTILANG_H

#include <string>

#include <wx/string.h>

class wxWindow;
class wxMenuBar;

// The text of a number, or `defaultText` (ASCII/UTF-8) when there is none.
wxString __(unsigned long number, const char* defaultText);
// The text of a key, or `defaultText`.
wxString ___(const std::string& key, const char* defaultText);

// Relabels the window (a dialog's title) and its direct children whose label
// is not empty, by their window names. Grandchildren are left alone. Null is
// ignored.
void wx_ml_loadDlgStr(wxWindow* window);
// Does nothing: menus are labelled with __ where they are built.
void wx_ml_loadMenuStr(wxMenuBar* menuBar);

void wx_ml_setPath(const std::string& path);
void wx_ml_setPrefix(const std::string& prefix);
// Loads the file of the code page at once; false when it does not load.
bool wx_ml_setCodePage(unsigned long codePage);

#endif  // KEYDESK_WXMULTILANG_H
