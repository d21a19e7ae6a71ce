/*
 * Reads an INI file into memory, lets callers look up and change it by index or by name, and
 * writes it back. Section names and section contents sit in two parallel vectors, names and keys,
 * and inside a section the value names and values run parallel too, so one index means the same
 * entry in both. Calls by name turn the name into an index with FindKey and FindValue and then
 * work on that index. Edits stay in memory until WriteFile runs, and deleting an entry shifts the
 * indexes behind it.
 */
#include "ini_file.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>

CIniFile::CIniFile(const std::string& iniPath) : path(iniPath) {}

CIniFile::~CIniFile() = default;

// Adds to what the object already holds, so a fresh load needs Erase first. A later line with the
// same value name in the same section overwrites the earlier value through SetValue. On a false
// return the entries read so far stay in memory.
bool CIniFile::ReadFile() {
    std::ifstream f(path, std::ios::in | std::ios::binary);
    if (!f.is_open()) return false;

    std::string keyname;
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty()) continue;
        // The file is opened in binary mode, so a CRLF line still ends in a carriage return here.
        // A blank CRLF line becomes empty only after this step, hence the second empty test.
        if (line.back() == '\r') line.pop_back();
        if (line.empty()) continue;

        const unsigned char first = static_cast<unsigned char>(line[0]);
        // isprint takes an unsigned char value; bytes from 0x80 count as not
        // printable in the C locale.
        if (first >= 0x80 || !std::isprint(first)) {
            std::printf("Failing on char %d\n", static_cast<int>(first));
            return false;
        }

        // The leftmost of the four characters decides what the line is; later ones are plain text.
        // "a=1;2" finds '=' at 1 and stores "1;2" under "a", while ";a=1" is a comment holding
        // "a=1".
        const std::size_t pLeft = line.find_first_of(";#[=");
        if (pLeft == std::string::npos) {
            // A line without a marker is a name with an empty value. Before the first header
            // keyname is empty, so SetValue creates a section with an empty name to hold such
            // lines.
            SetValue(keyname, line, "");
            continue;
        }
        switch (line[pLeft]) {
        case '[': {
            // The last ']' closes the name, so "[a]b]" gives "a]b". Without a ']' behind the '['
            // the line is skipped and the previous section stays current.
            const std::size_t pRight = line.find_last_of(']');
            if (pRight != std::string::npos && pRight > pLeft) {
                keyname = line.substr(pLeft + 1, pRight - pLeft - 1);
                AddKeyName(keyname);
            }
            break;
        }
        case '=':
            SetValue(keyname, line.substr(0, pLeft), line.substr(pLeft + 1));
            break;
        case ';':
        case '#':
            // Until a section exists a comment belongs to the file head, afterwards to the current
            // section. The marker character is not stored.
            if (names.empty())
                HeaderComment(line.substr(pLeft + 1));
            else
                KeyComment(keyname, line.substr(pLeft + 1));
            break;
        }
    }
    // A readable file that yields no section, such as one with comments only, still counts as a
    // failure.
    return !names.empty();
}

// Opening truncates the file, so its old content is gone even when a later write fails. Comments
// read with '#' come out with ';', and a section's comments are grouped before its values wherever
// they stood.
bool CIniFile::WriteFile() {
    std::ofstream f(path, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!f.is_open()) return false;

    for (const std::string& c : comments) f << ';' << c << "\r\n";
    if (!comments.empty()) f << "\r\n";

    for (std::size_t k = 0; k < keys.size(); ++k) {
        f << '[' << names[k] << "]\r\n";
        for (const std::string& c : keys[k].comments) f << ';' << c << "\r\n";
        for (std::size_t v = 0; v < keys[k].names.size(); ++v) {
            // A name alone reads back as a name with an empty value; an
            // empty name alone would be an empty line, which reading skips.
            if (keys[k].values[v].empty() && !keys[k].names[v].empty())
                f << keys[k].names[v] << "\r\n";
            else
                f << keys[k].names[v] << '=' << keys[k].values[v] << "\r\n";
        }
        f << "\r\n";
    }
    // Closing flushes the buffered output, so a write error that shows up only then still reaches
    // the fail test.
    f.close();
    return !f.fail();
}

void CIniFile::Erase() {
    names.clear();
    keys.clear();
    comments.clear();
}

// Works on its own copy, so stored names keep their spelling. The unsigned char cast is needed
// because tolower is undefined for negative values other than EOF.
std::string CIniFile::CheckCase(std::string s) const {
    if (caseInsensitive)
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Scans from the front, so the first match wins when names repeat or differ only in case. noID is
// the largest unsigned long and fails the range checks of the index methods, which lets the calls
// by name pass this result on untested.
unsigned long CIniFile::FindKey(const std::string& keyname) const {
    const std::string wanted = CheckCase(keyname);
    for (std::size_t k = 0; k < names.size(); ++k)
        if (CheckCase(names[k]) == wanted) return static_cast<unsigned long>(k);
    return noID;
}

unsigned long CIniFile::FindValue(unsigned long keyID, const std::string& valuename) const {
    // Also catches a noID coming from FindKey, so the two searches can be chained.
    if (keyID >= keys.size()) return noID;
    const std::string wanted = CheckCase(valuename);
    const key& k = keys[keyID];
    for (std::size_t v = 0; v < k.names.size(); ++v)
        if (CheckCase(k.names[v]) == wanted) return static_cast<unsigned long>(v);
    return noID;
}

std::string CIniFile::KeyName(unsigned long keyID) const {
    return keyID < names.size() ? names[keyID] : std::string();
}

unsigned long CIniFile::NumValues(unsigned long keyID) const {
    return keyID < keys.size() ? static_cast<unsigned long>(keys[keyID].names.size()) : 0;
}

unsigned long CIniFile::NumValues(const std::string& keyname) const {
    return NumValues(FindKey(keyname));
}

std::string CIniFile::ValueName(unsigned long keyID, unsigned long valueID) const {
    if (keyID < keys.size() && valueID < keys[keyID].names.size()) return keys[keyID].names[valueID];
    return std::string();
}

std::string CIniFile::ValueName(const std::string& keyname, unsigned long valueID) const {
    return ValueName(FindKey(keyname), valueID);
}

// The default stands in for an index out of range only; a stored empty value comes back empty.
std::string CIniFile::GetValue(unsigned long keyID, unsigned long valueID, const std::string& defValue) const {
    if (keyID < keys.size() && valueID < keys[keyID].values.size()) return keys[keyID].values[valueID];
    return defValue;
}

std::string CIniFile::GetValue(const std::string& keyname, const std::string& valuename,
                               const std::string& defValue) const {
    const unsigned long keyID = FindKey(keyname);
    if (keyID == noID) return defValue;
    const unsigned long valueID = FindValue(keyID, valuename);
    if (valueID == noID) return defValue;
    return keys[keyID].values[valueID];
}

// The default travels as text through the same lookup and atoi. A value that is found but has no
// leading number gives 0, not the default: "12px" reads as 12 and "abc" as 0.
int CIniFile::GetValueI(const std::string& keyname, const std::string& valuename, int defValue) const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%d", defValue);
    return std::atoi(GetValue(keyname, valuename, buf).c_str());
}

double CIniFile::GetValueF(const std::string& keyname, const std::string& valuename, double defValue) const {
    char buf[512];  // "%f" of a large double is long
    // "%f" keeps six decimals, so a default of 0.1234567 is returned as 0.123457.
    std::snprintf(buf, sizeof buf, "%f", defValue);
    return std::atof(GetValue(keyname, valuename, buf).c_str());
}

// Each conversion in the format that stores something needs a valid pointer of the matching type
// at its position; sscanf ignores surplus pointers. With an absent or empty value no pointer is
// touched.
unsigned CIniFile::GetValueV(const std::string& keyname, const std::string& valuename, const char* format,
                             void* v1, void* v2, void* v3, void* v4, void* v5, void* v6, void* v7, void* v8,
                             void* v9, void* v10, void* v11, void* v12, void* v13, void* v14, void* v15,
                             void* v16) const {
    const std::string value = GetValue(keyname, valuename);
    if (value.empty() || format == nullptr) return 0;
    const int n = std::sscanf(value.c_str(), format, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12,
                              v13, v14, v15, v16);
    // sscanf returns the negative EOF when the text ends before the first conversion. Cast
    // directly, that would become a huge count.
    return n > 0 ? static_cast<unsigned>(n) : 0;
}

// Replaces an existing value only; an index out of range never adds one.
bool CIniFile::SetValue(unsigned long keyID, unsigned long valueID, const std::string& value) {
    if (keyID < keys.size() && valueID < keys[keyID].values.size()) {
        keys[keyID].values[valueID] = value;
        return true;
    }
    return false;
}

// With create false a missing section or value leaves everything unchanged. When the name matches
// in another case, only the value changes and the stored spelling of the name stays.
bool CIniFile::SetValue(const std::string& keyname, const std::string& valuename, const std::string& value,
                        bool create) {
    unsigned long keyID = FindKey(keyname);
    if (keyID == noID) {
        if (!create) return false;
        keyID = AddKeyName(keyname);
    }
    const unsigned long valueID = FindValue(keyID, valuename);
    if (valueID != noID) {
        keys[keyID].values[valueID] = value;
        return true;
    }
    if (!create) return false;
    // Both vectors must grow together, or later indexes would pair names with the wrong values.
    keys[keyID].names.push_back(valuename);
    keys[keyID].values.push_back(value);
    return true;
}

bool CIniFile::SetValueI(const std::string& keyname, const std::string& valuename, int value, bool create) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%d", value);
    return SetValue(keyname, valuename, buf, create);
}

bool CIniFile::SetValueF(const std::string& keyname, const std::string& valuename, double value, bool create) {
    char buf[512];
    // Stores six decimals, so 1.5 becomes "1.500000". The buffer has room for the roughly 309
    // digits of the largest double.
    std::snprintf(buf, sizeof buf, "%f", value);
    return SetValue(keyname, valuename, buf, create);
}

bool CIniFile::SetValueV(const std::string& keyname, const std::string& valuename, const char* format, ...) {
    char buf[2048];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    // A negative result is a formatting error, after which the buffer content cannot be relied on,
    // so an empty value is stored.
    if (n < 0) buf[0] = '\0';
    return SetValue(keyname, valuename, buf);
}

bool CIniFile::DeleteValue(const std::string& keyname, const std::string& valuename) {
    const unsigned long keyID = FindKey(keyname);
    if (keyID == noID) return false;
    const unsigned long valueID = FindValue(keyID, valuename);
    if (valueID == noID) return false;
    // Name and value go at the same position to keep the vectors in step. Values behind them move
    // down by one index.
    keys[keyID].names.erase(keys[keyID].names.begin() + static_cast<long>(valueID));
    keys[keyID].values.erase(keys[keyID].values.begin() + static_cast<long>(valueID));
    return true;
}

// Removes the first section that matches. Its values and comments go with it, as they live in the
// key entry.
bool CIniFile::DeleteKey(const std::string& keyname) {
    const unsigned long keyID = FindKey(keyname);
    if (keyID == noID) return false;
    names.erase(names.begin() + static_cast<long>(keyID));
    keys.erase(keys.begin() + static_cast<long>(keyID));
    return true;
}

unsigned long CIniFile::AddKeyName(const std::string& keyname) {
    names.push_back(keyname);
    keys.emplace_back();
    // The two pushes keep names and keys equally long, so this index fits both.
    return static_cast<unsigned long>(names.size() - 1);
}

void CIniFile::HeaderComment(const std::string& comment) { comments.push_back(comment); }

std::string CIniFile::HeaderComment(unsigned long commentID) const {
    return commentID < comments.size() ? comments[commentID] : std::string();
}

// Comments behind the removed one move down by one, so a loop that deletes several should run from
// the highest index.
bool CIniFile::DeleteHeaderComment(unsigned long commentID) {
    if (commentID >= comments.size()) return false;
    comments.erase(comments.begin() + static_cast<long>(commentID));
    return true;
}

unsigned long CIniFile::NumKeyComments(unsigned long keyID) const {
    return keyID < keys.size() ? static_cast<unsigned long>(keys[keyID].comments.size()) : 0;
}

unsigned long CIniFile::NumKeyComments(const std::string& keyname) const {
    return NumKeyComments(FindKey(keyname));
}

bool CIniFile::KeyComment(unsigned long keyID, const std::string& comment) {
    if (keyID >= keys.size()) return false;
    keys[keyID].comments.push_back(comment);
    return true;
}

// Unlike SetValue, this does not create an unknown section: FindKey gives noID, and the comment is
// refused with false.
bool CIniFile::KeyComment(const std::string& keyname, const std::string& comment) {
    return KeyComment(FindKey(keyname), comment);
}

std::string CIniFile::KeyComment(unsigned long keyID, unsigned long commentID) const {
    if (keyID < keys.size() && commentID < keys[keyID].comments.size()) return keys[keyID].comments[commentID];
    return std::string();
}

std::string CIniFile::KeyComment(const std::string& keyname, unsigned long commentID) const {
    return KeyComment(FindKey(keyname), commentID);
}

bool CIniFile::DeleteKeyComment(unsigned long keyID, unsigned long commentID) {
    if (keyID >= keys.size() || commentID >= keys[keyID].comments.size()) return false;
    keys[keyID].comments.erase(keys[keyID].comments.begin() + static_cast<long>(commentID));
    return true;
}

bool CIniFile::DeleteKeyComment(const std::string& keyname, unsigned long commentID) {
    return DeleteKeyComment(FindKey(keyname), commentID);
}

// Succeeds for a section without comments too; false means only that the section does not exist.
bool CIniFile::DeleteKeyComments(unsigned long keyID) {
    if (keyID >= keys.size()) return false;
    keys[keyID].comments.clear();
    return true;
}

bool CIniFile::DeleteKeyComments(const std::string& keyname) {
    return DeleteKeyComments(FindKey(keyname));
}
