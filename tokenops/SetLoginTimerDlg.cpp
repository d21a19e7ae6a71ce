/*
 * Shows the library's login time-out as a check box and a slider in minutes, and writes the choice
 * back on OK. m_currentMinutes holds the value last read, and the handlers compare with it so that
 * OK is enabled only when there is something to change. A time-out of 0 milliseconds means none
 * and corresponds to the cleared check box.
 */
#include "SetLoginTimerDlg.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/slider.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include "TokenOpsCommon.h"
#include "token_admin.h"
#include "wxmultilang.h"

// The slider and text events share one handler, which ignores the event and reads the slider
// itself.
wxBEGIN_EVENT_TABLE(wxSetLoginTimerDlg, wxDialog)
    EVT_SLIDER(XRCID("ID_SPINCTRL_LOGIN_TIMER"), wxSetLoginTimerDlg::OnSpinCtrlText)
    EVT_TEXT(XRCID("ID_SPINCTRL_LOGIN_TIMER"), wxSetLoginTimerDlg::OnSpinCtrlText)
    EVT_TEXT_ENTER(XRCID("ID_SPINCTRL_LOGIN_TIMER"), wxSetLoginTimerDlg::OnSpinCtrlText)
    EVT_BUTTON(wxID_OK, wxSetLoginTimerDlg::OnButtonSet)
    EVT_CHECKBOX(XRCID("ID_CHECKBOX_SET_TIMEOUT"), wxSetLoginTimerDlg::OnChoiceButtons)
wxEND_EVENT_TABLE()

namespace {

// The library's time-out in milliseconds; false when it cannot be read.
bool ReadLoginTimeout(unsigned long slotId, CK_ULONG* milliseconds) {
    return tokenadmin::ReadLoginTimeout(slotId, milliseconds).ok();
}

}  // namespace

wxSetLoginTimerDlg::wxSetLoginTimerDlg(unsigned long slotId, wxWindow* parent) {
    wxXmlResource::Get()->LoadDialog(this, parent, "ID_DIALOG_SETLOGINTIMER");
    SetTitle(__(10139, "Set Login Timer"));
    wx_ml_loadDlgStr(this);
    tokenops::GrowToFitTexts(this);
    m_slotId = slotId;
    m_parent = parent;
    m_currentMinutes = 0;

    m_slider = XRCCTRL(*this, "ID_SPINCTRL_LOGIN_TIMER", wxSlider);
    m_checkBox = XRCCTRL(*this, "ID_CHECKBOX_SET_TIMEOUT", wxCheckBox);
    // The range is set before the value, so that a stored 300 minutes already lies within it.
    if (m_slider != nullptr) m_slider->SetRange(kMinMinutes, kMaxMinutes);

    CK_ULONG milliseconds = 0;
    // If the read fails, the controls keep the state given by the form and m_currentMinutes stays
    // 0.
    if (ReadLoginTimeout(slotId, &milliseconds)) {
        m_currentMinutes = tokenadmin::MinutesOf(milliseconds);
        if (milliseconds != 0) {
            if (m_checkBox != nullptr) m_checkBox->SetValue(true);
            if (m_slider != nullptr) {
                m_slider->Enable();
                m_slider->SetValue(m_currentMinutes);
            }
        } else {
            if (m_checkBox != nullptr) m_checkBox->SetValue(false);
            if (m_slider != nullptr) m_slider->Disable();
        }
    }
    // The controls show what is stored, so OK waits for a change.
    if (wxWindow* ok = FindWindow(wxID_OK)) ok->Disable();
}

// Ticking the box reads the time-out again and puts the slider back on it, dropping a position
// chosen earlier. When that read fails, the slider and OK stay as they were.
void wxSetLoginTimerDlg::OnChoiceButtons(wxCommandEvent& /*event*/) {
    if (m_checkBox == nullptr || m_slider == nullptr) return;
    wxWindow* ok = FindWindow(wxID_OK);
    if (m_checkBox->IsChecked()) {
        CK_ULONG milliseconds = 0;
        if (!ReadLoginTimeout(m_slotId, &milliseconds)) return;
        m_slider->Enable();
        m_currentMinutes = tokenadmin::MinutesOf(milliseconds);
        if (m_currentMinutes != 0) {
            m_slider->SetValue(m_currentMinutes);
            if (ok != nullptr) ok->Disable();  // nothing to change yet
        } else {
            m_slider->SetValue(kMinMinutes);
            if (ok != nullptr) ok->Enable();  // one minute can be set at once
        }
    } else {
        m_slider->Disable();
        // Clearing the box is a change only if a time-out was set: with 30 minutes stored OK is
        // enabled, with 0 it is not.
        if (ok != nullptr) ok->Enable(m_currentMinutes != 0);
    }
}

void wxSetLoginTimerDlg::OnSpinCtrlText(wxCommandEvent& /*event*/) {
    wxButton* ok = XRCCTRL(*this, "wxID_OK", wxButton);
    if (ok == nullptr || m_slider == nullptr) return;
    ok->SetDefault();
    const int value = m_slider->GetValue();
    // With 30 minutes stored, moving to 45 enables OK and moving back to 30 disables it.
    ok->Enable(value >= kMinMinutes && value <= kMaxMinutes && value != m_currentMinutes);
}

void wxSetLoginTimerDlg::OnButtonSet(wxCommandEvent& /*event*/) {
    const int value = m_slider != nullptr ? m_slider->GetValue() : 0;
    const bool checked = m_checkBox != nullptr && m_checkBox->IsChecked();
    // A cleared box writes 0 whatever the slider shows, which removes the time-out.
    const CK_ULONG milliseconds = checked ? tokenadmin::MillisecondsOf(value) : 0;
    // A failed write is reported here because the dialog ends with 1 either way, and the caller
    // cannot tell from that.
    if (!tokenadmin::WriteLoginTimeout(m_slotId, milliseconds).ok())
        tokenops::ShowUserMessage(this, 5037, "Set login timeout error!");
    EndModal(1);
}
