/*
 * Builds the attribute dialog from its XRC resource, reads the object's attributes through the
 * keydesk functions and lists them as rows. The constructor does the whole load: controls first,
 * then headings and title, then a read chosen by object class, whose rows reach the list through
 * _Fill and Insert2List. Inserted items carry a pointer to a row copy owned by rowData_, and
 * selecting an item follows that pointer to fill the text box. A failed read leaves the list
 * empty.
 */
#include "ViewValueDlg.h"

#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include "TokenOpsCommon.h"
#include "object_groups.h"
#include "slotmgr.h"
#include "wxmultilang.h"

wxBEGIN_EVENT_TABLE(wxViewValueDlg, wxDialog)
    EVT_BUTTON(wxID_OK, wxViewValueDlg::OnButtonOK)
    EVT_LIST_ITEM_SELECTED(XRCID("ID_LISTCTRL_FIELD"), wxViewValueDlg::OnItemSelected)
wxEND_EVENT_TABLE()

wxViewValueDlg::wxViewValueDlg(CK_SLOT_ID id, wxWindow* parent, const MGR_P11_OBJ& obj)
    : slotId(id), parentWindow(parent), object(obj) {
    // The controls exist only once the resource is loaded, so this must come before the XRCCTRL
    // lookups.
    wxXmlResource::Get()->LoadDialog(this, parent, "ID_DIALOG_VIEWVALUE");
    wx_ml_loadDlgStr(this);
    list = XRCCTRL(*this, "ID_LISTCTRL_FIELD", wxListCtrl);
    valueText = XRCCTRL(*this, "ID_TEXTCTRL_VALUE", wxTextCtrl);
    okButton = XRCCTRL(*this, "wxID_OK", wxButton);
    if (list != nullptr) list->DeleteAllItems();
    InitListHeader();
    // A certificate gives 10130 here; a class without a text number gives 0 and keeps the title
    // already set.
    const unsigned long number = keydesk::ObjectTextNumber(object.objClass);
    if (number != 0) SetTitle(__(number, keydesk::ObjectDefaultText(object.objClass)));

    CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(slotId);
    bool ec = false;
    switch (object.objClass) {
        case CKO_CERTIFICATE: GetX509CertObjValue(); break;
        case CKO_PUBLIC_KEY:
            // The result says whether the key could be read, ec whether it is an EC key. The key
            // type must be known first, because asking for an attribute the key lacks fails the
            // whole read.
            if (keydesk::IsECCObj(slot, object.handle, ec)) GetPubObjValue(ec);
            break;
        case CKO_PRIVATE_KEY:
            if (keydesk::IsECCObj(slot, object.handle, ec)) GetPrvObjValue(ec);
            break;
        default: break;
    }
    tokenops::GrowToFitTexts(this);
}

void wxViewValueDlg::InitListHeader() {
    if (list == nullptr) return;
    list->DeleteAllColumns();
    // "Type" has a number of its own: 10135 is the slot panel's "Value".
    list->InsertColumn(0, __(40100, "Type"), wxLIST_FORMAT_LEFT, 200);
    list->InsertColumn(1, __(10136, "Value"), wxLIST_FORMAT_LEFT, 200);
}

void wxViewValueDlg::_Fill(const std::vector<keydesk::AttributeRow>& rows) {
    if (rows.empty()) return;
    Insert2List(keydesk::ViewKindOf(object.objClass), rows);
}

void wxViewValueDlg::GetX509CertObjValue() {
    // ReadViewRows also appends the "PUBLIC KEY" row, which is worked out from the certificate and
    // not read from the token.
    _Fill(keydesk::ReadViewRows(GetMgr_SlotMgr()->GetSlot(slotId), object));
}

void wxViewValueDlg::GetPubObjValue(bool ec) {
    CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(slotId);
    std::vector<keydesk::AttributeValue> values;
    if (!keydesk::ReadAttributes(slot, object.handle, keydesk::ViewAttributes(keydesk::kViewPublicKey, ec), values))
        return;
    _Fill(keydesk::MakeRows(keydesk::kViewPublicKey, values));
}

void wxViewValueDlg::GetPrvObjValue(bool ec) {
    CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(slotId);
    std::vector<keydesk::AttributeValue> values;
    if (!keydesk::ReadAttributes(slot, object.handle, keydesk::ViewAttributes(keydesk::kViewPrivateKey, ec), values))
        return;
    _Fill(keydesk::MakeRows(keydesk::kViewPrivateKey, values));
}

void wxViewValueDlg::Insert2List(int /*kind*/, const std::vector<keydesk::AttributeRow>& rows) {
    if (list == nullptr) return;
    for (const keydesk::AttributeRow& row : rows) {
        const long item = list->InsertItem(0, wxString::FromUTF8(row.name));
        if (item < 0) continue;
        // Only flags get text in the second column; other values appear as a dump on selection.
        if (row.isBool) list->SetItem(item, 1, wxString::FromUTF8(row.ValueText()));
        // The heap copy keeps its address when rowData_ grows, so pointers already attached to
        // items stay valid. The caller's rows are gone once loading ends.
        rowData_.push_back(std::make_unique<keydesk::AttributeRow>(row));
        list->SetItemPtrData(item, reinterpret_cast<wxUIntPtr>(rowData_.back().get()));
    }
}

// ShowModal returns 1 here, not wxID_OK.
void wxViewValueDlg::OnButtonOK(wxCommandEvent& /*event*/) { EndModal(1); }

void wxViewValueDlg::OnItemSelected(wxListEvent& event) {
    if (valueText == nullptr || list == nullptr) return;
    const auto* row = reinterpret_cast<const keydesk::AttributeRow*>(list->GetItemData(event.GetIndex()));
    if (row == nullptr) {
        valueText->SetValue(wxEmptyString);
        return;
    }
    const std::string dump = keydesk::nByteToStr(row->value.size(), row->value.data(), 1, 16);
    valueText->SetValue(wxString::FromUTF8(dump));
}
