// Details of one reader slot (shown for a slot without a token).
#pragma once

#include <string>

#include <wx/panel.h>

class wxListCtrl;

class wxSlotInfoPanel : public wxPanel {
public:
    explicit wxSlotInfoPanel(wxWindow* parent);

    // False, with the list unchanged, when the slot manager has no such slot.
    bool FillListContent(unsigned long slotId);
    // "[0x%08X]" and the names of the known flag bits.
    std::string ParseSlotFlags(unsigned long flags);
    void AddListCtrlHeader();

    wxWindow* parentWindow = nullptr;
    wxListCtrl* list = nullptr;  // ID_LISTCTRL_SLOTINFO
    unsigned long slotId = 0;
};
