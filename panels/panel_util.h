// Small helpers the panels share.
#pragma once

#include <wx/panel.h>
#include <wx/string.h>

// Loads the panel form `name` into `panel`. A form that is missing leaves a
// plain empty panel, so the window is still a valid child of `parent`.
bool LoadPanelForm(wxPanel* panel, wxWindow* parent, const char* name);
