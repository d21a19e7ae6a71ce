// Initialises a token with the SO PIN: erases it and gives it a new label
// (C_InitToken), then sets a new user PIN as the SO (C_InitPIN).
#pragma once

#include <wx/dialog.h>

class wxButton;
class wxStaticText;
class wxTextCtrl;

class wxInitTokenDlg : public wxDialog {
public:
    // Ends with 1 when the token was initialised, 0 when the slot, its token
    // or the library is gone, wxID_CANCEL for Cancel or the close box.
    wxInitTokenDlg(unsigned long slotId, wxWindow* parent);

    void OnTextUpdate(wxCommandEvent& event);
    void OnButtonInit(wxCommandEvent& event);

    // Set once the dialog has started working on the token (user logged out).
    bool m_bLoggedOut = false;

private:
    wxWindow* m_parent = nullptr;
    unsigned long m_slotId = 0;
    wxTextCtrl* m_txtSOPin = nullptr;
    wxTextCtrl* m_txtNewPin = nullptr;
    wxTextCtrl* m_txtConfirmPin = nullptr;
    wxTextCtrl* m_txtTokenName = nullptr;
    wxButton* m_btnOK = nullptr;
    wxStaticText* m_prompt = nullptr;

    wxDECLARE_EVENT_TABLE();
};
