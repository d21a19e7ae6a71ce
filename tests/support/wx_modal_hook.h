// The modal-dialog hook of the window tests: records every modal dialog,
// answers message boxes at once without showing them (OK, or Yes for a Yes/No
// box), runs a queued script inside the modal loop of the next other dialog
// and guards every shown dialog with a timer so that no test hangs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <wx/dialog.h>
#include <wx/modalhook.h>
#include <wx/string.h>
#include <wx/timer.h>

namespace keydesk::test {

// One modal dialog as it was shown.
struct ShownModal {
    std::string className;  // e.g. "wxMessageDialog", "wxLoginDlg"
    std::string title;      // UTF-8
    wxString message;       // message boxes only
    wxString caption;       // message boxes only
    wxWindow* parent = nullptr;
    bool messageBox = false;
    std::string MessageUtf8() const { return std::string(message.utf8_str()); }
};

class ModalHook : public wxModalDialogHook {
public:
    using Script = std::function<void(wxDialog*)>;
    // Results the hook gives a modal run that the dialog did not end itself.
    static constexpr int kLeftOpen = -1001;    // the script finished, the dialog was still open
    static constexpr int kGuardFired = -1002;  // the guard timer ended a loop that hung

    struct Policy {
        bool showUnscripted = true;            // false: answer wxID_CANCEL without showing
        bool endWhenScriptLeavesOpen = true;   // end with kLeftOpen, else the guard ends it
        int guardResult = kGuardFired;
        int guardMs = 15000;
    };

    // The process's hook (the shared test main registers it).
    static ModalHook& Get();

    Policy policy;
    std::vector<ShownModal> shown;     // every modal dialog, in order
    std::vector<ShownModal> messages;  // the message boxes among them
    int guardsFired = 0;

    // Runs `script` inside the modal loop of the next dialog that is not a message box.
    void Expect(Script script);
    // Forgets what was shown and queued; keeps the policy.
    void Reset();

protected:
    int Enter(wxDialog* dialog) override;
    void Exit(wxDialog* dialog) override;

private:
    std::vector<Script> pending_;
    std::map<wxDialog*, std::unique_ptr<wxTimer>> guards_;
};

// Shows `dialog` modally and runs `script` inside its loop; returns the
// dialog's result (ModalHook::kLeftOpen when the script left it open).
int RunModal(wxDialog& dialog, const std::function<void()>& script);

}  // namespace keydesk::test
