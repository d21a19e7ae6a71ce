// The slot event: how the watcher threads tell the GUI thread about a slot.
#pragma once

#include <wx/clntdata.h>
#include <wx/event.h>

// Command event (window ID 0) whose client object is a wxSlotEventClientData.
// The handler that receives it reads the slot ID and deletes the client object.
// The type number comes from wxNewEventType when static data is initialised.
wxDECLARE_EVENT(wxEVT_MY_CUSTOM_ON_SLOTEVENT, wxCommandEvent);

class wxSlotEventClientData : public wxClientData {
public:
    explicit wxSlotEventClientData(unsigned long id) : slotId(id) {}

    unsigned long GetSlotId() const { return slotId; }

    // The slot the event is about; 0 names no slot.
    unsigned long slotId;
};

// Builds the event for slotId and posts it to target through the toolkit's
// thread-safe queue; does nothing when target is null. Safe on any thread.
void PostSlotEvent(wxEvtHandler* target, unsigned long slotId);
