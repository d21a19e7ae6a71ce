// The language-selection dialog: lists the language files found in the
// language directory by their display names.
#pragma once

#include <map>
#include <string>

#include <wx/dialog.h>

class wxComboBox;

class wxSelectLanguageDlg : public wxDialog {
public:
    wxSelectLanguageDlg(unsigned long currentCode, wxWindow* parent);

    void OnComboTextChanged(wxCommandEvent& event);
    // OK: takes the selected entry and ends the dialog with 1.
    void OnButtonSelect(wxCommandEvent& event);

    wxComboBox* languageCombo = nullptr;  // ID_COMBOBOX_SELECT_LANGUAGE
    // The code of the current choice; 0 when no language file was found.
    long selectedCode = 0;
    std::map<std::string, long> languageCodes;  // display name (UTF-8) -> code

private:
    // Sets SelectLanguage from the name and selectedCode when it is listed.
    void _Choose(const std::string& utf8Name);

    wxDECLARE_EVENT_TABLE();
};
