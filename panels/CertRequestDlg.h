// The certificate request dialog of the object panel: subject fields and
// alternative names for the key pair of one CKA_ID; OK asks where to save
// the request, has the token sign it (enrol::SlotMakeRequest, on a thread of
// its own while the window goes on) and writes the PEM file.
#pragma once

#include <string>

#include <wx/dialog.h>

#include "DialogWork.h"
#include "enrol.h"
#include "pkcs11.h"

class wxTextCtrl;

class wxCertRequestDlg : public wxDialog {
public:
    // Ends with 1 when a request was saved, 0 when the token went away or
    // the login ran out, wxID_CANCEL otherwise.
    wxCertRequestDlg(CK_SLOT_ID slotId, wxWindow* parent, const keydesk::enrol::Bytes& id);

    void OnTextChanged(wxCommandEvent& event);
    void OnButtonOK(wxCommandEvent& event);
    void OnButtonCancel(wxCommandEvent& event) { m_work.OnCancel(event); }
    void OnCloseWindow(wxCloseEvent& event) { m_work.OnClose(event); }

    // The subject and alternative names as typed (trimmed; lists split at commas).
    keydesk::enrol::Subject TypedSubject() const;
    // Builds, signs and writes the request to `path` and shows the message;
    // the steps of OK once a path was chosen. The token signs on a thread of
    // its own: the rest follows on the GUI thread once it is done.
    void SaveRequestTo(const wxString& path);
    // The token is signing.
    bool signing() const { return m_work.running(); }

private:
    wxString _Field(const char* name) const;
    void _Signed(const wxString& path, const keydesk::enrol::Result& r, const std::string& pem);

    CK_SLOT_ID m_slotId = 0;
    keydesk::enrol::Bytes m_id;
    tokenops::DialogWork m_work{this};

    wxDECLARE_EVENT_TABLE();
};
