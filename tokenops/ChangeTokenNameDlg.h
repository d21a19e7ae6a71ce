// Gives the token a new label without erasing it, through the vendor table.
#pragma once

#include <wx/dialog.h>

class wxButton;
class wxStaticText;
class wxTextCtrl;

class wxChangeTokenNameDlg : public wxDialog {
public:
    // Ends with 1 when the token has its new label (also stored in the slot
    // model), 0 when the token is gone, wxID_CANCEL for Cancel or the close box.
    wxChangeTokenNameDlg(unsigned long slotId, wxWindow* parent);

    void OnTextUpdate(wxCommandEvent& event);
    void OnButtonChange(wxCommandEvent& event);

private:
    wxWindow* m_parent = nullptr;
    wxButton* m_btnOK = nullptr;
    wxTextCtrl* m_txtTokenName = nullptr;
    wxStaticText* m_currentName = nullptr;
    unsigned long m_slotId = 0;

    wxDECLARE_EVENT_TABLE();
};
