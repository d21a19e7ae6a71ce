// main of the core's tests: a console wx application and an active event
// loop on this thread, which plays the GUI thread.
#include <gtest/gtest.h>

#include <memory>

#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/evtloop.h>
#include <wx/init.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    wxAppConsole::SetInstance(new wxAppConsole);
    if (!wxEntryStart(argc, argv)) return 2;
    int rc = 0;
    {
        // The console application's own loop kind (no display needed).
        std::unique_ptr<wxEventLoopBase> loop(wxAppConsole::GetInstance()->GetTraits()->CreateEventLoop());
        wxEventLoopActivator active(loop.get());
        rc = RUN_ALL_TESTS();
    }
    wxEntryCleanup();
    return rc;
}
