// The login dialog driven by real key presses: typing fills the field, and
// Return presses OK because each text change makes OK the default button.
#include <chrono>

#include <wx/app.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include "LoginDlg.h"
#include "tokenops_testkit.h"

namespace tokenopstest {
namespace {

// Lets the toolkit run until `done` or about three seconds have passed.
bool YieldUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!done() && std::chrono::steady_clock::now() < end) {
        wxTheApp->Yield(true);
        wxMilliSleep(10);
    }
    return done();
}

class TypingTest : public TokenOpsTest {};

TEST_F(TypingTest, TypedPinAndReturnLogIn) {
    wxLoginDlg dlg(kSlot, frame_);
    const int result = RunModal(dlg, [&] {
        wxTextCtrl* field = Text(&dlg, "ID_TEXTCTRL_USERPIN");
        ASSERT_NE(field, nullptr);
        ASSERT_TRUE(YieldUntil([&] { return dlg.IsShownOnScreen(); }));
        field->SetFocus();
        ASSERT_TRUE(YieldUntil([&] { return wxWindow::FindFocus() == field; }));
        wxUIActionSimulator sim;
        sim.Text("123");
        ASSERT_TRUE(YieldUntil([&] { return field->GetLineLength(0) == 3; }));
        EXPECT_FALSE(OkEnabled(&dlg)) << "three characters are below the minimum";
        sim.Text("4");
        ASSERT_TRUE(YieldUntil([&] { return field->GetLineLength(0) == 4; }));
        EXPECT_TRUE(OkEnabled(&dlg));
        sim.Char(WXK_RETURN);
        YieldUntil([&] { return !dlg.IsModal(); });
    });
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(Slot()->IsLoginAsUser());
    EXPECT_TRUE(DialogHook::Get().messages.empty());
}

}  // namespace
}  // namespace tokenopstest
