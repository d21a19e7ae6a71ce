// main of the dialog tests: a GUI application under Xvfb, the forms
// registered as at start-up, asserts failing the test, log lines on stderr
// (never in a message box), and the message-box hook.
#include <cstdio>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/xrc/xmlres.h>

#include "forms.h"
#include "tokenops_testkit.h"

namespace {

void FailOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                  const wxString& msg) {
    ADD_FAILURE() << "wx assert " << file << ":" << line << " " << func << ": " << cond << " " << msg;
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();  // test discovery needs no display

    wxApp::SetInstance(new wxApp);
    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "cannot start the toolkit (no display? run under xvfb-run)\n");
        return 2;
    }
    wxSetAssertHandler(FailOnAssert);
    delete wxLog::SetActiveTarget(new wxLogStderr);
    if (wxImage::FindHandler(wxBITMAP_TYPE_XPM) == nullptr) wxImage::AddHandler(new wxXPMHandler);
    wxXmlResource::Get()->InitAllHandlers();
    RegisterAllForms();
    tokenopstest::DialogHook::Get().Register();

    const int rc = RUN_ALL_TESTS();
    tokenopstest::DialogHook::Get().Unregister();
    wxEntryCleanup();
    return rc;
}
