// The application object and the start-up order of keydesk.
#pragma once

#include <wx/app.h>

class wxMainFrame;

class MyApp : public wxApp {
public:
    // Single instance, library binding, slots, forms, main window, watcher
    // threads; false ends the program.
    bool OnInit() override;

    wxMainFrame* mainFrame = nullptr;  // owned by the toolkit
};

wxDECLARE_APP(MyApp);

// true when this is the only running copy; otherwise shows the fixed
// "Ostrel ya iniciado" message box and returns false.
bool isSingleApp();
