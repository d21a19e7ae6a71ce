/*
 * Shows one token's certificates and keys as a tree of groups and runs the user's operations on
 * them. ShowDataContent sets slotId, reads the token, and refills both the tree and certValues; it
 * has to run before the button handlers have a slot to work on. Selection changes and login
 * refreshes then decide which buttons are enabled. Token and login can change at any moment, so
 * handlers that need them check again before acting. scratchValue carries one object value between
 * the read, delete and list steps and is emptied after use.
 */
#include "DataMgrPanel.h"

#include <algorithm>

#include <wx/bitmap.h>
#include <wx/button.h>
#include <wx/filedlg.h>
#include <wx/imaglist.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/treectrl.h>
#include <wx/xrc/xmlres.h>

#include "FingerOpn.h"
#include "ImportCertDlg.h"
#include "TokenOpsCommon.h"
#include "ViewValueDlg.h"
#include "icons.h"
#include "mgr_pkcs.h"
#include "panel_util.h"
#include "finger_model.h"
#include "slotmgr.h"
#include "slottree.h"
#include "wxmultilang.h"

wxBEGIN_EVENT_TABLE(wxDataMgrPanel, wxPanel)
    EVT_TREE_SEL_CHANGED(XRCID("ID_TREECTRL_DATACONTENT"), wxDataMgrPanel::OnTreeSelChanged)
    EVT_BUTTON(XRCID("ID_BUTTON_IMPORT"), wxDataMgrPanel::OnButtonImportCert)
    EVT_BUTTON(XRCID("ID_BUTTON_EXPORT"), wxDataMgrPanel::OnButtonExportCert)
    EVT_BUTTON(XRCID("ID_BUTTON_VIEW"), wxDataMgrPanel::OnButtonViewValue)
    EVT_BUTTON(XRCID("ID_BUTTON_DELETE"), wxDataMgrPanel::OnButtonDelete)
    EVT_BUTTON(XRCID("ID_BUTTON_FINGERMGR"), wxDataMgrPanel::OnButtonFingerMgr)
wxEND_EVENT_TABLE()

namespace {

// Reads the flag under the slot manager's lock, because the monitor thread deals with token
// removal. The answer is a snapshot: the token can be pulled right after the guard is released, so
// results of later token calls still have to be checked.
bool TokenPresent(CMgr_Slot* slot) {
    auto guard = GetMgr_SlotMgr()->Lock();
    return slot->tokenPresent;
}

}  // namespace

wxDataMgrPanel::wxDataMgrPanel(wxWindow* parent) : parentWindow(parent) {
    LoadPanelForm(this, parent, "ID_DIALOG_DATAMGR");
    wx_ml_loadDlgStr(this);
    heading = XRCCTRL(*this, "wxID_CERT_STATIC", wxStaticText);
    tree = XRCCTRL(*this, "ID_TREECTRL_DATACONTENT", wxTreeCtrl);
    importButton = XRCCTRL(*this, "ID_BUTTON_IMPORT", wxButton);
    exportButton = XRCCTRL(*this, "ID_BUTTON_EXPORT", wxButton);
    viewButton = XRCCTRL(*this, "ID_BUTTON_VIEW", wxButton);
    deleteButton = XRCCTRL(*this, "ID_BUTTON_DELETE", wxButton);
    fingerButton = XRCCTRL(*this, "ID_BUTTON_FINGERMGR", wxButton);
    // Must come before AddListCtrlHeader, which also labels the enrolment buttons through the
    // pointers set here.
    _InitEnrolButtons();
    AddListCtrlHeader();
    // The fingerprint button is left out: ShowDataContent shows or hides it by slot instead of
    // disabling it.
    for (wxButton* b : {importButton, exportButton, viewButton, deleteButton})
        if (b != nullptr) b->Disable();
    loggedIn = false;
    CreateImageList();
}

// Can be called again: an existing list is emptied and refilled. AssignImageList gives a new list
// to the tree, which deletes it, so it must not be deleted here.
void wxDataMgrPanel::CreateImageList() {
    if (tree == nullptr) return;
    wxImageList* images = tree->GetImageList();
    if (images != nullptr) {
        images->RemoveAll();
    } else {
        images = new wxImageList(16, 16, true);
        tree->AssignImageList(images);
    }
    // The order of these calls fixes the icon indexes 0 to 3. _AddGroups uses 0 for a group and
    // takes the index for an object from ObjectIcon, so a new icon belongs at the end.
    images->Add(wxBitmap(data_rootdata_xpm));
    images->Add(wxBitmap(data_cert_xpm));
    images->Add(wxBitmap(data_pubkey_xpm));
    images->Add(wxBitmap(data_prikey_xpm));
}

void wxDataMgrPanel::AddListCtrlHeader() {
    if (heading != nullptr) heading->SetLabel(__(10150, "Your Certificates:"));
    if (importButton != nullptr) importButton->SetLabel(__(10151, "Import"));
    if (exportButton != nullptr) exportButton->SetLabel(__(10152, "Export"));
    if (viewButton != nullptr) viewButton->SetLabel(__(10153, "View"));
    if (deleteButton != nullptr) deleteButton->SetLabel(__(10154, "Delete"));
    // Translated labels change the buttons' best sizes.
    for (wxButton* b : {importButton, exportButton, viewButton, deleteButton})
        if (b != nullptr) b->InvalidateBestSize();
    // Runs before Layout so that a single pass fits the enrolment buttons too.
    _LabelEnrolButtons();
    Layout();
}

void wxDataMgrPanel::_Message(wxWindow* parent, const wxString& text) {
    tokenops::ShowUserText(parent != nullptr ? parent : this, text);
}

void wxDataMgrPanel::_RefreshLoginState() { SetImportBtnStat(slotId); }

// Presence is tested first, so a pulled token is reported as removed and not as a lost login.
bool wxDataMgrPanel::_TokenReady(CMgr_Slot* slot, const wxString& loggedOutText) {
    if (!TokenPresent(slot)) {
        _Message(this, __(5020, "Token is removed!"));
        return false;
    }
    return _LoggedIn(slot, loggedOutText);
}

// The refresh comes before the message, so the buttons already show the logged-out state while the
// user reads it.
bool wxDataMgrPanel::_LoggedIn(CMgr_Slot* slot, const wxString& loggedOutText) {
    if (slot->IsLoginAsUser()) return true;
    _RefreshLoginState();
    _Message(this, loggedOutText);
    return false;
}

// With an unknown slot the flag and the buttons keep their state. Delete follows the login alone
// here; ShowDataContent and OnTreeSelChanged also take the selection into account.
void wxDataMgrPanel::SetImportBtnStat(CK_SLOT_ID id) {
    CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(id);
    if (slot == nullptr) return;
    loggedIn = slot->IsLoginAsUser();
    if (importButton != nullptr) importButton->Enable(loggedIn);
    if (deleteButton != nullptr) deleteButton->Enable(loggedIn);
    _UpdateEnrolButtons();
}

bool wxDataMgrPanel::GetCertValue(CK_SLOT_ID id, CK_OBJECT_HANDLE handle) {
    return keydesk::ReadObjectValue(GetMgr_SlotMgr()->GetSlot(id), handle, scratchValue);
}

bool wxDataMgrPanel::GetCertValue(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session,
                                  CK_OBJECT_HANDLE handle) {
    return keydesk::ReadObjectValue(functions, session, handle, scratchValue);
}

bool wxDataMgrPanel::GetDisplayName(CK_OBJECT_HANDLE handle, std::string& name) {
    keydesk::ByteVector value;
    if (!keydesk::ReadObjectValue(GetMgr_SlotMgr()->GetSlot(slotId), handle, value)) return false;
    std::string built;
    const bool ok = keydesk::CertDisplayName(value, built);
    // The label rule can fail and still leave some text. That text is passed on, so `name` may
    // have changed even when the result is false.
    if (ok || !built.empty()) name = built;
    return ok;
}

// An empty scratch value is not added, so a failed read leaves no blank entry in the list.
void wxDataMgrPanel::AddCertValue2Map() {
    if (!scratchValue.empty()) certValues.push_back(scratchValue);
    scratchValue.clear();
}

// Removes the first equal value only: with A, B, A in the list and A in the scratch value, B, A
// remain. The scratch value is emptied even when nothing matched.
void wxDataMgrPanel::EraseCertValueFromMap() {
    auto it = std::find(certValues.begin(), certValues.end(), scratchValue);
    if (it != certValues.end()) certValues.erase(it);
    scratchValue.clear();
}

// The pointer refers to the copy held by the node and is valid only until that node is deleted.
// Callers that open a dialog or delete the node must take what they need first. The root carries
// no data and gives null.
const MGR_P11_OBJ* wxDataMgrPanel::ObjectOf(const wxTreeItemId& item) const {
    if (tree == nullptr || !item.IsOk()) return nullptr;
    auto* data = dynamic_cast<wxCertTreeItemData*>(tree->GetItemData(item));
    return data != nullptr ? data->GetObject() : nullptr;
}

// Decides by depth: a group's parent is the root, an object's parent is a group. A third tree
// level would also count as objects.
bool wxDataMgrPanel::IsObjectNode(const wxTreeItemId& item) const {
    if (tree == nullptr || !item.IsOk() || item == tree->GetRootItem()) return false;
    return tree->GetItemParent(item) != tree->GetRootItem();
}

// Returns an invalid item when the tree is missing or empty, so callers test IsOk before
// selecting.
wxTreeItemId wxDataMgrPanel::_FirstGroup() const {
    if (tree == nullptr || !tree->GetRootItem().IsOk()) return wxTreeItemId();
    wxTreeItemIdValue cookie;
    return tree->GetFirstChild(tree->GetRootItem(), cookie);
}

// rootItem must already be the new root. The tree owns the item data passed to AppendItem and
// deletes it along with the node.
void wxDataMgrPanel::_AddGroups(const keydesk::ObjectGroups& groups) {
    for (const keydesk::ObjectGroup& g : groups.groups) {
        // An index of -1 means no icon, so a group not named by a certificate shows plain text.
        const int icon = g.namedByCertificate ? 0 : -1;
        const wxTreeItemId group = tree->AppendItem(rootItem, wxString::FromUTF8(g.name), icon, icon,
                                                    new wxCertTreeItemData(g.owner));
        for (const MGR_P11_OBJ& obj : g.members) {
            const int objIcon = keydesk::ObjectIcon(obj.objClass);
            tree->AppendItem(group,
                             __(keydesk::ObjectTextNumber(obj.objClass), keydesk::ObjectDefaultText(obj.objClass)),
                             objIcon, objIcon, new wxCertTreeItemData(obj));
        }
    }
}

bool wxDataMgrPanel::ShowDataContent(CK_SLOT_ID id) {
    CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(id);
    if (slot == nullptr) return false;
    slotId = id;
    // Emptied before the checks that can fail, so an early return never leaves another token's
    // objects on screen under the new slotId.
    if (tree != nullptr) tree->DeleteAllItems();
    rootItem = wxTreeItemId();
    if (g_SlotsTree == nullptr) return false;
    const wxTreeItemId selected = g_SlotsTree->GetSelection();
    if (!selected.IsOk() || g_SlotsTree->GetItemData(selected) == nullptr) return false;
    _RefreshLoginState();

    keydesk::TokenContent content;
    if (!keydesk::ReadTokenContent(slot, content)) return false;
    const keydesk::ObjectGroups groups = keydesk::BuildObjectGroups(content);
    // Replaced as a whole before the tree check, so the list given to the import dialog matches
    // the token even when the form has no tree.
    certValues.assign(groups.certValues.begin(), groups.certValues.end());
    scratchValue.clear();
    if (tree == nullptr) return true;

    // Frozen while it is refilled, to avoid redrawing for each node. Every Freeze needs its Thaw,
    // so don't return in between.
    tree->Freeze();
    tree->DeleteAllItems();
    rootItem = tree->AddRoot("ROOT");
    _AddGroups(groups);
    wxTreeItemIdValue cookie;
    for (wxTreeItemId g = tree->GetFirstChild(rootItem, cookie); g.IsOk(); g = tree->GetNextChild(rootItem, cookie))
        tree->Expand(g);
    tree->Thaw();

    // The selection starts on a group, and Export and View work on single objects, so both are
    // disabled below. Delete accepts a group and needs just the login.
    const wxTreeItemId first = _FirstGroup();
    if (first.IsOk()) tree->SelectItem(first);
    if (exportButton != nullptr) exportButton->Disable();
    if (viewButton != nullptr) viewButton->Disable();
    if (deleteButton != nullptr) deleteButton->Enable(first.IsOk() && loggedIn);
    // The panel is laid out again only when the button's visibility really changes.
    if (fingerButton != nullptr && fingerButton->IsShown() != finger::OffersFingerManager(id)) {
        fingerButton->Show(!fingerButton->IsShown());
        Layout();
    }
    _UpdateEnrolButtons();
    return true;
}

void wxDataMgrPanel::OnButtonFingerMgr(wxCommandEvent& /*event*/) { OpenFingerManager(slotId, this); }

// A group allows Delete alone, a key adds View, and a certificate adds View and Export. Delete
// also needs the login.
void wxDataMgrPanel::OnTreeSelChanged(wxTreeEvent& /*event*/) {
    if (exportButton != nullptr) exportButton->Disable();
    if (tree == nullptr) return;
    const wxTreeItemId sel = tree->GetSelection();
    const bool valid = sel.IsOk() && sel != tree->GetRootItem();
    if (valid) {
        if (viewButton != nullptr) viewButton->Enable(IsObjectNode(sel));
        if (deleteButton != nullptr) deleteButton->Enable(loggedIn);
    } else {
        if (viewButton != nullptr) viewButton->Disable();
        if (deleteButton != nullptr) deleteButton->Disable();
    }
    const MGR_P11_OBJ* obj = ObjectOf(sel);
    // The IsObjectNode test is needed because a group node carries its owner's record, which may
    // itself be a certificate.
    if (valid && IsObjectNode(sel) && obj != nullptr && obj->objClass == CKO_CERTIFICATE && exportButton != nullptr)
        exportButton->Enable();
    _UpdateEnrolButtons();
}

void wxDataMgrPanel::OnButtonImportCert(wxCommandEvent& /*event*/) {
    CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(slotId);
    if (slot == nullptr || p11Func == nullptr) return;
    if (!_TokenReady(slot, __(5034, "Invalid session handle due to other operation."))) return;
    // The dialog gets a copy of the certificate values; 1 means something was written.
    auto* dlg = new wxImportCertDlg(slotId, this, CertValueList(certValues.begin(), certValues.end()));
    if (dlg->ShowModal() == 1) ShowDataContent(slotId);
    dlg->Destroy();
    // The login may have ended while the dialog was open, so the flag and the buttons are brought
    // up to date before the focus is decided.
    _RefreshLoginState();
    if (!loggedIn && g_SlotsTree != nullptr) g_SlotsTree->SetFocus();
}

void wxDataMgrPanel::OnButtonExportCert(wxCommandEvent& /*event*/) {
    if (tree == nullptr) return;
    const wxTreeItemId sel = tree->GetSelection();
    const MGR_P11_OBJ* obj = ObjectOf(sel);
    // Repeats the rule that enables the button, so a call with another selection ends before a
    // path is asked for.
    if (!IsObjectNode(sel) || obj == nullptr || obj->objClass != CKO_CERTIFICATE) return;
    wxFileDialog dialog(this, __(873, "Select a path to export your certificate"), wxEmptyString, ".cer",
                        "Cert files (*.cer)|*.cer", wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (dialog.ShowModal() != wxID_OK) return;
    const wxString path = dialog.GetPath();
    if (path.empty()) return;
    // The file dialog lives on the stack until this handler returns, so it can still serve as the
    // parent of the messages.
    ExportSelectedCert(path, &dialog);
}

// Checks the selection itself, since it can be called without the handler, and reads the
// certificate from the token again instead of using certValues.
void wxDataMgrPanel::ExportSelectedCert(const wxString& path, wxWindow* messageParent) {
    if (tree == nullptr || path.empty()) return;
    const wxTreeItemId sel = tree->GetSelection();
    const MGR_P11_OBJ* obj = ObjectOf(sel);
    if (!IsObjectNode(sel) || obj == nullptr || obj->objClass != CKO_CERTIFICATE) return;
    CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(slotId);
    if (slot == nullptr || p11Func == nullptr) return;
    // Read failures stay silent; only a file that cannot be written is reported.
    switch (keydesk::ExportCertificate(slot, obj->handle, std::string(path.utf8_str()))) {
        case keydesk::ExportResult::Written:
            _Message(messageParent, __(871, "Export certificate successfully!"));
            break;
        case keydesk::ExportResult::FileFailed:
            _Message(messageParent, __(872, "Create file failed!"));
            break;
        default: break;
    }
}

void wxDataMgrPanel::OnButtonViewValue(wxCommandEvent& /*event*/) {
    if (tree == nullptr) return;
    const wxTreeItemId sel = tree->GetSelection();
    const MGR_P11_OBJ* found = ObjectOf(sel);
    if (!IsObjectNode(sel) || found == nullptr) return;
    const MGR_P11_OBJ obj = *found;  // the viewer keeps its own copy too
    // Only a private key requires the login here; certificates and public keys open without it.
    if (obj.objClass == CKO_PRIVATE_KEY) {
        CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(slotId);
        if (slot == nullptr || p11Func == nullptr) return;
        if (!_LoggedIn(slot, __(5034, "Invalid session handle due to other operation."))) return;
    }
    wxViewValueDlg* dialog = new wxViewValueDlg(slotId, this, obj);
    dialog->ShowModal();
    dialog->Destroy();
}

// The token object is destroyed before its node, so the tree never drops something that is still
// on the token. If the second of three objects fails, the first is gone and two nodes remain under
// the group.
bool wxDataMgrPanel::_DeleteGroup(CMgr_Slot* slot, const wxTreeItemId& group) {
    wxTreeItemIdValue cookie;
    // Deleting a node makes the cookie useless for GetNextChild, so each round asks for the first
    // child again. The loop ends because every round that goes on deletes one node, even one
    // without a record.
    for (wxTreeItemId child = tree->GetFirstChild(group, cookie); child.IsOk();
         child = tree->GetFirstChild(group, cookie)) {
        const MGR_P11_OBJ* obj = ObjectOf(child);
        if (obj != nullptr) {
            keydesk::ByteVector value;
            if (keydesk::DestroyTokenObject(slot, *obj, &value) != CKR_OK) return false;
            // Every destroyed certificate leaves the list, so each can be imported again.
            scratchValue = value;
            if (!scratchValue.empty()) EraseCertValueFromMap();
        }
        tree->Delete(child);
    }
    tree->Delete(group);
    return true;
}

void wxDataMgrPanel::OnButtonDelete(wxCommandEvent& /*event*/) {
    if (deleteButton == nullptr || !deleteButton->IsEnabled() || tree == nullptr) return;
    // Disabled while the question is open; answering No turns it on again and gives it back the
    // focus.
    deleteButton->Disable();
    CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(slotId);
    if (slot == nullptr || p11Func == nullptr) return;
    if (!_LoggedIn(slot, __(5034, "Invalid session handle due to other operation."))) return;
    const int answer = wxMessageBox(__(1260, "Are you sure to delete it?"), __(133, "Corvane Keydesk(User)"),
                                    wxYES_NO | wxCENTRE, this);
    if (answer != wxYES) {
        deleteButton->Enable();
        deleteButton->SetFocus();
        return;
    }
    // The question may have stood open for a long time, so presence and login are checked again,
    // and the selection is read only after the answer.
    if (!_TokenReady(slot, __(5035, "Invalid session handle due to other operation."))) return;
    const wxTreeItemId sel = tree->GetSelection();
    if (!sel.IsOk() || sel == tree->GetRootItem()) return;
    CK_SESSION_HANDLE session = 0;
    // The handle isn't used further on. The call makes sure that a session can be had before
    // anything is destroyed.
    if (slot->GetSessionHandle(&session) != CKR_OK || session == 0) return;

    scratchValue.clear();
    if (IsObjectNode(sel)) {
        const MGR_P11_OBJ* obj = ObjectOf(sel);
        if (obj == nullptr) return;
        keydesk::ByteVector value;
        if (keydesk::DestroyTokenObject(slot, *obj, &value) != CKR_OK) {
            _Message(this, __(1262, "Deleted date failed!"));
            return;
        }
        scratchValue = value;
        // The parent must be looked up while the node still exists.
        const wxTreeItemId group = tree->GetItemParent(sel);
        // An empty group must not stay behind. With a certificate and a key the count is 2 and
        // just the selected node goes; with a single object it is 1 and the group is deleted,
        // taking its child along.
        if (tree->GetChildrenCount(group, true) == 1) {
            tree->Delete(group);
        } else {
            tree->Delete(sel);
        }
        // Takes a deleted certificate off the list that the import dialog receives, so the same
        // one can be imported again.
        EraseCertValueFromMap();
    } else {
        // A failure ends the deletion silently; the group keeps what is left.
        if (!_DeleteGroup(slot, sel)) return;
    }
    // Selecting a group runs OnTreeSelChanged, which sets the buttons for it, including the Delete
    // button disabled at the start. With no group left there is nothing to select.
    const wxTreeItemId first = _FirstGroup();
    if (first.IsOk()) tree->SelectItem(first);
    // Follows the deletion so that the slot's token information is read after the change.
    slot->RefreshTokenInfo();
    scratchValue.clear();
    _Message(this, __(1261, "Delete data successfully!"));
    if (g_SlotsTree != nullptr) g_SlotsTree->SetFocus();
}
