// The About dialog from its embedded form.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/xrc/xmlres.h>

#include "dlg_about.h"
#include "myframe.h"
#include "window_harness.h"

namespace keydesk::test {
namespace {

// Drives the About dialog and the two ways of leaving the program without a user. A modal dialog
// blocks its caller, so a script queued beforehand inspects it and presses OK from inside
// ShowModal. Leaving ends the process, so those actions run in forked copies and the parent judges
// their exit status.
TEST(WindowAbout, ShowsApplicationBitmapAndEndsWithOne) {
    KeydeskWindow w;
    w.Ctl({"init", "--slots", "1"});
    w.InstallLanguageFiles();
    w.WriteSettings(0, 1033);
    ASSERT_TRUE(w.Start());

    int result = -1;
    wxSize bitmapSize;
    std::string version;
    // The script writes to locals of the test, which outlive the modal call. An ASSERT that fails
    // inside leaves the script alone, not the test.
    w.dialogs().QueueScript([&](wxDialog* d) {
        auto* about = dynamic_cast<wxAboutDlg*>(d);
        ASSERT_NE(nullptr, about);
        EXPECT_EQ(w.frame(), about->parentWindow);
        for (wxWindow* child : about->GetChildren()) {
            if (auto* picture = dynamic_cast<wxStaticBitmap*>(child))
                bitmapSize = picture->GetBitmap().GetSize();
        }
        // If the control is not found, version stays empty and the check after the dialog fails.
        if (auto* text = XRCCTRL(*about, "wxID_ABOUT_V_STATIC", wxStaticText))
            version = std::string(text->GetLabel().utf8_str());
        wxWindow* ok = about->FindWindow(wxID_OK);
        ASSERT_NE(nullptr, ok);
        // The click is made by hand and sent to the button, from where a command event travels up
        // to the dialog.
        wxCommandEvent click(wxEVT_BUTTON, wxID_OK);
        click.SetEventObject(ok);
        ok->GetEventHandler()->ProcessEvent(click);
    });
    auto* dialog = new wxAboutDlg(w.frame());
    result = dialog->ShowModal();
    dialog->Destroy();
    EXPECT_FALSE(w.dialogs().guardFired());
    // The dialog ends with 1 and not with the value of wxID_OK.
    EXPECT_EQ(1, result);
    EXPECT_EQ(wxSize(32, 32), bitmapSize) << "the application bitmap from the memory file system";
    EXPECT_FALSE(version.empty());
    ASSERT_EQ(1u, w.dialogs().shown().size());
    // An entry in the language file decides the title; without one the built-in English text is
    // expected.
    const std::string expectedTitle = LanguageText("keydesk_1033.lng", "ID_DIALOG_ABOUT") != "<missing>"
                                          ? LanguageText("keydesk_1033.lng", "ID_DIALOG_ABOUT")
                                          : std::string("About Corvane Keydesk");
    EXPECT_EQ(expectedTitle, w.dialogs().shown()[0].title);
}

}  // namespace
}  // namespace keydesk::test

namespace keydesk::test {
namespace {

// Closing the window or choosing Exit ends the process at once with status 1.
// Run in a forked copy of this process, whose window is already up.
int ExitStatusAfter(const std::function<void()>& action) {
    // Output still buffered would be copied by fork and could be printed twice.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        action();
        _exit(99);  // the handler did not end the process
    }
    int status = 0;
    // With a failed fork the wait is skipped, as waitpid on -1 would wait for any child.
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    // Death by a signal maps to 128 plus its number, for example 139 for signal 11, so a crash is
    // not taken for status 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(WindowExit, CloseAndExitEndWithStatusOne) {
    KeydeskWindow w;
    w.Ctl({"init", "--slots", "1"});
    ASSERT_TRUE(w.Start());
    wxMainFrame* frame = w.frame();
    EXPECT_EQ(1, ExitStatusAfter([frame] {
        wxCloseEvent close(wxEVT_CLOSE_WINDOW, frame->GetId());
        close.SetEventObject(frame);
        frame->GetEventHandler()->ProcessEvent(close);
    }));
    // Runs in a fresh copy of this process, untouched by the close event sent in the first one.
    EXPECT_EQ(1, ExitStatusAfter([frame] {
        wxCommandEvent exitItem(wxEVT_MENU, XRCID("ID_MENUITEM_EXIT"));
        frame->GetEventHandler()->ProcessEvent(exitItem);
    }));
    EXPECT_TRUE(frame->IsShown()) << "this process goes on";
}

}  // namespace
}  // namespace keydesk::test
