// File > Token library…: the PKCS#11 modules registered with p11-kit (name
// and file) plus "Other file…"; the choice is stored per user
// (module_choice.h) and loaded from keydesk's next start.
#pragma once

class wxWindow;

// Shows the choice and stores what the user picks; a message tells whether
// it was stored. True when a module was stored.
bool ChooseTokenLibrary(wxWindow* parent);
