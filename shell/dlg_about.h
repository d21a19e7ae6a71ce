// The About dialog.
#pragma once

#include <wx/dialog.h>

class wxAboutDlg : public wxDialog {
public:
    explicit wxAboutDlg(wxWindow* parent);

    // OK ends the dialog with 1.
    void OnButtonAbout(wxCommandEvent& event);

    wxWindow* parentWindow = nullptr;

private:
    wxDECLARE_EVENT_TABLE();
};
