// Menu state of the main window and the slot tree's context menu.
#include <gtest/gtest.h>
#include <wx/menu.h>
#include <wx/utils.h>
#include <wx/xrc/xmlres.h>

#include "SlotsInfoPanel.h"
#include "myframe.h"
#include "slotmgr.h"
#include "slottree.h"
#include "window_harness.h"

namespace keydesk::test {
namespace {

// Starts a main window over simulated slots and checks which token commands are enabled for each
// kind of selected node, in the menu bar and in the tree's context menu, and when the right pane
// follows a selection. Each test builds a KeydeskWindow, fills it with ThreeSlots before Start,
// then selects nodes or sends events. The States overloads turn the enabled flags into a vector in
// the order of this array, and the tests compare it whole with kAll, kNone or kAllButLogin, so the
// array and those vectors must change together.
const char* const kTokenItems[] = {"ID_MENUITEM_SET_LOGIN_TIMER", "ID_MENUITEM_LOGIN",
                                   "ID_MENUITEM_CHANGETN",        "ID_MENUITEM_CHANGEUPIN",
                                   "ID_MENUITEM_CHANGESOPIN",     "ID_MENUITEM_UNLOCKTOKEN",
                                   "ID_MENUITEM_INITTOKEN"};

std::vector<bool> States(wxMenuBar* bar) {
    std::vector<bool> s;
    for (const char* name : kTokenItems) s.push_back(bar->IsEnabled(XRCID(name)));
    return s;
}

std::vector<bool> States(wxMenu& menu) {
    std::vector<bool> s;
    for (const char* name : kTokenItems) s.push_back(menu.IsEnabled(XRCID(name)));
    return s;
}

const std::vector<bool> kAll(7, true);
const std::vector<bool> kNone(7, false);
// Index 1 is ID_MENUITEM_LOGIN, the one command that goes off once the user is logged in.
const std::vector<bool> kAllButLogin = {true, false, true, true, true, true, true};

// Slot 1 readable token, slot 2 unreadable token, slot 3 empty.
void ThreeSlots(KeydeskWindow& w) {
    w.Ctl({"init", "--slots", "3"});
    w.Insert(1, "Alpha");
    w.Insert(2, "Beta");
    // The token stays inserted and just its info call fails, so slot 2 differs from the empty slot
    // 3.
    w.Ctl({"fail", "2", "C_GetTokenInfo", "0x30"});
}

TEST(WindowMenus, OperationMenuFollowsSelection) {
    KeydeskWindow w;
    ThreeSlots(w);
    ASSERT_TRUE(w.Start());
    wxMainFrame* frame = w.frame();
    wxMenuBar* bar = frame->GetMenuBar();

    w.Select(w.NodeOfSlot(1));
    frame->OnUpdateMenu();
    EXPECT_EQ(kAll, States(bar));
    EXPECT_FALSE(bar->IsChecked(XRCID("ID_MENUITEM_HIDEEMPTYSLOT")));

    CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(1);
    const std::string pin = kUserPin;
    // The login goes through the slot object, with no dialog and no new selection; the next
    // OnUpdateMenu must find the changed state by itself.
    ASSERT_EQ(CKR_OK, slot->LoginUser(reinterpret_cast<const unsigned char*>(pin.data()), pin.size()));
    frame->OnUpdateMenu();
    EXPECT_EQ(kAllButLogin, States(bar));

    w.Select(w.NodeOfSlot(3));
    frame->OnUpdateMenu();
    EXPECT_EQ(kNone, States(bar));

    // Without a selection the items keep their state.
    w.Select(w.NodeOfSlot(1));
    frame->OnUpdateMenu();
    EXPECT_EQ(kAllButLogin, States(bar));
    // The mixed pattern kAllButLogin is in place before this, so a reset to all on or all off
    // would both show.
    w.tree()->Unselect();
    frame->OnUpdateMenu();
    EXPECT_EQ(kAllButLogin, States(bar));

    w.Select(w.tree()->rootItem);
    frame->OnUpdateMenu();
    EXPECT_EQ(kNone, States(bar));
}

TEST(WindowMenus, ContextMenuOnlyForTokens) {
    KeydeskWindow w;
    ThreeSlots(w);
    ASSERT_TRUE(w.Start());
    wxSlotTree* tree = w.tree();
    // The node must still count as a token node although its info cannot be read; that is why a
    // menu opens for it with all items disabled.
    ASSERT_EQ(5, w.DataOf(w.NodeOfSlot(2))->type);

    EXPECT_TRUE(tree->PrepareContextMenu(w.NodeOfSlot(2)));
    EXPECT_EQ(kNone, States(tree->contextMenu));
    // A readable token after an unreadable one: the items are enabled again.
    EXPECT_TRUE(tree->PrepareContextMenu(w.NodeOfSlot(1)));
    EXPECT_EQ(kAll, States(tree->contextMenu));

    wxTreeItemIdValue cookie;
    EXPECT_FALSE(tree->PrepareContextMenu(tree->GetFirstChild(w.NodeOfSlot(1), cookie)))
        << "data-management node";
    EXPECT_FALSE(tree->PrepareContextMenu(w.NodeOfSlot(3))) << "empty slot";
    EXPECT_FALSE(tree->PrepareContextMenu(tree->rootItem));
}

TEST(WindowMenus, SlotInfoSelectsRootAndShowsOverview) {
    KeydeskWindow w;
    ThreeSlots(w);
    ASSERT_TRUE(w.Start());
    w.Select(w.NodeOfSlot(3));
    // Starting from another pane proves that the menu event below brings the overview up.
    ASSERT_NE(w.tree()->slotsInfoPanel, w.RightPane());
    wxCommandEvent menu(wxEVT_MENU, XRCID("ID_MENUITEM_SLOTINFO"));
    w.frame()->GetEventHandler()->ProcessEvent(menu);
    w.Pump(50);
    EXPECT_EQ(w.tree()->rootItem, w.tree()->GetSelection());
    EXPECT_EQ(w.tree()->slotsInfoPanel, w.RightPane());
    EXPECT_EQ(wxSlotTree::kNoSlot, w.tree()->currentSlotId);
}

TEST(WindowMenus, SelectionDuringBusyCursorChangesNothing) {
    KeydeskWindow w;
    ThreeSlots(w);
    ASSERT_TRUE(w.Start());
    w.Select(w.tree()->rootItem);
    {
        // The cursor object ends with this block, before Pump runs, so the check also covers a
        // selection applied late, after the busy state is over.
        wxBusyCursor busy;  // as while a long dialog operation runs
        w.tree()->SelectItem(w.NodeOfSlot(1));
    }
    w.Pump(50);
    EXPECT_EQ(w.tree()->slotsInfoPanel, w.RightPane());
    EXPECT_EQ(wxSlotTree::kNoSlot, w.tree()->currentSlotId);
}

}  // namespace
}  // namespace keydesk::test
