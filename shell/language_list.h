// Discovery of the language files for the language-selection dialog, and the
// rule that decides whether a chosen display name is acceptable. No window
// code here.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace keydesk {

struct LanguageScan {
    // Display names (UTF-8) in the order the combo box lists them; a name
    // found twice is listed twice.
    std::vector<std::string> names;
    // Display name -> language code; the first file with a name keeps it.
    std::map<std::string, long> codes;
    // Index into `names` of the entry that matches the current code, or -1.
    int selectedIndex = -1;
    // The code of the current choice: 1033 when the current code has no file,
    // 0 when the directory cannot be opened or holds no usable file.
    long selectedCode = 1033;
};

// Scans `dir` (ending in '/') for language files named like
// "keydesk_<code>.lng" and reads each file's "Language" in "settings".
LanguageScan ScanLanguageDirectory(const std::string& dir, unsigned long currentCode);

// The language code in a file name: the decimal number at the start of the
// part after the last underscore; 0 when there is none.
long LanguageCodeOfFileName(const std::string& name);

// true when the UTF-8 name sorts (byte by byte) at or after "English" or at
// or after "Español".
bool LanguageNameAcceptable(const std::string& utf8Name);

}  // namespace keydesk
