/*
 * Fills the tree from the slot manager's model and keeps nodes, model and right-hand panel in
 * step. A slot node hangs below the root and carries the slot's ID and kind in a wxItemData;
 * OnSelChanged picks the panel from that kind. Slot events add, relabel or remove one node, and
 * rebuild the whole tree when they concern the selected slot. Library reports refresh the slot
 * first and then touch its node and panels. currentSlotId links these paths: it tells a handler
 * whether the slot it changes is the one on display.
 */
#include "slottree.h"

#include <wx/imaglist.h>
#include <wx/listctrl.h>
#include <wx/splitter.h>
#include <wx/utils.h>
#include <wx/xrc/xmlres.h>

#include "DataMgrPanel.h"
#include "SlotInfoPanel.h"
#include "SlotsInfoPanel.h"
#include "TokenInfoPanel.h"
#include "TokenMenuRules.h"
#include "defevent.h"
#include "icons.h"
#include "slotmgr.h"
#include "wxmultilang.h"

wxSlotTree* g_SlotsTree = nullptr;
wxTreeItemId g_SelItem;

namespace {
// These indices follow the order in which the constructor adds the bitmaps to the image list;
// changing one side alone would mix up the icons.
constexpr int kImageSlot = 0;
constexpr int kImageToken = 1;
constexpr int kImageData = 2;

// The library's report, handed to the GUI thread by the core.
void SlotTreeProcessCallBack(CK_SLOT_ID slotId, unsigned long code);
}  // namespace

// The tree events are bound to window ID 1500, so they reach these handlers only in a tree created
// with that ID. Menu commands arrive here because PopupMenu is called on the tree itself.
wxBEGIN_EVENT_TABLE(wxSlotTree, wxTreeCtrl)
    EVT_TREE_SEL_CHANGED(1500, wxSlotTree::OnSelChanged)
    EVT_TREE_ITEM_RIGHT_CLICK(1500, wxSlotTree::OnItemRightClick)
    EVT_COMMAND(wxID_ANY, wxEVT_MY_CUSTOM_ON_SLOTEVENT, wxSlotTree::OnSlotEvent)
    EVT_MENU(XRCID("ID_MENUITEM_LOGIN"), wxSlotTree::OnMenuLogin)
    EVT_MENU(XRCID("ID_MENUITEM_CHANGETN"), wxSlotTree::OnMenuChangeTN)
    EVT_MENU(XRCID("ID_MENUITEM_CHANGEUPIN"), wxSlotTree::OnMenuChangeUPIN)
    EVT_MENU(XRCID("ID_MENUITEM_CHANGESOPIN"), wxSlotTree::OnMenuChangeSOPin)
    EVT_MENU(XRCID("ID_MENUITEM_UNLOCKTOKEN"), wxSlotTree::OnMenuUnlockToken)
    EVT_MENU(XRCID("ID_MENUITEM_INITTOKEN"), wxSlotTree::OnMenuInitToken)
wxEND_EVENT_TABLE()

wxSlotTree::wxSlotTree(wxWindow* parent, wxWindowID id, int hide)
    : wxTreeCtrl(parent, id, wxDefaultPosition, wxSize(330, 0),
                 wxTR_HAS_BUTTONS | wxTR_NO_LINES | wxTR_FULL_ROW_HIGHLIGHT, wxDefaultValidator,
                 "treeCtrl"),
      panelParent(parent) {
    slotsInfoPanel = new wxSlotsInfoPanel(panelParent, hide);
    slotsInfoPanel->Hide();
    tokenInfoPanel = new wxTokenInfoPanel(panelParent);
    tokenInfoPanel->Hide();
    slotInfoPanel = new wxSlotInfoPanel(panelParent);
    slotInfoPanel->Hide();
    dataMgrPanel = new wxDataMgrPanel(panelParent);
    dataMgrPanel->Hide();

    // AssignImageList below hands the list to the tree, which then deletes it.
    auto* images = new wxImageList(16, 16, true);
    images->Add(wxBitmap(slot_xpm));
    images->Add(wxBitmap(incard_xpm));
    images->Add(wxBitmap(cert_xpm));
    AssignImageList(images);

    ShowTreeContent(hide);
    hideEmptySlots = hide;

    // Added once; PrepareContextMenu only changes the state of these items before a popup.
    tokenops::AppendTokenMenuItems(&contextMenu);

    // Registered last, so a report finds the panels and the tree already built.
    SetProcessCallBackHandler(&SlotTreeProcessCallBack);
}

wxSlotTree::~wxSlotTree() {
    // Unregistered first, so that no report reaches a tree whose panels are being destroyed.
    SetProcessCallBackHandler(nullptr);
    if (g_SlotsTree == this) g_SlotsTree = nullptr;
    // The tree owns its panels, which are children of the splitter.
    for (wxWindow* panel : std::initializer_list<wxWindow*>{tokenInfoPanel, dataMgrPanel,
                                                            slotInfoPanel, slotsInfoPanel})
        if (panel != nullptr) panel->Destroy();
}

std::string wxSlotTree::_LabelledName(const CMgr_Slot* slot) {
    return slot->slotDescription + " [" + slot->tokenLabel + "]";
}

// The return value says only whether a token is present, infoValid whether its information was
// read. An unreadable token therefore gives true with infoValid false and the token icon, and an
// empty slot gives false with the slot icon.
bool wxSlotTree::MakeTokenName(CMgr_Slot* slot, std::string& label, bool& infoValid, int& image) {
    if (slot->tokenPresent && slot->tokenInfoValid) {
        label = _LabelledName(slot);
        infoValid = true;
        image = kImageToken;
        return true;
    }
    if (slot->tokenPresent) {
        label = slot->slotDescription + " " +
                std::string(__(10106, "<Card not recognized>").utf8_str());
        infoValid = false;
        image = kImageToken;
        return true;
    }
    label = slot->slotDescription + " " + std::string(__(10105, "<Card not found>").utf8_str());
    infoValid = false;
    image = kImageSlot;
    return false;
}

void wxSlotTree::ShowTreeContent(int hide) {
    hideEmptySlots = hide;
    DeleteAllItems();
    rootItem = AddRoot(__(10107, "Slot list"));
    CMgr_SlotMgr* mgr = GetMgr_SlotMgr();
    {
        auto guard = mgr->Lock();
        for (const auto& entry : mgr->slots) {
            CMgr_Slot* slot = entry.second;
            std::string label;
            bool valid = false;
            int image = kImageSlot;
            MakeTokenName(slot, label, valid, image);
            // Unreadable tokens stay in the list, since they carry the token icon too.
            if (hide == 1 && image != kImageToken) continue;
            // With valid true the kind is 1; with valid false it is 5 for the token icon and 3 for
            // the slot icon.
            const int type = valid ? kItemToken
                                   : (image == kImageToken ? kItemUnreadableToken : kItemEmptySlot);
            const bool login = slot->IsLoginAsUser();
            const wxTreeItemId node = AppendItem(rootItem, wxString::FromUTF8(label), image, image,
                                                 new wxItemData(entry.first, type, login));
            if (type == kItemToken)
                AppendItem(node, __(10108, "Data management"), kImageData, kImageData,
                           new wxItemData(entry.first, kItemDataManagement, login));
        }
    }
    Expand(rootItem);
    if (g_SlotsTree == nullptr) g_SlotsTree = this;
    SetFocus();
}

// ReplaceWindow keeps the old window alive and does not hide it, so it is hidden here first. A
// panel that already sits on the right is just shown again, which OnSelChanged relies on after
// hiding it.
void wxSlotTree::_ShowPanel(wxWindow* panel) {
    auto* splitter = wxDynamicCast(panelParent, wxSplitterWindow);
    wxWindow* right = splitter != nullptr ? splitter->GetWindow2() : nullptr;
    if (right != nullptr && right != panel) right->Hide();
    panel->Show();
    if (splitter == nullptr) return;
    if (right == nullptr)
        splitter->SplitVertically(this, panel, splitter->GetSashPosition());
    else if (right != panel)
        splitter->ReplaceWindow(right, panel);
}

void wxSlotTree::ShowSlotsInfo(int hide) {
    hideEmptySlots = hide;
    if (slotsInfoPanel == nullptr) slotsInfoPanel = new wxSlotsInfoPanel(panelParent, hide);
    slotsInfoPanel->FillListContent(hide);
    _ShowPanel(slotsInfoPanel);
}

// Searches only the root's direct children, so a data-management node, which carries the same slot
// ID one level down, is never returned. Before the first fill rootItem itself is invalid; callers
// must therefore reject an invalid item as well as the root.
wxTreeItemId wxSlotTree::GetItemIdBySlotId(unsigned long slotId) {
    if (!rootItem.IsOk()) return rootItem;
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = GetFirstChild(rootItem, cookie); child.IsOk();
         child = GetNextChild(rootItem, cookie)) {
        auto* data = dynamic_cast<wxItemData*>(GetItemData(child));
        if (data != nullptr && data->slotId == slotId) return child;
    }
    return rootItem;
}

void wxSlotTree::ModifyDataItem(unsigned long slotId, bool loggedIn) {
    const wxTreeItemId node = GetItemIdBySlotId(slotId);
    if (!node.IsOk() || node == rootItem) return;
    _ModifyDataItem(node, slotId, loggedIn);
}

// The fields are set after the tree has taken over the data object, which works because both
// pointers name the same object. An existing child is reused, so repeated calls do not add a
// second one.
void wxSlotTree::_ModifyDataItem(const wxTreeItemId& node, unsigned long slotId, bool loggedIn) {
    wxTreeItemIdValue cookie;
    wxTreeItemId child = GetFirstChild(node, cookie);
    wxItemData* data = nullptr;
    if (child.IsOk()) {
        data = dynamic_cast<wxItemData*>(GetItemData(child));
        if (data == nullptr) {
            data = new wxItemData();
            SetItemData(child, data);
        }
    } else {
        data = new wxItemData();
        child = AppendItem(node, __(10108, "Data management"), kImageData, kImageData, data);
    }
    data->type = kItemDataManagement;
    data->slotId = slotId;
    data->loggedIn = loggedIn;
}

void wxSlotTree::OnSelChanged(wxTreeEvent& /*event*/) {
    // wxBusyCursor makes wxIsBusy true, so selection changes raised while this handler or
    // OnSlotEvent is changing nodes are dropped instead of starting a second panel switch.
    if (wxIsBusy()) return;
    wxBusyCursor busy;
    // Cleared before the early returns, so the root, or a node without data, leaves no slot marked
    // as selected.
    currentSlotId = kNoSlot;
    if (g_SlotsTree == nullptr) g_SlotsTree = this;
    const wxTreeItemId item = GetSelection();
    auto* splitter = wxDynamicCast(panelParent, wxSplitterWindow);
    wxWindow* right = splitter != nullptr ? splitter->GetWindow2() : nullptr;
    if (!item.IsOk() || right == nullptr) return;

    if (item == rootItem) {
        if (slotsInfoPanel == nullptr) slotsInfoPanel = new wxSlotsInfoPanel(panelParent, hideEmptySlots);
        slotsInfoPanel->FillListContent(hideEmptySlots);
        _ShowPanel(slotsInfoPanel);
        return;
    }
    auto* data = dynamic_cast<wxItemData*>(GetItemData(item));
    if (data == nullptr) return;
    currentSlotId = data->slotId;
    switch (data->type) {
        case kItemToken:
        case kItemUnreadableToken: {
            right->Hide();
            if (tokenInfoPanel == nullptr) tokenInfoPanel = new wxTokenInfoPanel(panelParent);
            CMgr_SlotMgr* mgr = GetMgr_SlotMgr();
            auto guard = mgr->Lock();
            CMgr_Slot* slot = mgr->GetSlot(data->slotId);
            // Refreshed before the label is made, because MakeTokenName reads the slot's fields.
            if (slot != nullptr) slot->RefreshTokenInfo();
            g_SelItem = item;
            tokenInfoPanel->Show();
            if (data->type == kItemUnreadableToken) {
                tokenInfoPanel->FillListCtrlContent(data->slotId, false);
            } else if (slot != nullptr) {
                std::string label;
                bool valid = false;
                int image = kImageSlot;
                MakeTokenName(slot, label, valid, image);
                tokenInfoPanel->FillListCtrlContent(data->slotId, true);
                SetItemText(item, wxString::FromUTF8(label));
            }
            _ShowPanel(tokenInfoPanel);
            break;
        }
        case kItemDataManagement:
            right->Hide();
            dataMgrPanel->Show();
            dataMgrPanel->ShowDataContent(data->slotId);
            _ShowPanel(dataMgrPanel);
            break;
        case kItemEmptySlot:
            right->Hide();
            if (slotInfoPanel == nullptr) slotInfoPanel = new wxSlotInfoPanel(panelParent);
            slotInfoPanel->Show();
            slotInfoPanel->FillListContent(data->slotId);
            _ShowPanel(slotInfoPanel);
            break;
        default:
            break;
    }
}

bool wxSlotTree::PrepareContextMenu(const wxTreeItemId& item) {
    if (!item.IsOk()) return false;
    auto* data = dynamic_cast<wxItemData*>(GetItemData(item));
    if (data == nullptr) return false;
    CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(data->slotId);
    if (slot == nullptr) return false;
    if (data->type != kItemToken && data->type != kItemUnreadableToken) return false;
    // An unreadable token passes null, so its menu follows the rule for a null slot rather than
    // the slot's own state.
    tokenops::ApplyTokenMenuState(&contextMenu,
                                  tokenops::TokenMenuRule(data->type == kItemToken ? slot : nullptr));
    return true;
}

void wxSlotTree::OnItemRightClick(wxTreeEvent& event) {
    if (PrepareContextMenu(event.GetItem())) PopupMenu(&contextMenu, event.GetPoint());
}

void wxSlotTree::OnSlotEvent(wxCommandEvent& event) {
    auto* clientData = dynamic_cast<wxSlotEventClientData*>(event.GetClientObject());
    const unsigned long slotId = clientData != nullptr ? clientData->slotId : 0;
    delete event.GetClientObject();  // the receiver owns it
    event.SetClientObject(nullptr);

    // The lock stays held to the end, through ShowTreeContent, which takes it again; it must
    // therefore allow the same thread to lock it twice.
    CMgr_SlotMgr* mgr = GetMgr_SlotMgr();
    auto guard = mgr->Lock();
    // Any slot the model holds, 0 included: OpenSC numbers its first reader's slot 0.
    CMgr_Slot* slot = mgr->GetSlot(slotId);
    if (slot == nullptr) return;
    wxBusyCursor busy;  // IsLoginAsUser asks the token

    std::string label;
    bool valid = false;
    int image = kImageSlot;
    const bool present = MakeTokenName(slot, label, valid, image);
    // Asked once; the slot was brought up to date before the event was posted.
    const bool loggedIn = present && slot->IsLoginAsUser();

    wxTreeItemId node = GetItemIdBySlotId(slotId);
    if (node == rootItem) node = wxTreeItemId();
    if (node.IsOk()) {
        // Not null: GetItemIdBySlotId returns a slot node only when its data matched the ID.
        auto* data = dynamic_cast<wxItemData*>(GetItemData(node));
        // Starts as an empty slot; the kind is changed further down if a token is present.
        data->type = kItemEmptySlot;
        data->slotId = slotId;
        data->loggedIn = loggedIn;
        SetItemText(node, wxString::FromUTF8(label));
        SetItemImage(node, image);
        // The selected state has its own image; without this the old icon would come back on
        // selection.
        SetItemImage(node, image, wxTreeItemIcon_Selected);
    } else {
        // With its data, so that the slot's next event finds this node.
        node = AppendItem(rootItem, wxString::FromUTF8(label), image, image,
                          new wxItemData(slotId, kItemEmptySlot, loggedIn));
        Expand(rootItem);
    }

    if (slotsInfoPanel != nullptr) slotsInfoPanel->FillListContent(hideEmptySlots);

    if (present) {
        auto* data = dynamic_cast<wxItemData*>(GetItemData(node));
        if (data == nullptr) {
            data = new wxItemData(slotId, kItemEmptySlot, false);
            SetItemData(node, data);
        }
        // A readable token becomes kind 1 and gets its data-management child; an unreadable one
        // becomes kind 5 and none is created.
        data->type = valid ? kItemToken : kItemUnreadableToken;
        data->slotId = slotId;
        if (valid) _ModifyDataItem(node, slotId, loggedIn);
    } else if (slotId != currentSlotId) {
        // The selected slot is left out because the rebuild below replaces its nodes. With
        // hideEmptySlots 1, another slot that lost its token loses its child and then its own
        // node.
        DeleteChildren(node);
        if (hideEmptySlots == 1) Delete(node);
    }

    // The overview takes the place of the slot's panel, and the rebuild drops the selection. The
    // busy cursor keeps OnSelChanged from resetting currentSlotId during the rebuild, so it is
    // reset here.
    if (slotId == currentSlotId) {
        ShowSlotsInfo(hideEmptySlots);
        ShowTreeContent(hideEmptySlots);
        currentSlotId = kNoSlot;
    }
}

// The menu handlers call the token panel's button handlers, so menu and button share one course of
// action.
void wxSlotTree::OnMenuLogin(wxCommandEvent& event) {
    if (tokenInfoPanel != nullptr) tokenInfoPanel->OnButtonLogin(event);
}

void wxSlotTree::OnMenuChangeTN(wxCommandEvent& event) {
    if (tokenInfoPanel != nullptr) tokenInfoPanel->OnButtonChangeTokenName(event);
}

void wxSlotTree::OnMenuChangeUPIN(wxCommandEvent& event) {
    if (tokenInfoPanel != nullptr) tokenInfoPanel->OnButtonChangeUserPin(event);
}

void wxSlotTree::OnMenuChangeSOPin(wxCommandEvent& event) {
    if (tokenInfoPanel != nullptr) tokenInfoPanel->OnButtonChangeSOPin(event);
}

void wxSlotTree::OnMenuUnlockToken(wxCommandEvent& event) {
    if (tokenInfoPanel != nullptr) tokenInfoPanel->OnButtonUnlockToken(event);
}

void wxSlotTree::OnMenuInitToken(wxCommandEvent& event) {
    if (tokenInfoPanel != nullptr) tokenInfoPanel->OnButtonInitToken(event);
}

// A report is worked off in a fixed order: log out where the reaction asks for it, refresh the
// slot, then relabel and refill from the refreshed fields. The token panel's list is rewritten
// only for the selected slot, as it would otherwise show another token's data.
void wxSlotTree::HandleProcessCallBack(CK_SLOT_ID slotId, unsigned long code) {
    CMgr_SlotMgr* mgr = GetMgr_SlotMgr();
    auto guard = mgr->Lock();
    // One look-up of the slot and one of its node, handed down to the panels.
    CMgr_Slot* slot = mgr->GetSlot(slotId);
    if (slot == nullptr || !slot->tokenPresent) return;
    wxBusyCursor busy;  // the reactions ask the token

    const CallBackReaction reaction = CallBackReactionOf(code);
    if (reaction == CallBackReaction::LogoutAndRelabel || reaction == CallBackReaction::Logout)
        slot->LogoutUser();
    slot->RefreshTokenInfo();
    // A plain refresh ends with the model; the nodes and panels stay as they are.
    if (reaction == CallBackReaction::Refresh) return;

    const wxTreeItemId found = GetItemIdBySlotId(slotId);
    if (!found.IsOk() || found == rootItem) return;
    const wxTreeItemId node = found;
    // Row 0, column 1 takes the label; an unfilled list has no row to write to.
    const auto writeLabelRow = [this, slot]() {
        if (tokenInfoPanel != nullptr && tokenInfoPanel->list != nullptr &&
            tokenInfoPanel->list->GetItemCount() > 0)
            tokenInfoPanel->list->SetItem(0, 1, wxString::FromUTF8(slot->tokenLabel));
    };

    switch (reaction) {
        case CallBackReaction::LogoutAndRelabel:
            SetItemText(node, wxString::FromUTF8(_LabelledName(slot)));
            // The node is relabelled for any slot, the panels only when this slot is selected.
            if (slotId != currentSlotId) return;
            if (tokenInfoPanel != nullptr) {
                writeLabelRow();
                // Logged out above already.
                tokenInfoPanel->SetLoginState(false, slotId, slot, node, false);
                tokenInfoPanel->FillListCtrlContent(slot, node, slot->tokenInfoValid);
            }
            if (dataMgrPanel != nullptr) dataMgrPanel->SetImportBtnStat(slotId);
            return;
        case CallBackReaction::Logout:
            if (tokenInfoPanel != nullptr) {
                // Runs for an unselected slot as well; only the list and the import button wait
                // for the selection.
                tokenInfoPanel->SetLoginState(false, slotId, slot, node, false);
                if (slotId == currentSlotId) {
                    tokenInfoPanel->FillListCtrlContent(slot, node, slot->tokenInfoValid);
                    if (dataMgrPanel != nullptr) dataMgrPanel->SetImportBtnStat(slotId);
                }
            } else if (dataMgrPanel != nullptr) {
                dataMgrPanel->SetImportBtnStat(slotId);
            }
            return;
        case CallBackReaction::Relabel:
            SetItemText(node, wxString::FromUTF8(_LabelledName(slot)));
            if (slotId == currentSlotId) writeLabelRow();
            return;
        case CallBackReaction::Refresh:
            return;
    }
}

namespace {
void SlotTreeProcessCallBack(CK_SLOT_ID slotId, unsigned long code) {
    if (g_SlotsTree != nullptr) {
        g_SlotsTree->HandleProcessCallBack(slotId, code);
        return;
    }
    // Without a tree only the slot model follows the report.
    CMgr_SlotMgr* mgr = GetMgr_SlotMgr();
    auto guard = mgr->Lock();
    CMgr_Slot* slot = mgr->GetSlot(slotId);
    if (slot == nullptr || !slot->tokenPresent) return;
    const CallBackReaction reaction = CallBackReactionOf(code);
    // The same order as in HandleProcessCallBack: log out first, so the refresh reads the state
    // after it.
    if (reaction == CallBackReaction::LogoutAndRelabel || reaction == CallBackReaction::Logout)
        slot->LogoutUser();
    slot->RefreshTokenInfo();
}
}  // namespace
