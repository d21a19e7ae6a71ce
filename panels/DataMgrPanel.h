// The data management panel: the objects of one token in a two-level tree
// (one group per CKA_ID, one node per certificate or key) and the object
// operations: import, certificate export, attribute view and deletion. The
// grouping, naming and token calls live in object_groups.h; this window maps
// their results to the user's messages.
#pragma once

#include <list>
#include <string>

#include <wx/panel.h>
#include <wx/treebase.h>

#include "object_groups.h"
#include "pkcs11.h"
#include "slot.h"

class wxButton;
class wxStaticText;
class wxTreeCtrl;
class wxTreeEvent;

// Per-node data of the object tree. It holds a copy of the record, not a
// pointer into the slot's object list: the monitor thread clears that list
// when the token is removed, while the tree may still be shown.
class wxCertTreeItemData : public wxTreeItemData {
public:
    explicit wxCertTreeItemData(const MGR_P11_OBJ& obj) : object(obj) {}
    const MGR_P11_OBJ* GetObject() const { return &object; }

    MGR_P11_OBJ object;
};

class wxDataMgrPanel : public wxPanel {
public:
    explicit wxDataMgrPanel(wxWindow* parent);

    // Heading and button labels (texts 10150-10154); called again after a
    // language change.
    void AddListCtrlHeader();
    // Makes the panel show this token's objects. False when the slot is
    // missing, the slot tree's selection has no item data, or no readable
    // token is present (the tree then stays empty).
    bool ShowDataContent(CK_SLOT_ID slotId);
    // The tree's 16x16 icons: group, certificate, public key, private key.
    void CreateImageList();
    // Login flag from the slot; Import and Delete follow it.
    void SetImportBtnStat(CK_SLOT_ID slotId);

    // CKA_VALUE of an object into the scratch value (emptied first).
    bool GetCertValue(CK_SLOT_ID slotId, CK_OBJECT_HANDLE handle);
    bool GetCertValue(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle);
    // The certificate's group name by the label rule; false when its value
    // cannot be read or decoded, or the rule fails.
    bool GetDisplayName(CK_OBJECT_HANDLE handle, std::string& name);
    // Scratch value into / out of the certificate value list; both empty the
    // scratch value.
    void AddCertValue2Map();
    void EraseCertValueFromMap();

    // Steps 3 and 4 of the export once a path was chosen (the handler asks
    // for it): reads the selected certificate and writes it to `path`;
    // messages go to `messageParent`.
    void ExportSelectedCert(const wxString& path, wxWindow* messageParent);

    void OnTreeSelChanged(wxTreeEvent& event);
    void OnButtonImportCert(wxCommandEvent& event);
    void OnButtonExportCert(wxCommandEvent& event);
    void OnButtonViewValue(wxCommandEvent& event);
    void OnButtonDelete(wxCommandEvent& event);
    void OnButtonFingerMgr(wxCommandEvent& event);
    // Enrolment (DataMgrEnrol.cpp): a key pair generated on the token, a
    // certificate request for the selected group's pair, a certificate's details.
    void OnButtonGenKeyPair(wxCommandEvent& event);
    void OnButtonCertRequest(wxCommandEvent& event);
    void OnButtonCertDetails(wxCommandEvent& event);
    // The CKA_ID of the key pair the selection belongs to (its group holds a
    // private key); false when there is none.
    bool SelectedKeyPairId(keydesk::ByteVector& id) const;
    // Selects the group of this CKA_ID, if shown.
    void SelectGroupOf(const keydesk::ByteVector& id);

    // The record of a node below the root, or null.
    const MGR_P11_OBJ* ObjectOf(const wxTreeItemId& item) const;
    // True for a node whose parent is not the (hidden) root.
    bool IsObjectNode(const wxTreeItemId& item) const;

    wxWindow* parentWindow = nullptr;
    CK_SLOT_ID slotId = 0;
    wxTreeCtrl* tree = nullptr;  // ID_TREECTRL_DATACONTENT
    // DER values of the token's certificates, handed as a copy to the import.
    std::list<keydesk::ByteVector> certValues;
    keydesk::ByteVector scratchValue;
    wxTreeItemId rootItem;
    wxButton* importButton = nullptr;
    wxButton* exportButton = nullptr;
    wxButton* viewButton = nullptr;
    wxButton* deleteButton = nullptr;
    wxButton* fingerButton = nullptr;  // ID_BUTTON_FINGERMGR: fingerprint tokens only
    wxButton* genKeyButton = nullptr;   // ID_BUTTON_GENKEYPAIR
    wxButton* csrButton = nullptr;      // ID_BUTTON_CSR
    wxButton* detailsButton = nullptr;  // ID_BUTTON_CERTDETAILS
    wxStaticText* heading = nullptr;  // wxID_CERT_STATIC
    bool loggedIn = false;

private:
    // Looks up and binds the enrolment buttons; their labels; their state
    // from the login flag and the selection.
    void _InitEnrolButtons();
    void _LabelEnrolButtons();
    void _UpdateEnrolButtons();
    // The shared login-state refresh: flag from the slot, Import and Delete follow.
    void _RefreshLoginState();
    // Token present (else message 5020) and user logged in (else the login
    // state is refreshed and `loggedOutText` shown).
    bool _TokenReady(CMgr_Slot* slot, const wxString& loggedOutText);
    // The user is logged in; else the login state is refreshed and the text shown.
    bool _LoggedIn(CMgr_Slot* slot, const wxString& loggedOutText);
    void _AddGroups(const keydesk::ObjectGroups& groups);
    wxTreeItemId _FirstGroup() const;
    void _Message(wxWindow* parent, const wxString& text);
    // Deletes every object of the group, then the group node; false when a
    // token call failed (the objects destroyed so far are gone).
    bool _DeleteGroup(CMgr_Slot* slot, const wxTreeItemId& group);

    wxDECLARE_EVENT_TABLE();
};
