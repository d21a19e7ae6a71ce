// keydesk's main window on SoftHSM2 (standard mode), under Xvfb: what the
// menus and the token panel offer, a wrong PIN told from the token flags,
// the PIN dialogs, initialisation, and the objects of a logged-in token.
#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/treectrl.h>
#include <wx/xrc/xmlres.h>

#include <memory>
#include <string>
#include <vector>

#include "DataMgrPanel.h"
#include "TokenInfoPanel.h"
#include "main_window_kit.h"
#include "myframe.h"
#include "slottree.h"
#include "support/softhsm_token.h"
#include "support/test_certs.h"
#include "token_admin.h"
#include "object_attributes.h"
#include "PinErrorMsg.h"
#include "tokenops_testkit.h"
#include "wrapped_library.h"

using keydesk::test::SoftHsmToken;

namespace tokenopstest {
namespace {

// Each name must be found in both the menu bar and the tree's context menu, and be enabled in the
// context menu for the token's item. XRCID turns the names into the numeric ids that FindItem and
// IsEnabled take.
const char* const kOffered[] = {"ID_MENUITEM_LOGIN", "ID_MENUITEM_CHANGEUPIN", "ID_MENUITEM_CHANGESOPIN",
                                "ID_MENUITEM_UNLOCKTOKEN", "ID_MENUITEM_INITTOKEN"};
// The login time-out and the rename go through the maker's vendor table.
const char* const kNotOffered[] = {"ID_MENUITEM_SET_LOGIN_TIMER", "ID_MENUITEM_CHANGETN"};

// Gives each test its own SoftHSM2 token, bound library, slot map and open main window. DialogHook
// is shared by all of them: a test queues a handler with Expect before the action that opens a
// dialog, and afterwards reads the recorded messages. SetUp and TearDown both reset it, so nothing
// carries over between tests.
class StandardWindow : public ::testing::Test, protected MainWindowFixture {
protected:
    void SetUp() override {
        DialogHook::Get().Reset();
        token_ = std::make_unique<SoftHsmToken>("kdwindow");
        ASSERT_TRUE(token_->ok()) << token_->error();
        // Must come before GetP11Func, so that the library bound there is SoftHSM2 with this
        // token.
        token_->UseAsTokenLibrary();
        p11Func = GetP11Func();
        ASSERT_NE(p11Func, nullptr) << "SoftHSM2 is bound";
        ASSERT_EQ(GetP11AuxFunc(), nullptr);
        ASSERT_TRUE(IsStandardMode());
        ASSERT_TRUE(GetMgr_SlotMgr()->Initialize());
        // A fatal assertion inside OpenMainWindow returns only from that function. This wrapper
        // stops SetUp as well, so no test body runs without a window.
        ASSERT_NO_FATAL_FAILURE(OpenMainWindow("kd-standard-window", Slot()));
    }
    // Takes things down in reverse order: window, slot map, library, token. The guard count is
    // read first because the final Reset clears the hook.
    void TearDown() override {
        EXPECT_EQ(0, DialogHook::Get().guardsFired) << "a dialog was left open";
        CloseMainWindow();
        GetMgr_SlotMgr()->Finalize();
        // gtest runs TearDown even after a fatal failure in SetUp, so the pointer may be null when
        // no library was bound.
        if (p11Func != nullptr) p11Func->C_Finalize(nullptr);
        p11Func = nullptr;
        token_.reset();
        DialogHook::Get().Reset();
    }

    unsigned long Slot() const { return static_cast<unsigned long>(token_->slot()); }
    // ProcessEvent is synchronous, so the item's handler has finished when this returns. The event
    // goes straight to the main window, so whether the menu item is enabled plays no part in its
    // delivery.
    void Menu(const char* name) {
        wxCommandEvent ev(wxEVT_MENU, XRCID(name));
        ev.SetEventObject(main_);
        main_->GetEventHandler()->ProcessEvent(ev);
    }
    // The messages in the order shown, as UTF-8, since the hook was last reset or cleared. Tests
    // compare the whole list, so an extra message fails them as much as a missing one.
    std::vector<std::string> Messages() const {
        std::vector<std::string> out;
        for (const auto& m : DialogHook::Get().messages) out.push_back(std::string(m.message.utf8_str()));
        return out;
    }
    std::string TokenLabel() const {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(CKR_OK, p11Func->C_GetTokenInfo(Slot(), &info));
        // The label is a fixed 32-byte field padded with blanks and without a closing null, so its
        // length is given and the padding stripped. "Fresh Start" has 11 characters and 21 blanks
        // after it. A blank label ends as an empty string.
        std::string label(reinterpret_cast<const char*>(info.label), sizeof info.label);
        while (!label.empty() && label.back() == ' ') label.pop_back();
        return label;
    }
    // Whether the token takes the user PIN, asked in a session of its own.
    bool TokenAccepts(CK_USER_TYPE who, const std::string& pin) const {
        CK_SESSION_HANDLE s = 0;
        // The session is read/write because PKCS#11 does not let the SO log in beside a read-only
        // one. A session that cannot be opened counts as a refusal, and so does a token where
        // somebody is already logged in, since login state is shared by all sessions of the
        // process.
        if (p11Func->C_OpenSession(Slot(), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK)
            return false;
        // C_Login takes a pointer to non-const characters, hence the copy.
        std::string copy = pin;
        const CK_RV rv = p11Func->C_Login(s, who, reinterpret_cast<CK_UTF8CHAR*>(&copy[0]), copy.size());
        // The login holds for the whole process, so it is ended here; otherwise keydesk's own
        // sessions would find the token logged in.
        if (rv == CKR_OK) p11Func->C_Logout(s);
        p11Func->C_CloseSession(s);
        return rv == CKR_OK;
    }
    // Runs a PIN dialog from the Operation menu with three fields.
    void RunPinDialog(const char* item, const char* pin, const char* newPin) {
        // Queued before Menu opens the dialog. Capturing by reference works because the handler
        // runs while Menu is still on the stack.
        DialogHook::Get().Expect([&](wxDialog* d) {
            Type(d, "ID_TEXTCTRL_PIN", pin);
            Type(d, "ID_TEXTCTRL_NEWPIN", newPin);
            Type(d, "ID_TEXTCTRL_CONFIRMPIN", newPin);
            EXPECT_TRUE(Click(d, wxID_OK)) << item;
        });
        Menu(item);
    }
    // Uses the panel's own button handler. It asserts fatally, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    void LogIn() {
        DialogHook::Get().Expect([&](wxDialog* d) {
            Type(d, "ID_TEXTCTRL_USERPIN", wxString::FromUTF8(token_->userPin().c_str()));
            EXPECT_TRUE(Click(d, wxID_OK));
        });
        wxCommandEvent ev;
        panel_->OnButtonLogin(ev);
        ASSERT_TRUE(GetMgr_SlotMgr()->GetSlot(Slot())->IsLoginAsUser());
    }

    // A pointer, so that TearDown can drop the token right after C_Finalize and before the rest of
    // the fixture is destroyed.
    std::unique_ptr<SoftHsmToken> token_;
};

// Checks that what needs the vendor table is absent rather than greyed out, while the PIN and
// initialise items stay usable.
TEST_F(StandardWindow, MenusAndPanelOfferNoTimeoutFingerOrRename) {
    EXPECT_GT(Slot(), 1ul) << "SoftHSM2 gives large slot IDs";
    for (const char* name : kNotOffered) {
        EXPECT_EQ(nullptr, main_->menuBar->FindItem(XRCID(name))) << name;
        EXPECT_EQ(nullptr, tree_->contextMenu.FindItem(XRCID(name))) << name;
    }
    ASSERT_TRUE(tree_->PrepareContextMenu(item_));
    for (const char* name : kOffered) {
        // Fatal, because the enabled check below needs an item that exists.
        ASSERT_NE(nullptr, main_->menuBar->FindItem(XRCID(name))) << name;
        ASSERT_NE(nullptr, tree_->contextMenu.FindItem(XRCID(name))) << name;
        EXPECT_TRUE(tree_->contextMenu.IsEnabled(XRCID(name))) << name;
    }
    main_->OnUpdateMenu();
    EXPECT_TRUE(main_->menuBar->IsEnabled(XRCID("ID_MENUITEM_CHANGEUPIN")));

    // The token panel: no rename button, no login timer, the token's facts.
    ASSERT_EQ(panel_, tree_->tokenInfoPanel);
    EXPECT_FALSE(panel_->changeTokenNameButton->IsShown());
    EXPECT_TRUE(panel_->loginButton->IsShown());
    EXPECT_TRUE(panel_->loginButton->IsEnabled());
    EXPECT_TRUE(panel_->changeUserPinButton->IsEnabled());
    // Fatal, because rows 6 and 10 are read by position below. Row 10, the last of the 11, keeps
    // its title although its value is empty.
    ASSERT_EQ(11, panel_->list->GetItemCount());
    EXPECT_EQ("kdwindow", std::string(panel_->list->GetItemText(0, 1).utf8_str()));
    EXPECT_EQ("Token Timer", std::string(panel_->list->GetItemText(10, 0).utf8_str()));
    EXPECT_EQ("", std::string(panel_->list->GetItemText(10, 1).utf8_str()));
    // SoftHSM2 does not report its memory.
    EXPECT_EQ("not reported", std::string(panel_->list->GetItemText(6, 1).utf8_str()));

    // After login the object panel shows no fingerprint manager.
    ASSERT_NO_FATAL_FAILURE(LogIn());
    EXPECT_EQ(tree_->dataMgrPanel, main_->splitter->GetWindow2());
    EXPECT_FALSE(tree_->dataMgrPanel->fingerButton->IsShown());
    // gtest evaluates the streamed part only when the check fails, so at(0) is not reached on an
    // empty list.
    EXPECT_TRUE(DialogHook::Get().messages.empty()) << Messages().at(0);
}

// Both attempts happen in one dialog, which has to survive the first refusal.
TEST_F(StandardWindow, WrongPinIsToldFromTheTokenFlagsThenTheRightOneLogsIn) {
    bool cleared = false;
    DialogHook::Get().Expect([&](wxDialog* d) {
        Type(d, "ID_TEXTCTRL_USERPIN", "999999");
        ASSERT_TRUE(Click(d, wxID_OK));
        // Read between the two clicks: the dialog is still open and has emptied the field. The
        // result is checked outside, so a handler that stops early also fails the test.
        cleared = FieldHolds(d, "ID_TEXTCTRL_USERPIN", "");
        Type(d, "ID_TEXTCTRL_USERPIN", wxString::FromUTF8(token_->userPin().c_str()));
        EXPECT_TRUE(Click(d, wxID_OK));
    });
    wxCommandEvent ev;
    panel_->OnButtonLogin(ev);
    EXPECT_TRUE(cleared);
    // One wrong PIN is enough for SoftHSM2 to report COUNT_LOW, so the first refusal already
    // carries the longer text. The right PIN adds no message.
    EXPECT_EQ((std::vector<std::string>{"Wrong PIN.\n\nThe token reports that only a few tries are left before "
                                        "it blocks the PIN."}),
              Messages());
    EXPECT_TRUE(GetMgr_SlotMgr()->GetSlot(Slot())->IsLoginAsUser());
    EXPECT_FALSE(panel_->loginButton->IsEnabled());
}

// The steps build on each other: the user PIN goes to 222222, 333333 and then 444444, and the SO
// PIN set halfway authorises both the unlock and the initialisation.
TEST_F(StandardWindow, PinChangesUnlockAndInitialiseFromTheMenus) {
    RunPinDialog("ID_MENUITEM_CHANGEUPIN", token_->userPin().c_str(), "222222");
    // Also shows that the dialog left nobody logged in, since C_Login would otherwise not return
    // CKR_OK.
    EXPECT_TRUE(TokenAccepts(CKU_USER, "222222"));

    // A wrong SO PIN: the dialog stays open for another try; cancelled.
    DialogHook::Get().Expect([&](wxDialog* d) {
        // The two new PINs match, so only the old SO PIN can be the cause of the refusal.
        Type(d, "ID_TEXTCTRL_PIN", "11111111");
        Type(d, "ID_TEXTCTRL_NEWPIN", "87654321");
        Type(d, "ID_TEXTCTRL_CONFIRMPIN", "87654321");
        EXPECT_TRUE(Click(d, wxID_OK));
        EXPECT_TRUE(FieldHolds(d, "ID_TEXTCTRL_PIN", ""));
        EXPECT_TRUE(Click(d, wxID_CANCEL));
    });
    Menu("ID_MENUITEM_CHANGESOPIN");
    RunPinDialog("ID_MENUITEM_CHANGESOPIN", token_->soPin().c_str(), "87654321");
    EXPECT_TRUE(TokenAccepts(CKU_SO, "87654321"));

    // The first field takes the SO PIN here, while the new PIN becomes the user's.
    RunPinDialog("ID_MENUITEM_UNLOCKTOKEN", "87654321", "333333");
    EXPECT_TRUE(TokenAccepts(CKU_USER, "333333"));

    // Written out because this dialog has a fourth field, the token name, which RunPinDialog does
    // not fill.
    DialogHook::Get().Expect([&](wxDialog* d) {
        Type(d, "ID_TEXTCTRL_PIN", "87654321");
        Type(d, "ID_TEXTCTRL_NEWPIN", "444444");
        Type(d, "ID_TEXTCTRL_CONFIRMPIN", "444444");
        Type(d, "ID_TEXTCTRL_TOKENNAME", "Fresh Start");
        EXPECT_TRUE(Click(d, wxID_OK));
    });
    Menu("ID_MENUITEM_INITTOKEN");
    EXPECT_EQ("Fresh Start", TokenLabel());
    EXPECT_TRUE(TokenAccepts(CKU_USER, "444444"));
    EXPECT_EQ("Fresh Start", std::string(panel_->list->GetItemText(0, 1).utf8_str()));

    // One message for each of the five dialogs. Cancelling the second adds none beyond its
    // refusal.
    EXPECT_EQ((std::vector<std::string>{"Change User PIN successfully!",
                                        "Wrong SO PIN.\n\nThe token reports that only a few tries are left "
                                        "before it blocks the SO PIN.",
                                        "Change SO PIN successfully!", "Unlock token successfully!",
                                        "Inistialize token successfully!"}),
              Messages());
}

TEST_F(StandardWindow, ObjectsWrittenByPkcs11ToolAreListedAndDeleted) {
    keydesk::test::TestCerts certs;
    const keydesk::test::KeyFiles k = certs.MakeRsa("carol", "Carol");
    // Both objects are written before login and share label and ID, so they appear as one group
    // with two children.
    ASSERT_EQ(0, token_->WriteObject(k.certDer, "cert", "carol", "c1").exitCode);
    ASSERT_EQ(0, token_->WriteObject(k.keyDer, "privkey", "carol", "c1").exitCode);
    ASSERT_NO_FATAL_FAILURE(LogIn());
    wxDataMgrPanel* data = tree_->dataMgrPanel;
    ASSERT_EQ(data, main_->splitter->GetWindow2());
    wxTreeCtrl* objects = data->tree;
    wxTreeItemIdValue cookie;
    const wxTreeItemId group = objects->GetFirstChild(objects->GetRootItem(), cookie);
    ASSERT_TRUE(group.IsOk());
    // With false, only direct children are counted: one group here, and its two objects on the
    // next line.
    EXPECT_EQ(1u, objects->GetChildrenCount(objects->GetRootItem(), false));
    EXPECT_EQ(2u, objects->GetChildrenCount(group, false));
    EXPECT_EQ(1u, data->certValues.size());
    EXPECT_TRUE(data->importButton->IsEnabled());

    // The attribute view reads what a standard library has; the maker's
    // container-name attribute is not asked for.
    CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(Slot());
    // Points into slot->objects, so it is used only before the deletion below changes the token's
    // objects.
    const MGR_P11_OBJ* cert = nullptr;
    for (const MGR_P11_OBJ& o : slot->objects)
        if (o.objClass == CKO_CERTIFICATE) cert = &o;
    ASSERT_NE(nullptr, cert);
    std::vector<std::string> names;
    for (const keydesk::AttributeRow& row : keydesk::ReadViewRows(slot, *cert)) names.push_back(row.name);
    EXPECT_EQ((std::vector<std::string>{"CKA_CLASS", "CKA_TOKEN", "CKA_PRIVATE", "CKA_MODIFIABLE", "CKA_LABEL",
                                        "CKA_CERTIFICATE_TYPE", "CKA_SUBJECT", "CKA_ID", "CKA_ISSUER",
                                        "CKA_SERIAL_NUMBER", "CKA_VALUE", "PUBLIC KEY"}),
              names);

    // Selecting the group, not one object, makes the deletion cover the certificate and the
    // private key together.
    objects->SelectItem(group);
    ASSERT_TRUE(data->deleteButton->IsEnabled());
    wxCommandEvent click(wxEVT_BUTTON, XRCID("ID_BUTTON_DELETE"));
    data->OnButtonDelete(click);
    // The confirmation question is recorded like any other message, so it comes first.
    EXPECT_EQ((std::vector<std::string>{"Are you sure to delete it?", "Delete data successfully!"}), Messages());
    EXPECT_EQ(0u, objects->GetChildrenCount(objects->GetRootItem(), false));
    // pkcs11-tool finds neither object any more.
    const keydesk::test::CmdResult left = token_->Tool({"--list-objects"}, true);
    ASSERT_EQ(0, left.exitCode) << keydesk::test::Describe(left);
    EXPECT_EQ(std::string::npos, left.out.find("carol")) << left.out;
}

// The flags decide in standard mode: final try and blocked PIN as with the
// maker's library, otherwise the new texts; never a count of tries. SoftHSM2
// reports only COUNT_LOW, so the other flags come from a wrapped library.
TEST_F(StandardWindow, FlagsDecideTheMessage) {
    // One row serves both roles: the flags are set for user and SO alike, so the text differs only
    // by the function called.
    struct Case {
        CK_FLAGS flags;
        CK_RV rv;
        const char* user;
        const char* so;
    };
    // The rows also fix precedence. FINAL_TRY set together with COUNT_LOW gives the last-attempt
    // text, and a LOCKED flag gives the blocked text even for CKR_PIN_INCORRECT. With no flags
    // set, CKR_PIN_LOCKED still reports a block, and CKR_DEVICE_ERROR shows its code, 0x30.
    const Case cases[] = {
        {0, CKR_PIN_INCORRECT, "Wrong PIN.", "Wrong SO PIN."},
        {CKF_USER_PIN_COUNT_LOW | CKF_SO_PIN_COUNT_LOW, CKR_PIN_INCORRECT,
         "Wrong PIN.\n\nThe token reports that only a few tries are left before it blocks the PIN.",
         "Wrong SO PIN.\n\nThe token reports that only a few tries are left before it blocks the SO PIN."},
        {CKF_USER_PIN_FINAL_TRY | CKF_SO_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW | CKF_SO_PIN_COUNT_LOW,
         CKR_PIN_INCORRECT,
         "Wrong PIN\n\nThis is the LAST PIN attempt, if the PIN is still wrong, the token will be blocked.",
         "Wrong SO PIN\n\n This is the LAST SO PIN attempt, if the PIN is still wrong, the token will be blocked."},
        {CKF_USER_PIN_LOCKED | CKF_SO_PIN_LOCKED, CKR_PIN_INCORRECT, "Wrong PIN!\n\n The token is blocked.",
         "Wrong SO PIN\n\nYour token is blocked by SO PIN!"},
        {0, CKR_PIN_LOCKED, "Token is blocked by User PIN.", "Token is blocked by SO PIN!"},
        {0, CKR_DEVICE_ERROR, "The token refused the request. [0x00000030]",
         "The token refused the request. [0x00000030]"},
    };
    for (const Case& c : cases) {
        WrappedLibrary wrapped(p11Func);
        const CK_FLAGS flags = c.flags;
        wrapped.tokenInfo = [flags](CK_TOKEN_INFO* info) {
            // All six PIN flags are cleared before the row's own are added, so the real token's
            // state cannot mix in; its other flags stay. In a row with 0, none of the six remain.
            info->flags &= ~(CKF_USER_PIN_COUNT_LOW | CKF_SO_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY |
                             CKF_SO_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED | CKF_SO_PIN_LOCKED);
            info->flags |= flags;
        };
        for (int so = 0; so < 2; ++so) {
            // Cleared before each of the twelve calls, so that exactly one message is expected and
            // at(0) belongs to this call.
            DialogHook::Get().messages.clear();
            if (so)
                ViewErrorSOPinMsg(c.rv, p11Func, Slot(), main_);
            else
                ViewErrorUsrPinMsg(c.rv, p11Func, Slot(), main_);
            ASSERT_EQ(1u, DialogHook::Get().messages.size()) << "flags " << c.flags << (so ? " SO" : " user");
            EXPECT_EQ(so ? c.so : c.user, Messages().at(0));
        }
    }
}

}  // namespace
}  // namespace tokenopstest
