// The fingerprint manager and the finger deletion dialog.
#include <cstdio>
#include <cstdlib>

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/xrc/xmlres.h>

#include "FingerOpn.h"
#include "TokenOpsCommon.h"
#include "mgr_pkcs.h"
#include "slottree.h"
#include "wxmultilang.h"

// ---------------------------------------------------------------- manager

wxBEGIN_EVENT_TABLE(wxFingerMgrDlg, wxDialog)
    EVT_BUTTON(XRCID("ID_BUTTON_Finger_Verify"), wxFingerMgrDlg::OnButtonVerifyFinger)
    EVT_BUTTON(XRCID("ID_BUTTON_Finger_Register"), wxFingerMgrDlg::OnButtonRegFinger)
    EVT_BUTTON(XRCID("ID_BUTTON_Finger_Delete"), wxFingerMgrDlg::OnButtonDelFigner)
    EVT_BUTTON(XRCID("ID_BUTTON_Finger_Format"), wxFingerMgrDlg::OnButtonFormatFinger)
    EVT_BUTTON(wxID_OK, wxFingerMgrDlg::OnButtonOK)
wxEND_EVENT_TABLE()

namespace {

// Flushes after each line so that the output appears at once even when stdout is a pipe or a file.
void PrintLine(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

}  // namespace

// LoadDialog creates the controls, so it must run before the XRCCTRL lookups. The token is asked
// at the end whether a finger is enrolled, which sets the buttons' starting state.
wxFingerMgrDlg::wxFingerMgrDlg(unsigned long slotId, wxWindow* parent) {
    wxXmlResource::Get()->LoadDialog(this, parent, "ID_FINGER_MGR");
    wx_ml_loadDlgStr(this);
    tokenops::GrowToFitTexts(this);
    m_btnVerify = XRCCTRL(*this, "ID_BUTTON_Finger_Verify", wxButton);
    m_btnRegister = XRCCTRL(*this, "ID_BUTTON_Finger_Register", wxButton);
    m_btnDelete = XRCCTRL(*this, "ID_BUTTON_Finger_Delete", wxButton);
    m_btnFormat = XRCCTRL(*this, "ID_BUTTON_Finger_Format", wxButton);
    m_btnOK = XRCCTRL(*this, "wxID_OK", wxButton);
    m_slotId = slotId;
    m_parent = parent;
    m_aux = GetP11AuxFunc();

    m_hasFingers = finger::HasEnrolledFinger(slotId);
    finger::FingerList list;
    if (finger::ReadFingerList(slotId, list) != CKR_OK) PrintLine("get finger count error -------------- ");
    if (!m_hasFingers) EnableFingerButtons(false);
}

// Covers only the buttons that need an enrolled finger. Register stays enabled, as otherwise a
// token without fingers could never get its first one.
void wxFingerMgrDlg::EnableFingerButtons(bool enable) {
    for (wxButton* b : {m_btnVerify, m_btnDelete, m_btnFormat})
        if (b != nullptr) b->Enable(enable);
}

void wxFingerMgrDlg::OnButtonVerifyFinger(wxCommandEvent& /*event*/) {
    // Mode 0 verifies. The dialog lives on the heap and is released through Destroy once ShowModal
    // has returned.
    wxFingerRegAndVerify* dlg = new wxFingerRegAndVerify(m_slotId, this, 0);
    dlg->ShowModal();
    dlg->Destroy();
}

void wxFingerMgrDlg::OnButtonRegFinger(wxCommandEvent& /*event*/) {
    wxFingerRegAndVerify* dlg = new wxFingerRegAndVerify(m_slotId, this, 1);
    // Only 1 means that the registration was completed. Any other result leaves the buttons as
    // they were, since a finger enrolled earlier may still be there.
    if (dlg->ShowModal() == 1) {
        m_hasFingers = true;
        EnableFingerButtons(true);
    }
    dlg->Destroy();
}

void wxFingerMgrDlg::OnButtonDelFigner(wxCommandEvent& /*event*/) {
    // The result is not needed: the deletion dialog also ends with 1 on Cancel, so it does not
    // tell whether a finger was removed.
    wxFingerDelete* dlg = new wxFingerDelete(m_slotId, this);
    dlg->ShowModal();
    dlg->Destroy();
}

void wxFingerMgrDlg::OnButtonOK(wxCommandEvent& /*event*/) { EndModal(1); }

// Asks for confirmation, formats, then selects the slot's entry in the tree and closes the
// manager. Any answer but Yes, or a failed format, returns with the dialog still open and the tree
// untouched.
void wxFingerMgrDlg::OnButtonFormatFinger(wxCommandEvent& /*event*/) {
    const int answer = wxMessageBox(
        __(40312,
           "This operation will delete all registered fingerprints in Fendrel5500 and it cannot revoke. The User "
           "PIN will be activated when the operation complete, and you need to input correct PIN to login."),
        __(133, "Corvane Keydesk(User)"), wxYES_NO, m_parent);
    if (answer != wxYES) return;
    // Format, log the user out (the PIN is needed again), re-read the token.
    if (finger::FormatFingers(m_slotId) != CKR_OK) return;

    // The fingerprints are already erased at this point. The early returns below skip only the
    // tree update and leave the manager open.
    if (g_SlotsTree == nullptr) {
        PrintLine("item didn't get");
        return;
    }
    g_SelItem = g_SlotsTree->GetItemIdBySlotId(m_slotId);
    wxTreeItemIdValue cookie;
    // The order of the tests matters: GetFirstChild may only be called with a valid item. The root
    // and an entry without children are not accepted as a slot entry.
    if (!g_SelItem.IsOk() || g_SelItem == g_SlotsTree->rootItem ||
        !g_SlotsTree->GetFirstChild(g_SelItem, cookie).IsOk()) {
        PrintLine("item didn't get");
        return;
    }
    // Toggle flips the entry's state, so an expanded entry collapses and a collapsed one expands,
    // before it becomes the selection.
    g_SlotsTree->Toggle(g_SelItem);
    g_SlotsTree->SelectItem(g_SelItem);
    EndModal(1);
}

// ---------------------------------------------------------------- deletion

wxBEGIN_EVENT_TABLE(wxFingerDelete, wxDialog)
    EVT_BUTTON(wxID_OK, wxFingerDelete::OnButtonOK)
    EVT_BUTTON(XRCID("wxID_Cancel"), wxFingerDelete::OnButtonCancel)
    EVT_TEXT(XRCID("wxID_wxComBOBOX_FINGER_ID"), wxFingerDelete::OnComboTextChanged)
    EVT_COMBOBOX(XRCID("wxID_wxComBOBOX_FINGER_ID"), wxFingerDelete::OnComboTextChanged)
wxEND_EVENT_TABLE()

wxFingerDelete::wxFingerDelete(unsigned long slotId, wxWindow* parent) {
    wxXmlResource::Get()->LoadDialog(this, parent, "ID_DELETE_FINGER");
    wx_ml_loadDlgStr(this);
    tokenops::GrowToFitTexts(this);
    m_text1 = XRCCTRL(*this, "wxID_Delete_Text1", wxStaticText);
    m_text2 = XRCCTRL(*this, "wxID_Delete_Text2", wxStaticText);
    m_text3 = XRCCTRL(*this, "wxID_Delete_Text3", wxStaticText);
    m_combo = XRCCTRL(*this, "wxID_wxComBOBOX_FINGER_ID", wxComboBox);
    m_btnOK = XRCCTRL(*this, "wxID_OK", wxButton);
    // OK stays disabled until OnComboTextChanged sees a change in the combo box.
    if (m_btnOK != nullptr) m_btnOK->Disable();
    m_slotId = slotId;
    m_parent = parent;
    m_aux = GetP11AuxFunc();
    getFingers();
}

std::vector<unsigned> wxFingerDelete::GetFingerList(const unsigned char* bitmap, unsigned long length) {
    return finger::FingerIds(bitmap, length);
}

// Fills the combo box with the enrolled finger ids and echoes them to stdout. If the list cannot
// be read, the box stays empty, so OnButtonOK has nothing to delete.
void wxFingerDelete::getFingers() {
    finger::FingerList list;
    if (finger::ReadFingerList(m_slotId, list) != CKR_OK) {
        PrintLine("get finger count error -------------- ");
        return;
    }
    for (unsigned id : GetFingerList(list.bytes, list.length)) {
        std::printf("%02x ", id);
        // The entry is decimal while the console line above is hexadecimal: id 10 shows as "10"
        // here and prints as "0a". OnButtonOK converts this text back, so the two formats must
        // stay in step.
        if (m_combo != nullptr) m_combo->Append(wxString::Format("%02d", static_cast<int>(id)));
    }
    std::printf("\n");
    std::fflush(stdout);
}

// Bound to both typing and choosing, so enabled does not mean that a list entry is selected;
// OnButtonOK checks that itself.
void wxFingerDelete::OnComboTextChanged(wxCommandEvent& /*event*/) {
    if (m_btnOK != nullptr) m_btnOK->Enable();
}

void wxFingerDelete::OnButtonOK(wxCommandEvent& /*event*/) {
    // Without a chosen entry atoi would read "" as finger 0.
    if (m_combo == nullptr || m_combo->GetSelection() == wxNOT_FOUND) return;
    // atoi reads decimal whatever the leading zero, so "08" gives 8 and not an octal error.
    const int id = std::atoi(m_combo->GetStringSelection().utf8_str().data());
    const CK_RV rv = finger::DeleteFinger(m_slotId, static_cast<unsigned char>(id & 0xFF));
    // Only a successful deletion closes the dialog. After a refusal for the last finger or another
    // error it stays open, the reason goes to stdout only, and a different finger can be chosen.
    if (rv == CKR_OK) {
        PrintLine("delete successfully");
        EndModal(1);
    } else if (rv == finger::kLastFinger) {
        PrintLine("this is lastest finger .don't allow to delete it ...");
    } else {
        std::printf("delete error ,rv = %08lx ...\n", static_cast<unsigned long>(rv));
        std::fflush(stdout);
    }
}

void wxFingerDelete::OnButtonCancel(wxCommandEvent& /*event*/) { EndModal(1); }

// ---------------------------------------------------------------- caller

int OpenFingerManager(unsigned long slotId, wxWindow* parent) {
    wxFingerMgrDlg* dlg = new wxFingerMgrDlg(slotId, parent);
    // Blocks until the manager closes. The result is saved before Destroy because the dialog must
    // not be used afterwards; both OK and a completed format with its tree update give 1.
    const int result = dlg->ShowModal();
    dlg->Destroy();
    return result;
}
