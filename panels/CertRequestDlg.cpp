/*
 * Collects the subject and alternative names for a certificate request, has the token sign it and
 * saves the PEM text. OK is enabled while one of the subject fields holds text. After a path is
 * picked, SaveRequestTo copies the inputs and hands them to m_work; the result comes back to
 * _Signed on the GUI thread, which writes the file and ends the dialog or leaves it open for
 * another try.
 */
#include "CertRequestDlg.h"

#include <wx/button.h>
#include <wx/filedlg.h>
#include <wx/textctrl.h>
#include <wx/tokenzr.h>
#include <wx/xrc/xmlres.h>

#include "TokenOpsCommon.h"
#include "enrol_text.h"
#include "wxmultilang.h"

using namespace keydesk;

namespace {

// The order matters: OnTextChanged counts the first five entries as subject fields. The two
// alternative name lists come last and don't count, so a DNS name alone leaves OK disabled.
const char* const kFields[] = {"ID_TEXTCTRL_CSR_CN",    "ID_TEXTCTRL_CSR_O",        "ID_TEXTCTRL_CSR_OU",
                               "ID_TEXTCTRL_CSR_C",     "ID_TEXTCTRL_CSR_EMAIL",    "ID_TEXTCTRL_CSR_SANEMAIL",
                               "ID_TEXTCTRL_CSR_SANDNS"};

// Items are trimmed and blank ones dropped: "a, ,b," gives "a" and "b", and an empty text gives an
// empty list.
std::vector<std::string> CommaList(const wxString& text) {
    std::vector<std::string> out;
    wxStringTokenizer parts(text, ",");
    while (parts.HasMoreTokens()) {
        const wxString item = parts.GetNextToken().Strip(wxString::both);
        if (!item.empty()) out.emplace_back(item.utf8_str());
    }
    return out;
}

}  // namespace

// EVT_TEXT with wxID_ANY catches the text controls of the whole dialog, so an edit in one of them
// rechecks all subject fields.
wxBEGIN_EVENT_TABLE(wxCertRequestDlg, wxDialog)
    EVT_TEXT(wxID_ANY, wxCertRequestDlg::OnTextChanged)
    EVT_BUTTON(wxID_OK, wxCertRequestDlg::OnButtonOK)
    EVT_BUTTON(wxID_CANCEL, wxCertRequestDlg::OnButtonCancel)
    EVT_CLOSE(wxCertRequestDlg::OnCloseWindow)
wxEND_EVENT_TABLE()

wxCertRequestDlg::wxCertRequestDlg(CK_SLOT_ID slotId, wxWindow* parent, const enrol::Bytes& id)
    : m_slotId(slotId), m_id(id) {
    wxXmlResource::Get()->LoadDialog(this, parent, "ID_DIALOG_CERTREQUEST");
    SetTitle(__(42347, "Certificate Request"));
    wx_ml_loadDlgStr(this);
    tokenops::GrowToFitTexts(this);
    // OK starts disabled because nothing has been typed yet.
    tokenops::EnableOkCancel(this, false, true);
}

// A control that is absent or not a text control reads as an empty field, so callers need no check
// of their own.
wxString wxCertRequestDlg::_Field(const char* name) const {
    const auto* field = dynamic_cast<wxTextCtrl*>(FindWindow(XRCID(name)));
    return field != nullptr ? field->GetValue().Strip(wxString::both) : wxString();
}

enrol::Subject wxCertRequestDlg::TypedSubject() const {
    enrol::Subject s;
    s.commonName = std::string(_Field("ID_TEXTCTRL_CSR_CN").utf8_str());
    s.organization = std::string(_Field("ID_TEXTCTRL_CSR_O").utf8_str());
    s.organizationalUnit = std::string(_Field("ID_TEXTCTRL_CSR_OU").utf8_str());
    s.country = std::string(_Field("ID_TEXTCTRL_CSR_C").utf8_str());
    s.email = std::string(_Field("ID_TEXTCTRL_CSR_EMAIL").utf8_str());
    s.sanEmails = CommaList(_Field("ID_TEXTCTRL_CSR_SANEMAIL"));
    s.sanDns = CommaList(_Field("ID_TEXTCTRL_CSR_SANDNS"));
    return s;
}

void wxCertRequestDlg::OnTextChanged(wxCommandEvent& /*event*/) {
    // A subject needs at least one of its fields.
    bool any = false;
    for (int i = 0; i < 5; ++i) any = any || !_Field(kFields[i]).empty();
    tokenops::EnableOkCancel(this, any, true);
}

void wxCertRequestDlg::OnButtonOK(wxCommandEvent& /*event*/) {
    wxFileDialog dialog(this, __(42355, "Save the certificate request"), wxEmptyString, "request.csr",
                        "Certificate requests (*.csr;*.pem)|*.csr;*.pem|All files (*.*)|*.*",
                        wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (dialog.ShowModal() != wxID_OK || dialog.GetPath().empty()) return;
    SaveRequestTo(dialog.GetPath());
}

// A call while a request is being signed does nothing. Both buttons stay disabled until _Signed
// turns them on again.
void wxCertRequestDlg::SaveRequestTo(const wxString& path) {
    if (m_work.running()) return;
    tokenops::EnableOkCancel(this, false, false);
    struct Outcome {
        enrol::Result result;
        std::string pem;
    };
    // The inputs are copied here, on the GUI thread. The signing lambda captures these copies and
    // not the dialog, since window controls must not be read from another thread.
    const CK_SLOT_ID slotId = m_slotId;
    const enrol::Bytes id = m_id;
    const enrol::Subject subject = TypedSubject();
    m_work.Start(
        [slotId, id, subject] {
            Outcome o;
            o.result = enrol::SlotMakeRequest(slotId, id, subject, o.pem);
            return o;
        },
        [this, path](const Outcome& o) { _Signed(path, o.result, o.pem); });
}

void wxCertRequestDlg::_Signed(const wxString& path, const enrol::Result& r, const std::string& pem) {
    tokenops::EnableOkCancel(this, true, true);
    if (!IsModal()) return;  // ended from outside meanwhile: nobody to tell
    if (!r.ok()) {
        tokenops::ShowUserText(this, wxString::FromUTF8(enrol::ResultMessage(r, nullptr, {})));
        // These failures can't be cured from this dialog, so it ends with 0. Others leave it open
        // with the typed fields intact.
        if (r.status == enrol::Status::TokenRemoved || r.status == enrol::Status::NotLoggedIn ||
            r.status == enrol::Status::NoSlot || r.status == enrol::Status::NoLibrary || r.status == enrol::Status::KeyNotFound)
            EndModal(0);
        return;
    }
    // If the file can't be written the dialog stays open. The PEM text isn't kept, so pressing OK
    // again signs a new request.
    if (!enrol::WriteTextFile(std::string(path.utf8_str()), pem)) {
        tokenops::ShowUserMessage(this, 872, "Create file failed!");
        return;
    }
    tokenops::ShowUserMessage(this, 42329, "The certificate request was saved.");
    EndModal(1);
}
