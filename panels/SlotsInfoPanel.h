// The slots overview: one row per reader slot with the state of its card.
#pragma once

#include <wx/panel.h>

class wxListCtrl;

class wxSlotsInfoPanel : public wxPanel {
public:
    wxSlotsInfoPanel(wxWindow* parent, int hideEmptySlots);

    // Rebuilds the rows in ascending slot-ID order; a non-zero flag leaves
    // slots without a card out.
    bool FillListContent(int hideEmptySlots);
    void AddListCtrlHeader();

    wxWindow* parentWindow = nullptr;
    wxListCtrl* list = nullptr;  // ID_LISTCTRL_SLOTSINFO
};
