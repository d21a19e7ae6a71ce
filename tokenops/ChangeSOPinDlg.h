// Changes the SO PIN: current SO PIN, new SO PIN twice (C_SetPIN as the SO).
#pragma once

#include <wx/dialog.h>

#include "PinDialogFamily.h"

class wxChangeSOPinDlg : public wxDialog {
public:
    // Ends with 1 on success, 0 when the slot, its token or the library is
    // gone, wxID_CANCEL for Cancel or the close box.
    wxChangeSOPinDlg(unsigned long slotId, wxWindow* parent);

    void OnTextUpdate(wxCommandEvent& event);
    void OnButtonChange(wxCommandEvent& event);

    // Set once the dialog has logged the user out, whether it then succeeded or not.
    bool m_bLoggedOut = false;

private:
    wxWindow* m_parent = nullptr;
    unsigned long m_slotId = 0;
    tokenops::PinFields m_fields;

    wxDECLARE_EVENT_TABLE();
};
