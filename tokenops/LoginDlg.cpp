/*
 * Logs the user in: typing enables OK when the character count fits the token's PIN limits, and a
 * click checks the PIN again in bytes, passes it to the token model and either ends the dialog or
 * reports the refusal and allows another try. The limits are read anew through the slot id at each
 * step, so once the slot is gone no PIN is accepted.
 */
#include "LoginDlg.h"

#include <wx/button.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include "PinErrorMsg.h"
#include "TokenOpsCommon.h"
#include "mgr_pkcs.h"
#include "token_admin.h"
#include "wxmultilang.h"

wxBEGIN_EVENT_TABLE(wxLoginDlg, wxDialog)
    EVT_BUTTON(wxID_OK, wxLoginDlg::OnButtonLogin)
    EVT_TEXT(XRCID("ID_TEXTCTRL_USERPIN"), wxLoginDlg::OnTextUpdate)
wxEND_EVENT_TABLE()

wxLoginDlg::wxLoginDlg(unsigned long slotId, wxWindow* parent) {
    wxXmlResource::Get()->LoadDialog(this, parent, "ID_DIALOG_LOGIN");
    SetTitle(__(10140, "Token Login"));
    wx_ml_loadDlgStr(this);
    tokenops::GrowToFitTexts(this);
    m_btnOK = XRCCTRL(*this, "wxID_OK", wxButton);
    m_txtPin = XRCCTRL(*this, "ID_TEXTCTRL_USERPIN", wxTextCtrl);
    if (m_btnOK != nullptr) m_btnOK->Disable();
    m_slotId = slotId;
    m_parent = parent;
}

void wxLoginDlg::OnTextUpdate(wxCommandEvent& /*event*/) {
    if (m_btnOK == nullptr) return;
    m_btnOK->SetDefault();
    const long count = tokenops::FieldCharCount(m_txtPin);
    m_btnOK->Enable(tokenops::GetPinLimits(m_slotId).Contains(static_cast<unsigned long>(count)));
}

void wxLoginDlg::OnButtonLogin(wxCommandEvent& /*event*/) {
    keydesk::SecureString pin = tokenops::ReadSecretUtf8(m_txtPin);
    const tokenops::PinLimits limits = tokenops::GetPinLimits(m_slotId);
    // The button follows characters, the token counts bytes.
    if (pin.empty() || !limits.Contains(pin.size())) return;

    // Both buttons stay disabled during the token call and come back only when the dialog remains
    // open.
    tokenops::EnableOkCancel(this, false, false);
    const tokenadmin::Result r = tokenadmin::LoginUser(m_slotId, pin);
    if (tokenops::EndForResult(this, r)) return;
    ViewErrorUsrPinMsg(r.rv, p11Func, m_slotId, this);
    // Must come before the field is cleared: the text event then decides last, and with a minimum
    // of 6 the empty field disables OK again.
    if (m_btnOK != nullptr) m_btnOK->Enable();
    if (m_txtPin != nullptr) m_txtPin->SetValue(wxEmptyString);  // runs OnTextUpdate
    if (wxWindow* cancel = FindWindow(wxID_CANCEL)) cancel->Enable();
}
