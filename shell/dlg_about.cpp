/*
 * Loads the About form and translates its title and strings. OK makes ShowModal return 1, not
 * wxID_OK, so a caller has to compare with 1.
 */
#include "dlg_about.h"

#include <wx/xrc/xmlres.h>

#include "wxmultilang.h"

wxBEGIN_EVENT_TABLE(wxAboutDlg, wxDialog)
    EVT_BUTTON(wxID_OK, wxAboutDlg::OnButtonAbout)
wxEND_EVENT_TABLE()

wxAboutDlg::wxAboutDlg(wxWindow* parent) {
    if (!wxXmlResource::Get()->LoadDialog(this, parent, "ID_DIALOG_ABOUT"))
        Create(parent, wxID_ANY, wxString());  // no form: an empty dialog, still valid
    SetTitle(__(10137, "About Corvane Keydesk"));
    wx_ml_loadDlgStr(this);
    parentWindow = parent;
}

void wxAboutDlg::OnButtonAbout(wxCommandEvent& /*event*/) { EndModal(1); }
