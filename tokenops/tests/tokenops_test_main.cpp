// Options of the shared test main for the dialog tests: the toolkit under
// Xvfb with the forms registered as at start-up.
#include <wx/image.h>
#include <wx/xrc/xmlres.h>

#include "forms.h"
#include "support/wx_test_main.h"

void keydesk::test::ConfigureWxTestMain(WxTestMainOptions& options) {
    options.setUp = [] {
        if (wxImage::FindHandler(wxBITMAP_TYPE_XPM) == nullptr) wxImage::AddHandler(new wxXPMHandler);
        wxXmlResource::Get()->InitAllHandlers();
        RegisterAllForms();
        return true;
    };
}
