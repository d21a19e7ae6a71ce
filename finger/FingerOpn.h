// Fingerprint dialogs: enrolment and verification (wxFingerRegAndVerify with
// its worker FingerOpnMon), the fingerprint manager (wxFingerMgrDlg) and the
// deletion dialog (wxFingerDelete). The token work is in finger_model.h.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <wx/dialog.h>
#include <wx/thread.h>

#include "finger_model.h"

class wxButton;
class wxComboBox;
class wxStaticText;

// Set by the worker during its pause between two steps; the dialog's OK waits
// for it.
extern std::atomic<int> g_isPermitClose;

// The worker's step results: id 0, the code in the event's int.
wxDECLARE_EVENT(wxEVT_MY_CUSTOM_COMMAND, wxCommandEvent);

// What a worker shares with its dialog: the worker's control (stop request,
// pause flag, end) and the dialog its results go to. Owned by both, so a
// worker whose token step does not return within the dialog's bound can end
// on its own after the dialog has gone; its late results are dropped.
class FingerWorkerLink {
public:
    explicit FingerWorkerLink(wxEvtHandler* dialog) : control(g_isPermitClose), dialog_(dialog) {}
    finger::WorkerControl control;
    // Queues a step's result to the dialog while it is there.
    void Post(CK_RV rv);
    // The dialog goes: nothing is queued to it any more.
    void Detach();

private:
    std::mutex mutex_;
    wxEvtHandler* dialog_;
};

// The worker: repeats one enrolment or verification step and queues each
// result to its dialog. It touches no window. Detached: it deletes itself
// when it ends.
class FingerOpnMon : public wxThread {
public:
    FingerOpnMon(std::shared_ptr<FingerWorkerLink> link, unsigned long slotId, unsigned char mode);
    ~FingerOpnMon() override;
    ExitCode Entry() override;
    // First clear bit of the bitmap (bytes in order, bits from 0 up).
    static bool GetFreeFingerId(const unsigned char* bitmap, unsigned long length, unsigned char* id);
    // Workers whose thread objects still exist (tests wait for 0 before they
    // finalise the library).
    static int LiveWorkers() { return s_live.load(); }

private:
    unsigned char m_mode;  // 1 = registration
    unsigned long m_slotId;
    std::shared_ptr<FingerWorkerLink> m_link;
    static std::atomic<int> s_live;
};

class wxFingerRegAndVerify : public wxDialog {
public:
    // mode 0: verification (log in with a finger), otherwise registration.
    // Ends with 1 after a completed registration or a successful login, with
    // 2 after OK, the close box or removal of the token.
    wxFingerRegAndVerify(unsigned long slotId, wxWindow* parent, int mode);
    ~wxFingerRegAndVerify() override;

    void upDateDialog(wxCommandEvent& event);
    void ProcessRegisterFiger(unsigned long code);
    void ProcessVerifyFingers(unsigned long code);
    void OnButtonOK(wxCommandEvent& event);
    void OnCloseWindow(wxCloseEvent& event);

    // True while the worker has not ended (tests).
    bool WorkerRunning() const { return m_link != nullptr && !m_link->control.Ended(); }
    wxStaticText* StatusText() const { return m_text3; }
    // Every line the status text has shown, in order (the worker's steps can
    // follow each other faster than anyone reads them).
    const std::vector<wxString>& StatusLog() const { return m_statusLog; }

    // How long OK waits for the worker's pause before it stops it anyway, and
    // how long ending the dialog waits for the stopped worker to end before
    // it goes without it (tests lower it).
    static unsigned s_waitBoundMs;

private:
    void StopWorker();
    void Finish(int result);
    void ShowStatus(const std::string& line);
    void ShowProgress();

    bool m_mode = false;  // true: registration
    wxWindow* m_parent = nullptr;
    unsigned long m_slotId = 0;
    std::shared_ptr<FingerWorkerLink> m_link;  // null once the worker is stopped
    wxStaticText* m_text1 = nullptr;
    wxStaticText* m_text2 = nullptr;
    wxStaticText* m_text3 = nullptr;
    VendorExtensionTable* m_aux = nullptr;
    unsigned m_progress = 0;
    long m_scans = 0;
    bool m_ending = false;  // results that arrive after the end are dropped
    std::vector<wxString> m_statusLog;

    wxDECLARE_EVENT_TABLE();
};

class wxFingerMgrDlg : public wxDialog {
public:
    wxFingerMgrDlg(unsigned long slotId, wxWindow* parent);

    void OnButtonVerifyFinger(wxCommandEvent& event);
    void OnButtonRegFinger(wxCommandEvent& event);
    void OnButtonDelFigner(wxCommandEvent& event);
    void OnButtonFormatFinger(wxCommandEvent& event);
    void OnButtonOK(wxCommandEvent& event);

private:
    void EnableFingerButtons(bool enable);

    unsigned long m_slotId = 0;
    wxWindow* m_parent = nullptr;
    VendorExtensionTable* m_aux = nullptr;
    bool m_hasFingers = false;
    wxButton* m_btnVerify = nullptr;
    wxButton* m_btnRegister = nullptr;
    wxButton* m_btnDelete = nullptr;
    wxButton* m_btnFormat = nullptr;
    wxButton* m_btnOK = nullptr;

    wxDECLARE_EVENT_TABLE();
};

class wxFingerDelete : public wxDialog {
public:
    wxFingerDelete(unsigned long slotId, wxWindow* parent);

    void getFingers();
    static std::vector<unsigned> GetFingerList(const unsigned char* bitmap, unsigned long length);

    void OnButtonOK(wxCommandEvent& event);
    void OnButtonCancel(wxCommandEvent& event);
    void OnComboTextChanged(wxCommandEvent& event);

private:
    unsigned long m_slotId = 0;
    wxWindow* m_parent = nullptr;
    VendorExtensionTable* m_aux = nullptr;
    wxStaticText* m_text1 = nullptr;
    wxStaticText* m_text2 = nullptr;
    wxStaticText* m_text3 = nullptr;
    wxComboBox* m_combo = nullptr;
    wxButton* m_btnOK = nullptr;

    wxDECLARE_EVENT_TABLE();
};

// Opens the finger verification dialog (mode 0) for the slot; returns its
// result (1: the user is logged in).
int RunFingerVerification(unsigned long slotId, wxWindow* parent);
// Opens the fingerprint manager for the slot, modally, and destroys it.
int OpenFingerManager(unsigned long slotId, wxWindow* parent);
