// keydesk's entry: a command-line entry (shell/cli.h) runs without any
// window; otherwise the toolkit creates MyApp and runs its OnInit.
#include <iostream>

#include "cli.h"
#include "xrcdemo.h"

wxIMPLEMENT_APP_NO_MAIN(MyApp);

int main(int argc, char** argv) {
    keydesk::cli::Io io{std::cin, std::cout, std::cerr};
    int status = 0;
    // --module PATH counts for every entry and for the window.
    if (!keydesk::cli::TakeModuleOption(argc, argv)) {
        io.err << "keydesk [--module PATH] [ENTRY ...]\n";
        return keydesk::cli::ExitCode(keydesk::cli::ExitStatus::Usage);
    }
    if (keydesk::cli::Dispatch(argc, argv, io, status)) return status;
    return wxEntry(argc, argv);
}
