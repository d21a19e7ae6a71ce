// The tree of slots and tokens in the left pane of the main window. It owns
// the four right-hand panels and swaps them into the splitter's right pane,
// follows the monitor thread's slot events and handles the token library's
// ProcessCallBack reports.
#pragma once

#include <string>

#include <wx/menu.h>
#include <wx/treectrl.h>

#include "pkcs11.h"

class CMgr_Slot;
class wxDataMgrPanel;
class wxSlotInfoPanel;
class wxSlotsInfoPanel;
class wxTokenInfoPanel;

// Node kinds of wxItemData::type (named here; the tree and the panels use
// these names, never the numbers).
enum SlotTreeItemType {
    kItemToken = 1,           // a token whose information was read
    kItemDataManagement = 2,  // the "Data management" child of a kind-1 node
    kItemEmptySlot = 3,       // a slot without a token
    kItemUnreadableToken = 5  // a token whose information cannot be read
};

// Per-node data of slot nodes and data-management nodes.
class wxItemData : public wxTreeItemData {
public:
    wxItemData(unsigned long id = 0, int kind = 0, bool login = false)
        : slotId(id), type(kind), loggedIn(login) {}

    unsigned long slotId;
    int type;
    bool loggedIn;
};

class wxSlotTree : public wxTreeCtrl {
public:
    wxSlotTree(wxWindow* parent, wxWindowID id, int hideEmptySlots);
    ~wxSlotTree() override;

    // Rebuilds the whole tree; slots without a token are left out only when
    // the flag is 1.
    void ShowTreeContent(int hideEmptySlots);
    // Shows the slots overview in the splitter's right pane.
    void ShowSlotsInfo(int hideEmptySlots);
    // Label, information flag and image index of a slot's node; true when a
    // token is present. The caller holds the slot manager's lock.
    bool MakeTokenName(CMgr_Slot* slot, std::string& label, bool& infoValid, int& image);
    // The slot's node, or the root item when no node carries that slot ID.
    wxTreeItemId GetItemIdBySlotId(unsigned long slotId);
    // Creates or refreshes the slot's data-management child.
    void ModifyDataItem(unsigned long slotId, bool loggedIn);

    // Sets the context menu's items for the node; false when the node gets no
    // menu (no item data or slot, a data-management node, an empty slot).
    bool PrepareContextMenu(const wxTreeItemId& item);

    void OnSelChanged(wxTreeEvent& event);
    void OnItemRightClick(wxTreeEvent& event);
    void OnSlotEvent(wxCommandEvent& event);
    void OnMenuLogin(wxCommandEvent& event);
    void OnMenuChangeTN(wxCommandEvent& event);
    void OnMenuChangeUPIN(wxCommandEvent& event);
    // The security officer's actions, whose panel buttons are hidden.
    void OnMenuChangeSOPin(wxCommandEvent& event);
    void OnMenuUnlockToken(wxCommandEvent& event);
    void OnMenuInitToken(wxCommandEvent& event);

    // The library's report for a slot (runs on the GUI thread).
    void HandleProcessCallBack(CK_SLOT_ID slotId, unsigned long code);

    wxTokenInfoPanel* tokenInfoPanel = nullptr;
    wxDataMgrPanel* dataMgrPanel = nullptr;
    wxSlotInfoPanel* slotInfoPanel = nullptr;
    wxSlotsInfoPanel* slotsInfoPanel = nullptr;
    wxTreeItemId rootItem;
    // No slot's node is selected. Not 0: a library may number a slot 0
    // (OpenSC numbers its first reader so).
    static constexpr unsigned long kNoSlot = ~0UL;
    // The slot whose node (or data node) is selected, else kNoSlot.
    unsigned long currentSlotId = kNoSlot;
    wxWindow* panelParent = nullptr;
    int hideEmptySlots = 0;
    wxMenu contextMenu;

private:
    // ModifyDataItem for a node the caller has found.
    void _ModifyDataItem(const wxTreeItemId& node, unsigned long slotId, bool loggedIn);
    // Hides the splitter's right window and puts `panel` there.
    void _ShowPanel(wxWindow* panel);
    // "slotDescription [tokenLabel]", the form the library's reports use.
    static std::string _LabelledName(const CMgr_Slot* slot);

    wxDECLARE_EVENT_TABLE();
};

// The slot tree; set by the first ShowTreeContent or OnSelChanged.
extern wxSlotTree* g_SlotsTree;
// The node of the token last shown in the token information panel.
extern wxTreeItemId g_SelItem;
