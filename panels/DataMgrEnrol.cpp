// The object panel's enrolment buttons: "Generate key pair…" (logged in),
// "Certificate request…" (logged in, a group with a private key selected)
// and "Details" (a certificate selected). The dialogs run the model of
// import/enrol.h and import/cert_details.h.
#include <wx/button.h>
#include <wx/treectrl.h>
#include <wx/xrc/xmlres.h>

#include "CertDetailsDlg.h"
#include "CertRequestDlg.h"
#include "DataMgrPanel.h"
#include "GenKeyPairDlg.h"
#include "TokenOpsCommon.h"
#include "mgr_pkcs.h"
#include "slotmgr.h"
#include "slottree.h"
#include "wxmultilang.h"

// A button absent from the form leaves a null pointer, which is why the enrolment code tests each
// pointer before use. The buttons stay disabled until _UpdateEnrolButtons knows the login state
// and the selection.
void wxDataMgrPanel::_InitEnrolButtons() {
    genKeyButton = XRCCTRL(*this, "ID_BUTTON_GENKEYPAIR", wxButton);
    csrButton = XRCCTRL(*this, "ID_BUTTON_CSR", wxButton);
    detailsButton = XRCCTRL(*this, "ID_BUTTON_CERTDETAILS", wxButton);
    if (genKeyButton != nullptr) genKeyButton->Bind(wxEVT_BUTTON, &wxDataMgrPanel::OnButtonGenKeyPair, this);
    if (csrButton != nullptr) csrButton->Bind(wxEVT_BUTTON, &wxDataMgrPanel::OnButtonCertRequest, this);
    if (detailsButton != nullptr) detailsButton->Bind(wxEVT_BUTTON, &wxDataMgrPanel::OnButtonCertDetails, this);
    for (wxButton* b : {genKeyButton, csrButton, detailsButton})
        if (b != nullptr) b->Disable();
}

// There is no Layout call here: AddListCtrlHeader calls this and then lays out the panel once for
// all buttons.
void wxDataMgrPanel::_LabelEnrolButtons() {
    if (genKeyButton != nullptr) genKeyButton->SetLabel(__(42341, "Generate key pair…"));
    if (csrButton != nullptr) csrButton->SetLabel(__(42342, "Certificate request…"));
    if (detailsButton != nullptr) detailsButton->SetLabel(__(42343, "Details"));
    for (wxButton* b : {genKeyButton, csrButton, detailsButton})
        if (b != nullptr) b->InvalidateBestSize();
}

// Works from a group node or from one of its members: with a certificate selected, the private key
// beside it supplies the ID. A private key with an empty CKA_ID is passed over. On false, `id` is
// left as it was.
bool wxDataMgrPanel::SelectedKeyPairId(keydesk::ByteVector& id) const {
    if (tree == nullptr) return false;
    wxTreeItemId group = tree->GetSelection();
    if (!group.IsOk() || group == tree->GetRootItem()) return false;
    // The tree has two levels below the hidden root, so one step up from an object reaches its
    // group.
    if (IsObjectNode(group)) group = tree->GetItemParent(group);
    wxTreeItemIdValue cookie;
    for (wxTreeItemId c = tree->GetFirstChild(group, cookie); c.IsOk(); c = tree->GetNextChild(group, cookie)) {
        const MGR_P11_OBJ* obj = ObjectOf(c);
        if (obj != nullptr && obj->objClass == CKO_PRIVATE_KEY && !obj->id.empty()) {
            id = obj->id;
            return true;
        }
    }
    return false;
}

// Compares against the owner record stored on the group node, not against the members. Without a
// match the selection stays where it is.
void wxDataMgrPanel::SelectGroupOf(const keydesk::ByteVector& id) {
    if (tree == nullptr || !tree->GetRootItem().IsOk()) return;
    wxTreeItemIdValue cookie;
    for (wxTreeItemId g = tree->GetFirstChild(tree->GetRootItem(), cookie); g.IsOk();
         g = tree->GetNextChild(tree->GetRootItem(), cookie)) {
        const MGR_P11_OBJ* obj = ObjectOf(g);
        if (obj != nullptr && keydesk::SameGroup(obj->id, id)) {
            tree->SelectItem(g);
            return;
        }
    }
}

// Details needs no login, unlike the other two. ObjectOf also returns a group's owner record, so
// Details is enabled on a group whose owner is a certificate.
void wxDataMgrPanel::_UpdateEnrolButtons() {
    // Needed just as an output argument; the button state depends on the return value alone.
    keydesk::ByteVector id;
    if (genKeyButton != nullptr) genKeyButton->Enable(loggedIn && tree != nullptr && tree->GetRootItem().IsOk());
    if (csrButton != nullptr) csrButton->Enable(loggedIn && SelectedKeyPairId(id));
    const MGR_P11_OBJ* obj = tree != nullptr ? ObjectOf(tree->GetSelection()) : nullptr;
    if (detailsButton != nullptr) detailsButton->Enable(obj != nullptr && obj->objClass == CKO_CERTIFICATE);
}

void wxDataMgrPanel::OnButtonGenKeyPair(wxCommandEvent& /*event*/) {
    CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(slotId);
    if (slot == nullptr || p11Func == nullptr) return;
    if (!_TokenReady(slot, __(5034, "Invalid session handle due to other operation."))) return;
    auto* dlg = new wxGenKeyPairDlg(slotId, this);
    const int code = dlg->ShowModal();
    // The ID must be copied out before Destroy, as the dialog owns it.
    const keydesk::ByteVector id = dlg->generated();
    dlg->Destroy();
    // The new pair shows as a group of its own, selected for its request.
    if (code == 1 && ShowDataContent(slotId)) SelectGroupOf(id);
    // The login may have ended while the dialog was open, so the flag is read again. If it did
    // end, the focus moves to the slot tree.
    _RefreshLoginState();
    if (!loggedIn && g_SlotsTree != nullptr) g_SlotsTree->SetFocus();
}

// The ID is copied from the selection before the dialog opens, so later changes to the tree don't
// affect the request. The tree isn't reloaded afterwards, whichever way the dialog ends.
void wxDataMgrPanel::OnButtonCertRequest(wxCommandEvent& /*event*/) {
    keydesk::ByteVector id;
    if (!SelectedKeyPairId(id)) return;
    CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(slotId);
    if (slot == nullptr || p11Func == nullptr) return;
    if (!_TokenReady(slot, __(5034, "Invalid session handle due to other operation."))) return;
    auto* dlg = new wxCertRequestDlg(slotId, this, id);
    dlg->ShowModal();
    dlg->Destroy();
    _RefreshLoginState();
    if (!loggedIn && g_SlotsTree != nullptr) g_SlotsTree->SetFocus();
}

void wxDataMgrPanel::OnButtonCertDetails(wxCommandEvent& /*event*/) {
    if (tree == nullptr) return;
    const MGR_P11_OBJ* found = ObjectOf(tree->GetSelection());
    if (found == nullptr || found->objClass != CKO_CERTIFICATE) return;
    // `found` points into the tree node's data and dies with the node. The modal dialog keeps
    // handling events, so it is given a copy that outlives a rebuild of the tree.
    const MGR_P11_OBJ cert = *found;
    auto* dlg = new wxCertDetailsDlg(slotId, this, cert);
    dlg->ShowModal();
    dlg->Destroy();
}
