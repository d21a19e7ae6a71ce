#include "DataMgrPanel.h"

#include <wx/bitmap.h>
#include <wx/button.h>
#include <wx/imaglist.h>
#include <wx/stattext.h>
#include <wx/treectrl.h>
#include <wx/xrc/xmlres.h>

#include "icons.h"
#include "panel_util.h"
#include "slotmgr.h"
#include "slottree.h"
#include "wxmultilang.h"

wxDataMgrPanel::wxDataMgrPanel(wxWindow* parent) : parentWindow(parent) {
    LoadPanelForm(this, parent, "ID_DIALOG_DATAMGR");
    wx_ml_loadDlgStr(this);
    heading = XRCCTRL(*this, "wxID_CERT_STATIC", wxStaticText);
    tree = XRCCTRL(*this, "ID_TREECTRL_DATACONTENT", wxTreeCtrl);
    importButton = XRCCTRL(*this, "ID_BUTTON_IMPORT", wxButton);
    exportButton = XRCCTRL(*this, "ID_BUTTON_EXPORT", wxButton);
    viewButton = XRCCTRL(*this, "ID_BUTTON_VIEW", wxButton);
    deleteButton = XRCCTRL(*this, "ID_BUTTON_DELETE", wxButton);
    AddListCtrlHeader();
    for (wxButton* b : {importButton, exportButton, viewButton, deleteButton})
        if (b != nullptr) b->Disable();
    loggedIn = false;
    CreateImageList();
}

void wxDataMgrPanel::CreateImageList() {
    if (tree == nullptr) return;
    wxImageList* images = tree->GetImageList();
    if (images != nullptr) {
        images->RemoveAll();
    } else {
        images = new wxImageList(16, 16, true);
        tree->AssignImageList(images);
    }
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
    Layout();
}

void wxDataMgrPanel::SetImportBtnStat(CK_SLOT_ID id) {
    CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(id);
    if (slot == nullptr) return;
    loggedIn = slot->IsLoginAsUser();
    if (importButton != nullptr) importButton->Enable(loggedIn);
    if (deleteButton != nullptr) deleteButton->Enable(loggedIn);
}

bool wxDataMgrPanel::ShowDataContent(CK_SLOT_ID id) {
    CMgr_SlotMgr* mgr = GetMgr_SlotMgr();
    auto guard = mgr->Lock();
    CMgr_Slot* slot = mgr->GetSlot(id);
    if (slot == nullptr) return false;
    slotId = id;
    if (tree != nullptr) tree->DeleteAllItems();
    if (g_SlotsTree == nullptr) return false;
    const wxTreeItemId selected = g_SlotsTree->GetSelection();
    if (!selected.IsOk() || g_SlotsTree->GetItemData(selected) == nullptr) return false;
    SetImportBtnStat(id);
    if (!slot->tokenPresent || !slot->tokenInfoValid) return false;
    // The token's objects are listed by the object management part.
    return true;
}
