/*
 * Builds the token and library environment the dialog tests run in, and drives the dialogs as a
 * user would. SetUp creates a soft token, binds the library, starts the slot manager and then
 * opens a parent frame; TearDown undoes this roughly in reverse. The global p11Func is shared with
 * the core, so it has to be set before the slot manager starts and cleared after it ends. The
 * control helpers look fields up by name and raise ordinary toolkit events, while the token
 * helpers ask the library directly, so a test can check a dialog's effect independently.
 */
#include "tokenops_testkit.h"

#include "ChangeSOPinDlg.h"
#include "ChangeUserPinDlg.h"
#include "UnlockTokenDlg.h"
#include "support/p11.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

namespace tokenopstest {

// Null when no such control exists and also when it is of another class; callers have to check.
wxTextCtrl* Text(wxWindow* dialog, const char* name) {
    return dynamic_cast<wxTextCtrl*>(dialog->FindWindow(XRCID(name)));
}

wxButton* Button(wxWindow* dialog, int id) { return dynamic_cast<wxButton*>(dialog->FindWindow(id)); }

bool OkEnabled(wxWindow* dialog) {
    wxButton* ok = Button(dialog, wxID_OK);
    return ok != nullptr && ok->IsEnabled();
}

bool FieldHolds(wxWindow* dialog, const char* name, const wxString& text) {
    wxTextCtrl* field = Text(dialog, name);
    return field != nullptr && field->GetValue() == text;
}

void Type(wxWindow* dialog, const char* name, const wxString& text) {
    wxTextCtrl* field = Text(dialog, name);
    ASSERT_NE(field, nullptr) << name;
    // SetValue sends a text event, unlike ChangeValue, so the dialog's own handlers react to the
    // new content.
    field->SetValue(text);
}

// Also false when the button is missing. ProcessEvent is synchronous: the handler has finished by
// the time this returns true.
bool Click(wxWindow* dialog, int id) {
    wxButton* button = Button(dialog, id);
    if (button == nullptr || !button->IsEnabled()) return false;
    wxCommandEvent event(wxEVT_BUTTON, id);
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
    return true;
}

std::unique_ptr<wxDialog> Make(Kind kind, unsigned long slot, wxWindow* parent) {
    switch (kind) {
        case Kind::ChangeUser: return std::make_unique<wxChangeUserPinDlg>(slot, parent);
        case Kind::ChangeSO: return std::make_unique<wxChangeSOPinDlg>(slot, parent);
        case Kind::Unlock: return std::make_unique<wxUnlockTokenDlg>(slot, parent);
    }
    return nullptr;
}

// The casts are unchecked, so kind must be the one the dialog was made with.
bool LoggedOutFlag(Kind kind, wxDialog* dialog) {
    if (kind == Kind::ChangeSO) return static_cast<wxChangeSOPinDlg*>(dialog)->m_bLoggedOut;
    if (kind == Kind::Unlock) return static_cast<wxUnlockTokenDlg*>(dialog)->m_bLoggedOut;
    return false;
}

void Fill(wxDialog* dialog, const wxString& pin, const wxString& newPin, const wxString& confirm) {
    Type(dialog, "ID_TEXTCTRL_PIN", pin);
    Type(dialog, "ID_TEXTCTRL_NEWPIN", newPin);
    Type(dialog, "ID_TEXTCTRL_CONFIRMPIN", confirm);
}

wxString Utf8(const char* text) { return wxString::FromUTF8(text); }

keydesk::test::CmdResult TokenOpsTest::Ctl(const std::vector<std::string>& args) const {
    return dir_->Ctl(args);
}

void TokenOpsTest::CtlOk(const std::vector<std::string>& args) const {
    const keydesk::test::CmdResult r = Ctl(args);
    ASSERT_EQ(r.exitCode, 0) << keydesk::test::Describe(r);
}

void TokenOpsTest::SetUp() {
    DialogHook::Get().Reset();
    dir_ = std::make_unique<keydesk::test::SimTokenDir>();
    // The variable has to be in place before the library is bound below.
    if (!TokenLibrary().empty())
        libraryEnv_ = std::make_unique<keydesk::test::ScopedEnv>("KEYDESK_TOKEN_LIBRARY", TokenLibrary());
    CtlOk({"init", "--slots", "2"});
    std::vector<std::string> insert = {"insert",    "1",      "--new",     "--label",
                                       "Alpha",     "--user-pin", kUserPin, "--so-pin",
                                       kSOPin,      "--min-pin", std::to_string(kMinPin),
                                       "--max-pin", std::to_string(kMaxPin)};
    for (const std::string& o : InsertOptions()) insert.push_back(o);
    CtlOk(insert);
    // A fatal failure inside CtlOk ends only that helper, so it is checked here before binding to
    // a token that may not exist.
    if (HasFatalFailure()) return;

    if (WithoutVendorTable()) {
        // The process binding cannot be undone once made; ctest runs every
        // test in a process of its own, where it was never made.
        if (GetP11AuxFunc() != nullptr) GTEST_SKIP() << "the process binding was made by an earlier test";
        ownBinding_ = std::make_unique<mgrCPKCS11>();
        ASSERT_TRUE(ownBinding_->Initialize());
        p11Func = ownBinding_->functionList;
        ASSERT_EQ(GetP11AuxFunc(), nullptr);
    } else {
        p11Func = GetP11Func();
        ASSERT_NE(p11Func, nullptr);
        ASSERT_NE(GetP11AuxFunc(), nullptr);
    }
    ASSERT_TRUE(GetMgr_SlotMgr()->Initialize());
    ASSERT_NE(Slot(), nullptr);

    frame_ = new wxFrame(nullptr, wxID_ANY, "tokenops test");
    frame_->Show();
}

void TokenOpsTest::TearDown() {
    if (frame_ != nullptr) frame_->Destroy();
    frame_ = nullptr;
    // Ends the slot manager while the library is still bound. Then just one route closes the
    // library: the test's own binding if it made one, otherwise C_Finalize.
    GetMgr_SlotMgr()->Finalize();
    if (ownBinding_) {
        ownBinding_->Finalize();
        ownBinding_.reset();
    } else if (p11Func != nullptr) {
        p11Func->C_Finalize(nullptr);
    }
    p11Func = nullptr;
    libraryEnv_.reset();
    dir_.reset();
    DialogHook::Get().Reset();
}

CK_FLAGS TokenOpsTest::TokenFlags() const {
    CK_TOKEN_INFO info{};
    if (p11Func == nullptr || p11Func->C_GetTokenInfo(kSlot, &info) != CKR_OK) return 0;
    return info.flags;
}

std::string TokenOpsTest::TokenLabel() const { return keydesk::test::TokenLabelOf(p11Func, kSlot); }

CK_RV TokenOpsTest::TryLogin(CK_USER_TYPE who, const std::string& pin) const {
    CK_SESSION_HANDLE session = 0;
    CK_RV rv = p11Func->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK) return rv;
    // C_Login wants a writable buffer, so it gets a copy and the caller's string stays untouched.
    std::string copy = pin;
    rv = p11Func->C_Login(session, who, reinterpret_cast<CK_UTF8CHAR*>(&copy[0]),
                          static_cast<CK_ULONG>(copy.size()));
    if (rv == CKR_OK) p11Func->C_Logout(session);
    p11Func->C_CloseSession(session);
    return rv;
}

CK_RV TokenOpsTest::WrongLogin(CK_USER_TYPE who) const {
    // Both values keep to the 4 to 8 length limits, so they are refused for being wrong and not
    // for their length.
    return TryLogin(who, who == CKU_SO ? "99999999" : "9999");
}

int TokenOpsTest::TriesLeft(bool user) const {
    CMgr_Slot* slot = Slot();
    // The vendor table is absent when a test binds without it, so each level is checked before the
    // call. A count is a byte, 0 to 255, and cannot be mistaken for -1.
    if (slot == nullptr || slot->auxFunctionList == nullptr || slot->auxFunctionList->AuxGetPinInfo == nullptr)
        return -1;
    CK_BYTE record[AUX_PIN_INFO_SIZE] = {};
    if (slot->auxFunctionList->AuxGetPinInfo(kSlot, record) != CKR_OK) return -1;
    return record[user ? AUX_PIN_INFO_USER_TRIES : AUX_PIN_INFO_SO_TRIES];
}

}  // namespace tokenopstest
