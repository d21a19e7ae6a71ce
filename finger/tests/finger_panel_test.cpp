// The fingerprint dialogs reached from the main window: Login on a
// fingerprint token, and the manager's format, which selects the slot's node.
#include <unistd.h>

#include <wx/button.h>
#include <wx/xrc/xmlres.h>

#include "DataMgrPanel.h"
#include "TokenInfoPanel.h"
#include "TokenOpn.h"
#include "finger_testkit.h"
#include "main_window_kit.h"
#include "myframe.h"
#include "slottree.h"
#include "support/env.h"

namespace fingertest {
namespace {

using tokenopstest::Click;

class FingerWindowTest : public FingerDialogTest, protected tokenopstest::MainWindowFixture {
protected:
    std::string Fingers() const override { return "0,1"; }
    void SetUp() override {
        FingerDialogTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(OpenMainWindow("finger-window", kSlot));
    }
    void TearDown() override {
        CloseMainWindow();
        FingerDialogTest::TearDown();
    }
    void SelectToken() { SelectSlot(kSlot); }
};

// Login opens the finger dialog only for a "Fendrel5500" token (model field
// zero-padded) with an enrolled finger; otherwise the PIN dialog.
TEST_F(FingerWindowTest, LoginOpensTheFingerDialogOnlyForAFingerprintTokenWithFingers) {
    const struct {
        std::vector<std::string> insert;
        bool fingerDialog;
    } cases[] = {
        {{"--fingerprint", "--fingers", "0"}, true},
        {{"--fingerprint"}, false},                                       // no finger enrolled
        {{"--fingerprint", "--fingers", "0", "--model-pad", "blank"}, false},  // "Fendrel5500" + blanks
        {{}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.insert));
        std::vector<std::string> args = {"insert", "1", "--new", "--user-pin", kUserPin, "--min-pin", "4"};
        args.insert(args.end(), c.insert.begin(), c.insert.end());
        CtlOk(args);
        Slot()->CloseSessionHandle();
        ASSERT_TRUE(Slot()->RefreshTokenInfo());
        panel_->FillListCtrlContent(kSlot, true);

        bool sawFinger = false, sawPin = false;
        DialogHook::Get().Expect([&](wxDialog* d) {
            if (auto* finger = dynamic_cast<wxFingerRegAndVerify*>(d)) {
                sawFinger = true;
                ASSERT_TRUE(PumpUntil([&] { return !finger->StatusLog().empty(); }));
                Touch("0");
                ASSERT_TRUE(PumpUntil([&] { return !finger->IsModal(); }));
            } else {
                sawPin = dynamic_cast<wxLoginDlg*>(d) != nullptr;
                d->EndModal(wxID_CANCEL);
            }
        });
        wxCommandEvent ev;
        panel_->OnButtonLogin(ev);
        EXPECT_EQ(sawFinger, c.fingerDialog);
        EXPECT_EQ(sawPin, !c.fingerDialog);
        EXPECT_EQ(Slot()->IsLoginAsUser(), c.fingerDialog);
        if (c.fingerDialog) {
            // As after a PIN login: the token's data management node is selected.
            EXPECT_FALSE(panel_->loginButton->IsEnabled());
            ASSERT_TRUE(Child().IsOk());
            EXPECT_EQ(tree_->GetSelection(), Child());
            Slot()->LogoutUser();
            SelectToken();
        }
    }
}

// Format asks first; Yes deletes every finger, logs the user out, selects the
// slot's node and closes the manager.
TEST_F(FingerWindowTest, FormatLogsOutAndSelectsTheSlotNode) {
    const std::string pin = kUserPin;
    ASSERT_EQ(Slot()->LoginUser(reinterpret_cast<const unsigned char*>(pin.data()), pin.size()), CKR_OK);
    tree_->ModifyDataItem(kSlot, true);
    ASSERT_TRUE(Child().IsOk());
    tree_->SelectItem(Child());
    ASSERT_EQ(tree_->GetSelection(), Child());

    AnswerHook yes(wxID_YES);
    wxFingerMgrDlg mgr(kSlot, main_);
    const int result = tokenopstest::RunModal(mgr, [&] { EXPECT_TRUE(Click(&mgr, XRCID("ID_BUTTON_Finger_Format"))); });
    EXPECT_EQ(result, 1);
    ASSERT_EQ(yes.messages.size(), 1u);
    EXPECT_TRUE(yes.messages[0].StartsWith("This operation will delete all registered fingerprints in Fendrel5500"));
    EXPECT_TRUE(Enrolled().empty());
    EXPECT_FALSE(Slot()->IsLoginAsUser());
    EXPECT_EQ(tree_->GetSelection(), item_);
    EXPECT_EQ(g_SelItem, item_);
}

TEST_F(FingerWindowTest, FormatAnsweredNoChangesNothing) {
    const std::string pin = kUserPin;
    ASSERT_EQ(Slot()->LoginUser(reinterpret_cast<const unsigned char*>(pin.data()), pin.size()), CKR_OK);
    AnswerHook no(wxID_NO);
    wxFingerMgrDlg mgr(kSlot, main_);
    const int result = tokenopstest::RunModal(mgr, [&] {
        EXPECT_TRUE(Click(&mgr, XRCID("ID_BUTTON_Finger_Format")));
        EXPECT_TRUE(mgr.IsModal());
    });
    EXPECT_EQ(result, tokenopstest::kLeftOpen);
    EXPECT_EQ(no.messages.size(), 1u);
    EXPECT_EQ(Enrolled(), (std::vector<unsigned>{0, 1}));
    EXPECT_TRUE(Slot()->IsLoginAsUser());
}

// The manager opened the way the object panel's button opens it.
TEST_F(FingerWindowTest, OpenFingerManagerShowsTheManagerForTheSlot) {
    bool shown = false;
    DialogHook::Get().Expect([&](wxDialog* d) {
        shown = dynamic_cast<wxFingerMgrDlg*>(d) != nullptr;
        EXPECT_TRUE(Click(d, wxID_OK));
    });
    EXPECT_EQ(OpenFingerManager(kSlot, main_), 1);
    EXPECT_TRUE(shown);
}

// The object panel offers the manager on a fingerprint token only: its
// Fingerprints button opens the manager for the panel's slot.
TEST_F(FingerWindowTest, ObjectPanelsFingerprintsButtonOpensTheManager) {
    ASSERT_TRUE(Child().IsOk());
    tree_->SelectItem(Child());
    wxDataMgrPanel* objects = tree_->dataMgrPanel;
    ASSERT_NE(objects, nullptr);
    ASSERT_EQ(objects->slotId, kSlot);
    auto* button = XRCCTRL(*objects, "ID_BUTTON_FINGERMGR", wxButton);
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(button->IsShown());
    EXPECT_EQ(button->GetLabel(), "Fingerprints");

    bool shown = false;
    DialogHook::Get().Expect([&](wxDialog* d) {
        auto* mgr = dynamic_cast<wxFingerMgrDlg*>(d);
        shown = mgr != nullptr;
        EXPECT_TRUE(Click(d, wxID_OK));
    });
    EXPECT_TRUE(Click(objects, XRCID("ID_BUTTON_FINGERMGR")));
    EXPECT_TRUE(shown);

    // The same panel on a token without a sensor has no such button.
    CtlOk({"insert", "1", "--new", "--user-pin", kUserPin, "--min-pin", "4"});
    Slot()->CloseSessionHandle();
    ASSERT_TRUE(Slot()->RefreshTokenInfo());
    objects->ShowDataContent(kSlot);
    EXPECT_FALSE(button->IsShown());
}

}  // namespace
}  // namespace fingertest
