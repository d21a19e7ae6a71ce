/*
 * Runs key pair generation from form to token. The constructor asks the slot which key types it
 * offers and fills the choice, and each edit of type or label recomputes whether OK is enabled. OK
 * turns the form into a request and hands it to m_work, which runs the token call on its worker
 * and then passes the outcome to _Generated on the GUI thread. _Generated unlocks the form,
 * reports the result and either ends the dialog or leaves it open for another try.
 */
#include "GenKeyPairDlg.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include "TokenOpsCommon.h"
#include "enrol_text.h"
#include "object_groups.h"
#include "wxmultilang.h"

using namespace keydesk;

wxBEGIN_EVENT_TABLE(wxGenKeyPairDlg, wxDialog)
    EVT_TEXT(XRCID("ID_TEXTCTRL_KEYLABEL"), wxGenKeyPairDlg::OnTextChanged)
    EVT_CHOICE(XRCID("ID_CHOICE_KEYTYPE"), wxGenKeyPairDlg::OnTextChanged)
    EVT_BUTTON(wxID_OK, wxGenKeyPairDlg::OnButtonOK)
    EVT_BUTTON(wxID_CANCEL, wxGenKeyPairDlg::OnButtonCancel)
    EVT_CLOSE(wxGenKeyPairDlg::OnCloseWindow)
wxEND_EVENT_TABLE()

wxGenKeyPairDlg::wxGenKeyPairDlg(CK_SLOT_ID slotId, wxWindow* parent) : m_slotId(slotId) {
    wxXmlResource::Get()->LoadDialog(this, parent, "ID_DIALOG_GENKEYPAIR");
    SetTitle(__(42340, "Generate Key Pair"));
    wx_ml_loadDlgStr(this);
    m_type = XRCCTRL(*this, "ID_CHOICE_KEYTYPE", wxChoice);
    m_label = XRCCTRL(*this, "ID_TEXTCTRL_KEYLABEL", wxTextCtrl);
    m_id = XRCCTRL(*this, "ID_TEXTCTRL_KEYID", wxTextCtrl);
    // Only what the token's mechanisms and key sizes allow is listed.
    m_offers = enrol::SlotKeyOffers(slotId);
    // m_listed and the choice grow together, so a selection index is also an index into m_listed.
    // If the first of three offers is not offered, the second becomes entry 0 in both.
    for (const enrol::KeyOffer& o : m_offers) {
        if (!o.offered) continue;
        m_listed.push_back(o.spec);
        if (m_type != nullptr) m_type->Append(wxString::FromUTF8(enrol::KeySpecText(o.spec)));
    }
    // SetSelection sends no choice event, so the constructor has to call _UpdateOk itself further
    // down.
    if (m_type != nullptr && !m_listed.empty()) m_type->SetSelection(0);
    tokenops::GrowToFitTexts(this);
    _UpdateOk();
}

// The casts give the braced list one element type, because wxChoice* and wxTextCtrl* alone do not
// deduce to a common one.
void wxGenKeyPairDlg::_EnableInput(bool enable) {
    for (wxWindow* w : {static_cast<wxWindow*>(m_type), static_cast<wxWindow*>(m_label), static_cast<wxWindow*>(m_id)})
        if (w != nullptr) w->Enable(enable);
}

void wxGenKeyPairDlg::_UpdateOk() {
    // A label of blanks strips to empty and keeps OK disabled; the ID plays no part here because
    // it is optional.
    const bool ready = m_type != nullptr && m_type->GetSelection() != wxNOT_FOUND && m_label != nullptr &&
                       !m_label->GetValue().Strip(wxString::both).empty();
    tokenops::EnableOkCancel(this, ready, true);
}

void wxGenKeyPairDlg::OnTextChanged(wxCommandEvent& /*event*/) { _UpdateOk(); }

void wxGenKeyPairDlg::OnButtonOK(wxCommandEvent& /*event*/) {
    if (generating()) return;
    const int at = m_type != nullptr ? m_type->GetSelection() : wxNOT_FOUND;
    if (at == wxNOT_FOUND || static_cast<std::size_t>(at) >= m_listed.size() || m_label == nullptr) return;
    enrol::KeyPairRequest request;
    request.type = m_listed[static_cast<std::size_t>(at)].type;
    request.label = std::string(m_label->GetValue().Strip(wxString::both).utf8_str());
    std::string idText;
    if (m_id != nullptr) idText = std::string(m_id->GetValue().Strip(wxString::both).utf8_str());
    // An empty ID leaves request.idChoice at its default. Text that does not parse, or parses to
    // no bytes, stops here while the form is still enabled, so the user can correct it.
    if (!idText.empty()) {
        if (!ParseHex(idText, request.id) || request.id.empty()) {
            tokenops::ShowUserMessage(this, 42324, "The label, ID, subject or alternative names cannot be used!");
            return;
        }
        request.idChoice = enrol::IdChoice::Given;
    }
    // The form is locked before the work starts; _Generated is where it is unlocked again.
    tokenops::EnableOkCancel(this, false, false);
    _EnableInput(false);
    struct Outcome {
        enrol::Result result;
        enrol::GeneratedPair pair;
    };
    // A local copy lets the worker lambda capture the slot ID by value instead of this, so the
    // worker touches no member of the dialog.
    const CK_SLOT_ID slotId = m_slotId;
    m_work.Start(
        [slotId, request] {
            Outcome o;
            o.result = enrol::SlotGenerateKeyPair(slotId, request, o.pair);
            return o;
        },
        [this, request](const Outcome& o) { _Generated(request, o.result, o.pair); });
}

void wxGenKeyPairDlg::_Generated(const enrol::KeyPairRequest& request, const enrol::Result& r,
                                 const enrol::GeneratedPair& pair) {
    _EnableInput(true);
    _UpdateOk();
    if (!IsModal()) return;  // ended from outside meanwhile: nobody to tell
    if (r.ok()) {
        // Stored before EndModal, so generated() is already filled when ShowModal returns to the
        // caller.
        m_generated = pair.id;
        tokenops::ShowUserMessage(this, 42330, "The key pair was generated.");
        EndModal(1);
        return;
    }
    const enrol::KeySpec spec = enrol::SpecOf(request.type);
    tokenops::ShowUserText(this, wxString::FromUTF8(enrol::ResultMessage(r, &spec, m_offers)));
    // These four statuses end the dialog with 0. After another failure it stays open with the
    // entries kept, so the user can change them and press OK again.
    if (r.status == enrol::Status::TokenRemoved || r.status == enrol::Status::NotLoggedIn ||
        r.status == enrol::Status::NoSlot || r.status == enrol::Status::NoLibrary)
        EndModal(0);
}
