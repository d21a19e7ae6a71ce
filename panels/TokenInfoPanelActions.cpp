// The six action handlers of the token information panel. Each opens one
// token administration dialog for the slot the panel shows and, after it
// closes, brings the panel and the slot tree up to date.
#include "TokenInfoPanel.h"

#include <string>

#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>

#include "FingerOpn.h"
#include "TokenOpn.h"
#include "mgr_pkcs.h"
#include "slotmgr.h"
#include "slottree.h"
#include "wxmultilang.h"

namespace {

// Dialogs end with 1 on success; anything else is a failure.
constexpr int kDialogSucceeded = 1;

void ShowSuccess(wxWindow* finishedDialog, unsigned long number, const char* text) {
    wxMessageBox(__(number, text), __(133, "Corvane Keydesk(User)"), wxOK, finishedDialog);
}

// True for a fingerprint token with an enrolled finger: the model field up to
// its first zero byte (blanks kept) reads "Fendrel5500" and the vendor
// library says a finger is enrolled.
bool TakesFingerprintLogin(CMgr_Slot* slot, VendorExtensionTable* vendorTable, unsigned long slotId) {
    std::string model = slot->GetTokenRetStrInfo(12);
    model = model.substr(0, model.find('\0'));
    if (model != "Fendrel5500") return false;
    if (vendorTable == nullptr || vendorTable->AuxHasFingerprint == nullptr) return false;
    return vendorTable->AuxHasFingerprint(slotId) != CK_FALSE;
}

wxItemData* ItemDataOf(const wxTreeItemId& item) {
    if (g_SlotsTree == nullptr || !item.IsOk()) return nullptr;
    return dynamic_cast<wxItemData*>(g_SlotsTree->GetItemData(item));
}

bool IsLoggedIn(unsigned long slotId) {
    CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(slotId);
    return slot != nullptr && slot->IsLoginAsUser();
}

}  // namespace

// After a dialog that did not succeed: re-read a present token that is not
// logged in, and refill the panel.
static void RefreshAfterFailure(wxTokenInfoPanel* panel, bool enableLogin) {
    CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(panel->slotId);
    if (slot == nullptr) return;
    bool present = false;
    {
        auto guard = GetMgr_SlotMgr()->Lock();
        present = slot->tokenPresent;
    }
    if (!present || slot->IsLoginAsUser()) return;
    slot->RefreshTokenInfo();
    panel->FillListCtrlContent(panel->slotId, true);
    if (enableLogin && panel->loginButton != nullptr) panel->loginButton->Enable();
}

// The new label in the slot's tree node ("description [label]") and in the
// first row of the list.
static void ShowNewLabel(wxTokenInfoPanel* panel) {
    if (g_SlotsTree == nullptr) return;
    const wxTreeItemId item = g_SlotsTree->GetItemIdBySlotId(panel->slotId);
    wxItemData* data = ItemDataOf(item);
    if (data == nullptr) return;
    CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(data->slotId);
    if (slot == nullptr) return;
    std::string description, label;
    {
        auto guard = GetMgr_SlotMgr()->Lock();
        description = slot->slotDescription;
        label = slot->tokenLabel;
    }
    g_SlotsTree->SetItemText(item, wxString::FromUTF8(description + " [" + label + "]"));
    if (panel->list != nullptr && panel->list->GetItemCount() > 0)
        panel->list->SetItem(0, 1, wxString::FromUTF8(label));
}

// What a new or newly set user PIN leaves behind: the slot node and its
// "Data management" child follow the token's real login state (the dialogs
// log the user out, so the child is not marked logged in on a guess).
static void AfterUserPinSet(wxTokenInfoPanel* panel) {
    if (panel->loginButton != nullptr) panel->loginButton->Disable();
    if (g_SlotsTree != nullptr) {
        if (wxItemData* data = ItemDataOf(g_SlotsTree->GetItemIdBySlotId(panel->slotId))) data->loggedIn = true;
    }
    panel->FillListCtrlContent(panel->slotId, true);
    if (g_SlotsTree != nullptr) g_SlotsTree->ModifyDataItem(panel->slotId, IsLoggedIn(panel->slotId));
}

void wxTokenInfoPanel::OnButtonLogin(wxCommandEvent& /*event*/) {
    CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(slotId);
    if (slot == nullptr) return;

    int result = 0;
    if (TakesFingerprintLogin(slot, vendorTable, slotId)) {
        result = RunFingerVerification(slotId, this);
    } else {
        wxLoginDlg* dlg = new wxLoginDlg(slotId, this);
        result = dlg->ShowModal();
        dlg->Destroy();
    }
    if (result != kDialogSucceeded) return;

    if (loginButton != nullptr) loginButton->Disable();
    if (g_SlotsTree == nullptr) {
        FillListCtrlContent(slotId, true);
        return;
    }
    const wxTreeItemId item = g_SlotsTree->GetItemIdBySlotId(slotId);
    if (wxItemData* data = ItemDataOf(item)) data->loggedIn = true;
    FillListCtrlContent(slotId, true);
    if (!item.IsOk() || item == g_SlotsTree->rootItem) return;

    wxTreeItemIdValue cookie;
    const wxTreeItemId child = g_SlotsTree->GetFirstChild(item, cookie);
    if (!child.IsOk()) return;
    g_SlotsTree->Expand(item);
    wxItemData* childData = ItemDataOf(child);
    if (childData == nullptr || childData->type != kItemDataManagement) return;
    childData->loggedIn = true;
    // Selecting the child switches the right pane to the token's objects.
    g_SlotsTree->SelectItem(child);
    g_SlotsTree->SetFocus();
}

void wxTokenInfoPanel::OnButtonChangeUserPin(wxCommandEvent& /*event*/) {
    wxChangeUserPinDlg* dlg = new wxChangeUserPinDlg(slotId, this);
    if (dlg->ShowModal() == kDialogSucceeded) {
        AfterUserPinSet(this);
        ShowSuccess(dlg, 814, "Change User PIN successfully!");
    } else {
        RefreshAfterFailure(this, true);
    }
    dlg->Destroy();
}

void wxTokenInfoPanel::OnButtonChangeTokenName(wxCommandEvent& /*event*/) {
    wxChangeTokenNameDlg* dlg = new wxChangeTokenNameDlg(slotId, this);
    if (dlg->ShowModal() == kDialogSucceeded) {
        // The dialog has stored the new label in the slot model.
        ShowNewLabel(this);
        ShowSuccess(dlg, 823, "Change token name successfully!");
    }
    dlg->Destroy();
}

void wxTokenInfoPanel::OnButtonChangeSOPin(wxCommandEvent& /*event*/) {
    wxChangeSOPinDlg* dlg = new wxChangeSOPinDlg(slotId, this);
    const int result = dlg->ShowModal();
    if (dlg->m_bLoggedOut) SetLoginState(false, slotId);
    if (result == kDialogSucceeded) {
        FillListCtrlContent(slotId, true);
        ShowSuccess(dlg, 834, "Change SO PIN successfully!");
    } else {
        RefreshAfterFailure(this, true);
    }
    dlg->Destroy();
}

void wxTokenInfoPanel::OnButtonUnlockToken(wxCommandEvent& /*event*/) {
    wxUnlockTokenDlg* dlg = new wxUnlockTokenDlg(slotId, this);
    const int result = dlg->ShowModal();
    if (dlg->m_bLoggedOut) SetLoginState(false, slotId);
    if (result == kDialogSucceeded) {
        AfterUserPinSet(this);
        ShowSuccess(dlg, 844, "Unlock token successfully!");
    } else {
        RefreshAfterFailure(this, true);
    }
    dlg->Destroy();
}

void wxTokenInfoPanel::OnButtonInitToken(wxCommandEvent& /*event*/) {
    wxInitTokenDlg* dlg = new wxInitTokenDlg(slotId, this);
    const int result = dlg->ShowModal();
    if (dlg->m_bLoggedOut) SetLoginState(false, slotId);
    if (result == kDialogSucceeded) {
        ShowNewLabel(this);
        if (g_SlotsTree != nullptr) {
            // A token that was not recognised before is a usable token now.
            if (wxItemData* data = ItemDataOf(g_SlotsTree->GetItemIdBySlotId(slotId))) {
                data->type = kItemToken;
                data->loggedIn = true;
            }
        }
        FillListCtrlContent(slotId, true);
        if (g_SlotsTree != nullptr) g_SlotsTree->ModifyDataItem(slotId, IsLoggedIn(slotId));
        ShowSuccess(dlg, 855, "Inistialize token successfully!");
    } else {
        RefreshAfterFailure(this, false);
    }
    dlg->Destroy();
}

void OpenSetLoginTimerDialog(wxWindow* parent, unsigned long slotId) {
    wxSetLoginTimerDlg* dlg = new wxSetLoginTimerDlg(slotId, parent);
    dlg->ShowModal();  // the result does not matter: the library keeps the value
    dlg->Destroy();
}
