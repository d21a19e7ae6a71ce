// What the dialogs add to the model's failures: one table over the three
// PIN-change dialogs with the soft token refusing C_OpenSession and the main
// call, a token pulled out half-way, initialisation failing at its later
// steps, and the SO PIN countdown.
#include <memory>
#include <ostream>
#include <string>

#include <wx/button.h>
#include <wx/textctrl.h>

#include "ChangeSOPinDlg.h"
#include "ChangeUserPinDlg.h"
#include "InitTokenDlg.h"
#include "UnlockTokenDlg.h"
#include "tokenops_testkit.h"
#include "wrapped_library.h"

namespace tokenopstest {
namespace {

// One refusal scenario: the dialog to open, the PKCS#11 call that is made to fail, and what the
// user and the shared session must show afterwards.
struct FailureRow {
    // Becomes the suffix of the GoogleTest name, so it has to be unique in the table and made of
    // letters, digits and underscores.
    const char* name;
    Kind kind;
    const char* call;     // refused by the soft token
    const char* message;  // "" for none
    bool stillLoggedIn;   // the shared session stays logged in after the failure
};
// Lets GoogleTest print a failing parameter by name instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& out, const FailureRow& row) { return out << row.name; }

// The ChangeUser rows expect silence, while the two SO dialogs each have their own failure text. A
// refused C_OpenSession leaves nothing logged in; a refused C_SetPIN leaves the login standing,
// for the SO dialog too.
const FailureRow kRows[] = {
    {"ChangeUser_OpenSession", Kind::ChangeUser, "C_OpenSession", "", false},
    {"ChangeSO_OpenSession", Kind::ChangeSO, "C_OpenSession", "Change SO PIN failed!", false},
    {"Unlock_OpenSession", Kind::Unlock, "C_OpenSession", "Unblock token failed!", false},
    {"ChangeUser_SetPIN", Kind::ChangeUser, "C_SetPIN", "", true},
    {"ChangeSO_SetPIN", Kind::ChangeSO, "C_SetPIN", "Change SO PIN failed!", true},
    {"Unlock_InitPIN", Kind::Unlock, "C_InitPIN", "", false},
};

class PinChangeFailureTable : public TokenOpsTest, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(PinChangeFailureTable, MessageButtonsAndState) {
    const FailureRow& row = GetParam();
    // The first field takes the PIN that authorises the operation: the user's own for ChangeUser,
    // the SO PIN for the other two dialogs.
    const char* first = row.kind == Kind::ChangeUser ? kUserPin : kSOPin;
    // CKR_FUNCTION_FAILED says nothing about the PIN, which is why the fields are expected to keep
    // their text here, whereas a wrong SO PIN empties its field.
    CtlOk({"fail", "1", row.call, "CKR_FUNCTION_FAILED"});
    auto dlg = Make(row.kind, kSlot, frame_);
    const int result = RunModal(*dlg, [&] {
        Fill(dlg.get(), first, "4321", "4321");
        // A failing ASSERT returns from the lambda only, so the checks after RunModal still run.
        ASSERT_TRUE(Click(dlg.get(), wxID_OK));
        EXPECT_TRUE(OkEnabled(dlg.get())) << "OK may be pressed again";
        EXPECT_TRUE(Button(dlg.get(), wxID_CANCEL)->IsEnabled());
        EXPECT_TRUE(FieldHolds(dlg.get(), "ID_TEXTCTRL_PIN", first)) << "the fields keep their text";
        EXPECT_TRUE(FieldHolds(dlg.get(), "ID_TEXTCTRL_NEWPIN", "4321"));
    });
    // kLeftOpen means the click did not end the dialog; a removed token would give 0 instead.
    EXPECT_EQ(result, kLeftOpen);
    // The flag is expected even in the C_OpenSession rows, where the main call was not reached.
    if (row.kind != Kind::ChangeUser) {
        EXPECT_TRUE(LoggedOutFlag(row.kind, dlg.get()));
    }
    if (row.message[0] == '\0') {
        EXPECT_TRUE(DialogHook::Get().messages.empty());
    } else {
        // The size is asserted first because the next lines index the list.
        ASSERT_EQ(DialogHook::Get().messages.size(), 1u);
        EXPECT_EQ(DialogHook::Get().messages[0].message, row.message);
        EXPECT_EQ(DialogHook::Get().messages[0].parent, dlg.get());
    }
    // Has to be read before the LogoutUser below, which would wipe out the state being checked.
    EXPECT_EQ(Slot()->IsLoginAsUser(), row.stillLoggedIn);
    // Drops the login that the C_SetPIN rows leave behind. Login state belongs to the whole
    // application in PKCS#11, so TryLogin would otherwise meet CKR_USER_ALREADY_LOGGED_IN.
    Slot()->LogoutUser();
    // Nothing changed on the token.
    EXPECT_EQ(TryLogin(row.kind == Kind::ChangeSO ? CKU_SO : CKU_USER,
                       row.kind == Kind::ChangeSO ? kSOPin : kUserPin),
              CKR_OK);
}

INSTANTIATE_TEST_SUITE_P(Rows, PinChangeFailureTable, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<FailureRow>& info) {
                             return std::string(info.param.name);
                         });

class TokenPulledTest : public TokenOpsTest, public ::testing::WithParamInterface<Kind> {};

// The token is pulled out right before the main call: the dialog ends with 0
// and says the token was removed, not what the dead handle answered.
TEST_P(TokenPulledTest, DuringThePinChangeEndsWithTokenRemoved) {
    const Kind k = GetParam();
    // Unlock sets the user PIN with C_InitPIN; both change dialogs go through C_SetPIN.
    const std::string main = k == Kind::Unlock ? "C_InitPIN" : "C_SetPIN";
    WrappedLibrary wrapped(p11Func);
    // The hook runs ahead of the matching call, so earlier steps such as C_OpenSession still find
    // the token present and only the main call meets the empty slot.
    wrapped.before = [&](const std::string& call) {
        if (call == main) CtlOk({"remove", "1"});
    };
    auto dlg = Make(k, kSlot, frame_);
    const int result = RunModal(*dlg, [&] {
        Fill(dlg.get(), k == Kind::ChangeUser ? kUserPin : kSOPin, "4321", "4321");
        ASSERT_TRUE(Click(dlg.get(), wxID_OK));
    });
    EXPECT_EQ(result, 0);
    ASSERT_EQ(DialogHook::Get().messages.size(), 1u);
    EXPECT_EQ(DialogHook::Get().messages[0].message, "Token is removed!");
    if (k != Kind::ChangeUser) {
        EXPECT_TRUE(LoggedOutFlag(k, dlg.get()));
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, TokenPulledTest,
                         ::testing::Values(Kind::ChangeUser, Kind::ChangeSO, Kind::Unlock),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             return std::string(info.param == Kind::ChangeUser ? "ChangeUser"
                                                : info.param == Kind::ChangeSO ? "ChangeSO"
                                                                               : "Unlock");
                         });

// Initialisation refused after C_InitToken has erased and renamed the token.
struct InitRow {
    const char* name;
    const char* call;
    const char* messageStart;  // the message begins with this
    bool pinFieldsCleared;     // SO PIN, new PIN and confirmation emptied
};
std::ostream& operator<<(std::ostream& out, const InitRow& row) { return out << row.name; }

// The Login row injects CKR_FUNCTION_FAILED, not CKR_PIN_INCORRECT, and still expects the wrong SO
// PIN text. Of the three steps, only a refused C_OpenSession empties the PIN fields.
const InitRow kInitRows[] = {
    {"OpenSession", "C_OpenSession", "Initialize token failed!", true},
    {"Login", "C_Login", "Wrong SO PIN.", false},
    {"InitPIN", "C_InitPIN", "Initialize token failed!", false},
};

class InitLaterStepFailure : public TokenOpsTest, public ::testing::WithParamInterface<InitRow> {};

TEST_P(InitLaterStepFailure, MessageButtonsAndHalfInitialisedToken) {
    const InitRow& row = GetParam();
    CtlOk({"fail", "1", row.call, "CKR_FUNCTION_FAILED"});
    wxInitTokenDlg dlg(kSlot, frame_);
    const int result = RunModal(dlg, [&] {
        Fill(&dlg, kSOPin, "4321", "4321");
        Type(&dlg, "ID_TEXTCTRL_TOKENNAME", "Half");
        ASSERT_TRUE(Click(&dlg, wxID_OK));
        // Unlike in the PIN-change dialogs, OK stays off here even in the rows where the fields
        // keep their text.
        EXPECT_FALSE(OkEnabled(&dlg)) << "OK waits for an edit";
        EXPECT_TRUE(Button(&dlg, wxID_CANCEL)->IsEnabled());
        // Comparing two booleans checks both directions: empty when the row says cleared, not
        // empty when it says kept. It also keeps PIN text out of a failure report.
        EXPECT_EQ(FieldHolds(&dlg, "ID_TEXTCTRL_PIN", ""), row.pinFieldsCleared);
        EXPECT_EQ(FieldHolds(&dlg, "ID_TEXTCTRL_NEWPIN", ""), row.pinFieldsCleared);
        EXPECT_EQ(FieldHolds(&dlg, "ID_TEXTCTRL_CONFIRMPIN", ""), row.pinFieldsCleared);
    });
    EXPECT_EQ(result, kLeftOpen);
    EXPECT_TRUE(dlg.m_bLoggedOut);
    ASSERT_EQ(DialogHook::Get().messages.size(), 1u);
    // Only the start is compared, since the wrong SO PIN text can go on with a count of the tries
    // left.
    EXPECT_TRUE(DialogHook::Get().messages[0].message.StartsWith(row.messageStart))
        << DialogHook::Get().messages[0].MessageUtf8();
    // Erased and renamed, with no user PIN yet.
    Slot()->CloseSessionHandle();
    // The typed name on the token proves that C_InitToken went through before the injected
    // failure.
    EXPECT_EQ(TokenLabel(), "Half");
    // C_InitPIN was either refused or not reached in these rows, so the flag must still be clear.
    EXPECT_FALSE(TokenFlags() & CKF_USER_PIN_INITIALIZED);
}

INSTANTIATE_TEST_SUITE_P(Steps, InitLaterStepFailure, ::testing::ValuesIn(kInitRows),
                         [](const ::testing::TestParamInfo<InitRow>& info) {
                             return std::string(info.param.name);
                         });

// A token whose SO PIN locks after three wrong tries.
class SOCountdownTest : public TokenOpsTest {
protected:
    std::vector<std::string> InsertOptions() const override { return {"--so-tries", "3"}; }
};

TEST_F(SOCountdownTest, WrongSOPinsCountDownThenLastTryThenBlocked) {
    wxChangeSOPinDlg dlg(kSlot, frame_);
    const int result = RunModal(dlg, [&] {
        // Four wrong PINs against three tries: the first leaves 2, the second leaves the last try,
        // the third locks the PIN, and the fourth meets a PIN that is already locked.
        for (int attempt = 0; attempt < 4; ++attempt) {
            Fill(&dlg, "99999999", "4321", "4321");
            ASSERT_TRUE(Click(&dlg, wxID_OK));
            // The field is emptied after each refusal, so every round has to fill it again.
            EXPECT_TRUE(FieldHolds(&dlg, "ID_TEXTCTRL_PIN", "")) << "attempt " << attempt;
        }
    });
    EXPECT_EQ(result, kLeftOpen);
    const auto& shown = DialogHook::Get().messages;
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0].message, Utf8("Wrong SO PIN.\n\n This is left times is>>2"));
    EXPECT_EQ(shown[1].message, Utf8("Wrong SO PIN\n\n This is the LAST SO PIN attempt, if the PIN is "
                                     "still wrong, the token will be blocked."));
    EXPECT_EQ(shown[2].message, Utf8("Wrong SO PIN\n\nYour token is blocked by SO PIN!"));
    // This shorter text is the one for CKR_PIN_LOCKED; the message before it belongs to the try
    // that caused the lock.
    EXPECT_EQ(shown[3].message, Utf8("Token is blocked by SO PIN!"));
}

}  // namespace
}  // namespace tokenopstest
