/*
 * Fills a combo box from a scan of the language directory and keeps the code of the current choice
 * in selectedCode. Both a text change and OK go through _Choose, which also sets SelectLanguage, a
 * variable outside the dialog. The caller reads the result after the dialog has ended with 1.
 */
#include "dlg_selectlanguage.h"

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/xrc/xmlres.h>

#include "language_list.h"
#include "myframe.h"
#include "settings_file.h"
#include "wxmultilang.h"

wxBEGIN_EVENT_TABLE(wxSelectLanguageDlg, wxDialog)
    EVT_TEXT(XRCID("ID_COMBOBOX_SELECT_LANGUAGE"), wxSelectLanguageDlg::OnComboTextChanged)
    EVT_BUTTON(wxID_OK, wxSelectLanguageDlg::OnButtonSelect)
wxEND_EVENT_TABLE()

wxSelectLanguageDlg::wxSelectLanguageDlg(unsigned long currentCode, wxWindow* parent) {
    if (!wxXmlResource::Get()->LoadDialog(this, parent, "ID_DIALOG_SELECT_LANGUAGE"))
        Create(parent, wxID_ANY, wxString());  // no form: an empty dialog, still valid
    SetTitle(__(10138, "Select Language"));
    wx_ml_loadDlgStr(this);
    languageCombo = XRCCTRL(*this, "ID_COMBOBOX_SELECT_LANGUAGE", wxComboBox);

    const keydesk::LanguageScan scan =
        keydesk::ScanLanguageDirectory(keydesk::LanguageDirectory(), currentCode);
    // Filling the combo box must not count as the user's choice.
    SetEvtHandlerEnabled(false);
    if (languageCombo != nullptr) {
        for (const std::string& name : scan.names) languageCombo->Append(wxString::FromUTF8(name));
        // The index counts within scan.names, so the entries must be appended in that order; a
        // negative index leaves nothing selected.
        if (scan.selectedIndex >= 0) languageCombo->SetSelection(scan.selectedIndex);
    }
    SetEvtHandlerEnabled(true);
    languageCodes = scan.codes;
    selectedCode = scan.selectedCode;
}

void wxSelectLanguageDlg::_Choose(const std::string& utf8Name) {
    SelectLanguage = keydesk::LanguageNameAcceptable(utf8Name) ? 1 : 0;
    const auto found = languageCodes.find(utf8Name);
    // A name that is not listed, such as one half typed, leaves the previous code in place.
    if (found != languageCodes.end()) selectedCode = found->second;
}

void wxSelectLanguageDlg::OnComboTextChanged(wxCommandEvent& event) {
    // A changed choice makes OK the default button, so that Enter confirms it.
    if (auto* ok = wxDynamicCast(FindWindow(wxID_OK), wxButton)) ok->SetDefault();
    _Choose(std::string(event.GetString().utf8_str()));
}

void wxSelectLanguageDlg::OnButtonSelect(wxCommandEvent& /*event*/) {
    const wxString name = languageCombo != nullptr ? languageCombo->GetStringSelection() : wxString();
    _Choose(std::string(name.utf8_str()));
    EndModal(1);
}
