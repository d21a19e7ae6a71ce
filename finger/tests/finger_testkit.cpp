/*
 * Helpers and fixtures that let tests drive the fingerprint dialog with no person at the sensor.
 * PumpUntil keeps the window's events running while a test waits, whereas WaitWithoutEvents leaves
 * them unhandled. The fixtures prepare the token first; SlowSensorTest then takes control of the
 * sensor's steps, which its teardown has to release before the workers can end.
 */
#include "finger_testkit.h"

#include <algorithm>
#include <chrono>

#include <wx/app.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

namespace fingertest {

bool PumpUntil(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The condition is tested before the clock, so one that comes true during the last pause still
    // counts.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        wxYield();
        wxMilliSleep(5);
    }
    return true;
}

bool WaitWithoutEvents(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        wxMilliSleep(5);
    }
    return true;
}

int ShownAt(const wxFingerRegAndVerify& dlg, const wxString& line) {
    const auto& log = dlg.StatusLog();
    const auto it = std::find(log.begin(), log.end(), line);
    return it == log.end() ? -1 : static_cast<int>(it - log.begin());
}

bool Showed(const wxFingerRegAndVerify& dlg, const wxString& line) { return ShownAt(dlg, line) >= 0; }

int AnswerHook::Enter(wxDialog* dialog) {
    auto* box = dynamic_cast<wxMessageDialogBase*>(dialog);
    // wxID_NONE lets the dialog open as usual; another value becomes the result of ShowModal
    // without showing it.
    if (box == nullptr) return wxID_NONE;
    messages.push_back(box->GetMessage());
    return answer_;
}

std::vector<std::string> FingerDialogTest::InsertOptions() const {
    std::vector<std::string> options = {"--fingerprint"};
    if (!Fingers().empty()) {
        options.push_back("--fingers");
        options.push_back(Fingers());
    }
    return options;
}

void FingerDialogTest::SetUp() {
    TokenOpsTest::SetUp();
    // Registration takes five touches, each through simtokenctl.
    DialogHook::Get().policy.guardMs = 60000;
}

std::vector<unsigned> FingerDialogTest::Enrolled() const {
    finger::FingerList list;
    // 999 marks a failed read, so it cannot pass for a token without fingers.
    if (finger::ReadFingerList(kSlot, list) != CKR_OK) return {999};
    return finger::FingerIds(list.bytes, list.length);
}

}  // namespace fingertest

namespace fingertest {

void SlowSensorTest::SetUp() {
    FingerDialogTest::SetUp();
    // A fatal assertion in the base SetUp ends just that function, so its outcome is checked here.
    if (HasFatalFailure() || IsSkipped()) return;
    sensor_ = std::make_unique<WrapSensor>(WRAP_MODULE);
    ASSERT_TRUE(sensor_->ok());
    ASSERT_TRUE(sensor_->Bound(p11Func)) << "the process bound another library first";
}

void SlowSensorTest::TearDown() {
    // The sensor is null when SetUp stopped early. A step still held would keep its worker alive
    // until the wait below times out.
    if (sensor_ != nullptr) {
        sensor_->Hold(false);
        sensor_->SetStepMs(0);
    }
    EXPECT_TRUE(WaitWithoutEvents([] { return FingerOpnMon::LiveWorkers() == 0; }));
    sensor_.reset();
    FingerDialogTest::TearDown();
}

}  // namespace fingertest
