// The enrolment and verification dialog, the fingerprint manager and the
// deletion dialog, for real under Xvfb; the sensor is touched with simtokenctl.
#include <atomic>
#include <chrono>
#include <thread>

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/stattext.h>
#include <wx/xrc/xmlres.h>

#include "finger_testkit.h"
#include "multilang.h"

namespace fingertest {
namespace {

using tokenopstest::Click;
using tokenopstest::RunModal;

const wxString kDot1 = "please touch the sensor .";
const wxString kDot2 = "please touch the sensor ..";
const wxString kDot3 = "please touch the sensor ...";

wxString Scans(int n) { return wxString::Format("%d times successful scans.", n); }

// Registration takes the first free ID (bitmap 0x07 gives 3), shows the
// progress dots while the token waits, then one line per completed step, and
// ends with 1 at the fifth.
TEST_F(ThreeFingersTest, RegistrationRunsThroughItsLinesAndEnrolsTheFirstFreeId) {
    wxFingerRegAndVerify dlg(kSlot, frame_, 1);
    ASSERT_NE(dlg.StatusText(), nullptr);
    EXPECT_EQ(dlg.StatusText()->GetLabel(), "please touch sensor...");
    auto* title = dynamic_cast<wxStaticText*>(dlg.FindWindow(XRCID("wxID_RegVerify_Text1")));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->GetLabel(), "Welcome to Register Fingers");

    const int result = RunModal(dlg, [&] {
        ASSERT_TRUE(PumpUntil([&] { return Showed(dlg, kDot3); }));
        for (int n = 1; n <= 3; ++n) {
            Touch("9");
            ASSERT_TRUE(PumpUntil([&] { return Showed(dlg, Scans(n)); })) << n;
        }
        Touch("9");
        ASSERT_TRUE(PumpUntil([&] { return Showed(dlg, "Register successfully"); }));
        EXPECT_TRUE(dlg.IsModal());
        Touch("9");
        ASSERT_TRUE(PumpUntil([&] { return !dlg.IsModal(); }));
    });
    EXPECT_EQ(result, 1);
    EXPECT_FALSE(dlg.WorkerRunning());
    EXPECT_EQ(Enrolled(), (std::vector<unsigned>{0, 1, 2, 3}));

    // The lines came in this order; the dots cycled through "" . .. ...
    const int dots[] = {ShownAt(dlg, ""), ShownAt(dlg, kDot1), ShownAt(dlg, kDot2), ShownAt(dlg, kDot3)};
    EXPECT_TRUE(std::is_sorted(std::begin(dots), std::end(dots)));
    EXPECT_GE(dots[0], 0);
    const int order[] = {ShownAt(dlg, kDot3), ShownAt(dlg, Scans(1)), ShownAt(dlg, Scans(2)),
                         ShownAt(dlg, Scans(3)), ShownAt(dlg, "Register successfully")};
    EXPECT_TRUE(std::is_sorted(std::begin(order), std::end(order)));
    EXPECT_EQ(dlg.StatusText()->GetLabel(), "");  // emptied at the end
}

// A failing step shows "Error:" with the code and the worker tries again.
// The token in the slot is swapped for one without a sensor (the step answers
// CKR_FUNCTION_NOT_SUPPORTED), then for a sensor token again.
TEST_F(ThreeFingersTest, FailingStepShowsTheErrorAndIsTriedAgain) {
    wxFingerRegAndVerify dlg(kSlot, frame_, 1);
    const int result = RunModal(dlg, [&] {
        ASSERT_TRUE(PumpUntil([&] { return Showed(dlg, kDot1); }));
        CtlOk({"insert", "1", "--new"});
        ASSERT_TRUE(PumpUntil([&] { return Showed(dlg, "Error:54"); }));
        EXPECT_TRUE(dlg.IsModal());
        CtlOk({"insert", "1", "--new", "--fingerprint", "--fingers", "0,1,2"});
        const size_t before = dlg.StatusLog().size();
        ASSERT_TRUE(PumpUntil([&] {
            return dlg.StatusLog().size() > before && dlg.StatusLog().back().StartsWith("please touch");
        }));
        for (int n = 1; n <= 5; ++n) {
            Touch("9");
            if (n <= 3) {
                ASSERT_TRUE(PumpUntil([&] { return Showed(dlg, Scans(n)); })) << n;
            }
        }
        ASSERT_TRUE(PumpUntil([&] { return !dlg.IsModal(); }));
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(Enrolled(), (std::vector<unsigned>{0, 1, 2, 3}));
}

TEST_F(FingerDialogTest, VerificationKeepsWaitingOnAWrongFingerAndLogsInWithTheRightOne) {
    wxFingerRegAndVerify dlg(kSlot, frame_, 0);
    auto* title = dynamic_cast<wxStaticText*>(dlg.FindWindow(XRCID("wxID_RegVerify_Text1")));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->GetLabel(), "Welcome to Verify Fingers");
    const int result = RunModal(dlg, [&] {
        ASSERT_TRUE(PumpUntil([&] { return !dlg.StatusLog().empty(); }));
        Touch("wrong");
        // Two more steps: the wrong touch has been read.
        const size_t seen = dlg.StatusLog().size();
        ASSERT_TRUE(PumpUntil([&] { return dlg.StatusLog().size() >= seen + 2; }));
        EXPECT_TRUE(dlg.IsModal());
        EXPECT_FALSE(Slot()->IsLoginAsUser());
        for (const wxString& line : dlg.StatusLog()) EXPECT_FALSE(line.StartsWith("error")) << line;
        Touch("0");
        ASSERT_TRUE(PumpUntil([&] { return !dlg.IsModal(); }));
    });
    EXPECT_EQ(result, 1);
    EXPECT_FALSE(dlg.WorkerRunning());
    EXPECT_TRUE(Slot()->IsLoginAsUser());
}

TEST_F(FingerDialogTest, RemovingTheTokenClosesWith2InBothModes) {
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        if (mode == 1) CtlOk({"insert", "1"});  // back after the first round
        wxFingerRegAndVerify dlg(kSlot, frame_, mode);
        const int result = RunModal(dlg, [&] {
            ASSERT_TRUE(PumpUntil([&] { return !dlg.StatusLog().empty(); }));
            CtlOk({"remove", "1"});
            ASSERT_TRUE(PumpUntil([&] { return !dlg.IsModal(); }));
        });
        EXPECT_EQ(result, 2);
        EXPECT_FALSE(dlg.WorkerRunning());
    }
}

// OK and the close box end the dialog with 2 and stop the worker.
TEST_F(FingerDialogTest, OkAndCloseBoxEndWith2) {
    const struct {
        int mode;
        bool ok;
    } cases[] = {{0, true}, {1, true}, {0, false}, {1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << c.mode << (c.ok ? " OK" : " close"));
        wxFingerRegAndVerify dlg(kSlot, frame_, c.mode);
        const int result = RunModal(dlg, [&] {
            ASSERT_TRUE(PumpUntil([&] { return !dlg.StatusLog().empty(); }));
            if (c.ok)
                EXPECT_TRUE(Click(&dlg, wxID_OK));
            else
                dlg.Close();
        });
        EXPECT_EQ(result, 2);
        EXPECT_FALSE(dlg.WorkerRunning());
    }
    EXPECT_FALSE(Slot()->IsLoginAsUser());
}

// OK pressed while an enrolment step runs waits until the step has returned.
// The step is held inside the wrapped library until a thread lets it go.
TEST_F(SlowSensorTest, OkDuringAStepWaitsForItThenEndsWith2) {
    sensor_->Hold(true);
    std::atomic<bool> released{false};
    std::thread releaser;
    wxFingerRegAndVerify dlg(kSlot, frame_, 1);
    const int result = RunModal(dlg, [&] {
        ASSERT_TRUE(sensor_->WaitInside(30000));
        releaser = std::thread([&] {
            // Give OK time to start waiting; the check below holds either way.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            released = true;
            sensor_->Hold(false);
        });
        EXPECT_TRUE(Click(&dlg, wxID_OK));
        EXPECT_TRUE(released.load());  // OK returned only after the step could end
    });
    if (releaser.joinable()) releaser.join();
    EXPECT_EQ(result, 2);
    EXPECT_FALSE(dlg.WorkerRunning());
}

// A sensor that does not answer holds neither the window nor the slot
// manager: while the step waits, the window's calls return, and OK ends the
// dialog after its bound; the worker ends after its step, later.
TEST_F(SlowSensorTest, OkDuringAStepThatDoesNotAnswerEndsAfterTheBound) {
    const unsigned oldBound = wxFingerRegAndVerify::s_waitBoundMs;
    wxFingerRegAndVerify::s_waitBoundMs = 300;
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        sensor_->Hold(true);
        wxFingerRegAndVerify dlg(kSlot, frame_, mode);
        const int result = RunModal(dlg, [&] {
            ASSERT_TRUE(sensor_->WaitInside(30000));
            // What the token panel and the tree read meanwhile.
            EXPECT_TRUE(finger::OffersFingerManager(kSlot));
            EXPECT_FALSE(Slot()->IsLoginAsUser());
            EXPECT_EQ(Slot()->GetTokenRetStrInfo(12).substr(0, 11), finger::kFingerprintModel);
            EXPECT_TRUE(Click(&dlg, wxID_OK));
            EXPECT_FALSE(dlg.IsModal());
            EXPECT_EQ(sensor_->Inside(), 1) << "OK waited for the step";
        });
        EXPECT_EQ(result, 2);
        EXPECT_FALSE(dlg.WorkerRunning());
        sensor_->Hold(false);
        ASSERT_TRUE(WaitWithoutEvents([] { return FingerOpnMon::LiveWorkers() == 0; }));
    }
    wxFingerRegAndVerify::s_waitBoundMs = oldBound;
}

// Behind a slow card the window may take longer than the worker's pause to
// handle the success. The worker has ended by itself: it does not log the
// user out again, and the dialog's 1 means logged in.
TEST_F(SlowSensorTest, VerificationStaysLoggedInWhenTheWindowIsSlowToHandleTheSuccess) {
    sensor_->SetStepMs(200);
    wxFingerRegAndVerify dlg(kSlot, frame_, 0);
    const int result = RunModal(dlg, [&] {
        ASSERT_TRUE(PumpUntil([&] { return !dlg.StatusLog().empty(); }));
        Touch("0");
        // The window is busy: no event is handled while the worker logs in
        // and then either ends or begins its next step.
        ASSERT_TRUE(WaitWithoutEvents([&] { return sensor_->LoginsOk() >= 1; }));
        WaitWithoutEvents(
            [&] { return FingerOpnMon::LiveWorkers() == 0 || sensor_->LogoutsSinceFingerLogin() > 0; });
        ASSERT_TRUE(PumpUntil([&] { return !dlg.IsModal(); }));
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(sensor_->LogoutsSinceFingerLogin(), 0);
    EXPECT_TRUE(Slot()->IsLoginAsUser());
}

// A token that cannot start (no free ID) posts nothing; OK still ends it.
TEST_F(FingerDialogTest, WorkerThatCannotStartLeavesTheFirstTextsAndOkEnds) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += (i ? "," : "") + std::to_string(i);
    CtlOk({"insert", "1", "--new", "--fingerprint", "--fingers", all});
    wxFingerRegAndVerify dlg(kSlot, frame_, 1);
    const int result = RunModal(dlg, [&] {
        EXPECT_TRUE(Click(&dlg, wxID_OK));
    });
    EXPECT_EQ(result, 2);
    EXPECT_TRUE(dlg.StatusLog().empty());
    EXPECT_EQ(dlg.StatusText()->GetLabel(), "please touch sensor...");
    EXPECT_EQ(Enrolled().size(), 256u);
}

// ------------------------------------------------------------ manager

wxButton* ById(wxWindow* w, const char* name) { return dynamic_cast<wxButton*>(w->FindWindow(XRCID(name))); }

void RegisterFiveTouches(FingerDialogTest* /*unused*/, wxDialog* d, const std::function<void()>& touch) {
    auto* dlg = dynamic_cast<wxFingerRegAndVerify*>(d);
    ASSERT_NE(dlg, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return !dlg->StatusLog().empty(); }));
    for (int n = 1; n <= 5 && dlg->IsModal(); ++n) {
        touch();
        if (n <= 3) {
            ASSERT_TRUE(PumpUntil([&] { return Showed(*dlg, Scans(n)); })) << n;
        }
    }
    ASSERT_TRUE(PumpUntil([&] { return !dlg->IsModal(); }));
}

TEST_F(NoFingersTest, ManagerOffersRegisterOnlyUntilAFingerIsEnrolled) {
    wxFingerMgrDlg mgr(kSlot, frame_);
    RunModal(mgr, [&] {
        const char* fingerButtons[] = {"ID_BUTTON_Finger_Verify", "ID_BUTTON_Finger_Delete",
                                       "ID_BUTTON_Finger_Format"};
        for (const char* name : fingerButtons) {
            ASSERT_NE(ById(&mgr, name), nullptr) << name;
            EXPECT_FALSE(ById(&mgr, name)->IsEnabled()) << name;
        }
        EXPECT_TRUE(ById(&mgr, "ID_BUTTON_Finger_Register")->IsEnabled());
        EXPECT_TRUE(tokenopstest::OkEnabled(&mgr));

        DialogHook::Get().Expect([this](wxDialog* d) { RegisterFiveTouches(this, d, [this] { Touch("4"); }); });
        EXPECT_TRUE(Click(&mgr, XRCID("ID_BUTTON_Finger_Register")));
        for (const char* name : fingerButtons) EXPECT_TRUE(ById(&mgr, name)->IsEnabled()) << name;
        EXPECT_TRUE(Click(&mgr, wxID_OK));
    });
    EXPECT_EQ(mgr.GetReturnCode(), 1);
    EXPECT_EQ(Enrolled(), (std::vector<unsigned>{0}));
}

TEST_F(FingerDialogTest, ManagerWithFingersEnablesEveryButton) {
    wxFingerMgrDlg mgr(kSlot, frame_);
    for (const char* name : {"ID_BUTTON_Finger_Verify", "ID_BUTTON_Finger_Register", "ID_BUTTON_Finger_Delete",
                             "ID_BUTTON_Finger_Format"})
        EXPECT_TRUE(ById(&mgr, name)->IsEnabled()) << name;
}

wxComboBox* Combo(wxWindow* d) {
    return dynamic_cast<wxComboBox*>(d->FindWindow(XRCID("wxID_wxComBOBOX_FINGER_ID")));
}

void Choose(wxComboBox* combo, const wxString& entry) {
    const int n = combo->FindString(entry);
    ASSERT_NE(n, wxNOT_FOUND) << entry;
    combo->SetSelection(n);
    wxCommandEvent ev(wxEVT_COMBOBOX, combo->GetId());
    ev.SetEventObject(combo);
    ev.SetInt(n);
    ev.SetString(entry);
    combo->GetEventHandler()->ProcessEvent(ev);
}

// The deletion dialog lists "00" "02" "08" for 0x05 0x01, keeps OK off until
// a finger is chosen, and deletes the chosen one.
TEST_F(SparseFingersTest, DeletionListsTheFingersAndDeletesTheChosenOne) {
    wxFingerDelete del(kSlot, frame_);
    wxComboBox* combo = Combo(&del);
    ASSERT_NE(combo, nullptr);
    ASSERT_EQ(combo->GetCount(), 3u);
    EXPECT_EQ(combo->GetString(0), "00");
    EXPECT_EQ(combo->GetString(1), "02");
    EXPECT_EQ(combo->GetString(2), "08");
    EXPECT_EQ(wxFingerDelete::GetFingerList(reinterpret_cast<const unsigned char*>("\x05\x01"), 2),
              (std::vector<unsigned>{0, 2, 8}));
    const int result = RunModal(del, [&] {
        EXPECT_FALSE(tokenopstest::OkEnabled(&del));
        Choose(combo, "08");
        EXPECT_TRUE(Click(&del, wxID_OK));
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(Enrolled(), (std::vector<unsigned>{0, 2}));
}

// The token keeps its last finger: the dialog stays open, nothing changes;
// Cancel ends it (with 1, as the dialog always did).
TEST_F(FingerDialogTest, DeletionRefusesTheLastFingerFromTheManager) {
    wxFingerMgrDlg mgr(kSlot, frame_);
    RunModal(mgr, [&] {
        DialogHook::Get().Expect([this](wxDialog* d) {
            wxComboBox* combo = Combo(d);
            ASSERT_NE(combo, nullptr);
            ASSERT_EQ(combo->GetCount(), 1u);
            Choose(combo, "00");
            ASSERT_TRUE(Click(d, wxID_OK));
            EXPECT_TRUE(d->IsModal());  // still open
            EXPECT_EQ(Enrolled(), (std::vector<unsigned>{0}));
            EXPECT_TRUE(Click(d, XRCID("wxID_Cancel")));
            EXPECT_FALSE(d->IsModal());
        });
        EXPECT_TRUE(Click(&mgr, XRCID("ID_BUTTON_Finger_Delete")));
        EXPECT_TRUE(mgr.IsModal());
    });
    EXPECT_EQ(Enrolled(), (std::vector<unsigned>{0}));
    EXPECT_EQ(DialogHook::Get().guardsFired, 0);
}

// OK of the deletion dialog without a chosen finger deletes nothing (finger
// 0 would be read from an empty text).
TEST_F(SparseFingersTest, DeletionOkWithoutAChoiceDeletesNothing) {
    wxFingerDelete del(kSlot, frame_);
    RunModal(del, [&] {
        wxCommandEvent ev(wxEVT_BUTTON, wxID_OK);
        del.GetEventHandler()->ProcessEvent(ev);
        EXPECT_TRUE(del.IsModal());
    });
    EXPECT_EQ(Enrolled(), (std::vector<unsigned>{0, 2, 8}));
}

// ------------------------------------------------------------ translations

// In each shipped language every text of the finger dialogs fits its window,
// also the status lines the worker brings.
TEST_F(FingerDialogTest, TranslatedTextsFit) {
    for (const char* code : {"3082", "2052", "1033"}) {
        SCOPED_TRACE(code);
        ASSERT_TRUE(talvo::ml_load(std::string(KEYDESK_SOURCE_LANG_DIR) + "/keydesk_" + code + ".lng"));
        auto fits = [](wxWindow* dialog) {
            for (wxWindow* c : dialog->GetChildren()) {
                if (c->GetLabel().empty() || !c->IsShown()) continue;
                SCOPED_TRACE(c->GetName().ToStdString());
                EXPECT_GE(c->GetSize().x, c->GetTextExtent(c->GetLabel().BeforeFirst('\n')).x) << c->GetLabel();
                EXPECT_GE(c->GetSize().x, c->GetBestSize().x) << c->GetLabel();
                EXPECT_TRUE(wxRect(dialog->GetClientSize()).Contains(c->GetRect())) << c->GetLabel();
            }
        };
        for (int mode : {0, 1}) {
            wxFingerRegAndVerify dlg(kSlot, frame_, mode);
            fits(&dlg);
            RunModal(dlg, [&] {
                ASSERT_TRUE(PumpUntil([&] { return dlg.StatusLog().size() >= 4; }));  // all three dots
                fits(&dlg);
                EXPECT_TRUE(Click(&dlg, wxID_OK));
            });
        }
        wxFingerMgrDlg mgr(kSlot, frame_);
        fits(&mgr);
        wxFingerDelete del(kSlot, frame_);
        fits(&del);
    }
}

}  // namespace
}  // namespace fingertest
