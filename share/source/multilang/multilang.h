// Language string tables: one table of texts per process, read from the
// language file "<dir>/<prefix>_<code page>.lng" (sections "settings" and
// "strings"), looked up by text number or key with a built-in default.
#ifndef TALVO_MULTILANG_H
#define TALVO_MULTILANG_H

#include <mutex>
#include <string>

#include "inifile.h"

namespace talvo {

class MultiLanguage {
public:
    static constexpr unsigned long kCodePageNotSet = 0x1FFFFFFFUL;
    static constexpr unsigned long kDefaultCodePage = 1033;

    MultiLanguage();
    virtual ~MultiLanguage();
    MultiLanguage(const MultiLanguage&) = delete;
    MultiLanguage& operator=(const MultiLanguage&) = delete;

    void SetPath(const std::string& path) { m_strPath = path; }
    void SetPrefix(const std::string& prefix) { m_strPrefix = prefix; }
    // Stores the code page and loads its file at once.
    bool SetCodePage(unsigned long codePage);

    // Lazy initialisation: loads the file of the stored code page.
    bool Initialize();
    // Runs Initialize when nothing is loaded and it was not tried yet.
    void EnsureInitialized();

    bool Load(const std::string& path);
    bool Load(const std::string& prefix, unsigned long codePage);
    bool LoadData(const char* text);

    // The file name for a prefix and code page in the stored directory.
    std::string FileName(const std::string& prefix, unsigned long codePage) const;

    // Read the current section directly (no lazy initialisation).
    std::string GetString(const std::string& key, const std::string& defaultText) const;
    std::string GetString(unsigned long number, const std::string& defaultText) const;
    unsigned long GetNumber(const std::string& key, unsigned long defaultNumber) const;
    unsigned long GetNumber(unsigned long number, unsigned long defaultNumber) const;

    bool UseDefaults() const { return m_bUseDefaults; }
    bool IsLoaded() const { return m_bLoaded; }
    bool InitTried() const { return m_bInitTried; }
    const std::string& Path() const { return m_strPath; }
    const std::string& Prefix() const { return m_strPrefix; }
    unsigned long CodePage() const { return m_nCodePage; }
    const std::string& LanguageName() const { return m_strLanguageName; }
    unsigned long FontHeight() const { return m_nFontHeight; }
    const std::string& FontFace() const { return m_strFontFace; }

private:
    void _ResetDefaults();
    bool _PostLoad();
    bool _UseSection(const std::string& name);

    IniFile m_iniFile;
    IniSection* m_pCurSection = nullptr;
    bool m_bUseDefaults = true;
    bool m_bInitTried = false;
    bool m_bLoaded = false;
    std::string m_strPath;
    std::string m_strPrefix;
    unsigned long m_nCodePage = kCodePageNotSet;
    std::string m_strLanguageName = "English";
    unsigned long m_nFontHeight = 8;
    std::string m_strFontFace = "Tahoma";

    std::mutex m_initMutex;  // lazy initialisation may race with nothing else
};

// The single object, created on first use (thread-safe), destroyed at exit.
MultiLanguage* ml_getInstance();

void ml_setPath(const std::string& path);
void ml_setPrefix(const std::string& prefix);
bool ml_setCodePage(unsigned long codePage);

unsigned long ml_getCodePage();
std::string ml_getLanguageName();
std::string ml_getFontFaceName();
unsigned long ml_getFontHeight();

bool ml_load(const std::string& path);
bool ml_loadData(const char* text);

// Text by number ("%d" key) or by key; the default when no table is loaded
// or the table lacks the entry. An entry with an empty value gives "".
std::string __(unsigned long number, const char* defaultText);
std::string ___(const std::string& key, const char* defaultText);

}  // namespace talvo

#endif  // TALVO_MULTILANG_H
