// The token information panel's six action handlers and the menu items that
// call them, in the real main window on the soft token.
#include <unistd.h>

#include <cstring>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/listctrl.h>
#include <wx/xrc/xmlres.h>

#include "TokenInfoPanel.h"
#include "TokenOpn.h"
#include "main_window_kit.h"
#include "myframe.h"
#include "slottree.h"
#include "support/env.h"
#include "token_admin.h"
#include "tokenops_testkit.h"
#include "wrapped_library.h"

namespace tokenopstest {
namespace {

// Each test starts with the main window open, the token's node selected and the user logged out.
// Most steps queue a script with DialogHook first and then call a handler, because the handler
// does not return until its modal dialog has ended.
class PanelActionsTest : public TokenOpsTest, protected MainWindowFixture {
protected:
    void SetUp() override {
        TokenOpsTest::SetUp();
        // A fatal failure or a skip in the base SetUp returns from that function alone, so it has
        // to be checked here before a window is opened on a token that is not ready.
        if (HasFatalFailure() || IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(OpenMainWindow("tokenops-panel", kSlot));
        ASSERT_TRUE(panel_->loginButton->IsEnabled());
    }
    void TearDown() override {
        // The window goes before the token set-up it works on, the reverse of SetUp. GoogleTest
        // calls TearDown even after a failed SetUp, and CloseMainWindow copes with a window that
        // was not created.
        CloseMainWindow();
        TokenOpsTest::TearDown();
    }

    // The cast gives null for a node without data or with data of another type, so tests check the
    // result before they use it.
    wxItemData* Data(const wxTreeItemId& id) { return dynamic_cast<wxItemData*>(tree_->GetItemData(id)); }
    // The event goes to the frame under the item's XRC id, as a chosen menu item would send it, so
    // the frame's own event binding is tested as well as the panel's handler.
    void Menu(const char* name) {
        wxCommandEvent ev(wxEVT_MENU, XRCID(name));
        ev.SetEventObject(main_);
        main_->GetEventHandler()->ProcessEvent(ev);
    }
    std::string SlotDescription() {
        // The returned string is built before the guard is released, so the description is copied
        // under the slot manager's lock.
        auto guard = GetMgr_SlotMgr()->Lock();
        return Slot()->slotDescription;
    }
    // The PIN dialogs share these three field names. The order is the current PIN (the SO PIN for
    // the SO dialogs), the new PIN, then its confirmation.
    static void Fill3(wxDialog* d, const char* a, const char* b, const char* c) {
        Type(d, "ID_TEXTCTRL_PIN", a);
        Type(d, "ID_TEXTCTRL_NEWPIN", b);
        Type(d, "ID_TEXTCTRL_CONFIRMPIN", c);
    }

};

void LoginScript(wxDialog* d) {
    Type(d, "ID_TEXTCTRL_USERPIN", "1234");
    EXPECT_TRUE(Click(d, wxID_OK));
}

// A login must show in several places: the slot object, the disabled login button, and the flags
// of both the token node and its data management child. The selection also moves from the token to
// that child, which leaves the token node expanded.
TEST_F(PanelActionsTest, LoginMarksTheTokenLoggedInAndSelectsDataManagement) {
    DialogHook::Get().Expect(LoginScript);
    wxCommandEvent ev;
    panel_->OnButtonLogin(ev);
    EXPECT_TRUE(Slot()->IsLoginAsUser());
    EXPECT_TRUE(DialogHook::Get().messages.empty());
    EXPECT_FALSE(panel_->loginButton->IsEnabled());
    ASSERT_NE(Data(item_), nullptr);
    EXPECT_TRUE(Data(item_)->loggedIn);
    const wxTreeItemId child = Child();
    ASSERT_TRUE(child.IsOk());
    ASSERT_NE(Data(child), nullptr);
    EXPECT_EQ(Data(child)->type, kItemDataManagement);
    EXPECT_TRUE(Data(child)->loggedIn);
    EXPECT_EQ(tree_->GetSelection(), child);
    EXPECT_TRUE(tree_->IsExpanded(item_));
}

TEST_F(PanelActionsTest, OperationMenuLoginRunsTheSameHandler) {
    DialogHook::Get().Expect(LoginScript);
    Menu("ID_MENUITEM_LOGIN");
    EXPECT_TRUE(Slot()->IsLoginAsUser());
    EXPECT_EQ(tree_->GetSelection(), Child());
}

TEST_F(PanelActionsTest, CancelledLoginChangesNothing) {
    DialogHook::Get().Expect([](wxDialog* d) { d->EndModal(wxID_CANCEL); });
    wxCommandEvent ev;
    panel_->OnButtonLogin(ev);
    EXPECT_FALSE(Slot()->IsLoginAsUser());
    EXPECT_TRUE(panel_->loginButton->IsEnabled());
    // The selection stays on the token node, whereas a successful login moves it to the child.
    EXPECT_EQ(tree_->GetSelection(), item_);
}

// In wx labels an ampersand can mark a shortcut letter and vanish from view. The name must come
// through unchanged in the token, in the tree text "<slot description> [R&D Lab]" and in row 0 of
// the list.
TEST_F(PanelActionsTest, RenameShowsTheNewLabelInTreeAndListWithItsAmpersand) {
    DialogHook::Get().Expect([&](wxDialog* d) {
        Type(d, "ID_TEXTCTRL_TOKENNAME", "R&D Lab");
        EXPECT_TRUE(Click(d, wxID_OK));
    });
    Menu("ID_MENUITEM_CHANGETN");
    EXPECT_EQ(TokenLabel(), "R&D Lab");
    EXPECT_EQ(tree_->GetItemText(item_), wxString::FromUTF8(SlotDescription() + " [R&D Lab]"));
    EXPECT_EQ(panel_->list->GetItemText(0, 1), "R&D Lab");
    ASSERT_EQ(DialogHook::Get().messages.size(), 1u);
    EXPECT_EQ(DialogHook::Get().messages[0].message, "Change token name successfully!");
    // The box's parent is the finished dialog, which is hidden by then, so the
    // toolkit puts the box over a shown window instead: not checked here.
}

TEST_F(PanelActionsTest, ChangeUserPinReportsSuccessAndTheTokenShowsLoggedOut) {
    // This login goes straight to the slot object, without the panel, so that there is a session
    // for the PIN change to end. The 4 is the length of the user PIN.
    ASSERT_EQ(Slot()->LoginUser(reinterpret_cast<const unsigned char*>(kUserPin), 4), CKR_OK);
    DialogHook::Get().Expect([](wxDialog* d) {
        Fill3(d, "1234", "4321", "4321");
        EXPECT_TRUE(Click(d, wxID_OK));
    });
    Menu("ID_MENUITEM_CHANGEUPIN");
    ASSERT_EQ(DialogHook::Get().messages.size(), 1u);
    EXPECT_EQ(DialogHook::Get().messages[0].message, "Change User PIN successfully!");
    EXPECT_FALSE(Slot()->IsLoginAsUser());
    // The flags follow the token's real state: logged out.
    EXPECT_TRUE(panel_->loginButton->IsEnabled());
    ASSERT_NE(Data(item_), nullptr);
    EXPECT_FALSE(Data(item_)->loggedIn);
    ASSERT_TRUE(Child().IsOk());
    EXPECT_FALSE(Data(Child())->loggedIn);
    EXPECT_EQ(TryLogin(CKU_USER, "4321"), CKR_OK);
}

TEST_F(PanelActionsTest, CancelledChangeUserPinRereadsAndEnablesLogin) {
    // The button is disabled by hand while the token is logged out. Finding it enabled after a
    // cancel shows that the handler read the token's state again.
    panel_->loginButton->Disable();
    DialogHook::Get().Expect([](wxDialog* d) { d->EndModal(wxID_CANCEL); });
    wxCommandEvent ev;
    panel_->OnButtonChangeUserPin(ev);
    EXPECT_TRUE(panel_->loginButton->IsEnabled());
    EXPECT_TRUE(DialogHook::Get().messages.empty());
}

// About refusals: one wrong SO PIN.
TEST_F(PanelActionsTest, ChangeSOPinWithAWrongPinStillMarksTheUserLoggedOut) {
    DialogHook::Get().Expect(LoginScript);
    wxCommandEvent ev;
    panel_->OnButtonLogin(ev);
    ASSERT_TRUE(Slot()->IsLoginAsUser());
    ASSERT_TRUE(Data(item_)->loggedIn);
    tree_->SelectItem(item_);  // back to the token information panel

    DialogHook::Get().Expect([](wxDialog* d) {
        // The new PIN and its confirmation are valid and equal, so the wrong SO PIN is the one
        // thing left to refuse.
        Fill3(d, "99999999", "4321", "4321");
        EXPECT_TRUE(Click(d, wxID_OK));
    });
    panel_->OnButtonChangeSOPin(ev);
    ASSERT_EQ(DialogHook::Get().messages.size(), 1u);
    EXPECT_TRUE(DialogHook::Get().messages[0].message.StartsWith("Wrong SO PIN."));
    // The user was logged in before the attempt. The refused SO login still ends that session, and
    // the flags of both nodes and the login button have to follow.
    EXPECT_FALSE(Slot()->IsLoginAsUser());
    EXPECT_FALSE(Data(item_)->loggedIn);
    EXPECT_FALSE(Data(Child())->loggedIn);
    EXPECT_TRUE(panel_->loginButton->IsEnabled());
}

TEST_F(PanelActionsTest, ChangeSOPinReportsSuccess) {
    DialogHook::Get().Expect([](wxDialog* d) {
        Fill3(d, "87654321", "24682468", "24682468");
        EXPECT_TRUE(Click(d, wxID_OK));
    });
    wxCommandEvent ev;
    panel_->OnButtonChangeSOPin(ev);
    ASSERT_EQ(DialogHook::Get().messages.size(), 1u);
    EXPECT_EQ(DialogHook::Get().messages[0].message, "Change SO PIN successfully!");
    EXPECT_EQ(TryLogin(CKU_SO, "24682468"), CKR_OK);
}

// The user PIN need not be locked: the SO PIN alone is enough to set a new one, and the login with
// 7777 proves it took effect.
TEST_F(PanelActionsTest, UnlockReportsSuccess) {
    DialogHook::Get().Expect([](wxDialog* d) {
        Fill3(d, "87654321", "7777", "7777");
        EXPECT_TRUE(Click(d, wxID_OK));
    });
    wxCommandEvent ev;
    panel_->OnButtonUnlockToken(ev);
    ASSERT_EQ(DialogHook::Get().messages.size(), 1u);
    EXPECT_EQ(DialogHook::Get().messages[0].message, "Unlock token successfully!");
    EXPECT_TRUE(panel_->loginButton->IsEnabled());
    EXPECT_EQ(TryLogin(CKU_USER, "7777"), CKR_OK);
}

TEST_F(PanelActionsTest, InitialiseShowsTheNewLabelAndReportsSuccess) {
    DialogHook::Get().Expect([](wxDialog* d) {
        Fill3(d, "87654321", "5555", "5555");
        // The spaces around the name are dropped, so the token, the tree and the list show
        // "Fresh".
        Type(d, "ID_TEXTCTRL_TOKENNAME", " Fresh ");
        EXPECT_TRUE(Click(d, wxID_OK));
    });
    wxCommandEvent ev;
    panel_->OnButtonInitToken(ev);
    ASSERT_EQ(DialogHook::Get().messages.size(), 1u);
    EXPECT_EQ(DialogHook::Get().messages[0].message, "Inistialize token successfully!");
    EXPECT_EQ(TokenLabel(), "Fresh");
    EXPECT_EQ(tree_->GetItemText(item_), wxString::FromUTF8(SlotDescription() + " [Fresh]"));
    EXPECT_EQ(panel_->list->GetItemText(0, 1), "Fresh");
    ASSERT_NE(Data(item_), nullptr);
    // The same tree item must still stand for the token after initialisation, with a data
    // management node below it.
    EXPECT_EQ(Data(item_)->type, kItemToken);
    ASSERT_TRUE(Child().IsOk());
    EXPECT_EQ(Data(Child())->type, kItemDataManagement);
    EXPECT_EQ(TryLogin(CKU_USER, "5555"), CKR_OK);
}

// Checking the box on a token without a time-out offers one minute. The script leaves the slider
// alone, so 60000 ms is stored.
TEST_F(PanelActionsTest, SetLoginTimerMenuOpensTheTimerDialogForTheSelectedToken) {
    DialogHook::Get().Expect([](wxDialog* d) {
        wxCheckBox* box = XRCCTRL(*d, "ID_CHECKBOX_SET_TIMEOUT", wxCheckBox);
        ASSERT_NE(box, nullptr);
        box->SetValue(true);
        wxCommandEvent ev(wxEVT_CHECKBOX, box->GetId());
        ev.SetEventObject(box);
        ev.SetInt(1);
        box->GetEventHandler()->ProcessEvent(ev);
        EXPECT_TRUE(Click(d, wxID_OK));
    });
    Menu("ID_MENUITEM_SET_LOGIN_TIMER");
    CK_ULONG ms = 0;
    ASSERT_EQ(GetP11AuxFunc()->AuxGetLoginTimeout(kSlot, &ms), CKR_OK);
    EXPECT_EQ(ms, 60000u);
}

TEST_F(PanelActionsTest, SecurityOfficerMenuItemsOpenTheirDialogs) {
    struct Case {
        const char* item;
        std::function<bool(wxDialog*)> isExpected;
    };
    const Case cases[] = {
        {"ID_MENUITEM_CHANGESOPIN", [](wxDialog* d) { return dynamic_cast<wxChangeSOPinDlg*>(d) != nullptr; }},
        {"ID_MENUITEM_UNLOCKTOKEN", [](wxDialog* d) { return dynamic_cast<wxUnlockTokenDlg*>(d) != nullptr; }},
        {"ID_MENUITEM_INITTOKEN", [](wxDialog* d) { return dynamic_cast<wxInitTokenDlg*>(d) != nullptr; }},
    };
    for (const Case& c : cases) {
        // Without this flag, a menu item that opened no dialog would pass, because the check
        // inside the script would not run.
        bool opened = false;
        DialogHook::Get().Expect([&](wxDialog* d) {
            opened = true;
            EXPECT_TRUE(c.isExpected(d)) << c.item;
            // Cancelling keeps the three dialogs from changing the token, which the label "Alpha"
            // confirms at the end.
            d->EndModal(wxID_CANCEL);
        });
        Menu(c.item);
        EXPECT_TRUE(opened) << c.item;
    }
    EXPECT_TRUE(DialogHook::Get().messages.empty());
    EXPECT_EQ(TokenLabel(), "Alpha");
}

// The "Token Timer" row (row 10) of a token without a clock text: the
// library's time-out decides, and without an answer the value is empty.
TEST_F(PanelActionsTest, TokenTimerRowWithoutAClockText) {
    // The list is filled again for each reading, so the row reflects the state set just before the
    // call.
    const auto timerText = [&] {
        panel_->FillListCtrlContent(kSlot, true);
        return panel_->list->GetItemText(10, 1);
    };
    ASSERT_FALSE(Slot()->GetTokenRetStrInfo(15).empty()) << "the soft token reports a clock";
    EXPECT_EQ(timerText(), wxString::FromUTF8(Slot()->GetTokenRetStrInfo(15).c_str()));

    WrappedLibrary wrapped(p11Func);
    // Clearing utcTime makes the token look as if it had no clock. The refresh below carries this
    // into the slot object, whose text must then be empty.
    wrapped.tokenInfo = [](CK_TOKEN_INFO* info) { std::memset(info->utcTime, 0, sizeof info->utcTime); };
    ASSERT_TRUE(Slot()->RefreshTokenInfo());
    ASSERT_EQ(Slot()->GetTokenRetStrInfo(15), "");

    ASSERT_TRUE(tokenadmin::WriteLoginTimeout(kSlot, 0).ok());
    EXPECT_EQ(timerText(), "<No built-in timer>");
    ASSERT_TRUE(tokenadmin::WriteLoginTimeout(kSlot, 900000).ok());
    // The row tells that a timer exists but not its length: 900000 ms gives a fixed text, not 15
    // minutes.
    EXPECT_EQ(timerText(), "Built-in Timer available");

    VendorExtensionTable* const saved = panel_->vendorTable;
    ASSERT_NE(saved, nullptr);
    // The copy has one entry replaced, so the library's own table stays intact for other callers.
    VendorExtensionTable failing = *saved;
    failing.AuxGetLoginTimeout = [](CK_SLOT_ID, CK_ULONG_PTR) -> CK_RV { return CKR_FUNCTION_FAILED; };
    panel_->vendorTable = &failing;
    EXPECT_EQ(timerText(), "");
    panel_->vendorTable = nullptr;
    EXPECT_EQ(timerText(), "");
    // The window outlives this test body and the local copy with it, so the panel gets its real
    // table back before the copy goes away.
    panel_->vendorTable = saved;
}

}  // namespace
}  // namespace tokenopstest
