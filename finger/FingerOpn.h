// Fingerprint dialogs: enrolment and verification (wxFingerRegAndVerify with
// its worker FingerOpnMon), the fingerprint manager (wxFingerMgrDlg) and the
// deletion dialog (wxFingerDelete). The token work is in finger_model.h.
#pragma once

#include <atomic>
#include <memory>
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

// The worker: repeats one enrolment or verification step and queues each
// result to its dialog. It touches no window. Joinable: the dialog stops and
// joins it before it goes, so it never outlives the dialog.
class FingerOpnMon : public wxThread {
public:
    FingerOpnMon(wxEvtHandler* dialog, unsigned long slotId, unsigned char mode, finger::WorkerControl& control);
    ExitCode Entry() override;
    // First clear bit of the bitmap (bytes in order, bits from 0 up).
    static bool GetFreeFingerId(const unsigned char* bitmap, unsigned long length, unsigned char* id);

private:
    unsigned char m_mode;  // 1 = registration
    unsigned long m_slotId;
    wxEvtHandler* m_dialog;
    finger::WorkerControl& m_control;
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

    // True while the worker thread exists (tests).
    bool WorkerRunning() const { return m_worker != nullptr; }
    wxStaticText* StatusText() const { return m_text3; }
    // Every line the status text has shown, in order (the worker's steps can
    // follow each other faster than anyone reads them).
    const std::vector<wxString>& StatusLog() const { return m_statusLog; }

    // How long OK waits for the worker's pause before it stops it anyway.
    static constexpr unsigned kOkWaitBoundMs = 10000;

private:
    void StopWorker();
    void Finish(int result);
    void ShowStatus(const std::string& line);
    void ShowProgress();

    bool m_mode = false;  // true: registration
    wxWindow* m_parent = nullptr;
    unsigned long m_slotId = 0;
    FingerOpnMon* m_worker = nullptr;
    std::unique_ptr<finger::WorkerControl> m_control;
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
