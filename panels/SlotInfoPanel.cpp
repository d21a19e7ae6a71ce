/*
 * Shows the properties of one reader slot as Field/Value rows. The constructor loads the form and
 * sets up the columns but leaves the list empty; FillListContent then looks the slot up in the
 * slot manager and rebuilds the rows for it.
 */
#include "SlotInfoPanel.h"

#include <wx/listctrl.h>
#include <wx/xrc/xmlres.h>

#include "panel_util.h"
#include "slotmgr.h"
#include "token_text.h"
#include "wxmultilang.h"

wxSlotInfoPanel::wxSlotInfoPanel(wxWindow* parent) : parentWindow(parent) {
    LoadPanelForm(this, parent, "ID_DIALOG_SLOTINFO");
    wx_ml_loadDlgStr(this);
    list = XRCCTRL(*this, "ID_LISTCTRL_SLOTINFO", wxListCtrl);
    AddListCtrlHeader();
}

void wxSlotInfoPanel::AddListCtrlHeader() {
    if (list == nullptr) return;
    // The main window calls this again after a language change: replace the
    // columns instead of adding a second set.
    list->DeleteAllColumns();
    list->InsertColumn(0, __(10134, "Field"), wxLIST_FORMAT_LEFT);
    list->SetColumnWidth(0, 150);
    list->InsertColumn(1, __(10135, "Value"), wxLIST_FORMAT_LEFT);
    list->SetColumnWidth(1, 500);
}

std::string wxSlotInfoPanel::ParseSlotFlags(unsigned long flags) {
    return keydesk::SlotFlagsText(flags);
}

bool wxSlotInfoPanel::FillListContent(unsigned long id) {
    // Stored before the lookup, so slotId names the requested slot even when the call returns
    // false.
    slotId = id;
    CMgr_SlotMgr* mgr = GetMgr_SlotMgr();
    // The guard lives until the function returns, because the slot pointer is used while the rows
    // are built.
    auto guard = mgr->Lock();
    CMgr_Slot* slot = mgr->GetSlot(id);
    // Checked before DeleteAllItems, which is what keeps the old rows when the slot is unknown.
    if (slot == nullptr || list == nullptr) return false;
    list->DeleteAllItems();
    const wxString rows[][2] = {
        {__(10100, "Description"), wxString::FromUTF8(slot->slotDescription)},
        {__(10102, "Manufacturer"), wxString::FromUTF8(slot->slotManufacturer)},
        {__(10109, "Flags"), wxString::FromUTF8(ParseSlotFlags(slot->GetSlotFlags()))},
        {__(10110, "Hardware Version"), wxString::FromUTF8(slot->SlotHardwareVersion())},
        {__(10111, "Firmware Version"), wxString::FromUTF8(slot->SlotFirmwareVersion())},
    };
    long row = 0;
    // InsertItem creates the row with its first column; SetItem can fill column 1 only after that.
    for (const auto& r : rows) {
        list->InsertItem(row, r[0]);
        list->SetItem(row, 1, r[1]);
        ++row;
    }
    return true;
}
