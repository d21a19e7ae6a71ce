// wxInitTokenDlg and wxChangeTokenNameDlg on the soft token.
#include <wx/button.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include "ChangeTokenNameDlg.h"
#include "InitTokenDlg.h"
#include "TokenOpsCommon.h"
#include "token_admin.h"
#include "tokenops_testkit.h"

namespace tokenopstest {
namespace {

// "ä" is two bytes in UTF-8.
std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Shared by the tests of both dialogs, which must accept and refuse the same names.
struct NameCase {
    std::string typed;
    bool accepted;
    std::string stored;  // the label the token shows afterwards (when accepted)
};

// The limit of 32 counts UTF-8 bytes, not characters: 17 two-byte letters are only 17 characters
// but 34 bytes, so they are refused, while 11 of them take 22 bytes and fit.
std::vector<NameCase> NameCases() {
    return {
        {"Beta", true, "Beta"},
        {"  Beta Two  ", true, "Beta Two"},              // blanks at both ends are not stored
        {Repeat("\xC3\xA4", 11), true, Repeat("\xC3\xA4", 11)},  // 22 bytes
        {Repeat("\xC3\xA4", 17), false, ""},             // 34 bytes, 17 characters
        {Repeat("x", 32), true, Repeat("x", 32)},        // fills the field
        {Repeat("x", 33), false, ""},
        {"     ", false, ""},                            // only blanks counts as empty
        {"", false, ""},
    };
}

// The helpers talk to p11Func directly, so the token is prepared and inspected without going
// through the dialog under test.
class InitTokenTest : public TokenOpsTest {
protected:
    // Puts a public data object on the token as the user; returns its handle.
    void PutObject() {
        CK_SESSION_HANDLE s = 0;
        // A read/write session is required, because a token object cannot be created in a
        // read-only one.
        ASSERT_EQ(p11Func->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
        // C_Login takes a non-const pointer, hence the writable copy. The length 4 passed below
        // has to match kUserPin.
        std::string pin = kUserPin;
        ASSERT_EQ(p11Func->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(&pin[0]), 4), CKR_OK);
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        char label[] = "note";
        char value[] = "hello";
        // CKA_TOKEN makes the object persistent; as a session object it would vanish with
        // C_CloseSession before anything could count it. The lengths leave out the terminator, so
        // "note" is stored as 4 bytes.
        CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                               {CKA_TOKEN, &yes, sizeof yes},
                               {CKA_LABEL, label, sizeof label - 1},
                               {CKA_VALUE, value, sizeof value - 1}};
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(p11Func->C_CreateObject(s, tmpl, 4, &h), CKR_OK);
        // Ends the login for the whole application, so the dialog does not start with a user
        // already logged in.
        p11Func->C_Logout(s);
        p11Func->C_CloseSession(s);
    }
    // Number of objects a user session sees after logging in with `pin`.
    int CountObjects(const std::string& pin) {
        // Returns -1 when the session or the login fails, which keeps a refused PIN apart from an
        // empty token, reported as 0.
        CK_SESSION_HANDLE s = 0;
        if (p11Func->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK)
            return -1;
        std::string copy = pin;
        int n = -1;
        if (p11Func->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(&copy[0]),
                             static_cast<CK_ULONG>(copy.size())) == CKR_OK) {
            n = 0;
            // An empty template matches every object the session may see.
            p11Func->C_FindObjectsInit(s, nullptr, 0);
            // Handles are fetched one at a time until got comes back as 0; the bound of 1000 ends
            // the loop even if the library keeps returning objects.
            CK_OBJECT_HANDLE h;
            CK_ULONG got = 0;
            while (n < 1000 && p11Func->C_FindObjects(s, &h, 1, &got) == CKR_OK && got == 1) ++n;
            // Closes the search, since a session can have only one active search of this kind at a
            // time.
            p11Func->C_FindObjectsFinal(s);
            p11Func->C_Logout(s);
        }
        p11Func->C_CloseSession(s);
        return n;
    }
    // Sets all four fields, so a case does not depend on what the previous one left behind.
    void FillInit(wxDialog* d, const wxString& so, const wxString& pin, const wxString& confirm,
                  const wxString& name) {
        Type(d, "ID_TEXTCTRL_PIN", so);
        Type(d, "ID_TEXTCTRL_NEWPIN", pin);
        Type(d, "ID_TEXTCTRL_CONFIRMPIN", confirm);
        Type(d, "ID_TEXTCTRL_TOKENNAME", name);
    }
};

TEST_F(InitTokenTest, OpensWithTheCurrentLabelAndOkDisabled) {
    wxInitTokenDlg dlg(kSlot, frame_);
    EXPECT_EQ(dlg.GetTitle(), "Initialize Token");
    EXPECT_EQ(Text(&dlg, "ID_TEXTCTRL_TOKENNAME")->GetValue(), "Alpha");
    // The name is already filled in, but without PINs it is not enough to enable OK.
    EXPECT_FALSE(OkEnabled(&dlg));
    EXPECT_FALSE(dlg.m_bLoggedOut);
    auto* prompt = dynamic_cast<wxStaticText*>(dlg.FindWindow(XRCID("wxID_INIT_NEW_UP_STATIC")));
    ASSERT_NE(prompt, nullptr);
    // The numbers are the PIN limits of the fixture token, not constants of the form.
    EXPECT_EQ(prompt->GetLabel(), "Input new user PIN(4 to 8 characters):");
}

TEST_F(InitTokenTest, OkFollowsTheNameRuleAndThePinRules) {
    wxInitTokenDlg dlg(kSlot, frame_);
    const int result = RunModal(dlg, [&] {
        // The PINs are valid throughout this loop, so the name alone decides. Afterwards the name
        // stays valid and one PIN rule is broken at a time.
        for (const NameCase& c : NameCases()) {
            FillInit(&dlg, kSOPin, "5555", "5555", Utf8(c.typed.c_str()));
            EXPECT_EQ(OkEnabled(&dlg), c.accepted) << "name '" << c.typed << "'";
        }
        FillInit(&dlg, kSOPin, "5555", "5556", "Beta");
        EXPECT_FALSE(OkEnabled(&dlg)) << "confirmation differs";
        // Three characters fall just below the minimum of 4; the nine used further down are just
        // above the maximum of 8.
        FillInit(&dlg, "123", "5555", "5555", "Beta");
        EXPECT_FALSE(OkEnabled(&dlg)) << "SO PIN too short";
        FillInit(&dlg, kSOPin, "555555555", "555555555", "Beta");
        EXPECT_FALSE(OkEnabled(&dlg)) << "new PIN too long";
    });
    EXPECT_EQ(result, kLeftOpen);
    EXPECT_TRUE(DialogHook::Get().messages.empty());
}

TEST_F(InitTokenTest, ErasesObjectsSetsTheLabelAndTheNewUserPin) {
    PutObject();
    // Without an object to begin with, the zero count at the end would prove nothing about
    // erasing.
    ASSERT_EQ(CountObjects(kUserPin), 1);
    wxInitTokenDlg dlg(kSlot, frame_);
    const int result = RunModal(dlg, [&] {
        FillInit(&dlg, kSOPin, "5555", "5555", Utf8("  \xC3\x84rger Token  "));
        EXPECT_TRUE(Click(&dlg, wxID_OK));
    });
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(dlg.m_bLoggedOut);
    EXPECT_TRUE(DialogHook::Get().messages.empty());
    EXPECT_EQ(TokenLabel(), "\xC3\x84rger Token");
    EXPECT_EQ(Slot()->GetTokenRetStrInfo(14), "\xC3\x84rger Token") << "the slot model read the label back";
    EXPECT_FALSE(Slot()->IsLoginAsUser());
    // Zero shows two things at once: the new PIN logs in, since a refused one would give -1, and
    // the object is gone.
    EXPECT_EQ(CountObjects("5555"), 0);
}

TEST_F(InitTokenTest, ThirtyTwoByteNamesFillTheWholeLabel) {
    for (const NameCase& c : NameCases()) {
        // Leaves the accepted labels of 22 and 32 bytes; the shorter names are skipped here.
        if (!c.accepted || c.stored.size() < 22) continue;
        // The list of shown messages is shared, so it is emptied before each run.
        DialogHook::Get().messages.clear();
        // Each round needs a fresh dialog because the successful click ends the previous one with
        // 1.
        wxInitTokenDlg dlg(kSlot, frame_);
        const int result = RunModal(dlg, [&] {
            FillInit(&dlg, kSOPin, "5555", "5555", Utf8(c.typed.c_str()));
            EXPECT_TRUE(Click(&dlg, wxID_OK));
        });
        EXPECT_EQ(result, 1) << c.typed;
        EXPECT_EQ(TokenLabel(), c.stored);
        // The SO PIN stays; the user PIN of the last run is 5555.
    }
}

// About refusals: a wrong SO PIN once.
TEST_F(InitTokenTest, WrongSOPinShowsTheSOMessageAndClearsOnlyTheSOField) {
    // One wrong try must still leave at least 2; with fewer left, the last-try or blocked text
    // would appear instead of the count.
    ASSERT_GT(TriesLeft(false), 2);
    wxInitTokenDlg dlg(kSlot, frame_);
    int triesAfter = -1;
    const int result = RunModal(dlg, [&] {
        FillInit(&dlg, "99999999", "5555", "5555", "Beta");
        ASSERT_TRUE(Click(&dlg, wxID_OK));
        triesAfter = TriesLeft(false);
        EXPECT_TRUE(FieldHolds(&dlg, "ID_TEXTCTRL_PIN", "")) << "ID_TEXTCTRL_PIN";
        EXPECT_TRUE(FieldHolds(&dlg, "ID_TEXTCTRL_NEWPIN", "5555")) << "ID_TEXTCTRL_NEWPIN";
        EXPECT_TRUE(FieldHolds(&dlg, "ID_TEXTCTRL_CONFIRMPIN", "5555")) << "ID_TEXTCTRL_CONFIRMPIN";
        EXPECT_EQ(Text(&dlg, "ID_TEXTCTRL_TOKENNAME")->GetValue(), "Beta");
        // The other fields are still valid, so it is the emptied SO PIN that keeps OK off.
        EXPECT_FALSE(OkEnabled(&dlg));
        EXPECT_TRUE(Button(&dlg, wxID_CANCEL)->IsEnabled());
    });
    EXPECT_EQ(result, kLeftOpen);
    // The logout is reported even though the SO PIN was refused and the token kept its contents.
    EXPECT_TRUE(dlg.m_bLoggedOut);
    ASSERT_EQ(DialogHook::Get().messages.size(), 1u);
    wxString want = "Wrong SO PIN.\n\n This is left times is>>%d";
    want.Replace("%d", wxString::Format("%d", triesAfter));
    EXPECT_EQ(DialogHook::Get().messages[0].message, want);
    EXPECT_EQ(TokenLabel(), "Alpha") << "nothing was erased";
    // The old user PIN still working is further proof that initialisation did not happen.
    EXPECT_EQ(TryLogin(CKU_USER, kUserPin), CKR_OK);
}

TEST_F(InitTokenTest, TokenRemovedEndsWithZeroAndSaysSo) {
    wxInitTokenDlg dlg(kSlot, frame_);
    const int result = RunModal(dlg, [&] {
        FillInit(&dlg, kSOPin, "5555", "5555", "Beta");
        CtlOk({"remove", "1"});
        // Removal takes two steps: the control command empties the slot for the library, and this
        // call tells the slot manager. Both happen before OK is pressed, so the click finds the
        // token already known as gone.
        GetMgr_SlotMgr()->_TokenRemoved(kSlot);
        EXPECT_TRUE(Click(&dlg, wxID_OK));
    });
    EXPECT_EQ(result, 0);
    ASSERT_EQ(DialogHook::Get().messages.size(), 1u);
    EXPECT_EQ(DialogHook::Get().messages[0].message, "Token is removed!");
}

class ChangeTokenNameTest : public TokenOpsTest {};

TEST_F(ChangeTokenNameTest, OpensWithTheCurrentNameSelected) {
    wxChangeTokenNameDlg dlg(kSlot, frame_);
    EXPECT_EQ(dlg.GetTitle(), "Change Token Name");
    EXPECT_EQ(Text(&dlg, "ID_TEXTCTRL_TOKENNAME")->GetValue(), "Alpha");
    // With the whole name selected, the first key typed replaces it.
    EXPECT_EQ(Text(&dlg, "ID_TEXTCTRL_TOKENNAME")->GetStringSelection(), "Alpha");
    auto* current = dynamic_cast<wxStaticText*>(dlg.FindWindow(XRCID("wxID_STATIC_TOKENNAME")));
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current->GetLabelText(), "Alpha");
    // "Alpha" would pass the name rule, yet OK is off: opening the dialog does not count as an
    // edit.
    EXPECT_FALSE(OkEnabled(&dlg));
}

TEST_F(ChangeTokenNameTest, OkFollowsTheNameRule) {
    wxChangeTokenNameDlg dlg(kSlot, frame_);
    const int result = RunModal(dlg, [&] {
        for (const NameCase& c : NameCases()) {
            Type(&dlg, "ID_TEXTCTRL_TOKENNAME", Utf8(c.typed.c_str()));
            EXPECT_EQ(OkEnabled(&dlg), c.accepted) << "name '" << c.typed << "'";
        }
    });
    EXPECT_EQ(result, kLeftOpen);
}

TEST_F(ChangeTokenNameTest, NewLabelReachesTheTokenAndTheSlotModel) {
    wxChangeTokenNameDlg dlg(kSlot, frame_);
    const int result = RunModal(dlg, [&] {
        Type(&dlg, "ID_TEXTCTRL_TOKENNAME", Utf8("  R&D \xC3\xA4  "));
        EXPECT_TRUE(Click(&dlg, wxID_OK));
    });
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(DialogHook::Get().messages.empty());
    EXPECT_EQ(TokenLabel(), "R&D \xC3\xA4");
    EXPECT_EQ(Slot()->GetTokenRetStrInfo(14), "R&D \xC3\xA4");
    // A third view of the label, taken neither from TokenLabel() nor from the slot model.
    const keydesk::test::CmdResult status = Ctl({"status"});
    EXPECT_EQ(status.exitCode, 0);
    EXPECT_NE(status.out.find("R&D \xC3\xA4"), std::string::npos) << status.out;
}

TEST_F(ChangeTokenNameTest, AmpersandInTheCurrentNameIsShownAsItIs) {
    const tokenadmin::TokenLabelField field = tokenadmin::MakeTokenLabelField("Tom & Jerry");
    // Set through the slot directly, because the name must be in place before the dialog is
    // opened.
    ASSERT_EQ(Slot()->SetTokenName(field.bytes), CKR_OK);
    // Brings the slot model up to date before the constructor fills the form with the name.
    Slot()->RefreshTokenInfo();
    wxChangeTokenNameDlg dlg(kSlot, frame_);
    auto* current = dynamic_cast<wxStaticText*>(dlg.FindWindow(XRCID("wxID_STATIC_TOKENNAME")));
    ASSERT_NE(current, nullptr);
    // wxWidgets treats an ampersand in a label as a mnemonic mark and GetLabelText strips such
    // marks, so the text comes back whole only if the dialog escaped the ampersand.
    EXPECT_EQ(current->GetLabelText(), "Tom & Jerry");
    EXPECT_EQ(Text(&dlg, "ID_TEXTCTRL_TOKENNAME")->GetValue(), "Tom & Jerry");
}

TEST_F(ChangeTokenNameTest, RefusedRenameShows822AndStaysOpen) {
    wxChangeTokenNameDlg dlg(kSlot, frame_);
    const int result = RunModal(dlg, [&] {
        Type(&dlg, "ID_TEXTCTRL_TOKENNAME", "Beta");
        // Taken out behind the program's back: the slot model still says
        // present, the library refuses the new label.
        CtlOk({"remove", "1"});
        ASSERT_TRUE(Click(&dlg, wxID_OK));
        // The name typed is still valid, so the user can try again without an edit.
        EXPECT_TRUE(OkEnabled(&dlg));
        EXPECT_TRUE(Button(&dlg, wxID_CANCEL)->IsEnabled());
    });
    EXPECT_EQ(result, kLeftOpen);
    ASSERT_EQ(DialogHook::Get().messages.size(), 1u);
    EXPECT_EQ(DialogHook::Get().messages[0].message, "Change Token name failed!");
    // A refused rename must leave the old name in the slot model.
    EXPECT_EQ(Slot()->GetTokenRetStrInfo(14), "Alpha");
    // The token has to be back in the slot before its label can be read.
    CtlOk({"insert", "1"});
    EXPECT_EQ(TokenLabel(), "Alpha");
}

TEST_F(ChangeTokenNameTest, TokenRemovedSaysSoAndEndsWithZero) {
    wxChangeTokenNameDlg dlg(kSlot, frame_);
    const int result = RunModal(dlg, [&] {
        Type(&dlg, "ID_TEXTCTRL_TOKENNAME", "Beta");
        CtlOk({"remove", "1"});
        // This call is what separates the case from the refused rename above: once the slot
        // manager knows of the removal, the dialog ends with 0 instead of reporting a failed
        // rename.
        GetMgr_SlotMgr()->_TokenRemoved(kSlot);
        EXPECT_TRUE(Click(&dlg, wxID_OK));
    });
    EXPECT_EQ(result, 0);
    ASSERT_EQ(DialogHook::Get().messages.size(), 1u);
    EXPECT_EQ(DialogHook::Get().messages[0].message, "Token is removed!");
}

// The label field itself, byte by byte.
TEST(TokenLabelField, PaddedWithBlanksWithoutTerminatorInsideTheField) {
    // PKCS#11 labels are 32 bytes padded with blanks and not null-terminated, so "ab" must be
    // followed by 30 blanks.
    const tokenadmin::TokenLabelField f = tokenadmin::MakeTokenLabelField("ab");
    EXPECT_EQ(std::string(f.bytes, 32), "ab" + std::string(30, ' '));
    const tokenadmin::TokenLabelField full = tokenadmin::MakeTokenLabelField(std::string(32, 'z'));
    EXPECT_EQ(std::string(full.bytes, 32), std::string(32, 'z'));
    // The array has one byte beyond the 32 of the field, and the terminator sits there, so a full
    // label loses no character to it.
    EXPECT_EQ(full.bytes[32], '\0');
}

}  // namespace
}  // namespace tokenopstest
