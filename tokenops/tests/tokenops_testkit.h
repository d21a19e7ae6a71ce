// Test kit of the token administration dialogs: a fixture with a fresh soft
// token bound to the core, and helpers that drive dialog controls by their
// form names. The toolkit's main and the modal-dialog hook are the shared ones
// of tests/support.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/dialog.h>
#include <wx/frame.h>

#include "mgr_pkcs.h"
#include "pkcs11.h"
#include "slot.h"
#include "slotmgr.h"
#include "support/command.h"
#include "support/simtoken_dir.h"
#include "support/wx_modal_hook.h"

class wxButton;
class wxTextCtrl;

namespace tokenopstest {

// The shared modal-dialog hook (tests/support): message boxes are recorded
// and answered at once, other dialogs shown with a guard timer.
using DialogHook = keydesk::test::ModalHook;
using Shown = keydesk::test::ShownModal;
using keydesk::test::RunModal;
constexpr int kLeftOpen = keydesk::test::ModalHook::kLeftOpen;
constexpr int kGuardFired = keydesk::test::ModalHook::kGuardFired;

// Controls by form name.
wxTextCtrl* Text(wxWindow* dialog, const char* name);
wxButton* Button(wxWindow* dialog, int id);
bool OkEnabled(wxWindow* dialog);
// True when the field holds exactly `text`; compares without printing the
// field (PINs never go into test output).
bool FieldHolds(wxWindow* dialog, const char* name, const wxString& text);
// Sets a field as typing would (a text event follows).
void Type(wxWindow* dialog, const char* name, const wxString& text);
// Clicks a button the way a user can: only when it is enabled. False when it was disabled.
bool Click(wxWindow* dialog, int id);

// The three PIN dialogs of one family.
enum class Kind { ChangeUser, ChangeSO, Unlock };
std::unique_ptr<wxDialog> Make(Kind kind, unsigned long slot, wxWindow* parent);
// m_bLoggedOut of the SO dialogs; false for the user PIN dialog (it has none).
bool LoggedOutFlag(Kind kind, wxDialog* dialog);
// Types the first PIN, the new PIN and its confirmation.
void Fill(wxDialog* dialog, const wxString& pin, const wxString& newPin, const wxString& confirm);

// English default texts of the messages the tests expect.
wxString Utf8(const char* text);

// A fresh soft token per test (slot 1 with a token, slot 2 empty), bound to
// the core through the process binding, plus a parent frame.
class TokenOpsTest : public ::testing::Test {
protected:
    static constexpr unsigned long kSlot = 1;
    static constexpr const char* kUserPin = "1234";
    static constexpr const char* kSOPin = "87654321";
    static constexpr int kMinPin = 4;
    static constexpr int kMaxPin = 8;

    void SetUp() override;
    void TearDown() override;

    // Extra `simtokenctl insert` options of a test (before the core binds).
    virtual std::vector<std::string> InsertOptions() const { return {}; }
    // True: bind with a binding of the test's own, so that the process has
    // no vendor table (GetP11AuxFunc() gives null).
    virtual bool WithoutVendorTable() const { return false; }
    // A library to bind instead of the soft token itself (for example the
    // soft token behind a wrapper); empty for the soft token.
    virtual std::string TokenLibrary() const { return std::string(); }

    CMgr_Slot* Slot() const { return GetMgr_SlotMgr()->GetSlot(kSlot); }
    keydesk::test::CmdResult Ctl(const std::vector<std::string>& args) const;
    // Runs simtokenctl and fails the test when it does not exit with 0.
    void CtlOk(const std::vector<std::string>& args) const;

    // Token facts read through the library, not through the dialogs.
    CK_FLAGS TokenFlags() const;
    std::string TokenLabel() const;  // trailing blanks removed
    // Opens a session of its own and logs in; closes it again. Tests call
    // this only with PINs they expect to be right.
    CK_RV TryLogin(CK_USER_TYPE who, const std::string& pin) const;
    // Tries left (byte 3 user, byte 1 SO) from the vendor PIN record; -1 on failure.
    int TriesLeft(bool user) const;
    // Refuses a wrong user PIN once through a session of its own (for tests
    // about refusals); returns the C_Login result.
    CK_RV WrongLogin(CK_USER_TYPE who) const;

    std::unique_ptr<keydesk::test::SimTokenDir> dir_;
    std::unique_ptr<keydesk::test::ScopedEnv> libraryEnv_;
    std::unique_ptr<mgrCPKCS11> ownBinding_;
    wxFrame* frame_ = nullptr;
};

}  // namespace tokenopstest
