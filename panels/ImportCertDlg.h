// The import dialog: the user picks a certificate, PKCS#7 or PKCS#12 file
// and, for PKCS#12, types its password; OK runs the import sequence of
// import/ (shared with `keydesk --import`) and shows its message.
#pragma once

#include <wx/dialog.h>

#include "import_common.h"
#include "pkcs11.h"

class wxButton;
class wxTextCtrl;

class wxImportCertDlg : public wxDialog, public ImportNotify {
public:
    // Ends with 1 after a successful import, 0 when the token went away, the
    // login ran out or the token is full, wxID_CANCEL otherwise.
    wxImportCertDlg(CK_SLOT_ID slotId, wxWindow* parent, CertValueList certs);

    void OnButtonSelPath(wxCommandEvent& event);
    void OnButtonOK(wxCommandEvent& event);

    // Steps after a file was chosen: path shown, OK enabled, password row
    // shown or hidden by extension (5030 for another extension).
    void _SetChosenPath(const wxString& path);

    // A certificate already on the token: message 5033.
    void OnDuplicateCert() override;
    // The failed import's objects may stay on the token: message 42030.
    void OnJournalUnwritable() override;

private:
    wxWindow* m_parent = nullptr;
    CertValueList m_certs;
    CK_SLOT_ID m_slotId = 0;
    wxButton* m_btnSelPath = nullptr;
    wxTextCtrl* m_txtPath = nullptr;
    wxTextCtrl* m_txtPassword = nullptr;
    wxButton* m_btnOK = nullptr;
    wxString m_path;

    wxDECLARE_EVENT_TABLE();
};
