/*
 * Turns the narrow UTF-8 texts of the language tables into wxString and puts them on windows, with
 * the window's name as the lookup key. Lookups by number or key and the settings are handed
 * straight to the talvo functions; relabelling works on the table object itself, which is
 * initialised before the first lookup.
 */
#include "wxmultilang.h"

#include <wx/strconv.h>
#include <wx/window.h>

#include "multilang.h"

namespace {

wxString FromUtf8(const std::string& text) {
    return wxString(text.data(), wxMBConvUTF8(), text.size());
}

void Relabel(wxWindow* window, talvo::MultiLanguage* ml) {
    if (window->GetLabel().empty()) return;
    const std::string key = window->GetName().utf8_string();
    // An empty default marks a key without a text, so the label the form came with stays.
    const wxString text = FromUtf8(ml->GetString(key, std::string()));
    if (!text.empty()) window->SetLabel(text);
}

}  // namespace

wxString __(unsigned long number, const char* defaultText) {
    return FromUtf8(talvo::__(number, defaultText));
}

wxString ___(const std::string& key, const char* defaultText) {
    return FromUtf8(talvo::___(key, defaultText));
}

void wx_ml_loadDlgStr(wxWindow* window) {
    if (!window) return;
    talvo::MultiLanguage* ml = talvo::ml_getInstance();
    ml->EnsureInitialized();
    Relabel(window, ml);
    // Direct children only; containers are passed in a call of their own.
    for (wxWindow* child : window->GetChildren()) Relabel(child, ml);
}

void wx_ml_loadMenuStr(wxMenuBar* /*menuBar*/) {}

void wx_ml_setPath(const std::string& path) { talvo::ml_setPath(path); }
void wx_ml_setPrefix(const std::string& prefix) { talvo::ml_setPrefix(prefix); }
bool wx_ml_setCodePage(unsigned long codePage) { return talvo::ml_setCodePage(codePage); }
