/*
 * Runs the dialog that unblocks a token. The constructor loads the form and remembers the slot,
 * edits to the three PIN boxes re-evaluate OK, and pressing OK hands the same fields and slot to
 * the shared PIN operation together with the address of m_bLoggedOut.
 */
#include "UnlockTokenDlg.h"

#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

wxBEGIN_EVENT_TABLE(wxUnlockTokenDlg, wxDialog)
    EVT_TEXT(XRCID("ID_TEXTCTRL_PIN"), wxUnlockTokenDlg::OnTextUpdate)
    EVT_TEXT(XRCID("ID_TEXTCTRL_NEWPIN"), wxUnlockTokenDlg::OnTextUpdate)
    EVT_TEXT(XRCID("ID_TEXTCTRL_CONFIRMPIN"), wxUnlockTokenDlg::OnTextUpdate)
    EVT_BUTTON(wxID_OK, wxUnlockTokenDlg::OnButtonUnlockToken)
wxEND_EVENT_TABLE()

wxUnlockTokenDlg::wxUnlockTokenDlg(unsigned long slotId, wxWindow* parent) {
    m_fields = tokenops::LoadPinDialog(this, parent, tokenops::kUnlockToken, slotId);
    m_slotId = slotId;
    m_parent = parent;
}

void wxUnlockTokenDlg::OnTextUpdate(wxCommandEvent& /*event*/) { tokenops::UpdatePinOk(m_fields, m_slotId); }

void wxUnlockTokenDlg::OnButtonUnlockToken(wxCommandEvent& /*event*/) {
    tokenops::RunPinOperation(this, m_fields, tokenops::kUnlockToken, m_slotId, &m_bLoggedOut);
}
