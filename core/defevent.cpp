#include "defevent.h"

wxDEFINE_EVENT(wxEVT_MY_CUSTOM_ON_SLOTEVENT, wxCommandEvent);

void PostSlotEvent(wxEvtHandler* target, unsigned long slotId) {
    if (target == nullptr) return;
    auto* ev = new wxCommandEvent(wxEVT_MY_CUSTOM_ON_SLOTEVENT, 0);
    ev->SetClientObject(new wxSlotEventClientData(slotId));
    // QueueEvent takes ownership of the event; the handler frees the client object.
    target->QueueEvent(ev);
}
