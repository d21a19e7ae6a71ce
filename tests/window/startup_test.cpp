// Start-up of keydesk's window on the soft token: what the tree shows.
#include <algorithm>

#include <wx/listctrl.h>
#include <wx/app.h>
#include <wx/statusbr.h>
#include <wx/menu.h>
#include <wx/splitter.h>
#include <wx/toplevel.h>

#include <gtest/gtest.h>

#include "SlotsInfoPanel.h"
#include "mgr_pkcs.h"
#include "token_library.h"
#include "myframe.h"
#include "slottree.h"
#include "window_harness.h"

namespace keydesk::test {
namespace {

// Without its library keydesk shows no window, but says on standard error
// which library it tried and why the loader refused it.
TEST(WindowStartup, NoLibraryEndsWithoutWindowAndSaysWhy) {
    // Declared before the ScopedEnv so that it is destroyed after it: the variable is back to its
    // old value before the fixture goes.
    KeydeskWindow w;
    // The name lies inside the fixture's own working directory, where the test creates no such
    // file, so the loader has to refuse it.
    const std::string library = w.workDir() + "/no-such-library.so";
    ScopedEnv missing("KEYDESK_TOKEN_LIBRARY", library);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(w.Start());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(wxTopLevelWindows.empty());
    EXPECT_TRUE(w.dialogs().shown().empty()) << "start-up failures show no message box";
    // A search that may start no later than position 0 is a starts-with test: 0 means the output
    // begins with this text, and whatever the loader adds after it stays free.
    EXPECT_EQ(0, err.rfind("keydesk: cannot load the token library " + library + ": ", 0)) << err;
    EXPECT_NE(std::string::npos, err.find("No such file or directory")) << "the loader's reason: " << err;
    // One newline means exactly one finished line. A second message would make the count 2, an
    // unterminated one would make it 0.
    EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
}

// A library that loads but is no PKCS#11 module: one line naming it and why.
TEST(WindowStartup, LibraryWithoutFunctionListEndsWithoutWindowAndSaysWhy) {
    KeydeskWindow w;
    const std::string library = KEYDESK_TEST_NOT_A_MODULE;
    ScopedEnv other("KEYDESK_TOKEN_LIBRARY", library);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(w.Start());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(wxTopLevelWindows.empty());
    EXPECT_EQ("keydesk: cannot load the token library " + library +
                  ": it hands out no PKCS#11 function list (C_GetFunctionList)\n",
              err);
}

// A library whose slot list cannot be read: one line naming it.
CK_RV RefusedSlotList(CK_BBOOL, CK_SLOT_ID_PTR, CK_ULONG_PTR) { return CKR_DEVICE_ERROR; }

TEST(WindowStartup, SlotListFailureEndsWithoutWindowAndSaysSo) {
    KeydeskWindow w;
    w.Ctl({"init", "--slots", "1"});
    CK_FUNCTION_LIST* real = GetP11Func();
    ASSERT_NE(nullptr, real);
    // A copy of the real list with one entry swapped: every other call still reaches the soft
    // token, so start-up gets as far as asking for the slots.
    CK_FUNCTION_LIST refusing = *real;
    refusing.C_GetSlotList = &RefusedSlotList;
    p11Func = &refusing;  // start-up keeps a bound library
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(w.Start());
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Put back before the checks, because the replacement is a local variable and p11Func would
    // point to a dead object once the test body ends.
    p11Func = real;
    EXPECT_TRUE(wxTopLevelWindows.empty());
    EXPECT_EQ("keydesk: the token library " + std::string(keydesk::TokenLibraryPath()) +
                  " could not list its slots\n",
              err);
}

TEST(WindowStartup, NoSlotsGivesEmptyTree) {
    KeydeskWindow w;  // a soft token without any reader slot
    ASSERT_TRUE(w.Start());
    ASSERT_NE(nullptr, w.tree());
    EXPECT_TRUE(w.SlotNodes().empty());
    // The root item carries the heading and exists even without slots; SlotNodes leaves it out,
    // which is why that list can be empty here.
    EXPECT_EQ("Slot list", w.TextOf(w.tree()->rootItem));
    EXPECT_EQ(0, w.tree()->slotsInfoPanel->list->GetItemCount());
    EXPECT_EQ(w.tree()->slotsInfoPanel, w.RightPane()) << "the slots overview is shown first";
}

// One start-up with a given hide flag. The flag goes into the settings file and must come back in
// the frame; types lists the node kinds the tree should then hold, so {1, 5} means that slot 3 has
// no node.
struct HideCase {
    int32_t hide;
    std::vector<int> types;  // node kinds in slot order
};

class WindowStartupHide : public testing::TestWithParam<HideCase> {};

// Slot 1: a readable token, slot 2: a token whose C_GetTokenInfo fails,
// slot 3: an empty reader.
TEST_P(WindowStartupHide, NodesFollowTokensAndHideFlag) {
    const HideCase c = GetParam();
    KeydeskWindow w;
    w.Ctl({"init", "--slots", "3"});
    w.Insert(1, "Alpha");
    w.Insert(2, "Beta");
    w.Ctl({"fail", "2", "C_GetTokenInfo", "0x30"});
    // Written before Start, since the frame's flag is compared with this value at the end and
    // nothing else in the test sets it.
    w.WriteSettings(c.hide, 1033);
    ASSERT_TRUE(w.Start());

    const std::vector<wxTreeItemId> nodes = w.SlotNodes();
    // Fatal on purpose: the loop indexes the expected types by node position and would read past
    // their end if the tree held more nodes.
    ASSERT_EQ(c.types.size(), nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
        // Slot ids count from 1, node positions from 0. This holds with hidden slots too, because
        // the one that can be missing, slot 3, comes last.
        const unsigned long slotId = i + 1;
        wxItemData* data = w.DataOf(nodes[i]);
        ASSERT_NE(nullptr, data);
        EXPECT_EQ(slotId, data->slotId);
        EXPECT_EQ(c.types[i], data->type) << "slot " << slotId;
        const std::string description = w.SlotDescription(slotId);
        // Type 1 shows the token label in brackets, type 5 an unreadable token, and the remaining
        // type 3 an empty reader.
        const std::string expected =
            data->type == 1 ? description + " [Alpha]"
                            : description + (data->type == 5 ? " <Card not recognized>"
                                                             : " <Card not found>");
        EXPECT_EQ(expected, w.TextOf(nodes[i]));
        // The picture follows the presence of a token, not its readability: types 1 and 5 both use
        // image 1, and only the empty reader uses image 0.
        EXPECT_EQ(data->type == 3 ? 0 : 1, w.tree()->GetItemImage(nodes[i]));
        // Only a readable token has the "Data management" child.
        if (data->type == 1) {
            ASSERT_EQ(1u, w.tree()->GetChildrenCount(nodes[i], false));
            wxTreeItemIdValue cookie;
            const wxTreeItemId child = w.tree()->GetFirstChild(nodes[i], cookie);
            EXPECT_EQ("Data management", w.TextOf(child));
            ASSERT_NE(nullptr, w.DataOf(child));
            EXPECT_EQ(2, w.DataOf(child)->type);
            EXPECT_EQ(2, w.tree()->GetItemImage(child));
        } else {
            EXPECT_EQ(0u, w.tree()->GetChildrenCount(nodes[i], false));
        }
    }
    EXPECT_EQ(c.hide, w.frame()->hideEmptySlots);
}

// Flags 0 and 2 expect the same three nodes and only flag 1 drops the empty reader. Flag 2 still
// has its own case, because the frame must keep it as 2.
INSTANTIATE_TEST_SUITE_P(HideFlags, WindowStartupHide,
                         testing::Values(HideCase{0, {1, 5, 3}}, HideCase{1, {1, 5}},
                                         HideCase{2, {1, 5, 3}}),
                         [](const testing::TestParamInfo<HideCase>& info) {
                             return "Hide" + std::to_string(info.param.hide);
                         });

// The tokens go in as 3, then 2, so a list in order of insertion would fail: the rows have to
// follow the slot ids. Slot 1 stays empty and still gets a row.
TEST(WindowStartup, OverviewListsSlotsInOrderWithStatus) {
    KeydeskWindow w;
    w.Ctl({"init", "--slots", "3"});
    w.Insert(3, "Gamma");
    w.Insert(2, "Beta");
    w.Ctl({"fail", "2", "C_GetTokenInfo", "0x30"});
    ASSERT_TRUE(w.Start());
    wxListCtrl* list = w.tree()->slotsInfoPanel->list;
    ASSERT_EQ(3, list->GetItemCount());
    const char* statuses[] = {"<Card not found>", "Token is inserted but cannot be recognized",
                              "Token is inserted and ready to use"};
    // Rows count from 0 and slots from 1, so row 0 describes slot 1, the empty reader, and row 2
    // describes slot 3, the readable token.
    for (long row = 0; row < 3; ++row) {
        EXPECT_EQ(w.SlotDescription(row + 1), KeydeskWindow::Cell(list, row, 0));
        EXPECT_EQ(statuses[row], KeydeskWindow::Cell(list, row, 1));
    }
}

TEST(WindowStartup, MainWindowLayout) {
    KeydeskWindow w;
    w.Ctl({"init", "--slots", "1"});
    ASSERT_TRUE(w.Start());
    wxMainFrame* frame = w.frame();
    ASSERT_NE(nullptr, frame);
    // Gives the toolkit time to show the frame and settle its layout before visibility, sizes and
    // sash position are read.
    w.Pump(300);
    EXPECT_TRUE(frame->IsShown());
    EXPECT_EQ(frame, wxTheApp->GetTopWindow());
    EXPECT_EQ("Corvane Keydesk(User)", std::string(frame->GetTitle().utf8_str()));
    EXPECT_EQ(wxSize(800, 600), frame->GetMinSize());
    ASSERT_NE(nullptr, frame->GetStatusBar());
    EXPECT_EQ("1.1.22.902", std::string(frame->GetStatusBar()->GetStatusText(0).utf8_str()));
    EXPECT_EQ(frame->slotTree, frame->splitter->GetWindow1());
    // The sash stands 10 pixels above the smallest pane size checked next (248 against 238), so
    // that minimum does not push it aside.
    EXPECT_EQ(248, frame->splitter->GetSashPosition());
    EXPECT_EQ(238, frame->splitter->GetMinimumPaneSize());
    wxMenuBar* bar = frame->GetMenuBar();
    ASSERT_NE(nullptr, bar);
    // Fatal, because the loop below asks for the labels at positions 0 to 3.
    ASSERT_EQ(4u, bar->GetMenuCount());
    // GetMenuLabel keeps the ampersands that mark the access keys, so a changed access key fails
    // here as well.
    const char* titles[] = {"&File", "&View", "&Operation", "A&bout"};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(titles[i], std::string(bar->GetMenuLabel(i).utf8_str()));
}

}  // namespace
}  // namespace keydesk::test
