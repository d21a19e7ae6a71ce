// The token information panel: the token's information as a Field/Value list
// and the buttons of the token's user. The action handlers open the token
// administration dialogs (TokenInfoPanelActions.cpp).
#pragma once

#include <wx/panel.h>
#include <wx/treebase.h>

#include "vendor_table.h"

class CMgr_Slot;
class wxButton;
class wxListCtrl;
class wxStaticText;

class wxTokenInfoPanel : public wxPanel {
public:
    explicit wxTokenInfoPanel(wxWindow* parent);

    void AddListCtrlHeader();
    // Refills the list for the slot and sets the buttons; false only when the
    // slot manager holds no such slot.
    bool FillListCtrlContent(unsigned long slotId, bool enableActions);
    // The same for a slot and its tree node the caller has already looked up
    // (node may be invalid); the caller holds the slot manager's lock.
    void FillListCtrlContent(CMgr_Slot* slot, const wxTreeItemId& node, bool enableActions);
    // Writes the logged-in flag of the slot's tree items; for the panel's own
    // slot also enables Login and logs the user out of the slot.
    void SetLoginState(bool loggedIn, unsigned long slotId);
    // The same for the slot (may be null) and node the caller has looked up;
    // `logOut` false when the caller has just logged the slot out itself.
    void SetLoginState(bool loggedIn, unsigned long slotId, CMgr_Slot* slot, const wxTreeItemId& node,
                       bool logOut);

    void OnButtonLogin(wxCommandEvent& event);
    void OnButtonChangeUserPin(wxCommandEvent& event);
    void OnButtonChangeTokenName(wxCommandEvent& event);
    void OnButtonChangeSOPin(wxCommandEvent& event);
    void OnButtonUnlockToken(wxCommandEvent& event);
    void OnButtonInitToken(wxCommandEvent& event);
    // The login time-out watcher's slot event.
    void SetLogOut(wxCommandEvent& event);

    wxListCtrl* list = nullptr;  // ID_LISTCTRL_TOKENINFO
    wxWindow* parentWindow = nullptr;
    unsigned long slotId = 0;
    wxStaticText* headerText = nullptr;   // wxID_TOKEN_STATIC
    wxStaticText* userHeading = nullptr;  // wxID_STATIC_USER
    wxStaticText* soHeading = nullptr;    // wxID_STATIC_SO
    VendorExtensionTable* vendorTable = nullptr;
    wxButton* loginButton = nullptr;            // ID_BUTTON_LOGIN
    wxButton* changeTokenNameButton = nullptr;  // ID_BUTTON_CHANGETOKENNAME
    wxButton* changeUserPinButton = nullptr;    // ID_BUTTON_CHANGEUSERPIN
    wxButton* changeSOPinButton = nullptr;      // ID_BUTTON_CHANGESOPIN
    wxButton* unlockTokenButton = nullptr;      // ID_BUTTON_UNLOCKTOKEN
    wxButton* initTokenButton = nullptr;        // ID_BUTTON_INITTOKEN

private:
    wxDECLARE_EVENT_TABLE();
};

// Shows the login-timer dialog for the slot, modally, with `parent` as its
// parent (the main window's and the tree's "Set Login Timer").
void OpenSetLoginTimerDialog(wxWindow* parent, unsigned long slotId);
