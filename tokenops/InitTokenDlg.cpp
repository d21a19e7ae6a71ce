#include "InitTokenDlg.h"

#include <wx/button.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include "PinErrorMsg.h"
#include "TokenOpsCommon.h"
#include "mgr_pkcs.h"
#include "slot.h"
#include "wxmultilang.h"

wxBEGIN_EVENT_TABLE(wxInitTokenDlg, wxDialog)
    EVT_TEXT(XRCID("ID_TEXTCTRL_PIN"), wxInitTokenDlg::OnTextUpdate)
    EVT_TEXT(XRCID("ID_TEXTCTRL_NEWPIN"), wxInitTokenDlg::OnTextUpdate)
    EVT_TEXT(XRCID("ID_TEXTCTRL_CONFIRMPIN"), wxInitTokenDlg::OnTextUpdate)
    EVT_TEXT(XRCID("ID_TEXTCTRL_TOKENNAME"), wxInitTokenDlg::OnTextUpdate)
    EVT_BUTTON(wxID_OK, wxInitTokenDlg::OnButtonInit)
wxEND_EVENT_TABLE()

wxInitTokenDlg::wxInitTokenDlg(unsigned long slotId, wxWindow* parent) {
    wxXmlResource::Get()->LoadDialog(this, parent, "ID_DIALOG_INITTOKEN");
    SetTitle(__(10145, "Initialize Token"));
    wx_ml_loadDlgStr(this);
    m_slotId = slotId;
    m_parent = parent;
    m_txtSOPin = XRCCTRL(*this, "ID_TEXTCTRL_PIN", wxTextCtrl);
    m_txtNewPin = XRCCTRL(*this, "ID_TEXTCTRL_NEWPIN", wxTextCtrl);
    m_txtConfirmPin = XRCCTRL(*this, "ID_TEXTCTRL_CONFIRMPIN", wxTextCtrl);
    m_txtTokenName = XRCCTRL(*this, "ID_TEXTCTRL_TOKENNAME", wxTextCtrl);
    m_btnOK = XRCCTRL(*this, "wxID_OK", wxButton);
    m_prompt = XRCCTRL(*this, "wxID_INIT_NEW_UP_STATIC", wxStaticText);

    const tokenops::PinLimits limits = tokenops::GetPinLimits(slotId);
    if (m_prompt != nullptr)
        m_prompt->SetLabel(tokenops::FormatNumbers(
            ___("wxID_INIT_NEW_UP_STATIC", "Input new user PIN(%d to %d characters):"),
            static_cast<long>(limits.min), static_cast<long>(limits.max)));
    tokenops::GrowToFitTexts(this);
    if (m_btnOK != nullptr) m_btnOK->Disable();
    m_bLoggedOut = false;

    CMgr_Slot* slot = tokenops::FindSlot(slotId);
    if (slot != nullptr && m_txtTokenName != nullptr) {
        const std::string label = slot->GetTokenRetStrInfo(14);
        // ChangeValue: the dialog opens with OK disabled.
        m_txtTokenName->ChangeValue(wxString::FromUTF8(label.data(), label.size()));
    }
}

void wxInitTokenDlg::OnTextUpdate(wxCommandEvent& /*event*/) {
    if (m_btnOK == nullptr) return;
    m_btnOK->SetDefault();
    const tokenops::PinLimits limits = tokenops::GetPinLimits(m_slotId);
    if (m_txtSOPin == nullptr || m_txtNewPin == nullptr || m_txtConfirmPin == nullptr ||
        m_txtTokenName == nullptr) {
        m_btnOK->Disable();
        return;
    }
    wxString newPin = m_txtNewPin->GetValue();
    wxString confirm = m_txtConfirmPin->GetValue();
    const bool valid =
        limits.Contains(static_cast<unsigned long>(tokenops::FieldCharCount(m_txtSOPin))) &&
        limits.Contains(static_cast<unsigned long>(tokenops::FieldCharCount(m_txtNewPin))) &&
        newPin == confirm && !m_txtTokenName->GetValue().empty() &&
        tokenops::TokenNameAcceptable(tokenops::TrimmedTokenName(m_txtTokenName->GetValue()));
    tokenops::WipeWxString(newPin);
    tokenops::WipeWxString(confirm);
    m_btnOK->Enable(valid);
}

void wxInitTokenDlg::OnButtonInit(wxCommandEvent& /*event*/) {
    keydesk::SecureString soPin = tokenops::ReadSecretUtf8(m_txtSOPin);
    keydesk::SecureString newPin = tokenops::ReadSecretUtf8(m_txtNewPin);
    keydesk::SecureString confirm = tokenops::ReadSecretUtf8(m_txtConfirmPin);
    const std::string name =
        m_txtTokenName != nullptr ? tokenops::TrimmedTokenName(m_txtTokenName->GetValue()) : std::string();
    const tokenops::PinLimits limits = tokenops::GetPinLimits(m_slotId);
    if (name.empty() || soPin.empty() || !limits.Contains(soPin.size()) || newPin.empty() ||
        !limits.Contains(confirm.size()) || name.size() > tokenops::kTokenLabelSize ||
        newPin != confirm)
        return;

    wxWindow* cancel = FindWindow(wxID_CANCEL);
    if (m_btnOK != nullptr) m_btnOK->Disable();
    if (cancel != nullptr) cancel->Disable();
    const tokenops::TokenLabelField label = tokenops::MakeTokenLabelField(name);

    CMgr_Slot* slot = tokenops::FindSlot(m_slotId);
    if (slot == nullptr) {
        EndModal(0);
        return;
    }
    if (!tokenops::IsTokenPresent(slot)) {
        EndModal(0);
        tokenops::ShowUserMessage(this, 5020, "Token is removed!");
        return;
    }
    CK_FUNCTION_LIST* fn = p11Func;
    if (fn == nullptr) {
        EndModal(0);
        return;
    }

    // No session of the program may stay open on the token while it is erased.
    fn->C_CloseAllSessions(m_slotId);
    slot->LogoutUser();
    m_bLoggedOut = true;
    slot->CloseSessionHandle();

    CK_RV rv = fn->C_InitToken(m_slotId, reinterpret_cast<CK_UTF8CHAR*>(&soPin[0]),
                               static_cast<CK_ULONG>(soPin.size()),
                               reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(label.bytes)));
    if (rv != CKR_OK) {
        ViewErrorSOPinMsg(rv, fn, m_slotId, this);
        if (m_btnOK != nullptr) m_btnOK->Disable();
        if (m_txtSOPin != nullptr) m_txtSOPin->SetValue(wxEmptyString);
        if (cancel != nullptr) cancel->Enable();
        return;
    }

    CK_SESSION_HANDLE session = 0;
    if (slot->GetSessionHandle(&session) != CKR_OK) {
        tokenops::ShowUserMessage(this, 854, "Initialize token failed!");
        if (m_txtSOPin != nullptr) m_txtSOPin->SetValue(wxEmptyString);
        if (m_txtNewPin != nullptr) m_txtNewPin->SetValue(wxEmptyString);
        if (m_txtConfirmPin != nullptr) m_txtConfirmPin->SetValue(wxEmptyString);
        if (m_btnOK != nullptr) m_btnOK->Disable();
        if (cancel != nullptr) cancel->Enable();
        return;
    }

    fn->C_Logout(session);
    rv = fn->C_Login(session, CKU_SO, reinterpret_cast<CK_UTF8CHAR*>(&soPin[0]),
                     static_cast<CK_ULONG>(soPin.size()));
    if (rv != CKR_OK) {
        ViewErrorSOPinMsg(rv, fn, m_slotId, this);
        if (m_btnOK != nullptr) m_btnOK->Disable();
        if (cancel != nullptr) cancel->Enable();
        return;
    }

    rv = fn->C_InitPIN(session, reinterpret_cast<CK_UTF8CHAR*>(&newPin[0]),
                       static_cast<CK_ULONG>(newPin.size()));
    if (rv != CKR_OK) {
        tokenops::ShowUserMessage(this, 854, "Initialize token failed!");
        if (m_btnOK != nullptr) m_btnOK->Disable();
        if (cancel != nullptr) cancel->Enable();
        return;
    }

    fn->C_Logout(session);
    slot->RefreshTokenInfo();
    EndModal(1);
}
