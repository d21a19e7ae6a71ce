// Harness for tests that drive keydesk's real windows in this process under
// Xvfb: a fresh soft-token state and working directory per test, the real
// start-up (MyApp::OnInit), event pumping with a time limit, and a modal
// dialog hook that records every message box and never lets a dialog hang.
//
// One keydesk start-up per process: the library binding and the slot manager
// are process-wide. window_main.cpp runs each test in a process of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <wx/dialog.h>
#include <wx/treectrl.h>

#include "support/command.h"
#include "support/env.h"
#include "support/simtoken_dir.h"
#include "support/wx_modal_hook.h"

class wxListCtrl;
class wxMainFrame;
class wxSlotTree;
class wxItemData;

namespace keydesk::test {

// Set to a lock file path, it makes the window test program run as a first
// copy of keydesk (real start-up and event loop) holding that lock file.
constexpr const char* kFirstCopyLockEnv = "KEYDESK_TEST_FIRST_COPY_LOCK";

// The PINs of every test token.
constexpr const char* kUserPin = "123456";
constexpr const char* kSoPin = "87654321";

// What a modal dialog showed.
struct ShownDialog {
    std::string className;  // e.g. "wxMessageDialog", "wxAboutDlg"
    std::string title;
    std::string message;  // message dialogs only
};

// The window tests' view of the shared modal-dialog hook (tests/support):
// every modal dialog is recorded; message dialogs are answered with wxID_OK
// (or wxID_YES) without being shown. Other dialogs are shown for real when a
// script is queued for them: the script runs inside the dialog's modal loop
// and must end it; a guard ends it with wxID_CANCEL after a few seconds.
// Dialogs without a script are answered with wxID_CANCEL at once.
class DialogRecorder {
public:
    using Script = ModalHook::Script;

    DialogRecorder();
    void QueueScript(Script script) { ModalHook::Get().Expect(std::move(script)); }
    std::vector<ShownDialog> shown() const;
    void Clear() { ModalHook::Get().shown.clear(), ModalHook::Get().messages.clear(); }
    bool guardFired() const { return ModalHook::Get().guardsFired > 0; }
};

// Bytes of the settings record.
std::vector<unsigned char> SettingsBytes(int32_t hide, int32_t language);

class KeydeskWindow {
public:
    KeydeskWindow();
    ~KeydeskWindow();

    SimTokenDir& token() { return token_; }
    // simtokenctl against this test's state; fails the test when it fails.
    CmdResult Ctl(const std::vector<std::string>& args, bool mustSucceed = true);

    // A new token in the slot with the label and the test PINs.
    void Insert(unsigned long slot, const std::string& label);

    // The working directory keydesk runs in and its language directory.
    const std::string& workDir() const { return work_.path(); }
    std::string langDir() const;
    std::string settingsPath() const { return langDir() + "TvoMgr.cfg"; }
    // Copies the given language files (default: all three) into the language directory.
    void InstallLanguageFiles(const std::vector<std::string>& names = {"keydesk_1033.lng",
                                                                        "keydesk_3082.lng",
                                                                        "keydesk_2052.lng"});
    void WriteSettings(int32_t hide, int32_t language);
    std::vector<unsigned char> ReadSettings() const;

    // Runs the real start-up in this process; the result of MyApp::OnInit.
    // Its single-instance lock is lockPath(), never the user's.
    bool Start();
    // This test's own single-instance lock file.
    std::string lockPath() const { return work_.File("keydesk-instance.lock"); }

    wxMainFrame* frame() const;
    wxSlotTree* tree() const;
    DialogRecorder& dialogs() { return *recorder_; }

    // Processes events for `ms` milliseconds.
    void Pump(int ms);
    // Processes events until `done` is true or `timeout` passes; the result of `done`.
    bool WaitFor(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Slot nodes under the root, in tree order.
    std::vector<wxTreeItemId> SlotNodes() const;
    wxTreeItemId NodeOfSlot(unsigned long slotId) const;
    wxItemData* DataOf(const wxTreeItemId& item) const;
    std::string TextOf(const wxTreeItemId& item) const;
    // The slot's description and token label as the slot model holds them.
    std::string SlotDescription(unsigned long slotId) const;
    // Selects the item as a user would (the selection event runs the handler).
    void Select(const wxTreeItemId& item);
    // The window in the splitter's right pane.
    wxWindow* RightPane() const;

    // Cell text of a report list.
    static std::string Cell(wxListCtrl* list, long row, int column);

private:
    SimTokenDir token_;
    TempDir work_{"keydesk-window"};
    std::string oldCwd_;
    std::unique_ptr<DialogRecorder> recorder_;
};

// The text of number `number` in a language file (its "strings" section).
std::string LanguageText(const std::string& languageFile, const std::string& key);
// Source folder of the language files.
std::string LanguageSourceDir();

}  // namespace keydesk::test
