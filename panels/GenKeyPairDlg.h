// The key pair dialog of the object panel: the user picks a key type the
// token offers, a label and optionally a CKA_ID; OK has the token generate
// the pair (enrol::SlotGenerateKeyPair) and shows the model's message. A card
// can take a minute for a large RSA key: the generation runs on a thread of
// its own while the window goes on, and the dialog cannot be closed until it
// has ended.
#pragma once

#include <vector>

#include <wx/dialog.h>

#include "DialogWork.h"
#include "enrol.h"
#include "pkcs11.h"

class wxChoice;
class wxTextCtrl;

class wxGenKeyPairDlg : public wxDialog {
public:
    // Ends with 1 when a pair was generated (generated() gives its CKA_ID),
    // 0 when the token went away or the login ran out, wxID_CANCEL otherwise.
    wxGenKeyPairDlg(CK_SLOT_ID slotId, wxWindow* parent);

    void OnTextChanged(wxCommandEvent& event);
    void OnButtonOK(wxCommandEvent& event);
    void OnButtonCancel(wxCommandEvent& event) { m_work.OnCancel(event); }
    void OnCloseWindow(wxCloseEvent& event) { m_work.OnClose(event); }

    // A generation is running.
    bool generating() const { return m_work.running(); }

    const keydesk::enrol::Bytes& generated() const { return m_generated; }
    // The key types listed, in the choice's order.
    const std::vector<keydesk::enrol::KeySpec>& listed() const { return m_listed; }

private:
    void _UpdateOk();
    void _EnableInput(bool enable);
    // On the GUI thread, once the worker has ended.
    void _Generated(const keydesk::enrol::KeyPairRequest& request, const keydesk::enrol::Result& r,
                    const keydesk::enrol::GeneratedPair& pair);

    CK_SLOT_ID m_slotId = 0;
    wxChoice* m_type = nullptr;
    wxTextCtrl* m_label = nullptr;
    wxTextCtrl* m_id = nullptr;
    std::vector<keydesk::enrol::KeyOffer> m_offers;
    std::vector<keydesk::enrol::KeySpec> m_listed;
    keydesk::enrol::Bytes m_generated;
    tokenops::DialogWork m_work{this};

    wxDECLARE_EVENT_TABLE();
};
