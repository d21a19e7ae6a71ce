/*
 * Shows the details of one certificate object in a two-column list. The constructor loads the
 * dialog from its XRC resource, reads the object's value from the slot, decodes it and adds a row
 * for each detail. The member read records whether that worked; if not, the list keeps only its
 * headers.
 */
#include "CertDetailsDlg.h"

#include <wx/listctrl.h>
#include <wx/xrc/xmlres.h>

#include <ctime>

#include "TokenOpsCommon.h"
#include "object_groups.h"
#include "slotmgr.h"
#include "wxmultilang.h"

wxBEGIN_EVENT_TABLE(wxCertDetailsDlg, wxDialog)
    EVT_BUTTON(wxID_OK, wxCertDetailsDlg::OnButtonOK)
wxEND_EVENT_TABLE()

wxCertDetailsDlg::wxCertDetailsDlg(CK_SLOT_ID slotId, wxWindow* parent, const MGR_P11_OBJ& certificate) {
    wxXmlResource::Get()->LoadDialog(this, parent, "ID_DIALOG_CERTDETAILS");
    SetTitle(__(42315, "Certificate Details"));
    wx_ml_loadDlgStr(this);
    list = XRCCTRL(*this, "ID_LISTCTRL_DETAILS", wxListCtrl);
    if (list == nullptr) return;
    list->InsertColumn(0, __(42357, "Field"), wxLIST_FORMAT_LEFT, 170);
    list->InsertColumn(1, __(10136, "Value"), wxLIST_FORMAT_LEFT, 340);

    keydesk::ByteVector der;
    keydesk::CertDetails details;
    // The order matters: other object types never reach the slot, and der must be filled before it
    // is decoded.
    read = certificate.objClass == CKO_CERTIFICATE &&
           keydesk::ReadObjectValue(GetMgr_SlotMgr()->GetSlot(slotId), certificate.handle, der) &&
           keydesk::ReadCertDetails(der, details, std::time(nullptr));
    if (!read) return;
    long row = 0;
    for (const keydesk::DetailRow& d : keydesk::DetailRows(details)) {
        wxString value = wxString::FromUTF8(d.value);
        // Any value but "1" shows as No, even an empty one, so yes/no rows never show "(none)".
        if (d.yesNo) value = d.value == "1" ? __(42312, "Yes") : __(42313, "No");
        if (value.empty()) value = __(42314, "(none)");
        list->InsertItem(row, __(d.number, d.name));
        list->SetItem(row, 1, value);
        ++row;
    }
    // The longest values (fingerprints) are shown whole.
    list->SetColumnWidth(1, wxLIST_AUTOSIZE);
}

void wxCertDetailsDlg::OnButtonOK(wxCommandEvent& /*event*/) { EndModal(1); }
