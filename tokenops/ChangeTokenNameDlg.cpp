/*
 * Shows the token's present label and renames the token when OK is pressed. The constructor loads
 * the window and fills it from the slot, edits decide whether OK is enabled, and OK trims and
 * checks the name again before RenameToken. The result either ends the dialog or leaves it open
 * for another try.
 */
#include "ChangeTokenNameDlg.h"

#include <wx/button.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include "TokenOpsCommon.h"
#include "slot.h"
#include "token_admin.h"
#include "wxmultilang.h"

wxBEGIN_EVENT_TABLE(wxChangeTokenNameDlg, wxDialog)
    EVT_TEXT(XRCID("ID_TEXTCTRL_TOKENNAME"), wxChangeTokenNameDlg::OnTextUpdate)
    EVT_BUTTON(wxID_OK, wxChangeTokenNameDlg::OnButtonChange)
wxEND_EVENT_TABLE()

wxChangeTokenNameDlg::wxChangeTokenNameDlg(unsigned long slotId, wxWindow* parent) {
    wxXmlResource::Get()->LoadDialog(this, parent, "ID_DIALOG_CHANGETOKENNAME");
    SetTitle(__(10142, "Change Token Name"));
    wx_ml_loadDlgStr(this);
    m_parent = parent;
    m_btnOK = XRCCTRL(*this, "wxID_OK", wxButton);
    m_txtTokenName = XRCCTRL(*this, "ID_TEXTCTRL_TOKENNAME", wxTextCtrl);
    m_currentName = XRCCTRL(*this, "wxID_STATIC_TOKENNAME", wxStaticText);
    if (m_btnOK != nullptr) m_btnOK->Disable();
    m_slotId = slotId;

    CMgr_Slot* slot = tokenops::FindSlot(slotId);
    // Without a slot the name stays blank and OK stays disabled until an acceptable name is typed.
    if (slot == nullptr) return;
    const std::string label = slot->GetTokenRetStrInfo(14);
    const wxString name = wxString::FromUTF8(label.data(), label.size());
    if (m_currentName != nullptr) {
        // Only this copy is escaped: "R&D" becomes "R&&D" for the label, while the text field gets
        // the plain name.
        wxString shown = name;
        shown.Replace("&", "&&");  // a static text takes "&" as a mnemonic
        m_currentName->SetLabel(shown);
        tokenops::GrowToFitTexts(this);
    }
    if (m_txtTokenName != nullptr) {
        // ChangeValue sends no text event, so OK stays disabled until the user edits the name.
        m_txtTokenName->ChangeValue(name);
        m_txtTokenName->SelectAll();
    }
}

void wxChangeTokenNameDlg::OnTextUpdate(wxCommandEvent& /*event*/) {
    if (m_btnOK == nullptr || m_txtTokenName == nullptr) return;
    m_btnOK->SetDefault();
    m_btnOK->Enable(tokenadmin::TokenNameAcceptable(tokenops::TrimmedTokenName(m_txtTokenName->GetValue())));
}

void wxChangeTokenNameDlg::OnButtonChange(wxCommandEvent& /*event*/) {
    const wxString typed = m_txtTokenName != nullptr ? m_txtTokenName->GetValue() : wxString();
    wxWindow* cancel = FindWindow(wxID_CANCEL);
    if (m_btnOK != nullptr) m_btnOK->Disable();
    if (cancel != nullptr) cancel->Disable();

    const std::string name = tokenops::TrimmedTokenName(typed);
    if (!tokenadmin::TokenNameAcceptable(name)) {
        // OK stays disabled here; the next edit decides about it again.
        if (cancel != nullptr) cancel->Enable();
        return;
    }
    const tokenadmin::Result r = tokenadmin::RenameToken(m_slotId, name);
    switch (r.step) {
        case tokenadmin::Step::Done:
            EndModal(1);
            return;
        case tokenadmin::Step::TokenRemoved:
            tokenops::ShowUserMessage(this, 5020, "Token is removed!");
            EndModal(0);
            return;
        default:  // no slot, or the library refused the name
            tokenops::ShowUserMessage(this, 822, "Change Token name failed!");
            // Both buttons come back, so the same name can be tried again without an edit.
            tokenops::EnableOkCancel(this, true, true);
            return;
    }
}
