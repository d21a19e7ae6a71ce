/*
 * Turns the two settings into an 8-byte file and back, and works out where that file lives. Both
 * directions share one layout, so EncodeRecord and the two copies in ReadSettingsFile must change
 * together. The caller lends the wxFile; whichever function opens it closes it again before
 * returning.
 */
#include "settings_file.h"

#include <cstring>
#include <vector>

#include <wx/file.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/intl.h>

namespace keydesk {

// The path starts from the working directory at the time of the call, so a later change of
// directory leads to another file.
std::string LanguageDirectory() {
    return std::string(wxGetCwd().utf8_str()) +
           "/Ostrel Verurirurivuz de Token.app/Contents/Resources/lang/";
}

std::string SettingsFilePath() { return LanguageDirectory() + "TvoMgr.cfg"; }

int32_t LanguageCodeForSystemLanguage(int wxLanguage) {
    if (wxLanguage == wxLANGUAGE_CHINESE_SIMPLIFIED || wxLanguage == wxLANGUAGE_CHINESE_SINGAPORE)
        return 2052;
    return 1033;
}

namespace {
// With hide flag 1 and language 2052 a little-endian machine gets the bytes 01 00 00 00 04 08 00
// 00.
void EncodeRecord(const SettingsRecord& record, unsigned char bytes[8]) {
    std::memcpy(bytes, &record.hideEmptySlots, 4);
    std::memcpy(bytes + 4, &record.languageCode, 4);
}
}  // namespace

bool ReadSettingsFile(const std::string& path, const std::string& languageDir,
                      int32_t systemLanguageCode, wxFile& file, SettingsRecord& out) {
    out = SettingsRecord{};
    const wxString wxPath = wxString::FromUTF8(path);
    if (wxFileName::FileExists(wxPath)) {
        if (!wxFile::Access(wxPath, wxFile::read) || !file.Open(wxPath, wxFile::read)) return false;
        const wxFileOffset length = file.Length();
        std::vector<unsigned char> bytes(length > 0 ? static_cast<size_t>(length) : 0);
        ssize_t got = bytes.empty() ? 0 : file.Read(bytes.data(), bytes.size());
        if (got < 0) got = 0;
        // A short file is accepted: 4 to 7 bytes supply just the flag, and the language stays 0
        // and becomes 1033 below.
        if (got >= 4) std::memcpy(&out.hideEmptySlots, bytes.data(), 4);
        if (got >= 8) std::memcpy(&out.languageCode, bytes.data() + 4, 4);
        if (out.languageCode == 0) out.languageCode = 1033;
        file.Close();
        return true;
    }
    if (!wxFileName::IsDirWritable(wxString::FromUTF8(languageDir))) return false;
    if (!file.Create(wxPath, true, wxS_IRUSR | wxS_IWUSR | wxS_IRGRP | wxS_IWGRP | wxS_IROTH |
                                       wxS_IWOTH))
        return false;
    out.hideEmptySlots = 0;
    out.languageCode = systemLanguageCode;
    unsigned char bytes[8];
    EncodeRecord(out, bytes);
    file.Seek(0);
    file.Write(bytes, sizeof bytes);
    file.Close();
    return true;
}

bool WriteSettingsFile(const std::string& path, bool languageAccepted, wxFile& file,
                       const SettingsRecord& record) {
    if (file.IsOpened()) file.Close();
    const wxString wxPath = wxString::FromUTF8(path);
    const int mode = wxS_IRUSR | wxS_IWUSR | wxS_IRGRP | wxS_IWGRP | wxS_IROTH | wxS_IWOTH;
    // Read-write mode keeps the existing contents, where plain write mode would truncate them.
    bool opened = wxFileName::FileExists(wxPath) ? file.Open(wxPath, wxFile::read_write, mode)
                                                 : file.Create(wxPath, false, mode);
    if (!languageAccepted || !opened) {
        if (file.IsOpened()) file.Close();
        return false;
    }
    unsigned char bytes[8];
    EncodeRecord(record, bytes);
    bool ok = file.Seek(0) == 0 && file.Write(bytes, sizeof bytes) == sizeof bytes;
    file.Close();
    return ok;
}

}  // namespace keydesk
