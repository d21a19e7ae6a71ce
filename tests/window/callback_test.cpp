// The token library's reports through ProcessCallBack (simtokenctl callback):
// each code's reaction on the shown, logged-in token.
#include <wx/button.h>
#include <wx/listctrl.h>

#include <gtest/gtest.h>

#include "TokenInfoPanel.h"
#include "slotmgr.h"
#include "slottree.h"
#include "window_harness.h"

namespace keydesk::test {
namespace {

// Fires library reports at a running window and compares what changes with a table of expected
// reactions. The token is renamed first without the window noticing, so the old label on screen
// shows that nothing was refreshed and the new one that it was. The cases run through one
// parameterised test on the shown slot; a separate test reports on a slot that is not shown. In
// both, the token is set up before the window starts and the login comes before the report.
struct CallbackCase {
    const char* code;
    bool logsOut;         // the user is logged out and the panel shows it
    bool relabelsNode;    // the node shows the token's new label
    bool relabelsRow;     // the panel's first row shows the new label
};

class WindowCallback : public testing::TestWithParam<CallbackCase> {};

TEST_P(WindowCallback, ReactsToCode) {
    const CallbackCase c = GetParam();
    KeydeskWindow w;
    w.Ctl({"init", "--slots", "1"});
    w.Insert(1, "Alpha");
    ASSERT_TRUE(w.Start());
    CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(1);
    const std::string pin = kUserPin;
    // Logs in through the slot, not the button, and before the node is selected, so the panel is
    // filled with the logged-in state.
    ASSERT_EQ(CKR_OK, slot->LoginUser(reinterpret_cast<const unsigned char*>(pin.data()), pin.size()));
    w.Select(w.NodeOfSlot(1));
    wxTokenInfoPanel* panel = w.tree()->tokenInfoPanel;
    ASSERT_FALSE(panel->loginButton->IsEnabled());
    // The token gets a new label behind the window's back; only a report
    // that re-reads the token shows it.
    ASSERT_EQ(CKR_OK, slot->SetTokenName("Renamed"));
    const std::string oldText = w.SlotDescription(1) + " [Alpha]";
    const std::string newText = w.SlotDescription(1) + " [Renamed]";
    // The starting point of the comparison: the rename alone must not have reached the tree.
    ASSERT_EQ(oldText, w.TextOf(w.NodeOfSlot(1)));

    w.Ctl({"callback", "1", c.code});
    // The label is read under the slot manager's lock, since the report may be handled while this
    // thread looks.
    ASSERT_TRUE(w.WaitFor([&] {
        auto guard = GetMgr_SlotMgr()->Lock();
        return slot->tokenLabel == "Renamed";
    })) << "every report re-reads the token";
    // The label can change before the window has caught up. Cases that expect no change have no
    // event to wait for, so the window gets a fixed time.
    w.Pump(200);
    EXPECT_EQ(c.relabelsNode ? newText : oldText, w.TextOf(w.NodeOfSlot(1)));
    EXPECT_EQ(c.relabelsRow ? "Renamed" : "Alpha", KeydeskWindow::Cell(panel->list, 0, 1));
    EXPECT_EQ(!c.logsOut, slot->IsLoginAsUser());
    EXPECT_EQ(c.logsOut, panel->loginButton->IsEnabled());
    EXPECT_EQ(!c.logsOut, w.DataOf(w.NodeOfSlot(1))->loggedIn);
}

// Code 8 relabels node and row but keeps the login; 6 and 7 log out and refresh the panel while
// the node still ends in [Alpha]. With 4660 the label is re-read, yet the window and the login
// stay as they were.
INSTANTIATE_TEST_SUITE_P(
    Codes, WindowCallback,
    testing::Values(CallbackCase{"265", true, true, true}, CallbackCase{"266", true, true, true},
                    CallbackCase{"268", true, true, true}, CallbackCase{"269", true, true, true},
                    CallbackCase{"6", true, false, true}, CallbackCase{"7", true, false, true},
                    CallbackCase{"8", false, true, true}, CallbackCase{"4660", false, false, false}),
    [](const testing::TestParamInfo<CallbackCase>& info) {
        // Gives names such as Code265; the name must be unique and made of letters, digits or
        // underscores.
        return std::string("Code") + info.param.code;
    });

TEST(WindowCallbackOther, ReportForSlotNotShownOnlyRelabelsItsNode) {
    KeydeskWindow w;
    w.Ctl({"init", "--slots", "2"});
    w.Insert(1, "Alpha");
    w.Insert(2, "Beta");
    ASSERT_TRUE(w.Start());
    w.Select(w.NodeOfSlot(1));
    CMgr_Slot* other = GetMgr_SlotMgr()->GetSlot(2);
    const std::string pin = kUserPin;
    ASSERT_EQ(CKR_OK, other->LoginUser(reinterpret_cast<const unsigned char*>(pin.data()), pin.size()));
    ASSERT_EQ(CKR_OK, other->SetTokenName("Renamed"));
    w.Ctl({"callback", "2", "265"});
    const std::string expected = w.SlotDescription(2) + " [Renamed]";
    // Here the node is sure to change, so its text is the condition to wait for. The panel belongs
    // to slot 1 and must keep Alpha.
    ASSERT_TRUE(w.WaitFor([&] { return w.TextOf(w.NodeOfSlot(2)) == expected; }));
    EXPECT_FALSE(other->IsLoginAsUser());
    EXPECT_EQ("Alpha", KeydeskWindow::Cell(w.tree()->tokenInfoPanel->list, 0, 1));
    EXPECT_EQ(w.SlotDescription(1) + " [Alpha]", w.TextOf(w.NodeOfSlot(1)));
}

}  // namespace
}  // namespace keydesk::test
