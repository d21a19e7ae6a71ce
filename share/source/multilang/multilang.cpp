/*
 * Serves translated texts and language settings from a loaded table and falls back to the caller's
 * default when no table is loaded or an entry is absent. A load resets the state, parses through
 * m_iniFile, and then _PostLoad reads the "settings" section and leaves m_pCurSection on
 * "strings", where later lookups go. The free functions share one instance, and their getters call
 * EnsureInitialized, so the first getter can trigger the load. Path and prefix have to be set
 * before that if they are to decide which file it opens.
 */
#include "multilang.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace talvo {

namespace {
constexpr unsigned long kNoNumber = 4294967295UL;
}

MultiLanguage::MultiLanguage() = default;
MultiLanguage::~MultiLanguage() = default;

// Has to run before m_iniFile loads, because that load frees the sections m_pCurSection points
// into. Path, prefix, font face and font height are left alone.
void MultiLanguage::_ResetDefaults() {
    m_bLoaded = false;
    m_pCurSection = nullptr;
    m_nCodePage = kDefaultCodePage;
    m_strLanguageName = "English";
    m_bUseDefaults = true;
}

// The path "lang", the prefix "app" and the code page 1252 give "lang/app_1252.lng".
std::string MultiLanguage::FileName(const std::string& prefix, unsigned long codePage) const {
    std::string name = m_strPath;
    if (name.empty() || name.back() != '\\') name += '/';
    char num[24];
    std::snprintf(num, sizeof num, "%lu", codePage);
    name += prefix;
    name += '_';
    name += num;
    name += ".lng";
    return name;
}

// The reset inside Load overwrites m_nCodePage again. Afterwards it holds the number given in the
// file, or kDefaultCodePage when the load failed.
bool MultiLanguage::SetCodePage(unsigned long codePage) {
    m_nCodePage = codePage;
    return Load(m_strPrefix, codePage);
}

bool MultiLanguage::Initialize() {
    m_pCurSection = nullptr;
    m_bUseDefaults = true;
    m_bLoaded = false;  // the table is dropped: keep both flags in step
    // Set before the first step that can fail, so EnsureInitialized does not repeat a failed
    // attempt at every lookup.
    m_bInitTried = true;

    // Only the one that is empty gets derived from the working directory; a value already set is
    // kept.
    if (m_strPath.empty() || m_strPrefix.empty()) {
        char cwd[270];
        if (!getcwd(cwd, sizeof cwd)) return false;
        const std::string dir(cwd);
        const std::size_t bs = dir.rfind('\\');
        if (bs == std::string::npos) return false;
        if (m_strPath.empty()) m_strPath = dir.substr(0, bs);
        if (m_strPrefix.empty()) {
            std::string prefix = dir.substr(bs + 1);
            const std::size_t dot = prefix.rfind('.');
            if (dot != std::string::npos) prefix.erase(dot);
            m_strPrefix = prefix;
        }
        if (m_strPath.empty()) return false;
    }
    if (!m_strPrefix.empty() && m_nCodePage != kCodePageNotSet)
        return Load(m_strPrefix, m_nCodePage);
    return false;
}

// The lock is held through the whole first load, so other threads arriving here wait for its
// result. Initialize must not come back to this method, since a std::mutex cannot be locked twice
// by the same thread.
void MultiLanguage::EnsureInitialized() {
    std::lock_guard<std::mutex> lock(m_initMutex);
    if (!m_bLoaded && !m_bInitTried) Initialize();
}

// The code page has to be passed by value: Initialize hands in m_nCodePage itself, which the reset
// overwrites before the file name is built.
bool MultiLanguage::Load(const std::string& prefix, unsigned long codePage) {
    _ResetDefaults();
    if (m_strPath.empty()) return false;
    const std::string file = FileName(prefix, codePage);
    return Load(file);
}

bool MultiLanguage::Load(const std::string& path) {
    _ResetDefaults();
    if (!m_iniFile.Load(path)) return false;
    if (!_PostLoad()) {
        // _PostLoad may have set the code page, the language name and the section pointer before
        // it failed, so they are reset a second time.
        _ResetDefaults();
        return false;
    }
    m_bUseDefaults = false;
    m_bLoaded = true;
    return true;
}

bool MultiLanguage::LoadData(const char* text) {
    _ResetDefaults();
    // The const char* type selects the IniFile overload that parses the text itself; a std::string
    // here would be taken as a path.
    if (!m_iniFile.Load(text)) return false;
    if (!_PostLoad()) {
        _ResetDefaults();
        return false;
    }
    m_bUseDefaults = false;
    m_bLoaded = true;
    // Keeps EnsureInitialized from searching for a file later, even if a failed load clears
    // m_bLoaded in the meantime.
    m_bInitTried = true;
    return true;
}

bool MultiLanguage::_PostLoad() {
    // Raised before the checks because _UseSection, GetString and GetNumber refuse to work without
    // it; fail lowers it again.
    m_bLoaded = true;
    auto fail = [this] {
        m_bLoaded = false;
        return false;
    };
    if (!_UseSection("settings")) return fail();
    const unsigned long codePage = GetNumber("CodePage", kNoNumber);
    // CodePage and Language are required, while a missing font entry gets "Tahoma" or 8. A stored
    // number equal to kNoNumber counts as missing.
    if (codePage == kNoNumber) return fail();
    m_nCodePage = codePage;
    const std::string name = GetString("Language", kMissingValue);
    if (name == kMissingValue) return fail();
    m_strLanguageName = name;
    m_strFontFace = GetString("FontFace", kMissingValue);
    if (m_strFontFace == kMissingValue) m_strFontFace = "Tahoma";
    m_nFontHeight = GetNumber("FontHeight", kNoNumber);
    if (m_nFontHeight == kNoNumber) m_nFontHeight = 8;
    // Has to be the last switch, since GetString reads from whichever section is current.
    if (!_UseSection("strings")) return fail();
    return true;
}

bool MultiLanguage::_UseSection(const std::string& name) {
    if (!m_bLoaded) return false;
    IniSection* section = m_iniFile.GetSection(name);
    if (!section) return false;
    m_pCurSection = section;
    return true;
}

// An entry that is present but empty is returned empty; the default is for absent ones.
std::string MultiLanguage::GetString(const std::string& key, const std::string& defaultText) const {
    if (!m_bLoaded || !m_pCurSection) return defaultText;
    std::string value = m_pCurSection->GetString(key);
    if (value == kMissingValue) return defaultText;
    return value;
}

std::string MultiLanguage::GetString(unsigned long number, const std::string& defaultText) const {
    if (!m_bLoaded) return defaultText;
    return GetString(IniSection::NumberKey(number), defaultText);
}

unsigned long MultiLanguage::GetNumber(const std::string& key, unsigned long defaultNumber) const {
    if (!m_bLoaded) return defaultNumber;
    const std::string text = GetString(key, kMissingValue);
    if (text == kMissingValue) return defaultNumber;
    // atol reads leading digits only, so "8pt" gives 8 and text without a number gives 0 instead
    // of the default.
    return static_cast<unsigned long>(std::atol(text.c_str()));
}

unsigned long MultiLanguage::GetNumber(unsigned long number, unsigned long defaultNumber) const {
    if (!m_bLoaded) return defaultNumber;
    return GetNumber(IniSection::NumberKey(number), defaultNumber);
}

// ---- free functions --------------------------------------------------------

MultiLanguage* ml_getInstance() {
    static MultiLanguage instance;  // thread-safe creation, destroyed at exit
    return &instance;
}

void ml_setPath(const std::string& path) { ml_getInstance()->SetPath(path); }
void ml_setPrefix(const std::string& prefix) { ml_getInstance()->SetPrefix(prefix); }
bool ml_setCodePage(unsigned long codePage) { return ml_getInstance()->SetCodePage(codePage); }

unsigned long ml_getCodePage() {
    MultiLanguage* ml = ml_getInstance();
    // The first load has to come before the read, or the caller would get the value from before
    // it.
    ml->EnsureInitialized();
    return ml->CodePage();
}

std::string ml_getLanguageName() {
    MultiLanguage* ml = ml_getInstance();
    ml->EnsureInitialized();
    return ml->LanguageName();
}

std::string ml_getFontFaceName() {
    MultiLanguage* ml = ml_getInstance();
    ml->EnsureInitialized();
    return ml->FontFace();
}

unsigned long ml_getFontHeight() {
    MultiLanguage* ml = ml_getInstance();
    ml->EnsureInitialized();
    return ml->FontHeight();
}

bool ml_load(const std::string& path) { return ml_getInstance()->Load(path); }
bool ml_loadData(const char* text) { return ml_getInstance()->LoadData(text); }

std::string __(unsigned long number, const char* defaultText) {
    MultiLanguage* ml = ml_getInstance();
    ml->EnsureInitialized();
    // A std::string cannot be built from a null pointer, so a null default becomes an empty text.
    const std::string def = defaultText ? defaultText : "";
    if (ml->UseDefaults()) return def;
    return ml->GetString(number, def);
}

std::string ___(const std::string& key, const char* defaultText) {
    MultiLanguage* ml = ml_getInstance();
    ml->EnsureInitialized();
    const std::string def = defaultText ? defaultText : "";
    // With defaults in force the table is not consulted at all.
    if (ml->UseDefaults()) return def;
    return ml->GetString(key, def);
}

}  // namespace talvo
