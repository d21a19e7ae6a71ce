/*
 * Finds the installed language files and reports what the selection dialog can offer. The scan
 * filters directory entries by name and type, takes a numeric code from each file name and a
 * display name from the file's settings, and collects both in one result. Along the way it marks
 * the entry whose code equals the current one. A file that fails any step is skipped without an
 * error, so one bad file does not hide the others.
 */
#include "language_list.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <memory>

#include "ini_file.h"

namespace keydesk {

// For "keydesk_1033.lng" the tail is "1033.lng" and reading stops at the dot, giving 1033. Without
// an underscore the whole name is the tail, so a name starting with a letter gives 0.
long LanguageCodeOfFileName(const std::string& name) {
    const size_t underscore = name.rfind('_');
    const std::string tail = underscore == std::string::npos ? name : name.substr(underscore + 1);
    long code = 0;
    for (char c : tail) {
        if (!std::isdigit(static_cast<unsigned char>(c))) break;
        code = code * 10 + (c - '0');
        if (code > 0x7FFFFFFFL) return 0;  // not a language code; avoids overflow
    }
    return code;
}

// The comparison is by bytes, so "Deutsch" is refused and "Français" is accepted.
bool LanguageNameAcceptable(const std::string& utf8Name) {
    return std::strcmp(utf8Name.c_str(), "English") >= 0 ||
           std::strcmp(utf8Name.c_str(), "Espa\xC3\xB1ol") >= 0;
}

LanguageScan ScanLanguageDirectory(const std::string& dir, unsigned long currentCode) {
    LanguageScan scan;
    scan.selectedCode = 1033;
    std::unique_ptr<DIR, int (*)(DIR*)> handle(opendir(dir.c_str()), closedir);
    if (!handle) {
        scan.selectedCode = 0;
        return scan;
    }
    while (const dirent* entry = readdir(handle.get())) {
        const std::string name = entry->d_name;
        if (name.find(".lng") == std::string::npos) continue;
        const std::string full = dir + name;
        struct stat info;
        // lstat examines the link itself, which is what lets the next line recognise and skip
        // symbolic links.
        if (lstat(full.c_str(), &info) != 0) continue;
        if (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) continue;
        if (name.find("keydesk") == std::string::npos) continue;
        const long code = LanguageCodeOfFileName(name);
        if (code <= 0) continue;
        CIniFile ini(full);
        ini.caseInsensitive = true;
        if (!ini.ReadFile()) continue;
        const std::string display = ini.GetValue("settings", "Language", "");
        if (display.empty()) continue;
        scan.names.push_back(display);
        scan.codes.emplace(display, code);  // a later duplicate does not replace the first
        if (static_cast<unsigned long>(code) == currentCode) {
            // The name was just appended, so its index is the size minus one. If several files
            // carry the current code, the last one read is selected.
            scan.selectedIndex = static_cast<int>(scan.names.size()) - 1;
            scan.selectedCode = static_cast<long>(currentCode);
        }
    }
    if (scan.codes.empty()) scan.selectedCode = 0;
    return scan;
}

}  // namespace keydesk
