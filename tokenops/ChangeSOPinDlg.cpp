/*
 * Ties the SO PIN window to the shared PIN dialog helpers: the constructor fills m_fields, which
 * edits of the three PIN fields use to update OK and the OK button uses to run the change.
 */
#include "ChangeSOPinDlg.h"

#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

wxBEGIN_EVENT_TABLE(wxChangeSOPinDlg, wxDialog)
    EVT_TEXT(XRCID("ID_TEXTCTRL_PIN"), wxChangeSOPinDlg::OnTextUpdate)
    EVT_TEXT(XRCID("ID_TEXTCTRL_NEWPIN"), wxChangeSOPinDlg::OnTextUpdate)
    EVT_TEXT(XRCID("ID_TEXTCTRL_CONFIRMPIN"), wxChangeSOPinDlg::OnTextUpdate)
    EVT_BUTTON(wxID_OK, wxChangeSOPinDlg::OnButtonChange)
wxEND_EVENT_TABLE()

wxChangeSOPinDlg::wxChangeSOPinDlg(unsigned long slotId, wxWindow* parent) {
    m_fields = tokenops::LoadPinDialog(this, parent, tokenops::kChangeSOPin, slotId);
    m_slotId = slotId;
    m_parent = parent;
}

void wxChangeSOPinDlg::OnTextUpdate(wxCommandEvent& /*event*/) { tokenops::UpdatePinOk(m_fields, m_slotId); }

// Passes m_bLoggedOut by address so that a logout is recorded even if the change fails.
void wxChangeSOPinDlg::OnButtonChange(wxCommandEvent& /*event*/) {
    tokenops::RunPinOperation(this, m_fields, tokenops::kChangeSOPin, m_slotId, &m_bLoggedOut);
}
