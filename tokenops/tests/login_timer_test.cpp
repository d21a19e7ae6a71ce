// wxSetLoginTimerDlg on the soft token: minutes on screen, milliseconds in the library.
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/slider.h>
#include <wx/xrc/xmlres.h>

#include "SetLoginTimerDlg.h"
#include "tokenops_testkit.h"

namespace tokenopstest {
namespace {

// Setting a wx slider or check box from code sends no event, so the helpers set the control and
// then hand the dialog the event a user's action would cause. The stored time-out is written and
// read through the vendor table, which lets a test compare what the dialog shows with what the
// token holds.
class LoginTimerTest : public TokenOpsTest {
protected:
    // An ASSERT in this helper ends the helper alone; the calling test runs on with the failure
    // recorded.
    void SetTimeout(CK_ULONG ms) {
        VendorExtensionTable* aux = GetP11AuxFunc();
        ASSERT_NE(aux, nullptr);
        ASSERT_EQ(aux->AuxSetLoginTimeout(kSlot, ms), CKR_OK);
    }
    CK_ULONG Timeout() {
        // 12345 stands for "no answer", both for a missing table and for a refused read. It is not
        // a multiple of 60000, so it cannot pass for a whole number of minutes.
        CK_ULONG ms = 12345;
        VendorExtensionTable* aux = GetP11AuxFunc();
        if (aux == nullptr || aux->AuxGetLoginTimeout(kSlot, &ms) != CKR_OK) return 12345;
        return ms;
    }
    static wxSlider* Slider(wxDialog* d) { return XRCCTRL(*d, "ID_SPINCTRL_LOGIN_TIMER", wxSlider); }
    static wxCheckBox* Box(wxDialog* d) { return XRCCTRL(*d, "ID_CHECKBOX_SET_TIMEOUT", wxCheckBox); }
    // The user drags the slider to `minutes`.
    static void Slide(wxDialog* d, int minutes) {
        wxSlider* s = Slider(d);
        s->SetValue(minutes);
        wxCommandEvent ev(wxEVT_SLIDER, s->GetId());
        ev.SetEventObject(s);
        // The value is read back from the slider, so the event carries what the control accepted.
        // ProcessEvent runs the handler before it returns, so a test can check the OK button on
        // the next line.
        ev.SetInt(s->GetValue());
        s->GetEventHandler()->ProcessEvent(ev);
    }
    // The user clicks the check box.
    static void Toggle(wxDialog* d) {
        wxCheckBox* b = Box(d);
        b->SetValue(!b->IsChecked());
        wxCommandEvent ev(wxEVT_CHECKBOX, b->GetId());
        ev.SetEventObject(b);
        ev.SetInt(b->IsChecked() ? 1 : 0);
        b->GetEventHandler()->ProcessEvent(ev);
    }
};

// 900000 ms / 60000 gives 15 on the slider. Sliding to 15 again is no change and leaves OK
// disabled; 20 enables it and is stored as 20 * 60000 = 1200000 ms.
TEST_F(LoginTimerTest, FifteenMinutesOpenCheckedAndOkWaitsForAChange) {
    SetTimeout(900000);
    wxSetLoginTimerDlg dlg(kSlot, frame_);
    EXPECT_EQ(dlg.GetTitle(), "Set Login Timer");
    ASSERT_NE(Slider(&dlg), nullptr);
    EXPECT_TRUE(Box(&dlg)->IsChecked());
    EXPECT_TRUE(Slider(&dlg)->IsEnabled());
    EXPECT_EQ(Slider(&dlg)->GetValue(), 15);
    EXPECT_EQ(Slider(&dlg)->GetMin(), 1);
    EXPECT_EQ(Slider(&dlg)->GetMax(), 600);
    EXPECT_FALSE(OkEnabled(&dlg));
    const int result = RunModal(dlg, [&] {
        Slide(&dlg, 15);
        EXPECT_FALSE(OkEnabled(&dlg)) << "the same value is nothing to change";
        Slide(&dlg, 20);
        EXPECT_TRUE(OkEnabled(&dlg));
        EXPECT_TRUE(Click(&dlg, wxID_OK));
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(Timeout(), 1200000u);
    EXPECT_TRUE(DialogHook::Get().messages.empty());
}

// 90000 ms is one and a half minutes and the slider counts whole ones, so it shows 1.
TEST_F(LoginTimerTest, RemainderOfAMinuteIsDropped) {
    SetTimeout(90000);
    wxSetLoginTimerDlg dlg(kSlot, frame_);
    EXPECT_TRUE(Box(&dlg)->IsChecked());
    EXPECT_EQ(Slider(&dlg)->GetValue(), 1);
}

// No time-out is stored as 0, and unchecking the box is enough of a change to enable OK.
TEST_F(LoginTimerTest, UncheckingRemovesTheTimeout) {
    SetTimeout(900000);
    wxSetLoginTimerDlg dlg(kSlot, frame_);
    const int result = RunModal(dlg, [&] {
        Toggle(&dlg);
        EXPECT_FALSE(Box(&dlg)->IsChecked());
        EXPECT_FALSE(Slider(&dlg)->IsEnabled());
        EXPECT_TRUE(OkEnabled(&dlg));
        EXPECT_TRUE(Click(&dlg, wxID_OK));
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(Timeout(), 0u);
}

// The third toggle leaves the box checked with the slider untouched at its minimum, so OK writes 1
// * 60000 ms.
TEST_F(LoginTimerTest, CheckingOnATokenWithoutTimeoutOffersOneMinute) {
    SetTimeout(0);
    wxSetLoginTimerDlg dlg(kSlot, frame_);
    EXPECT_FALSE(Box(&dlg)->IsChecked());
    EXPECT_FALSE(Slider(&dlg)->IsEnabled());
    EXPECT_FALSE(OkEnabled(&dlg));
    const int result = RunModal(dlg, [&] {
        Toggle(&dlg);
        EXPECT_TRUE(OkEnabled(&dlg));
        Toggle(&dlg);  // unchecked again with none set: nothing to do
        EXPECT_FALSE(OkEnabled(&dlg));
        Toggle(&dlg);
        EXPECT_TRUE(Box(&dlg)->IsChecked());
        EXPECT_TRUE(Slider(&dlg)->IsEnabled());
        EXPECT_EQ(Slider(&dlg)->GetValue(), 1);
        EXPECT_TRUE(OkEnabled(&dlg));
        EXPECT_TRUE(Click(&dlg, wxID_OK));
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(Timeout(), 60000u);
}

// The top of the slider's range: 600 * 60000 = 36000000 ms.
TEST_F(LoginTimerTest, SixHundredMinutesAreAccepted) {
    SetTimeout(0);
    wxSetLoginTimerDlg dlg(kSlot, frame_);
    const int result = RunModal(dlg, [&] {
        Toggle(&dlg);
        Slide(&dlg, 600);
        EXPECT_EQ(Slider(&dlg)->GetValue(), 600);
        EXPECT_TRUE(OkEnabled(&dlg));
        EXPECT_TRUE(Click(&dlg, wxID_OK));
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(Timeout(), 36000000u);
}

// A result of 1 does not prove that the write worked, because the dialog also ends with 1 after
// the error box.
TEST_F(LoginTimerTest, RefusedWriteSaysSoAndStillEndsWithOne) {
    SetTimeout(900000);
    wxSetLoginTimerDlg dlg(kSlot, frame_);
    const int result = RunModal(dlg, [&] {
        // Taken out behind the program's back: the library refuses the write.
        CtlOk({"remove", "1"});
        Slide(&dlg, 30);
        EXPECT_TRUE(Click(&dlg, wxID_OK));
    });
    EXPECT_EQ(result, 1);
    ASSERT_EQ(DialogHook::Get().messages.size(), 1u);
    EXPECT_EQ(DialogHook::Get().messages[0].message, "Set login timeout error!");
    EXPECT_EQ(DialogHook::Get().messages[0].caption, "Corvane Keydesk(User)");
    // The token goes back in before the read, which must find the old 15 minutes.
    CtlOk({"insert", "1"});
    EXPECT_EQ(Timeout(), 900000u);
}

class LoginTimerWithoutVendorTableTest : public LoginTimerTest {
protected:
    bool WithoutVendorTable() const override { return true; }
};

// There is no SetTimeout here, since that helper needs the table. With no time-out to read, the
// box opens unchecked but the slider is enabled, unlike a token whose time-out is 0.
TEST_F(LoginTimerWithoutVendorTableTest, FormStateAndOkSaysTheWriteFailed) {
    wxSetLoginTimerDlg dlg(kSlot, frame_);
    EXPECT_FALSE(Box(&dlg)->IsChecked());
    EXPECT_TRUE(Slider(&dlg)->IsEnabled());
    const int result = RunModal(dlg, [&] {
        Slide(&dlg, 5);
        EXPECT_TRUE(Click(&dlg, wxID_OK));
    });
    EXPECT_EQ(result, 1);
    ASSERT_EQ(DialogHook::Get().messages.size(), 1u);
    EXPECT_EQ(DialogHook::Get().messages[0].message, "Set login timeout error!");
}

}  // namespace
}  // namespace tokenopstest
