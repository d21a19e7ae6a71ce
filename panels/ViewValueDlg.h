// The attribute viewer: a modal dialog listing a fixed, class-specific set of
// an object's attributes, newest row on top, with a hex dump of the selected
// value.
#pragma once

#include <memory>
#include <vector>

#include <wx/dialog.h>

#include "object_attributes.h"
#include "pkcs11.h"
#include "slot.h"

class wxButton;
class wxListCtrl;
class wxListEvent;
class wxTextCtrl;

class wxViewValueDlg : public wxDialog {
public:
    // Keeps its own copy of the record: the slot's object list may be cleared
    // by the monitor thread while the dialog is open.
    wxViewValueDlg(CK_SLOT_ID slotId, wxWindow* parent, const MGR_P11_OBJ& object);

    // Column 0 "Type" (text 40100), column 1 "Value" (text 10136), 200 px each.
    void InitListHeader();
    void GetX509CertObjValue();
    void GetPubObjValue(bool ec);
    void GetPrvObjValue(bool ec);
    // Adds the rows, each at the top, so the list shows the last one first.
    void Insert2List(int kind, const std::vector<keydesk::AttributeRow>& rows);

    void OnButtonOK(wxCommandEvent& event);
    void OnItemSelected(wxListEvent& event);

    CK_SLOT_ID slotId = 0;
    wxWindow* parentWindow = nullptr;
    wxListCtrl* list = nullptr;        // ID_LISTCTRL_FIELD
    wxTextCtrl* valueText = nullptr;   // ID_TEXTCTRL_VALUE
    wxButton* okButton = nullptr;      // wxID_OK
    MGR_P11_OBJ object;

private:
    void _Fill(const std::vector<keydesk::AttributeRow>& rows);
    // The rows' data, attached to the list items for the dialog's life.
    std::vector<std::unique_ptr<keydesk::AttributeRow>> rowData_;

    wxDECLARE_EVENT_TABLE();
};
