// The data management panel of a token: its form, heading, object tree and the
// four object buttons. The object listing and the button handlers belong to
// the object management part and are added there.
#pragma once

#include <wx/panel.h>

#include "pkcs11.h"

class wxButton;
class wxStaticText;
class wxTreeCtrl;

class wxDataMgrPanel : public wxPanel {
public:
    explicit wxDataMgrPanel(wxWindow* parent);

    // Heading and button labels (texts 10150-10154); called again after a
    // language change.
    void AddListCtrlHeader();
    // Makes the panel show this token: stores the slot, empties the tree and
    // refreshes the login state. False when the slot is missing, the slot
    // tree's selection has no item data, or no readable token is present.
    bool ShowDataContent(CK_SLOT_ID slotId);
    // The tree's 16x16 icons: group, certificate, public key, private key.
    void CreateImageList();
    // Login flag from the slot; Import and Delete follow it.
    void SetImportBtnStat(CK_SLOT_ID slotId);

    wxWindow* parentWindow = nullptr;
    CK_SLOT_ID slotId = 0;
    wxTreeCtrl* tree = nullptr;  // ID_TREECTRL_DATACONTENT
    wxButton* importButton = nullptr;
    wxButton* exportButton = nullptr;
    wxButton* viewButton = nullptr;
    wxButton* deleteButton = nullptr;
    wxStaticText* heading = nullptr;  // wxID_CERT_STATIC
    bool loggedIn = false;
};
