// The enrolment and verification dialog and its worker.
#include <algorithm>
#include <cstdio>

#include <wx/button.h>
#include <wx/stattext.h>
#include <wx/xrc/xmlres.h>

#include "FingerOpn.h"
#include "TokenOpsCommon.h"
#include "mgr_pkcs.h"
#include "wxmultilang.h"

std::atomic<int> g_isPermitClose{0};

wxDEFINE_EVENT(wxEVT_MY_CUSTOM_COMMAND, wxCommandEvent);

// ---------------------------------------------------------------- worker

void FingerWorkerLink::Post(CK_RV rv) {
    // The mutex is shared with Detach, so the dialog cannot be detached between the null check and
    // the queueing below. A report that comes after Detach is dropped.
    std::lock_guard<std::mutex> lock(mutex_);
    if (dialog_ == nullptr) return;
    auto* event = new wxCommandEvent(wxEVT_MY_CUSTOM_COMMAND, 0);
    // The event carries an int, so the low 32 bits of the code travel as a signed value.
    // 0x80464450 becomes negative here, and upDateDialog casts it back through unsigned int.
    event->SetInt(static_cast<int>(static_cast<unsigned int>(rv & 0xFFFFFFFFUL)));
    // wxQueueEvent may be called from the worker's thread and takes ownership of the event. The
    // handler runs later, from the window's event loop.
    wxQueueEvent(dialog_, event);
}

void FingerWorkerLink::Detach() {
    // Waits for a Post in progress. Once this returns, the worker queues nothing more to the
    // dialog, though events queued earlier may still arrive.
    std::lock_guard<std::mutex> lock(mutex_);
    dialog_ = nullptr;
}

std::atomic<int> FingerOpnMon::s_live{0};

// A detached wxThread must live on the heap and deletes itself after Entry. Its own share of the
// link keeps the control and the mutex alive when a slow step outlasts the dialog.
FingerOpnMon::FingerOpnMon(std::shared_ptr<FingerWorkerLink> link, unsigned long slotId, unsigned char mode)
    : wxThread(wxTHREAD_DETACHED), m_mode(mode), m_slotId(slotId), m_link(std::move(link)) {
    ++s_live;
}

FingerOpnMon::~FingerOpnMon() { --s_live; }

bool FingerOpnMon::GetFreeFingerId(const unsigned char* bitmap, unsigned long length, unsigned char* id) {
    return finger::FreeFingerId(bitmap, length, id);
}

wxThread::ExitCode FingerOpnMon::Entry() {
    // Only 1 selects registration; any other value verifies.
    const finger::Mode mode = m_mode == 1 ? finger::Mode::Register : finger::Mode::Verify;
    FingerWorkerLink* link = m_link.get();
    // The raw pointer stays valid for the whole run because m_link holds the link until this
    // object is deleted. The start fault is not passed on, so a worker that cannot start leaves
    // the dialog's first texts in place.
    finger::RunFingerWork(m_slotId, mode, link->control, [link](CK_RV rv) { link->Post(rv); });
    return nullptr;
}

// ---------------------------------------------------------------- dialog

wxBEGIN_EVENT_TABLE(wxFingerRegAndVerify, wxDialog)
    EVT_COMMAND(wxID_ANY, wxEVT_MY_CUSTOM_COMMAND, wxFingerRegAndVerify::upDateDialog)
    EVT_BUTTON(wxID_OK, wxFingerRegAndVerify::OnButtonOK)
    EVT_CLOSE(wxFingerRegAndVerify::OnCloseWindow)
wxEND_EVENT_TABLE()

namespace {

std::string Utf8(const wxString& text) {
    const wxScopedCharBuffer utf8 = text.utf8_str();
    return std::string(utf8.data(), utf8.length());
}

// The status line of a looked-up text with one number in it.
std::string StatusLine(const wxString& format, unsigned long value) {
    return finger::FormatStatus(Utf8(format), value);
}

// Cycles with a period of four: counters 0 and 4 give an empty line, 1 and 5 one dot, 3 three
// dots.
wxString ProgressLine(unsigned counter) {
    switch (counter % 4) {
        case 1: return __(40305, "please touch the sensor .");
        case 2: return __(40306, "please touch the sensor ..");
        case 3: return __(40307, "please touch the sensor ...");
        default: return wxString();
    }
}

}  // namespace

wxFingerRegAndVerify::wxFingerRegAndVerify(unsigned long slotId, wxWindow* parent, int mode) {
    wxXmlResource::Get()->LoadDialog(this, parent, "ID_REG_VERIFY_FINGER");
    wx_ml_loadDlgStr(this);
    m_mode = mode != 0;
    m_parent = parent;
    m_slotId = slotId;
    m_aux = GetP11AuxFunc();
    m_text1 = XRCCTRL(*this, "wxID_RegVerify_Text1", wxStaticText);
    m_text2 = XRCCTRL(*this, "wxID_RegVerify_Text2", wxStaticText);
    m_text3 = XRCCTRL(*this, "wxID_RegVerify_Text3", wxStaticText);
    m_progress = 0;
    m_scans = 0;

    if (m_text1 != nullptr)
        m_text1->SetLabel(m_mode ? __(40300, "Welcome to Register Fingers") : __(40303, "Welcome to Verify Fingers"));
    if (m_text2 != nullptr)
        m_text2->SetLabel(m_mode ? __(40301,
                                      "When the green light touches the sensor\nremove the finger when the light "
                                      "stops.\nThe registration is successful.")
                                 : __(40304, "When the green light touches the sensor\nremove the finger when the "
                                             "light stops."));
    if (m_text3 != nullptr) {
        m_text3->SetLabel(__(40302, "please touch sensor..."));
        // The status line has a fixed width in the form: make room for the
        // longest line it will show in this language.
        int widest = m_text3->GetTextExtent(m_text3->GetLabel()).x;
        // Samples of the lines the worker can bring: the longest dots, and codes with eight hex
        // digits, the most a code cut to 32 bits can print.
        const wxString lines[] = {
            ProgressLine(3),
            wxString::FromUTF8(StatusLine(__(40309, "%ld times successful scans."), 3)),
            __(40310, "Register successfully"),
            wxString::FromUTF8(StatusLine(__(40308, "Error:%0x"), 0x80464450UL)),
            wxString::FromUTF8(StatusLine(__(40311, "error the code:%0x"), 0x80464453UL)),
        };
        for (const wxString& line : lines) widest = std::max(widest, m_text3->GetTextExtent(line).x);
        const wxSize min = m_text3->GetMinSize();
        if (widest > min.x) m_text3->SetMinSize(wxSize(widest, min.y));
    }
    tokenops::GrowToFitTexts(this);

    m_link = std::make_shared<FingerWorkerLink>(this);
    auto* worker = new FingerOpnMon(m_link, slotId, m_mode ? 1 : 0);
    // A thread that fails to start never reaches Entry and does not delete itself, so it is
    // deleted here. Marking the end by hand keeps StopWorker from waiting out its whole bound.
    // After a successful Run the pointer must not be used, since the worker may already be gone.
    if (worker->Run() != wxTHREAD_NO_ERROR) {
        delete worker;
        m_link->control.MarkEnded();
    }
    // A running worker deletes itself when it ends.
}

// Covers a dialog destroyed without Finish. After Finish the link is null and the second call does
// nothing.
wxFingerRegAndVerify::~wxFingerRegAndVerify() { StopWorker(); }

// Bound in milliseconds for each single wait. OK waits for the pause and then for the end, so with
// a silent sensor it can take up to twice this long.
unsigned wxFingerRegAndVerify::s_waitBoundMs = 10000;

void wxFingerRegAndVerify::StopWorker() {
    if (m_link == nullptr) return;
    m_link->control.RequestStop();
    // The pause ends at once on a stop request; a token step in progress is
    // waited for only so long: a sensor that never answers must not hold
    // the window. Such a worker ends on its own after its step.
    m_link->control.WaitForEnd(s_waitBoundMs);
    // Comes after the wait, so that a worker still inside its step finds no dialog when it
    // reports. Dropping the link here leaves the worker's own share intact.
    m_link->Detach();
    m_link.reset();
}

void wxFingerRegAndVerify::Finish(int result) {
    // Set before anything else, so that reports still in the event queue are ignored by
    // upDateDialog and a second OK or close does nothing.
    m_ending = true;
    StopWorker();
    // EndModal is valid only while the dialog runs modally; otherwise the result is just stored as
    // the return code.
    if (IsModal())
        EndModal(result);
    else
        SetReturnCode(result);
}

void wxFingerRegAndVerify::ShowStatus(const std::string& line) {
    if (m_text3 == nullptr) return;
    const wxString text = wxString::FromUTF8(line);
    m_text3->SetLabel(text);
    m_statusLog.push_back(text);
    // The control only ever grows: a line wider than the present size raises the minimum width,
    // keeps the minimum height and has the dialog laid out again.
    const int need = m_text3->GetTextExtent(text).x;
    if (need > m_text3->GetSize().x) {
        m_text3->SetMinSize(wxSize(need, m_text3->GetMinSize().y));
        tokenops::GrowToFitTexts(this);
    }
}

void wxFingerRegAndVerify::ShowProgress() {
    ShowStatus(Utf8(ProgressLine(m_progress)));
    ++m_progress;
}

void wxFingerRegAndVerify::upDateDialog(wxCommandEvent& event) {
    if (m_ending) return;
    // Going through unsigned int undoes the sign. A direct cast to a 64-bit unsigned long would
    // turn 0x80464450 into 0xFFFFFFFF80464450, which matches none of the codes.
    const unsigned long code = static_cast<unsigned int>(event.GetInt());
    if (finger::IsTokenGone(code)) Finish(2);
    if (m_mode)
        ProcessRegisterFiger(code);
    else
        ProcessVerifyFingers(code);
}

void wxFingerRegAndVerify::ProcessRegisterFiger(unsigned long code) {
    if (code == finger::kEnrollWaiting) {
        ShowProgress();
        return;
    }
    // A failed step leaves m_scans alone. The worker repeats the same step number too, so both
    // counts stay in line.
    if (code != CKR_OK) {
        ShowStatus(StatusLine(__(40308, "Error:%0x"), code));
        return;
    }
    ++m_scans;
    // Scans 1 to 3 show their count and the fourth shows the success text, but the dialog stays
    // open until the fifth, the step after which the worker ends by itself.
    if (m_scans <= 3)
        ShowStatus(StatusLine(__(40309, "%ld times successful scans."), static_cast<unsigned long>(m_scans)));
    else if (m_scans == 4)
        ShowStatus(Utf8(__(40310, "Register successfully")));
    else if (m_scans == static_cast<long>(finger::kEnrollStepsToFinish)) {
        ShowStatus(std::string());
        if (!m_ending) Finish(1);
    }
}

void wxFingerRegAndVerify::ProcessVerifyFingers(unsigned long code) {
    if (code == CKR_OK) {
        if (!m_ending) Finish(1);
        return;
    }
    // A finger that does not match is treated like no finger at all: the dots move on and the
    // worker tries again. Other failures show their code, and the worker goes on after them as
    // well.
    if (code == CKR_PIN_INCORRECT || code == finger::kLoginWaiting) {
        ShowProgress();
        return;
    }
    ShowStatus(StatusLine(__(40311, "error the code:%0x"), code));
}

void wxFingerRegAndVerify::OnButtonOK(wxCommandEvent& /*event*/) {
    if (m_ending) return;
    // Let the step in progress return first; the worker pauses after each.
    if (m_link != nullptr) m_link->control.WaitForPauseOrEnd(s_waitBoundMs);
    g_isPermitClose = 0;
    Finish(2);
}

void wxFingerRegAndVerify::OnCloseWindow(wxCloseEvent& /*event*/) {
    // Unlike OK, the close box does not wait for the worker's pause first; it requests the stop at
    // once.
    if (m_ending) return;
    Finish(2);
}

// ---------------------------------------------------------------- callers

int RunFingerVerification(unsigned long slotId, wxWindow* parent) {
    // Created on the heap because Destroy deletes the window itself; the result is read before
    // that. It is 1 when a finger has logged the user in, and 2 when OK, the close box or a
    // removed token ended the dialog.
    wxFingerRegAndVerify* dlg = new wxFingerRegAndVerify(slotId, parent, 0);
    const int result = dlg->ShowModal();
    dlg->Destroy();
    return result;
}
