// Kit of the fingerprint dialog tests: a soft token with a sensor in slot 1
// (enrolled fingers chosen per fixture), touches through simtokenctl, event
// pumping until a condition holds, and a hook that answers Yes to the next
// message box.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/modalhook.h>

#include "FingerOpn.h"
#include "tokenops_testkit.h"
#include "wrap_sensor.h"

namespace fingertest {

using tokenopstest::DialogHook;

// Runs the event loop until pred() holds; false when it does not within a
// generous bound.
bool PumpUntil(const std::function<bool()>& pred);

// True when the dialog's status text has shown `line`.
bool Showed(const wxFingerRegAndVerify& dlg, const wxString& line);
// Position of `line` in the status log, or -1.
int ShownAt(const wxFingerRegAndVerify& dlg, const wxString& line);

// Answers message boxes with Yes (or No) while registered, recording their texts.
class AnswerHook : public wxModalDialogHook {
public:
    explicit AnswerHook(int answer) : answer_(answer) { Register(); }
    ~AnswerHook() override { Unregister(); }
    std::vector<wxString> messages;

protected:
    int Enter(wxDialog* dialog) override;
    void Exit(wxDialog*) override {}

private:
    int answer_;
};

class FingerDialogTest : public tokenopstest::TokenOpsTest {
protected:
    // Enrolled finger IDs of the token ("" for none).
    virtual std::string Fingers() const { return "0"; }
    std::vector<std::string> InsertOptions() const override;
    void SetUp() override;

    void Touch(const std::string& finger) const { CtlOk({"touch", "1", finger}); }
    std::vector<unsigned> Enrolled() const;
};

// Runs `pred` until it holds, without handling any event (as a window busy
// elsewhere); false when it does not within a generous bound.
bool WaitWithoutEvents(const std::function<bool()>& pred);

// The soft token behind the core tests' wrapper module, whose sensor steps
// can take long or be held until released, as a real sensor's wait for a
// finger (WrapSensor).
class SlowSensorTest : public FingerDialogTest {
protected:
    std::string TokenLibrary() const override { return WRAP_MODULE; }
    void SetUp() override;
    // Lets every held step go and waits until no worker is left before the
    // library is finalised.
    void TearDown() override;
    std::unique_ptr<WrapSensor> sensor_;
};

class NoFingersTest : public FingerDialogTest {
protected:
    std::string Fingers() const override { return ""; }
};
class ThreeFingersTest : public FingerDialogTest {  // bitmap 0x07
protected:
    std::string Fingers() const override { return "0,1,2"; }
};
class SparseFingersTest : public FingerDialogTest {  // bitmap 0x05 0x01
protected:
    std::string Fingers() const override { return "0,2,8"; }
};

}  // namespace fingertest
