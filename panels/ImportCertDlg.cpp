/*
 * Collects a file path and, where needed, a password, and passes both to RunImport with the slot
 * and the certificate list given to the constructor. Choosing a file goes through _SetChosenPath,
 * which stores the path and adapts the password row. RunImport also receives the dialog itself as
 * its ImportNotify, so notices raised during the import appear as messages over this window. The
 * outcome it returns decides what is shown last, whether the password is cleared and whether the
 * dialog ends.
 */
#include "ImportCertDlg.h"

#include <wx/button.h>
#include <wx/filedlg.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include "TokenOpsCommon.h"
#include "import_run.h"
#include "mgr_pkcs.h"
#include "wxmultilang.h"

wxBEGIN_EVENT_TABLE(wxImportCertDlg, wxDialog)
    EVT_BUTTON(XRCID("ID_BUTTON_SELPATH"), wxImportCertDlg::OnButtonSelPath)
    EVT_BUTTON(wxID_OK, wxImportCertDlg::OnButtonOK)
wxEND_EVENT_TABLE()

wxImportCertDlg::wxImportCertDlg(CK_SLOT_ID slotId, wxWindow* parent, CertValueList certs) {
    wxXmlResource::Get()->LoadDialog(this, parent, "ID_DIALOG_IMPORTCERT");
    SetTitle(__(10146, "Import Certificate"));
    wx_ml_loadDlgStr(this);
    tokenops::GrowToFitTexts(this);
    m_parent = parent;
    m_certs = std::move(certs);
    m_slotId = slotId;
    m_btnSelPath = XRCCTRL(*this, "ID_BUTTON_SELPATH", wxButton);
    m_txtPath = XRCCTRL(*this, "ID_TEXTCTRL_PATH", wxTextCtrl);
    m_txtPassword = XRCCTRL(*this, "ID_TEXTCTRL_PASSWORD", wxTextCtrl);
    m_btnOK = XRCCTRL(*this, "wxID_OK", wxButton);
    // The path box is for display, and OK stays disabled until _SetChosenPath has supplied a path.
    if (m_txtPath != nullptr) m_txtPath->Disable();
    if (m_btnOK != nullptr) m_btnOK->Disable();
}

void wxImportCertDlg::OnDuplicateCert() {
    tokenops::ShowUserMessage(this, 5033, "The certificate already exists, cannot import!");
}

void wxImportCertDlg::OnJournalUnwritable() {
    tokenops::ShowUserMessage(this, 42030,
                              "The failed import could not be undone and cannot be recorded for a later clean-up: some of its objects may remain on the token.");
}

void wxImportCertDlg::OnButtonSelPath(wxCommandEvent& /*event*/) {
    // Makes Enter press OK from now on, even if the file dialog is then cancelled.
    if (m_btnOK != nullptr) m_btnOK->SetDefault();
    wxFileDialog dlg(this, __(874, "Select your certificate file"), wxEmptyString, wxEmptyString,
                     "PFX files and P12 files (*.pfx;*.p12)|*.pfx;*.p12|p7b files (*.p7b)|*.p7b|"
                     "X509 certificate files (*.cer;*.crt)|*.cer;*crt|All files (*.*)|*.*",
                     wxFD_OPEN);
    // Cancelling keeps the path chosen earlier, if there was one.
    if (dlg.ShowModal() != wxID_OK) return;
    _SetChosenPath(dlg.GetPath());
}

void wxImportCertDlg::_SetChosenPath(const wxString& path) {
    // OnButtonOK reads m_path, not the text box, so the two must be set together.
    m_path = path;
    if (m_txtPath != nullptr) m_txtPath->SetValue(path);
    if (m_btnOK != nullptr) m_btnOK->Enable();
    wxWindow* label = FindWindow(XRCID("wxID_STATIC_PASSWORD"));
    const ImportFileKind kind = ImportKindOfPath(std::string(path.utf8_str()));
    // Returning here leaves the password row as the previously chosen file had set it.
    if (kind == ImportFileKind::Unsupported) {
        tokenops::ShowUserMessage(this, 5030, "Not supported certificate!");
        return;
    }
    const bool password = kind == ImportFileKind::Pkcs12;
    if (m_txtPassword != nullptr) m_txtPassword->Show(password);
    if (label != nullptr) label->Show(password);
    // Showing or hiding controls does not move their neighbours; the sizer has to be run again.
    Layout();
}

void wxImportCertDlg::OnButtonOK(wxCommandEvent& /*event*/) {
    keydesk::SecureString password = tokenops::ReadSecretUtf8(m_txtPassword);
    const std::string path(m_path.utf8_str());
    wxWindow* cancel = FindWindow(wxID_CANCEL);
    // RunImport is called directly and returns only with the outcome, so OK and Cancel are
    // disabled around it to keep a second import or a close from starting in between. Both are
    // enabled again before the message is shown.
    if (m_btnOK != nullptr) m_btnOK->Disable();
    if (cancel != nullptr) cancel->Disable();
    const ImportOutcome outcome = RunImport(p11Func, m_slotId, path, password.c_str(), m_certs, this);
    if (m_btnOK != nullptr) m_btnOK->Enable();
    if (cancel != nullptr) cancel->Enable();

    if (!outcome.message.empty()) tokenops::ShowUserText(this, wxString::FromUTF8(outcome.message));
    // Emptying the field and focusing it lets the user retype the password at once.
    if (outcome.clearPassword && m_txtPassword != nullptr) {
        m_txtPassword->SetValue(wxEmptyString);
        m_txtPassword->SetFocus();
    }
    // A negative end code keeps the dialog open for another try; 0 or above becomes the result of
    // ShowModal.
    if (outcome.endCode >= 0) EndModal(outcome.endCode);
}
