/*
 * Ties the user PIN window to the shared PIN dialog helpers: the constructor fills m_fields, which
 * edits of the three PIN fields use to update OK and the OK button uses to run the change.
 */
#include "ChangeUserPinDlg.h"

#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

wxBEGIN_EVENT_TABLE(wxChangeUserPinDlg, wxDialog)
    EVT_TEXT(XRCID("ID_TEXTCTRL_PIN"), wxChangeUserPinDlg::OnTextUpdate)
    EVT_TEXT(XRCID("ID_TEXTCTRL_NEWPIN"), wxChangeUserPinDlg::OnTextUpdate)
    EVT_TEXT(XRCID("ID_TEXTCTRL_CONFIRMPIN"), wxChangeUserPinDlg::OnTextUpdate)
    EVT_BUTTON(wxID_OK, wxChangeUserPinDlg::OnButtonChange)
wxEND_EVENT_TABLE()

wxChangeUserPinDlg::wxChangeUserPinDlg(unsigned long slotId, wxWindow* parent) {
    m_fields = tokenops::LoadPinDialog(this, parent, tokenops::kChangeUserPin, slotId);
    m_slotId = slotId;
    m_parent = parent;
}

void wxChangeUserPinDlg::OnTextUpdate(wxCommandEvent& /*event*/) { tokenops::UpdatePinOk(m_fields, m_slotId); }

// The null pointer means that no logout is reported to this dialog.
void wxChangeUserPinDlg::OnButtonChange(wxCommandEvent& /*event*/) {
    tokenops::RunPinOperation(this, m_fields, tokenops::kChangeUserPin, m_slotId, nullptr);
}
