// Sets or removes the token's login time-out. The library keeps it in
// milliseconds; the dialog shows whole minutes (1 to 600).
#pragma once

#include <wx/dialog.h>

class wxCheckBox;
class wxSlider;

class wxSetLoginTimerDlg : public wxDialog {
public:
    // Ends with 1 whenever OK was clicked, wxID_CANCEL otherwise.
    wxSetLoginTimerDlg(unsigned long slotId, wxWindow* parent);

    void OnSpinCtrlText(wxCommandEvent& event);
    void OnChoiceButtons(wxCommandEvent& event);
    void OnButtonSet(wxCommandEvent& event);

    static constexpr int kMinMinutes = 1;
    static constexpr int kMaxMinutes = 600;

private:
    wxWindow* m_parent = nullptr;
    unsigned long m_slotId = 0;
    wxSlider* m_slider = nullptr;
    wxCheckBox* m_checkBox = nullptr;
    int m_currentMinutes = 0;  // as last read from the library; 0: none or unread

    wxDECLARE_EVENT_TABLE();
};
