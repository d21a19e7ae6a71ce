// Changes the user PIN: current user PIN, new PIN twice (C_SetPIN as the user).
#pragma once

#include <wx/dialog.h>

#include "PinDialogFamily.h"

class wxChangeUserPinDlg : public wxDialog {
public:
    // Ends with 1 on success, 0 when the slot, its token or the library is
    // gone, wxID_CANCEL for Cancel or the close box.
    wxChangeUserPinDlg(unsigned long slotId, wxWindow* parent);

    void OnTextUpdate(wxCommandEvent& event);
    void OnButtonChange(wxCommandEvent& event);


private:
    wxWindow* m_parent = nullptr;
    unsigned long m_slotId = 0;
    tokenops::PinFields m_fields;

    wxDECLARE_EVENT_TABLE();
};
