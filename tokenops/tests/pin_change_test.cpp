// wxChangeUserPinDlg, wxChangeSOPinDlg and wxUnlockTokenDlg on the soft token.
#include <memory>

#include <wx/button.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include "ChangeSOPinDlg.h"
#include "ChangeUserPinDlg.h"
#include "UnlockTokenDlg.h"
#include "tokenops_testkit.h"

namespace tokenopstest {
namespace {

// Runs the same tests on the three PIN dialogs. They share their field names and length rules; the
// Kind parameter picks the dialog and, with it, the right first PIN.
class PinFamilyTest : public TokenOpsTest, public ::testing::WithParamInterface<Kind> {
protected:
    // The right first PIN of the dialog: user PIN or SO PIN.
    const char* FirstPin() const { return GetParam() == Kind::ChangeUser ? kUserPin : kSOPin; }
};

TEST_P(PinFamilyTest, TitlePromptAndOkRules) {
    const Kind k = GetParam();
    auto dlg = Make(k, kSlot, frame_);
    // The prompt above the new PIN has a different XRC name in each dialog, so it is chosen by
    // kind.
    const char* prompt = k == Kind::ChangeUser ? "wxID_CHUP_NEW_STATIC"
                         : k == Kind::ChangeSO ? "wxID_CHSP_NEW_STATIC"
                                               : "wxID_UNLOCK_NEW_UP_STATIC";
    auto* label = dynamic_cast<wxStaticText*>(dlg->FindWindow(XRCID(prompt)));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->GetLabel(), k == Kind::ChangeSO ? "Input new SO PIN(4 to 8 characters):"
                                                     : "Input new user PIN(4 to 8 characters):");
    EXPECT_EQ(dlg->GetTitle(), k == Kind::ChangeUser ? "Change User PIN"
                               : k == Kind::ChangeSO ? "Change Secure Officer PIN"
                                                     : "Unlock Token");
    EXPECT_FALSE(OkEnabled(dlg.get()));

    struct Case {
        const char* pin;
        const char* newPin;
        const char* confirm;
        bool enabled;
    };
    // Both PINs must have 4 to 8 characters and the confirmation must match. For example, 567 with
    // 567 matches but is one short, while 56789012 has exactly 8 and passes.
    const Case cases[] = {
        {"1234", "5678", "5678", true},
        {"1234", "5678", "5679", false},          // confirmation differs
        {"123", "5678", "5678", false},           // first PIN too short
        {"123456789", "5678", "5678", false},     // first PIN too long
        {"1234", "567", "567", false},            // new PIN too short
        {"1234", "56789012", "56789012", true},   // new PIN at the maximum
        {"1234", "567890123", "567890123", false},  // one more than the maximum
        {"12345678", "5678", "5678", true},       // first PIN at the maximum
    };
    const int result = RunModal(*dlg, [&] {
        for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
            const Case& c = cases[i];
            // One dialog serves the whole table, so OK has to go off again as well as on: the
            // first case enables it and the second, with 5679 as confirmation, disables it.
            Fill(dlg.get(), c.pin, c.newPin, c.confirm);
            EXPECT_EQ(OkEnabled(dlg.get()), c.enabled) << "case " << i;  // PINs never go into test output
        }
    });
    // The script ends without closing the dialog, which RunModal reports as kLeftOpen.
    EXPECT_EQ(result, kLeftOpen);
    EXPECT_TRUE(DialogHook::Get().messages.empty());
    EXPECT_FALSE(LoggedOutFlag(k, dlg.get())) << "nothing was sent to the token";
}

TEST_P(PinFamilyTest, SuccessEndsWithOneAndLeavesTheUserLoggedOut) {
    const Kind k = GetParam();
    // The user is logged in first, so that the logged-out state checked after the change is the
    // dialog's doing.
    ASSERT_EQ(Slot()->LoginUser(reinterpret_cast<const unsigned char*>(kUserPin), 4), CKR_OK);
    ASSERT_TRUE(Slot()->IsLoginAsUser());
    auto dlg = Make(k, kSlot, frame_);
    const int result = RunModal(*dlg, [&] {
        Fill(dlg.get(), FirstPin(), "4321", "4321");
        EXPECT_TRUE(Click(dlg.get(), wxID_OK));
    });
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(DialogHook::Get().messages.empty());
    EXPECT_FALSE(Slot()->IsLoginAsUser());
    // The flag is checked here for the two dialogs that log in with the SO PIN; for the user PIN
    // dialog the slot state above is the evidence.
    if (k != Kind::ChangeUser) {
        EXPECT_TRUE(LoggedOutFlag(k, dlg.get()));
    }
    // The new PIN is the one the token now takes.
    if (k == Kind::ChangeSO)
        EXPECT_EQ(TryLogin(CKU_SO, "4321"), CKR_OK);
    else
        EXPECT_EQ(TryLogin(CKU_USER, "4321"), CKR_OK);
}

TEST_P(PinFamilyTest, WrongFirstPinShowsTheMessageAndClearsOnlyTheFirstField) {
    const Kind k = GetParam();
    const bool user = k == Kind::ChangeUser;
    // One try is used up below. Starting with at least 3 leaves 2 or more, so the token reports a
    // wrong PIN and not a locked one.
    ASSERT_GT(TriesLeft(user), 2);
    auto dlg = Make(k, kSlot, frame_);
    int triesAfter = -1;
    const int result = RunModal(*dlg, [&] {
        // Both wrong PINs have a valid length, 4 and 8 characters. OK is therefore enabled and the
        // refusal comes from the token, not from the field check.
        Fill(dlg.get(), user ? "9999" : "99999999", "4321", "4321");
        ASSERT_TRUE(Click(dlg.get(), wxID_OK));
        // Read straight after the click, so it is the count the message must show; with 2 tries
        // left the text ends in ">>2".
        triesAfter = TriesLeft(user);
        EXPECT_TRUE(FieldHolds(dlg.get(), "ID_TEXTCTRL_PIN", "")) << "ID_TEXTCTRL_PIN";
        EXPECT_TRUE(FieldHolds(dlg.get(), "ID_TEXTCTRL_NEWPIN", "4321")) << "ID_TEXTCTRL_NEWPIN";
        EXPECT_TRUE(FieldHolds(dlg.get(), "ID_TEXTCTRL_CONFIRMPIN", "4321")) << "ID_TEXTCTRL_CONFIRMPIN";
        EXPECT_FALSE(OkEnabled(dlg.get()));
        EXPECT_TRUE(Button(dlg.get(), wxID_CANCEL)->IsEnabled());
    });
    EXPECT_EQ(result, kLeftOpen);
    ASSERT_EQ(DialogHook::Get().messages.size(), 1u);
    wxString want = user ? "Wrong PIN.\n\n This is left times is>>%d" : "Wrong SO PIN.\n\n This is left times is>>%d";
    want.Replace("%d", wxString::Format("%d", triesAfter));
    EXPECT_EQ(DialogHook::Get().messages[0].message, want);
    EXPECT_EQ(DialogHook::Get().messages[0].parent, dlg.get());
    // The SO dialogs report the logout even though the login failed.
    if (!user) {
        EXPECT_TRUE(LoggedOutFlag(k, dlg.get()));
    }
    EXPECT_FALSE(Slot()->IsLoginAsUser());
}

TEST_P(PinFamilyTest, TokenRemovedEndsWithZeroAndSaysSo) {
    const Kind k = GetParam();
    auto dlg = Make(k, kSlot, frame_);
    const int result = RunModal(*dlg, [&] {
        Fill(dlg.get(), FirstPin(), "4321", "4321");
        // The fields are filled before the token goes, so OK is already enabled. The slot manager
        // is then told of the removal directly, so the test need not wait for an event.
        CtlOk({"remove", "1"});
        GetMgr_SlotMgr()->_TokenRemoved(kSlot);
        EXPECT_TRUE(Click(dlg.get(), wxID_OK));
    });
    // 0 sets a removed token apart from success, which ends with 1, and from a wrong PIN, which
    // leaves the dialog open.
    EXPECT_EQ(result, 0);
    ASSERT_EQ(DialogHook::Get().messages.size(), 1u);
    EXPECT_EQ(DialogHook::Get().messages[0].message, "Token is removed!");
    EXPECT_FALSE(LoggedOutFlag(k, dlg.get()));
}

INSTANTIATE_TEST_SUITE_P(Family, PinFamilyTest,
                         ::testing::Values(Kind::ChangeUser, Kind::ChangeSO, Kind::Unlock),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             // The returned text becomes the last part of the test name, as in
                             // Family/PinFamilyTest.TitlePromptAndOkRules/UnlockToken. GoogleTest
                             // needs these to be unique and made of letters, digits or
                             // underscores.
                             return info.param == Kind::ChangeUser ? std::string("ChangeUserPin")
                                    : info.param == Kind::ChangeSO ? std::string("ChangeSOPin")
                                                                   : std::string("UnlockToken");
                         });

class UnlockTest : public TokenOpsTest {};

// About refusals: the user PIN is locked with wrong tries first.
TEST_F(UnlockTest, UnblocksAUserPinLockedByWrongTries) {
    // The flags are read again before each try, so the loop stops once the PIN is locked. The
    // limit of 20 makes a token that does not lock fail at the next line instead of looping
    // forever.
    for (int i = 0; i < 20 && !(TokenFlags() & CKF_USER_PIN_LOCKED); ++i) WrongLogin(CKU_USER);
    ASSERT_TRUE(TokenFlags() & CKF_USER_PIN_LOCKED);
    // Even the right PIN is refused now, so the later login with 5555 shows that the dialog lifted
    // the lock and set the new PIN.
    ASSERT_EQ(TryLogin(CKU_USER, kUserPin), CKR_PIN_LOCKED);

    wxUnlockTokenDlg dlg(kSlot, frame_);
    const int result = RunModal(dlg, [&] {
        Fill(&dlg, kSOPin, "5555", "5555");
        EXPECT_TRUE(Click(&dlg, wxID_OK));
    });
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(dlg.m_bLoggedOut);
    EXPECT_TRUE(DialogHook::Get().messages.empty());
    EXPECT_FALSE(TokenFlags() & CKF_USER_PIN_LOCKED);
    EXPECT_EQ(TryLogin(CKU_USER, "5555"), CKR_OK);
}

// The failure branches of the three dialogs are one table: failure_table_test.cpp.

}  // namespace
}  // namespace tokenopstest
