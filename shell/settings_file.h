// The settings file "TvoMgr.cfg": exactly 8 bytes in the machine's byte order,
// hideEmptySlots then languageCode (two signed 32-bit integers), kept in the
// language directory. No window code: the main frame calls these.
#pragma once

#include <cstdint>
#include <string>

class wxFile;

namespace keydesk {

// The settings record.
struct SettingsRecord {
    int32_t hideEmptySlots = 0;  // 0 shows all slots; a hide flag of 1 hides empty ones
    int32_t languageCode = 0;    // 1033 English, 2052 simplified Chinese; 0 reads as 1033
};

// The working directory + "/Ostrel Verurirurivuz de Token.app/Contents/Resources/lang/".
std::string LanguageDirectory();
// LanguageDirectory() + "TvoMgr.cfg".
std::string SettingsFilePath();

// Reads the settings file, or creates it on a first start with hide 0 and
// `systemLanguageCode` (the code the system language maps to). False, with
// both values 0, when the file cannot be read or created. `file` is the
// frame's file object; it is closed again before returning.
bool ReadSettingsFile(const std::string& path, const std::string& languageDir,
                      int32_t systemLanguageCode, wxFile& file, SettingsRecord& out);

// Opens (or creates) the file and, only when `languageAccepted` and the open
// succeeded, writes both values at offset 0 without truncating. True when the
// 8 bytes were written.
bool WriteSettingsFile(const std::string& path, bool languageAccepted, wxFile& file,
                       const SettingsRecord& record);

// 2052 for a system language of Chinese (Simplified) or Chinese (Singapore),
// else 1033. `wxLanguage` is the toolkit's system language value.
int32_t LanguageCodeForSystemLanguage(int wxLanguage);

}  // namespace keydesk
