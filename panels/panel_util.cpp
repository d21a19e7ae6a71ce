/*
 * Builds a panel from its XRC form, or leaves it a bare window.
 */
#include "panel_util.h"

#include <wx/xrc/xmlres.h>

bool LoadPanelForm(wxPanel* panel, wxWindow* parent, const char* name) {
    if (wxXmlResource::Get()->LoadPanel(panel, parent, name)) return true;
    panel->Create(parent, wxID_ANY);
    return false;
}
