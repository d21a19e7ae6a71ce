// The dialog in which the token's user types the user PIN to log in.
#pragma once

#include <wx/dialog.h>

class wxButton;
class wxTextCtrl;

class wxLoginDlg : public wxDialog {
public:
    // Ends with 1 when the user is logged in, 0 when the slot, its token or
    // the library is gone, wxID_CANCEL for Cancel or the close box.
    wxLoginDlg(unsigned long slotId, wxWindow* parent);

    void OnTextUpdate(wxCommandEvent& event);
    void OnButtonLogin(wxCommandEvent& event);

private:
    wxWindow* m_parent = nullptr;
    wxButton* m_btnOK = nullptr;
    wxTextCtrl* m_txtPin = nullptr;
    unsigned long m_slotId = 0;

    wxDECLARE_EVENT_TABLE();
};
