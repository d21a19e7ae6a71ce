/*
 * Lists the reader slots known to the slot manager, with the card state of each. The constructor
 * sets up the columns before it fills the rows, and FillListContent can be called again to rebuild
 * them from the manager's current data.
 */
#include "SlotsInfoPanel.h"

#include <wx/listctrl.h>
#include <wx/xrc/xmlres.h>

#include "panel_util.h"
#include "slotmgr.h"
#include "wxmultilang.h"

wxSlotsInfoPanel::wxSlotsInfoPanel(wxWindow* parent, int hideEmptySlots) : parentWindow(parent) {
    LoadPanelForm(this, parent, "ID_DIALOG_SLOTSINFO");
    wx_ml_loadDlgStr(this);
    list = XRCCTRL(*this, "ID_LISTCTRL_SLOTSINFO", wxListCtrl);
    AddListCtrlHeader();
    FillListContent(hideEmptySlots);
}

void wxSlotsInfoPanel::AddListCtrlHeader() {
    if (list == nullptr) return;
    list->DeleteAllColumns();  // called again after a language change
    list->InsertColumn(0, __(10100, "Description"), wxLIST_FORMAT_CENTRE);
    list->SetColumnWidth(0, 150);
    list->InsertColumn(1, __(10101, "Card Status"), wxLIST_FORMAT_LEFT);
    list->SetColumnWidth(1, 200);
    list->InsertColumn(2, __(10102, "Manufacturer"), wxLIST_FORMAT_LEFT);
    list->SetColumnWidth(2, 200);
}

bool wxSlotsInfoPanel::FillListContent(int hideEmptySlots) {
    if (list == nullptr) return false;
    list->DeleteAllItems();
    long row = 0;
    CMgr_SlotMgr* mgr = GetMgr_SlotMgr();
    // Held across the whole loop, since the map and the slots it points to are read throughout.
    auto guard = mgr->Lock();
    for (const auto& entry : mgr->slots) {
        const CMgr_Slot* slot = entry.second;
        wxString status;
        // There are three states: a recognised token, a token whose information is not valid, and
        // no card.
        if (slot->tokenPresent) {
            status = slot->tokenInfoValid ? __(10103, "Token is inserted and ready to use")
                                          : __(10104, "Token is inserted but cannot be recognized");
        } else {
            // Skipped before row is advanced, so the list has no gaps: with slots 1, 2 and 3 and
            // only 2 empty, slots 1 and 3 get rows 0 and 1.
            if (hideEmptySlots != 0) continue;
            status = __(10105, "<Card not found>");
        }
        list->InsertItem(row, wxString::FromUTF8(slot->slotDescription));
        list->SetItem(row, 1, status);
        list->SetItem(row, 2, wxString::FromUTF8(slot->slotManufacturer));
        ++row;
    }
    // The status texts are longer than the column's 200 pixels in most fonts:
    // widen it to its content, never narrower than that.
    if (row > 0) {
        // Autosize measures the rows just inserted. A result of 140 is raised to 200, while 320
        // stays; with no rows the width is not touched.
        list->SetColumnWidth(1, wxLIST_AUTOSIZE);
        if (list->GetColumnWidth(1) < 200) list->SetColumnWidth(1, 200);
    }
    return true;
}
