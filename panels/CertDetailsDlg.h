// The certificate details dialog of the object panel: the readable details
// of one certificate on the token (keydesk::ReadCertDetails), one row each,
// beside the raw attribute viewer.
#pragma once

#include <vector>

#include <wx/dialog.h>

#include "cert_details.h"
#include "pkcs11.h"
#include "slot.h"

class wxListCtrl;

class wxCertDetailsDlg : public wxDialog {
public:
    wxCertDetailsDlg(CK_SLOT_ID slotId, wxWindow* parent, const MGR_P11_OBJ& certificate);

    void OnButtonOK(wxCommandEvent& event);

    wxListCtrl* list = nullptr;  // ID_LISTCTRL_DETAILS: field, value
    bool read = false;           // the certificate was read and decoded

    wxDECLARE_EVENT_TABLE();
};
