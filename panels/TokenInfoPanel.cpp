/*
 * Shows one token's details and keeps the action buttons and the slot tree's login flags in line
 * with the slot's state. The FillListCtrlContent overload taking an ID locks the slot manager,
 * looks up slot and tree node and passes them to the other overload, which writes the rows and
 * then sets the buttons. SetLoginState works in the other direction, pushing a known login state
 * into the tree and, for the slot shown here, logging the user out. SetLogOut reacts to slot
 * events by refilling the panel if the event concerns the tree's current slot.
 */
#include "TokenInfoPanel.h"

#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/stattext.h>
#include <wx/utils.h>
#include <wx/xrc/xmlres.h>

#include "defevent.h"
#include "mgr_pkcs.h"
#include "panel_util.h"
#include "slotmgr.h"
#include "TokenMenuRules.h"
#include "slottree.h"
#include "token_text.h"
#include "wxmultilang.h"

wxBEGIN_EVENT_TABLE(wxTokenInfoPanel, wxPanel)
    EVT_BUTTON(XRCID("ID_BUTTON_LOGIN"), wxTokenInfoPanel::OnButtonLogin)
    EVT_BUTTON(XRCID("ID_BUTTON_CHANGEUSERPIN"), wxTokenInfoPanel::OnButtonChangeUserPin)
    EVT_BUTTON(XRCID("ID_BUTTON_CHANGETOKENNAME"), wxTokenInfoPanel::OnButtonChangeTokenName)
    EVT_BUTTON(XRCID("ID_BUTTON_CHANGESOPIN"), wxTokenInfoPanel::OnButtonChangeSOPin)
    EVT_BUTTON(XRCID("ID_BUTTON_UNLOCKTOKEN"), wxTokenInfoPanel::OnButtonUnlockToken)
    EVT_BUTTON(XRCID("ID_BUTTON_INITTOKEN"), wxTokenInfoPanel::OnButtonInitToken)
    EVT_COMMAND(wxID_ANY, wxEVT_MY_CUSTOM_ON_SLOTEVENT, wxTokenInfoPanel::SetLogOut)
wxEND_EVENT_TABLE()

namespace {
// These three helpers accept null, so a control the form does not contain is simply skipped.
void SetLabelOf(wxWindow* window, const wxString& text) {
    if (window != nullptr) window->SetLabel(text);
}
void ShowWindow(wxWindow* window, bool show) {
    if (window != nullptr) window->Show(show);
}
void EnableWindow(wxWindow* window, bool enable) {
    if (window != nullptr) window->Enable(enable);
}
}  // namespace

wxTokenInfoPanel::wxTokenInfoPanel(wxWindow* parent) : parentWindow(parent) {
    LoadPanelForm(this, parent, "ID_DIALOG_TOKENINFO");
    wx_ml_loadDlgStr(this);
    list = XRCCTRL(*this, "ID_LISTCTRL_TOKENINFO", wxListCtrl);
    loginButton = XRCCTRL(*this, "ID_BUTTON_LOGIN", wxButton);
    changeTokenNameButton = XRCCTRL(*this, "ID_BUTTON_CHANGETOKENNAME", wxButton);
    changeUserPinButton = XRCCTRL(*this, "ID_BUTTON_CHANGEUSERPIN", wxButton);
    changeSOPinButton = XRCCTRL(*this, "ID_BUTTON_CHANGESOPIN", wxButton);
    unlockTokenButton = XRCCTRL(*this, "ID_BUTTON_UNLOCKTOKEN", wxButton);
    initTokenButton = XRCCTRL(*this, "ID_BUTTON_INITTOKEN", wxButton);
    headerText = XRCCTRL(*this, "wxID_TOKEN_STATIC", wxStaticText);
    userHeading = XRCCTRL(*this, "wxID_STATIC_USER", wxStaticText);
    soHeading = XRCCTRL(*this, "wxID_STATIC_SO", wxStaticText);
    // May be null; it is tested, together with the function pointer, before each call through it.
    vendorTable = GetP11AuxFunc();
    AddListCtrlHeader();
    // The security officer controls and Initialize start hidden. AddListCtrlHeader hides them as
    // well, so showing one of them has to happen after both.
    ShowWindow(soHeading, false);
    ShowWindow(changeSOPinButton, false);
    ShowWindow(unlockTokenButton, false);
    ShowWindow(initTokenButton, false);
    // Renaming goes through the maker's vendor table: not shown without it.
    ShowWindow(changeTokenNameButton, tokenops::OfferedTokenActions().rename);
    Layout();
}

// Sets the button and heading texts as well as the columns, so one further call after a language
// change retranslates the whole panel. The list is checked last so that the texts are updated even
// without one.
void wxTokenInfoPanel::AddListCtrlHeader() {
    SetLabelOf(loginButton, __(10005, "Login"));
    SetLabelOf(changeTokenNameButton, __(10007, "Change Token Name"));
    SetLabelOf(changeUserPinButton, __(10006, "Change User PIN"));
    SetLabelOf(headerText, __(10003, "Token detailed infomation:"));
    SetLabelOf(userHeading, __(10004, "User Purview:"));
    SetLabelOf(soHeading, __(10008, "Secure Officer Purview:"));
    SetLabelOf(changeSOPinButton, __(10009, "Change SO PIN"));
    SetLabelOf(unlockTokenButton, __(10010, "Unlock Token"));
    SetLabelOf(initTokenButton, __(10011, "Initialize Token"));
    ShowWindow(initTokenButton, false);
    ShowWindow(soHeading, false);
    ShowWindow(changeSOPinButton, false);
    ShowWindow(unlockTokenButton, false);
    if (list == nullptr) return;
    list->DeleteAllColumns();
    list->InsertColumn(0, __(10134, "Field"), wxLIST_FORMAT_LEFT);
    list->SetColumnWidth(0, 253);
    list->InsertColumn(1, __(10136, "Value"), wxLIST_FORMAT_LEFT);
    list->SetColumnWidth(1, 670);
}

bool wxTokenInfoPanel::FillListCtrlContent(unsigned long id, bool enableActions) {
    slotId = id;
    CMgr_SlotMgr* mgr = GetMgr_SlotMgr();
    // Stays locked through the nested call, which reads the slot by pointer and relies on its
    // caller for the lock.
    auto guard = mgr->Lock();
    CMgr_Slot* slot = mgr->GetSlot(id);
    if (slot == nullptr) return false;
    // Without a tree an invalid item is passed: the rows are still written, but the buttons keep
    // their state.
    FillListCtrlContent(slot, g_SlotsTree != nullptr ? g_SlotsTree->GetItemIdBySlotId(id) : wxTreeItemId(),
                        enableActions);
    return true;
}

void wxTokenInfoPanel::FillListCtrlContent(CMgr_Slot* slot, const wxTreeItemId& item, bool enableActions) {
    const unsigned long id = slot->slotId;
    slotId = id;

    // Texts end at their first zero byte, as C strings from the token do.
    const auto utf8 = [](const std::string& s) { return wxString::FromUTF8(s.c_str()); };
    const auto memory = [](CK_ULONG bytes) {
        // A library that does not report its memory answers
        // CK_UNAVAILABLE_INFORMATION; the formula would print -1.
        return keydesk::MemoryReported(bytes) ? wxString::FromUTF8(keydesk::MemoryKbText(bytes))
                                              : __(10160, "not reported");
    };

    const std::string bytes = __(42100, "bytes").utf8_string();
    // Without the vendor table (standard mode) there is no login timer to
    // tell about: the row stays empty.
    wxString timer;
    // The timer row is settled in order: no timer support leaves it empty, a clock text from the
    // token is shown as it is, and otherwise the vendor library is asked. There a timeout of 300
    // gives "Built-in Timer available" and 0 gives "<No built-in timer>", while a failed call
    // leaves the row empty.
    const std::string clock = slot->GetTokenRetStrInfo(15);
    if (!tokenops::OfferedTokenActions().loginTimer) {
        timer.clear();
    } else if (!clock.empty()) {
        timer = utf8(clock);
    } else if (vendorTable != nullptr && vendorTable->AuxGetLoginTimeout != nullptr) {
        CK_ULONG timeout = 0;
        if (vendorTable->AuxGetLoginTimeout(id, &timeout) == CKR_OK)
            timer = timeout != 0 ? __(11128, "Built-in Timer available")
                                 : __(10128, "<No built-in timer>");
    }

    // The token name must stay the first row: after a rename or an initialisation ShowNewLabel
    // overwrites row 0, column 1 directly. The texts are all fetched before the list is cleared
    // below.
    const wxString rows[][2] = {
        {__(10112, "Token Name"),
         slot->tokenInfoValid ? utf8(slot->tokenLabel) : __(10106, "<Card not recognized>")},
        {__(10102, "Manufacturer"), utf8(slot->GetTokenRetStrInfo(11))},
        {__(10113, "Model"), utf8(slot->GetTokenRetStrInfo(12))},
        {__(10114, "Serial number"), utf8(slot->GetTokenRetStrInfo(13))},
        {__(10119, "Max PIN Length"), utf8(keydesk::PinLengthText(slot->GetTokenRetLongInfo(4), bytes))},
        {__(10120, "Min PIN Length"), utf8(keydesk::PinLengthText(slot->GetTokenRetLongInfo(5), bytes))},
        {__(10121, "Public space"), memory(slot->GetTokenRetLongInfo(1))},
        {__(10122, "Free public space"), memory(slot->GetTokenRetLongInfo(3))},
        {__(10125, "Hardware Version"),
         utf8(keydesk::DisplayHardwareVersion(slot->GetTokenRetStrInfo(16)))},
        {__(10126, "Firmware Version"),
         utf8(keydesk::DisplayFirmwareVersion(slot->GetTokenRetStrInfo(17)))},
        {__(10127, "Token Timer"), timer},
    };
    if (list != nullptr) {
        list->DeleteAllItems();
        long row = 0;
        for (const auto& r : rows) {
            list->InsertItem(row, r[0]);
            list->SetItem(row, 1, r[1]);
            ++row;
        }
    }

    // From here on only the buttons and the node's flag are concerned. Without a tree, or without
    // item data on the node, they stay as they are.
    if (g_SlotsTree == nullptr) return;
    wxItemData* data =
        item.IsOk() ? dynamic_cast<wxItemData*>(g_SlotsTree->GetItemData(item)) : nullptr;
    if (data == nullptr) return;

    // Disables the five buttons and leaves the node's login flag alone. The Initialize button is
    // not touched in either branch.
    if (!enableActions) {
        EnableWindow(loginButton, false);
        EnableWindow(changeTokenNameButton, false);
        EnableWindow(changeUserPinButton, false);
        EnableWindow(changeSOPinButton, false);
        EnableWindow(unlockTokenButton, false);
        return;
    }
    const bool loggedIn = slot->IsLoginAsUser();
    // Replaces whatever the flag held with the slot's own answer. OnButtonLogin and
    // AfterUserPinSet set it to true shortly before calling here, and this line has the last word.
    data->loggedIn = loggedIn;
    EnableWindow(loginButton, !loggedIn);
    const bool valid = slot->tokenInfoValid;
    // Login needs a valid token that is not logged in, the other four only a valid one. A valid,
    // logged-in token has Login off and the rest on; an unrecognised one has all five off.
    if (!valid) EnableWindow(loginButton, false);
    EnableWindow(changeTokenNameButton, valid);
    EnableWindow(changeUserPinButton, valid);
    EnableWindow(changeSOPinButton, valid);
    EnableWindow(unlockTokenButton, valid);
}

void wxTokenInfoPanel::SetLoginState(bool loggedIn, unsigned long id) {
    if (g_SlotsTree == nullptr) return;
    CMgr_SlotMgr* mgr = GetMgr_SlotMgr();
    auto guard = mgr->Lock();
    // Passes true for logOut, so this overload also ends the user's session when id is the slot
    // shown in the panel.
    SetLoginState(loggedIn, id, mgr->GetSlot(id), g_SlotsTree->GetItemIdBySlotId(id), true);
}

void wxTokenInfoPanel::SetLoginState(bool loggedIn, unsigned long id, CMgr_Slot* slot,
                                     const wxTreeItemId& item, bool logOut) {
    if (g_SlotsTree == nullptr) return;
    if (!item.IsOk() || item == g_SlotsTree->rootItem) return;
    auto* data = dynamic_cast<wxItemData*>(g_SlotsTree->GetItemData(item));
    // Only token nodes carry a login state here; the root and nodes of other types are left alone.
    if (data == nullptr || data->type != kItemToken) return;
    data->loggedIn = loggedIn;
    wxTreeItemIdValue cookie;
    const wxTreeItemId child = g_SlotsTree->GetFirstChild(item, cookie);
    // The token's first child is expected to be its data management node, which repeats the login
    // flag. A token without children passes on to the button step, but a first child of another
    // type ends the call.
    if (child.IsOk()) {
        auto* childData = dynamic_cast<wxItemData*>(g_SlotsTree->GetItemData(child));
        if (childData == nullptr || childData->type != kItemDataManagement) return;
        childData->loggedIn = loggedIn;
    }
    // Another slot gets its tree flags changed, but neither this panel's Login button nor that
    // slot's session is touched.
    if (id == slotId) {
        EnableWindow(loginButton, true);
        if (logOut && slot != nullptr) slot->LogoutUser();
    }
}

void wxTokenInfoPanel::SetLogOut(wxCommandEvent& event) {
    auto* clientData = dynamic_cast<wxSlotEventClientData*>(event.GetClientObject());
    const bool named = clientData != nullptr;
    // The ID is copied out first because the client data is deleted on the next line.
    const unsigned long id = named ? clientData->slotId : 0;
    delete event.GetClientObject();  // the receiver owns it
    // Cleared so that the event does not keep a pointer to the deleted object.
    event.SetClientObject(nullptr);
    // An event without slot data, or for a slot other than the tree's current one, changes nothing
    // in the panel.
    if (!named || g_SlotsTree == nullptr || id != g_SlotsTree->currentSlotId) return;
    const wxTreeItemId item = g_SlotsTree->GetItemIdBySlotId(id);
    {
        wxBusyCursor busy;  // FillListCtrlContent asks the token
        // The overload taking an ID is used because this handler does not hold the slot manager's
        // lock. It reads the login state afresh, so the buttons show what the slot reports now.
        FillListCtrlContent(id, true);
    }
    // Outside the busy cursor: the tree ignores selections while it is shown.
    if (item.IsOk()) g_SlotsTree->SelectItem(item);
    g_SlotsTree->SetFocus();
}
