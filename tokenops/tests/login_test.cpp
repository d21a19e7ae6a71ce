// wxLoginDlg and the PIN error functions on the soft token.
#include <wx/button.h>
#include <wx/textctrl.h>

#include "LoginDlg.h"
#include "PinErrorMsg.h"
#include "tokenops_testkit.h"

namespace tokenopstest {
namespace {

const char* const kCaption = "Corvane Keydesk(User)";
// TriesText fills the %d with the count read from the token.
const char* const kWrongPin805 = "Wrong PIN.\n\n This is left times is>>%d";
const char* const kFinalTry804 =
    "Wrong PIN\n\nThis is the LAST PIN attempt, if the PIN is still wrong, the token will be blocked.";
const char* const kBlocked803 = "Wrong PIN!\n\n The token is blocked.";
const char* const kBlocked801 = "Token is blocked by User PIN.";

// Builds the expected text by plain replacement, independently of the formatting code under test:
// with 4 tries left, "is>>%d" becomes "is>>4".
wxString TriesText(const char* format, int tries) {
    wxString text = Utf8(format);
    text.Replace("%d", wxString::Format("%d", tries));
    return text;
}

class LoginDlgTest : public TokenOpsTest {};

TEST_F(LoginDlgTest, OkFollowsTheTokensPinLimits) {
    // The cases sit on both sides of each limit: 3 characters are refused and 4 accepted, 8
    // accepted and 9 refused.
    struct Case {
        const char* typed;
        bool enabled;
    };
    // Limits 4 to 8 characters.
    const Case cases[] = {{"", false},      {"123", false},      {"1234", true},
                          {"12345678", true}, {"123456789", false}, {"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F", true}};
    wxLoginDlg dlg(kSlot, frame_);
    EXPECT_FALSE(OkEnabled(&dlg)) << "OK must start disabled";
    const int result = RunModal(dlg, [&] {
        for (const Case& c : cases) {
            Type(&dlg, "ID_TEXTCTRL_USERPIN", Utf8(c.typed));
            // Lengths only: PINs never go into test output.
            EXPECT_EQ(OkEnabled(&dlg), c.enabled) << "characters typed: " << Utf8(c.typed).length();
        }
    });
    EXPECT_EQ(result, kLeftOpen);
    EXPECT_TRUE(DialogHook::Get().messages.empty());
    // Typing a PIN of valid length must not log in by itself; that takes a click on OK.
    EXPECT_FALSE(Slot()->IsLoginAsUser());
}

TEST_F(LoginDlgTest, RightPinLogsInAndEndsWithOne) {
    wxLoginDlg dlg(kSlot, frame_);
    EXPECT_EQ(dlg.GetTitle(), "Token Login");
    const int result = RunModal(dlg, [&] {
        Type(&dlg, "ID_TEXTCTRL_USERPIN", kUserPin);
        EXPECT_TRUE(Click(&dlg, wxID_OK));
    });
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(DialogHook::Get().messages.empty());
    // The login has to outlast the dialog, since the session is shared with the rest of the
    // program.
    EXPECT_TRUE(Slot()->IsLoginAsUser());
}

TEST_F(LoginDlgTest, WrongPinShowsTriesLeftFromTheVendorRecordAndClearsTheField) {
    const int before = TriesLeft(true);
    // From 3 tries, one refusal leaves 2 and gives the counting message; from 2 it would leave the
    // last try, which has a different text.
    ASSERT_GT(before, 2) << "the fixture token must allow more than two tries";
    wxLoginDlg dlg(kSlot, frame_);
    int triesAfter = -1;
    const int result = RunModal(dlg, [&] {
        Type(&dlg, "ID_TEXTCTRL_USERPIN", "9999");
        ASSERT_TRUE(Click(&dlg, wxID_OK));
        // Taken after the refusal, so the message is compared with what the token reports and not
        // with a computed number.
        triesAfter = TriesLeft(true);
        EXPECT_TRUE(FieldHolds(&dlg, "ID_TEXTCTRL_USERPIN", "")) << "ID_TEXTCTRL_USERPIN";
        EXPECT_FALSE(OkEnabled(&dlg)) << "an empty field disables OK again";
        EXPECT_TRUE(Button(&dlg, wxID_CANCEL)->IsEnabled());
    });
    EXPECT_EQ(result, kLeftOpen) << "the dialog stays open for another try";
    EXPECT_EQ(triesAfter, before - 1);
    ASSERT_EQ(DialogHook::Get().messages.size(), 1u);
    const Shown& shown = DialogHook::Get().messages[0];
    EXPECT_EQ(shown.message, TriesText(kWrongPin805, triesAfter));
    EXPECT_EQ(shown.caption, kCaption);
    // The message box must belong to the dialog, not to the frame behind it.
    EXPECT_EQ(shown.parent, &dlg);
    EXPECT_FALSE(Slot()->IsLoginAsUser());
}

// About refusals: the user PIN is refused until it locks.
TEST_F(LoginDlgTest, RefusalsCountDownThenLastTryThenBlocked) {
    wxLoginDlg dlg(kSlot, frame_);
    std::vector<wxString> expected;
    const int result = RunModal(dlg, [&] {
        for (int attempt = 0; attempt < 20; ++attempt) {  // bounded: a token allows far fewer
            // Looked at before each try, so the loop stops as soon as the PIN is locked and sends
            // no further wrong one.
            const CK_FLAGS flagsBefore = TokenFlags();
            if (flagsBefore & CKF_USER_PIN_LOCKED) break;
            Type(&dlg, "ID_TEXTCTRL_USERPIN", "9999");
            ASSERT_TRUE(Click(&dlg, wxID_OK));
            // The expected text follows from the token's flags after the refusal, which keeps the
            // test independent of how many tries the token allows. With three tries the list would
            // be 2 left, last try, blocked, and then the already-blocked text.
            const CK_FLAGS flags = TokenFlags();
            // Locked is tested before the final try, so the stronger state decides if both flags
            // are set.
            if (flags & CKF_USER_PIN_LOCKED)
                expected.push_back(Utf8(kBlocked803));
            else if (flags & CKF_USER_PIN_FINAL_TRY)
                expected.push_back(Utf8(kFinalTry804));
            else
                expected.push_back(TriesText(kWrongPin805, TriesLeft(true)));
        }
        // Catches a loop that ran out of rounds without locking the PIN.
        ASSERT_TRUE(TokenFlags() & CKF_USER_PIN_LOCKED) << "the PIN never locked";
        // Once locked, the login itself answers CKR_PIN_LOCKED.
        Type(&dlg, "ID_TEXTCTRL_USERPIN", kUserPin);
        // Even the right PIN is refused now, and with a different text from the one shown at the
        // moment of locking.
        ASSERT_TRUE(Click(&dlg, wxID_OK));
        expected.push_back(Utf8(kBlocked801));
    });
    EXPECT_EQ(result, kLeftOpen);
    const auto& shown = DialogHook::Get().messages;
    ASSERT_EQ(shown.size(), expected.size());
    for (size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i].message, expected[i]) << "message " << i;
    // The sequence must have passed through every kind of message.
    ASSERT_GE(shown.size(), 3u);
    // Counted from the end, because the number of tries-left messages depends on the token while
    // the last three are fixed: final try, blocked, already blocked.
    EXPECT_EQ(shown[shown.size() - 2].message, Utf8(kBlocked803));
    EXPECT_EQ(shown[shown.size() - 3].message, Utf8(kFinalTry804));
    // Ten characters are just enough to tell the texts apart: this one starts "Wrong PIN." with a
    // full stop, where the others have a line break or an exclamation mark.
    EXPECT_EQ(shown[0].message.Left(10), Utf8(kWrongPin805).Left(10));
}

TEST_F(LoginDlgTest, AlreadyLoggedInCountsAsSuccess) {
    // PKCS#11 gives this answer when the user is already logged in through another session of the
    // same program, so the dialog must treat its goal as reached.
    CtlOk({"fail", "1", "C_Login", "CKR_USER_ALREADY_LOGGED_IN"});
    wxLoginDlg dlg(kSlot, frame_);
    const int result = RunModal(dlg, [&] {
        Type(&dlg, "ID_TEXTCTRL_USERPIN", kUserPin);
        EXPECT_TRUE(Click(&dlg, wxID_OK));
    });
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(DialogHook::Get().messages.empty());
}

TEST_F(LoginDlgTest, TokenRemovedBeforeOkShowsRemovedAndEndsWithZero) {
    wxLoginDlg dlg(kSlot, frame_);
    const int result = RunModal(dlg, [&] {
        Type(&dlg, "ID_TEXTCTRL_USERPIN", kUserPin);
        CtlOk({"remove", "1"});
        GetMgr_SlotMgr()->_TokenRemoved(kSlot);  // what the monitor thread does on the event
        EXPECT_TRUE(Click(&dlg, wxID_OK));
    });
    EXPECT_EQ(result, 0);
    ASSERT_EQ(DialogHook::Get().messages.size(), 1u);
    EXPECT_EQ(DialogHook::Get().messages[0].message, "Token is removed!");
}

class LoginWithoutVendorTableTest : public TokenOpsTest {
protected:
    // Makes the fixture run without the vendor functions, so the dialog has to handle a refused
    // PIN without them.
    bool WithoutVendorTable() const override { return true; }
};

TEST_F(LoginWithoutVendorTableTest, WrongPinShowsNoMessageAndClearsTheField) {
    ASSERT_GT(TriesLeft(true), 2);
    wxLoginDlg dlg(kSlot, frame_);
    const int result = RunModal(dlg, [&] {
        Type(&dlg, "ID_TEXTCTRL_USERPIN", "9999");
        ASSERT_TRUE(Click(&dlg, wxID_OK));
        // With no message shown, the emptied field and the disabled OK are the visible signs of
        // the refusal.
        EXPECT_TRUE(FieldHolds(&dlg, "ID_TEXTCTRL_USERPIN", "")) << "ID_TEXTCTRL_USERPIN";
        EXPECT_FALSE(OkEnabled(&dlg));
    });
    EXPECT_EQ(result, kLeftOpen);
    EXPECT_TRUE(DialogHook::Get().messages.empty());
}

// The decision table of the two error functions for results that need no
// wrong PIN on the token.
class PinErrorMsgTest : public TokenOpsTest {};

TEST_F(PinErrorMsgTest, ResultsDecideTheMessageBeforeTheTokenIsAsked) {
    struct Case {
        CK_RV rv;
        // When false, the error functions get a null function list and are expected to show
        // nothing for a wrong PIN.
        bool functions;
        CK_SLOT_ID slot;
        const char* user;  // null: no message
        const char* so;
    };
    // Most results map straight to a text. CKR_PIN_INCORRECT needs the token's state, so it is
    // silent without a function list, and for slot 77 the failed query is reported: a fixed text
    // for the user PIN, the error code in hex for the SO PIN.
    const Case cases[] = {
        {CKR_OK, true, kSlot, nullptr, nullptr},
        {CKR_USER_ALREADY_LOGGED_IN, true, kSlot, nullptr, nullptr},
        {CKR_PIN_LEN_RANGE, true, kSlot, "The PIN is too long", "SO PIN is too long!"},
        {CKR_PIN_LOCKED, true, kSlot, "Token is blocked by User PIN.", "Token is blocked by SO PIN!"},
        {CKR_TOKEN_NOT_RECOGNIZED, true, kSlot, "Card not recognized", "Card not recognized"},
        {CKR_PIN_INCORRECT, false, kSlot, nullptr, nullptr},
        // No such slot: C_GetTokenInfo fails with CKR_SLOT_ID_INVALID (0x3).
        {CKR_PIN_INCORRECT, true, 77, "ostrel offline!", " [0x00000003]"},
    };
    for (const Case& c : cases) {
        // Every row runs twice, first through the user PIN function and then through the SO PIN
        // one.
        for (int so = 0; so < 2; ++so) {
            // Emptied before each call, so the size check counts the messages of that call alone.
            DialogHook::Get().messages.clear();
            CK_FUNCTION_LIST* fn = c.functions ? p11Func : nullptr;
            if (so)
                ViewErrorSOPinMsg(c.rv, fn, c.slot, frame_);
            else
                ViewErrorUsrPinMsg(c.rv, fn, c.slot, frame_);
            const char* want = so ? c.so : c.user;
            const auto& shown = DialogHook::Get().messages;
            if (want == nullptr) {
                EXPECT_TRUE(shown.empty()) << "rv " << c.rv << (so ? " SO" : " user");
            } else {
                // This ASSERT is in the test body, so a wrong count ends the whole table instead
                // of just one row.
                ASSERT_EQ(shown.size(), 1u) << "rv " << c.rv << (so ? " SO" : " user");
                EXPECT_EQ(shown[0].message, want);
                EXPECT_EQ(shown[0].caption, kCaption);
                EXPECT_EQ(shown[0].parent, frame_);
            }
        }
    }
}

}  // namespace
}  // namespace tokenopstest
