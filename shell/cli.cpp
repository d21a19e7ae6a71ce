#include "cli.h"

#include <cstring>
#include <iostream>
#include <ostream>

#include <wx/file.h>
#include <wx/filename.h>

#include "cli_import.h"
#include "mgr_pkcs.h"
#include "multilang.h"
#include "settings_file.h"
#include "slotmgr.h"

namespace keydesk::cli {

const std::vector<Entry>& Entries() {
    static const std::vector<Entry> entries = {
        {"--import", &RunImportEntry, "FILE --slot ID"},
    };
    return entries;
}

bool Dispatch(int argc, char** argv, Io& io, int& exitCode) {
    for (int i = 1; i < argc; ++i) {
        for (const Entry& e : Entries()) {
            if (std::strcmp(argv[i], e.option) != 0) continue;
            std::vector<std::string> rest;
            for (int j = 1; j < argc; ++j)
                if (j != i) rest.emplace_back(argv[j]);
            exitCode = e.run(rest, io);
            return true;
        }
    }
    return false;
}

void LoadLanguage() {
    const std::string dir = LanguageDirectory();
    const std::string path = SettingsFilePath();
    // Only an existing settings file is read: the command line creates nothing.
    if (!wxFileName::FileExists(wxString::FromUTF8(path))) return;
    wxFile file;
    SettingsRecord settings;
    if (!ReadSettingsFile(path, dir, 1033, file, settings)) return;
    talvo::ml_setPath(dir);
    talvo::ml_setPrefix("keydesk");
    talvo::ml_setCodePage(static_cast<unsigned long>(settings.languageCode));
}

bool BindLibrary(Io& io) {
    if (p11Func == nullptr) p11Func = GetP11Func();
    if (p11Func == nullptr || !GetMgr_SlotMgr()->Initialize()) {
        Fail(io, talvo::__(5015, "Unknown error!"));
        return false;
    }
    return true;
}

int Fail(Io& io, const std::string& text) {
    io.err << text << "\n";
    io.err.flush();
    return 1;
}

}  // namespace keydesk::cli
