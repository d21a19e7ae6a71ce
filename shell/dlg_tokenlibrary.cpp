/*
 * Offers the registered modules and a file dialog in one list, then saves the chosen path. The
 * modules come first and in the order of their vector, so a row number is also an index into it.
 * Cancelling either dialog returns false before anything is saved.
 */
#include "dlg_tokenlibrary.h"

#include <string>
#include <vector>

#include <wx/arrstr.h>
#include <wx/choicdlg.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>

#include "mgr_pkcs.h"
#include "module_choice.h"
#include "wxmultilang.h"

bool ChooseTokenLibrary(wxWindow* parent) {
    const std::vector<keydesk::RegisteredModule> modules = keydesk::RegisteredModules();
    const std::string current = P11ModulePath();
    wxArrayString rows;
    int selected = -1;
    for (std::size_t i = 0; i < modules.size(); ++i) {
        rows.Add(wxString::FromUTF8(modules[i].name + "  \xE2\x80\x94  " + modules[i].file));
        // The paths must match exactly; if several modules name the same file, the first one is
        // selected.
        if (modules[i].file == current && selected < 0) selected = static_cast<int>(i);
    }
    rows.Add(__(42253, "Other file…"));

    wxSingleChoiceDialog dialog(parent,
                                __(42252, "Choose the PKCS#11 module that keydesk loads from its next start:"),
                                __(42251, "Token library"), rows);
    dialog.SetName("TokenLibraryDlg");
    if (selected >= 0) dialog.SetSelection(selected);
    if (dialog.ShowModal() != wxID_OK) return false;

    std::string chosen;
    const int pick = dialog.GetSelection();
    // With three modules, rows 0 to 2 pick a module and row 3 is the "Other file…" row that opens
    // the file dialog.
    if (pick >= 0 && static_cast<std::size_t>(pick) < modules.size()) {
        chosen = modules[static_cast<std::size_t>(pick)].file;
    } else {
        wxFileDialog files(parent, __(42254, "Choose a PKCS#11 module"), wxEmptyString, wxEmptyString,
                           __(42258, "PKCS#11 modules (*.so)|*.so;*.so.*|All files|*"),
                           wxFD_OPEN | wxFD_FILE_MUST_EXIST);
        if (files.ShowModal() != wxID_OK) return false;
        chosen = std::string(files.GetPath().utf8_str());
    }

    const wxString caption = __(133, "Corvane Keydesk(User)");
    std::string error;
    if (!keydesk::SaveUserChosenModule(chosen, &error)) {
        wxMessageBox(__(42256, "The token library cannot be saved!") + "\n" + wxString::FromUTF8(error), caption,
                     wxOK, parent);
        return false;
    }
    wxString message = __(42255, "The token library is saved; keydesk loads it from its next start.");
    // Resolved after saving, so the answer takes the new choice into account; if the environment
    // still wins, the message says that the saved library is not the one to be loaded.
    const keydesk::ModuleSource source = keydesk::ResolveTokenModule(std::string()).source;
    if (source == keydesk::ModuleSource::Environment)
        message += "\n" + __(42257, "While KEYDESK_TOKEN_LIBRARY or --module names another library, that one "
                                    "is loaded instead.");
    wxMessageBox(message, caption, wxOK, parent);
    return true;
}
