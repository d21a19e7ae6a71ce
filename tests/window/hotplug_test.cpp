// Tokens inserted and removed while the window runs: the monitor thread's
// slot events reach the tree, which follows them.
#include <wx/listctrl.h>

#include <gtest/gtest.h>

#include "SlotsInfoPanel.h"
#include "TokenInfoPanel.h"
#include "myframe.h"
#include "slottree.h"
#include "window_harness.h"

namespace keydesk::test {
namespace {

// Changes tokens under a running window and waits for the tree, the overview list and the right
// pane to follow. Each test sets up slots and tokens, starts the window, selects a node, makes one
// change and waits for a visible sign of it before checking the rest. Node type 3 marks an empty
// slot here and type 1 a slot with a token. Nodes are looked up again by slot after a change,
// because the tree may have been rebuilt.
TEST(WindowHotPlug, InsertIntoEmptySlotUpdatesNodeAndOverview) {
    KeydeskWindow w;
    w.Ctl({"init", "--slots", "2"});
    w.Insert(1, "Alpha");
    ASSERT_TRUE(w.Start());
    w.Select(w.tree()->rootItem);
    const wxTreeItemId node = w.NodeOfSlot(2);
    ASSERT_TRUE(node.IsOk());
    ASSERT_EQ(3, w.DataOf(node)->type);

    w.Insert(2, "Gamma");
    const std::string expected = w.SlotDescription(2) + " [Gamma]";
    // The node is looked up on each try, so a replaced item does not leave the wait with a stale
    // id.
    ASSERT_TRUE(w.WaitFor([&] { return w.TextOf(w.NodeOfSlot(2)) == expected; }))
        << "node text: " << w.TextOf(w.NodeOfSlot(2));
    const wxTreeItemId updated = w.NodeOfSlot(2);
    EXPECT_EQ(1, w.DataOf(updated)->type);
    EXPECT_EQ(1, w.tree()->GetItemImage(updated));
    // Counts direct children only, not what lies below them.
    ASSERT_EQ(1u, w.tree()->GetChildrenCount(updated, false));
    EXPECT_EQ(w.tree()->rootItem, w.tree()->GetSelection()) << "the selection stays";
    wxListCtrl* overview = w.tree()->slotsInfoPanel->list;
    ASSERT_EQ(2, overview->GetItemCount());
    // Rows count from 0, so row 1 is slot 2.
    EXPECT_EQ("Token is inserted and ready to use", KeydeskWindow::Cell(overview, 1, 1));
}

TEST(WindowHotPlug, RemovingShownTokenReturnsToOverview) {
    KeydeskWindow w;
    w.Ctl({"init", "--slots", "2"});
    w.Insert(1, "Alpha");
    w.Insert(2, "Beta");
    ASSERT_TRUE(w.Start());
    w.Select(w.NodeOfSlot(1));
    ASSERT_EQ(w.tree()->tokenInfoPanel, w.RightPane());
    ASSERT_EQ(1u, w.tree()->currentSlotId);

    w.Ctl({"remove", "1"});
    // The slot id is cleared when the shown token goes, which makes it the sign to wait for; the
    // pane and the rebuilt tree are checked after it.
    ASSERT_TRUE(w.WaitFor([&] { return w.tree()->currentSlotId == wxSlotTree::kNoSlot; }));
    EXPECT_EQ(w.tree()->slotsInfoPanel, w.RightPane());
    const wxTreeItemId node = w.NodeOfSlot(1);
    ASSERT_TRUE(node.IsOk()) << "the rebuilt tree lists the empty slot";
    EXPECT_EQ(3, w.DataOf(node)->type);
    EXPECT_EQ(w.SlotDescription(1) + " <Card not found>", w.TextOf(node));
    // Image 0 goes with the empty slot, where a slot with a token has image 1.
    EXPECT_EQ(0, w.tree()->GetItemImage(node));
    EXPECT_EQ(0u, w.tree()->GetChildrenCount(node, false));
    EXPECT_EQ(w.SlotDescription(2) + " [Beta]", w.TextOf(w.NodeOfSlot(2)));
    wxListCtrl* overview = w.tree()->slotsInfoPanel->list;
    ASSERT_EQ(2, overview->GetItemCount());
    EXPECT_EQ("<Card not found>", KeydeskWindow::Cell(overview, 0, 1));
}

TEST(WindowHotPlug, RemovedTokenNodeDisappearsWithHidingOn) {
    KeydeskWindow w;
    w.Ctl({"init", "--slots", "3"});
    w.Insert(1, "Alpha");
    w.Insert(2, "Beta");
    // The first value 1 turns on hiding of empty slots and must be stored before the window
    // starts. Of three slots two hold tokens, so two nodes are left, and one after the removal.
    w.WriteSettings(1, 1033);
    ASSERT_TRUE(w.Start());
    ASSERT_EQ(2u, w.SlotNodes().size());
    w.Select(w.tree()->rootItem);

    w.Ctl({"remove", "2"});
    ASSERT_TRUE(w.WaitFor([&] { return !w.NodeOfSlot(2).IsOk(); }));
    EXPECT_EQ(1u, w.SlotNodes().size());
    EXPECT_EQ(1, w.tree()->slotsInfoPanel->list->GetItemCount());

    // And back: inserting shows the slot again.
    w.Insert(2, "Beta2");
    ASSERT_TRUE(w.WaitFor([&] { return w.NodeOfSlot(2).IsOk(); }));
    // The new label shows that the token was read afresh and the old node text not reused.
    EXPECT_EQ(w.SlotDescription(2) + " [Beta2]", w.TextOf(w.NodeOfSlot(2)));
}

TEST(WindowHotPlug, RemovingTokenOfOtherSlotKeepsShownPanel) {
    KeydeskWindow w;
    w.Ctl({"init", "--slots", "2"});
    w.Insert(1, "Alpha");
    w.Insert(2, "Beta");
    ASSERT_TRUE(w.Start());
    w.Select(w.NodeOfSlot(1));
    ASSERT_EQ(w.tree()->tokenInfoPanel, w.RightPane());

    w.Ctl({"remove", "2"});
    // Hiding is off in this test, so the node of slot 2 stays and changes its type from 1 to 3.
    ASSERT_TRUE(w.WaitFor([&] { return w.DataOf(w.NodeOfSlot(2))->type == 3; }));
    EXPECT_EQ(0u, w.tree()->GetChildrenCount(w.NodeOfSlot(2), false));
    EXPECT_EQ(w.tree()->tokenInfoPanel, w.RightPane());
    // Slot 1 is still the current one: the removal in slot 2 must not send the user back to the
    // overview.
    EXPECT_EQ(1u, w.tree()->currentSlotId);
}

}  // namespace
}  // namespace keydesk::test
