/*
 * Collects the SO PIN, a new user PIN typed twice and a token name, then initializes the token
 * with them. The constructor loads the window and suggests the present label, and each edit checks
 * all four fields to enable or disable OK. OK reads the fields afresh, checks them once more and
 * calls InitToken. The step at which that stopped decides which message appears and which fields
 * are cleared.
 */
#include "InitTokenDlg.h"

#include <wx/button.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include "PinErrorMsg.h"
#include "TokenOpsCommon.h"
#include "mgr_pkcs.h"
#include "slot.h"
#include "token_admin.h"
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
    // The prompt is built from this slot's own limits. GrowToFitTexts follows because the finished
    // text may need more room than the layout gave it.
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
    // The four fields are judged together, so an edit in one can disable OK because of another.
    // The new PIN's length is checked once, as the confirmation must equal it.
    const bool valid =
        limits.Contains(static_cast<unsigned long>(tokenops::FieldCharCount(m_txtSOPin))) &&
        limits.Contains(static_cast<unsigned long>(tokenops::FieldCharCount(m_txtNewPin))) &&
        newPin == confirm && !m_txtTokenName->GetValue().empty() &&
        tokenadmin::TokenNameAcceptable(tokenops::TrimmedTokenName(m_txtTokenName->GetValue()));
    // These copies hold the PIN in ordinary strings, so they are overwritten before they go out of
    // scope.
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
    // Checking the length of confirm covers newPin too, because the two must be equal. On a
    // mismatch the method returns with the token untouched and the buttons as they were.
    if (name.empty() || soPin.empty() || !limits.Contains(soPin.size()) || newPin.empty() ||
        !limits.Contains(confirm.size()) || name.size() > tokenadmin::kTokenLabelSize ||
        newPin != confirm)
        return;

    tokenops::EnableOkCancel(this, false, false);
    const tokenadmin::Result r = tokenadmin::InitToken(m_slotId, soPin, newPin, name);
    // Recorded before any return below, so the caller learns of the logout whether or not the
    // operation succeeded.
    if (r.loggedOut) m_bLoggedOut = true;
    // True means that the result has been dealt with and nothing is left to do here; the steps
    // below are failures that keep the window open.
    if (tokenops::EndForResult(this, r)) return;
    switch (r.step) {
        // Just the SO PIN is cleared, so the new PIN and the name need not be typed again.
        case tokenadmin::Step::InitToken:
            ViewErrorSOPinMsg(r.rv, p11Func, m_slotId, this);
            if (m_txtSOPin != nullptr) m_txtSOPin->SetValue(wxEmptyString);
            break;
        // All three PIN fields are emptied here, while the token name stays.
        case tokenadmin::Step::OpenSession:
            tokenops::ShowUserMessage(this, 854, "Initialize token failed!");
            if (m_txtSOPin != nullptr) m_txtSOPin->SetValue(wxEmptyString);
            if (m_txtNewPin != nullptr) m_txtNewPin->SetValue(wxEmptyString);
            if (m_txtConfirmPin != nullptr) m_txtConfirmPin->SetValue(wxEmptyString);
            break;
        // The fields keep their contents, unlike in the two cases above.
        case tokenadmin::Step::Login:
            ViewErrorSOPinMsg(r.rv, p11Func, m_slotId, this);
            break;
        default:  // C_InitPIN
            tokenops::ShowUserMessage(this, 854, "Initialize token failed!");
            break;
    }
    // The token may already be erased: OK waits for an edit, Cancel is offered.
    tokenops::EnableOkCancel(this, false, true);
}
