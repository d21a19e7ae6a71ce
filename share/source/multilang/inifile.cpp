/*
 * Parses INI text into sections of key/value strings and writes them into a caller's buffer. Both
 * Load overloads cut the input at newlines and give each line to _ProcessLine, which has
 * _ParseLine classify it and then opens a section or adds a pair to the current one. That current
 * section is a local of Load, handed along by reference. IniFile owns its sections, so pointers to
 * them die with ClearUp, which a Load also calls once it has input to parse. Sections and pairs
 * are kept in byte order, not file order.
 */
#include "inifile.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include <sys/stat.h>

namespace talvo {

const char* const kMissingValue = "DEFAULT_F94174A7C1D94A0E9D57739193CF18CC";

namespace {

bool IsSpaceChar(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Order of the ten unescaping steps; 0x01 stands in for a protected escape.
void Unescape(std::string& value) {
    // The mark hides escapes with a doubled backslash while the single ones are converted. Two
    // backslashes and an n become the mark, pass the newline step untouched, are restored, and
    // lose one backslash at the end, leaving a backslash and the letter n. Without the mark they
    // would end as a backslash and a line break.
    static const std::string kMark(1, '\x01');
    ReplaceString(value, "\\\\r", kMark);
    ReplaceString(value, "\\r", "\r");
    ReplaceString(value, kMark, "\\\\r");
    ReplaceString(value, "\\\\n", kMark);
    ReplaceString(value, "\\n", "\n");
    ReplaceString(value, kMark, "\\\\n");
    ReplaceString(value, "\\\\t", kMark);
    ReplaceString(value, "\\t", "\t");
    ReplaceString(value, kMark, "\\\\t");
    // Has to come last, once the doubled forms are restored. As each search restarts at 0, a run
    // of four backslashes shrinks to three, two and then one.
    ReplaceString(value, "\\\\", "\\");
}

}  // namespace

void RemoveSpaceChar(std::string& text, int flags) {
    std::size_t first = 0;
    while (first < text.size() && IsSpaceChar(text[first])) ++first;
    if (first == text.size()) return;  // only space characters: unchanged
    std::size_t end = text.size();
    while (end > first && IsSpaceChar(text[end - 1])) --end;
    // The right end is cut first because end is counted in the untrimmed text. "  ab " gives first
    // 2 and end 4: cutting at 4 leaves "  ab", and dropping 2 leaves "ab".
    if (flags & kTrimRight) text.erase(end);
    if (flags & kTrimLeft) text.erase(0, first);
}

void ReplaceString(std::string& text, const std::string& from, const std::string& to) {
    if (text.empty() || from.empty()) return;  // an empty pattern would never end
    // Each search restarts at 0, as the unescaping relies on it. Every pattern
    // used shrinks the text or removes a mark, so the loop ends.
    for (;;) {
        const std::size_t pos = text.find(from);
        if (pos == std::string::npos) return;
        text.replace(pos, from.size(), to);
        // When the replacement contains the pattern, a single replacement is made and the rest of
        // the text stays as it is.
        if (to.find(from) != std::string::npos) return;  // would never end
    }
}

// ---- IniSection ----------------------------------------------------------

IniSection::IniSection(const std::string& name) : m_strName(name) {}

// Adding and looking up by number both go through this text, so they agree on the key. The number
// passes through int: where that has 32 bits, 4294967295 becomes "-1". The longest such text has
// 11 characters and fits the buffer.
std::string IniSection::NumberKey(unsigned long number) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d", static_cast<int>(number));
    return buf;
}

// The false for a present key matters while loading: _ProcessLine passes it on and Load stops
// there, so a file that repeats a key within a section is refused.
bool IniSection::AddKeyValue(const std::string& key, const std::string& value) {
    return m_mapKeyValue.emplace(key, value).second;
}

bool IniSection::AddKeyValue(unsigned long number, const std::string& value) {
    return AddKeyValue(NumberKey(number), value);
}

std::string IniSection::GetString(const std::string& key) const {
    const auto it = m_mapKeyValue.find(key);
    return it == m_mapKeyValue.end() ? std::string(kMissingValue) : it->second;
}

std::string IniSection::GetString(unsigned long number) const {
    return GetString(NumberKey(number));
}

bool IniSection::SetString(const std::string& key, const std::string& value) {
    m_mapKeyValue[key] = value;
    return true;
}

// Meant for two passes: a null buffer gives the size, then a buffer of at least that size is
// filled, with no bounds check here. The key "a" with the value "bc" counts 1 + 1 + 2 + 2 = 6
// bytes.
std::size_t IniSection::Output(char* buffer) const {
    std::size_t n = 0;
    for (const auto& kv : m_mapKeyValue) {
        // Values may hold NUL bytes only from a file; copy bytes, not C strings.
        const std::size_t len = kv.first.size() + 1 + kv.second.size() + 2;
        if (buffer) {
            char* p = buffer + n;
            std::memcpy(p, kv.first.data(), kv.first.size());
            p += kv.first.size();
            *p++ = '=';
            std::memcpy(p, kv.second.data(), kv.second.size());
            p += kv.second.size();
            *p++ = '\r';
            *p++ = '\n';
        }
        n += len;
    }
    return n;
}

// ---- IniFile -------------------------------------------------------------

IniFile::IniFile() = default;
IniFile::~IniFile() = default;

void IniFile::ClearUp() { m_mapSections.clear(); }

// Names are compared byte by byte, so "Strings" and "strings" are different sections.
IniSection* IniFile::GetSection(const std::string& name) const {
    const auto it = m_mapSections.find(name);
    return it == m_mapSections.end() ? nullptr : it->second.get();
}

IniSection* IniFile::CreateSection(const std::string& name) {
    if (name.empty()) return nullptr;
    // Indexing the map inserts a null pointer for a new name, which is filled at once because
    // Output uses each entry without a null test. A repeated header gets the existing section, so
    // its pairs join the earlier ones.
    auto& slot = m_mapSections[name];
    if (!slot) slot = std::make_unique<IniSection>(name);
    return slot.get();
}

int IniFile::_ParseLine(const std::string& line, std::string& nameOrKey, std::string& value) const {
    std::string work = line;
    RemoveSpaceChar(work, kTrimLeft);
    if (work.empty()) return kLineOther;
    if (work[0] == ';' || work[0] == '#') return kLineComment;
    if (work[0] == '[') {
        // The last ']' ends the name, so "[a]b]" gives "a]b", and text behind it is ignored. "[]"
        // gives an empty name, which CreateSection refuses, and the load fails.
        const std::size_t close = work.rfind(']');
        if (close == std::string::npos || close == 0) return kLineBadHeader;
        nameOrKey = work.substr(1, close - 1);
        return kLineSection;
    }
    // The first '=' splits the line and only the key is trimmed: "a = b=c" gives the key "a" and
    // the value " b=c".
    const std::size_t eq = work.find('=');
    if (eq == std::string::npos) return kLineOther;
    nameOrKey = work.substr(0, eq);
    RemoveSpaceChar(nameOrKey, kTrimBoth);
    value = work.substr(eq + 1);
    Unescape(value);
    return kLineKey;
}

// False comes only from an empty section name or a repeated key and ends the load. Comments and
// lines of no known kind are passed over.
bool IniFile::_ProcessLine(const std::string& line, IniSection*& pCurSection) {
    if (line.empty()) return true;
    std::string name, value;
    switch (_ParseLine(line, name, value)) {
    case kLineSection: {
        IniSection* section = CreateSection(name);
        if (!section) return false;
        pCurSection = section;
        return true;
    }
    case kLineKey:
        // A key before any section, or under a broken header, is dropped.
        if (!pCurSection) return true;
        return pCurSection->AddKeyValue(name, value);
    case kLineBadHeader:
        // "[" without "]": the lines up to the next good header belong to no
        // known section, so they are dropped rather than filed elsewhere.
        pCurSection = nullptr;
        return true;
    default:
        return true;
    }
}

bool IniFile::Load(const std::string& path) {
    // Read the whole file before clearing: a path that opens but cannot be
    // read (a directory opens for reading and then fails with EISDIR) must
    // leave the previous content in place.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return false;
    struct stat st;
    if (::fstat(::fileno(file.get()), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    std::string bytes;
    char chunk[8192];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) bytes.append(chunk, got);
    // fread returns 0 both at the end of the file and on an error; this tells them apart before
    // the old content is dropped.
    if (std::ferror(file.get())) return false;

    ClearUp();
    IniSection* current = nullptr;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        // The last line may lack a newline. It then ends at the size, start moves past that, and
        // the loop stops.
        if (end == std::string::npos) end = bytes.size();
        if (end > start && !_ProcessLine(bytes.substr(start, end - start), current)) return false;
        start = end + 1;
    }
    return true;
}

bool IniFile::Load(const char* text) {
    if (text == nullptr || *text == '\0') return false;
    ClearUp();
    IniSection* current = nullptr;
    const char* p = text;
    while (*p) {
        const char* nl = std::strchr(p, '\n');
        const std::size_t len = nl ? static_cast<std::size_t>(nl - p) : std::strlen(p);
        if (len > 0 && !_ProcessLine(std::string(p, len), current)) return false;
        // Without a newline this was the last line, and there is no next position to move to.
        if (!nl) break;
        p = nl + 1;
    }
    return true;
}

// Used in two passes like the section's Output. A section "s" holding a=1 counts 5 bytes for the
// header and 5 for the pair, and the result is 11 with the NUL. Without sections the buffer is
// left untouched, with no NUL written.
std::size_t IniFile::Output(char* buffer) const {
    if (m_mapSections.empty()) return 0;
    std::size_t n = 0;
    for (const auto& entry : m_mapSections) {
        const std::string& name = entry.first;
        if (buffer) {
            char* p = buffer + n;
            *p++ = '[';
            std::memcpy(p, name.data(), name.size());
            p += name.size();
            *p++ = ']';
            *p++ = '\r';
            *p++ = '\n';
        }
        n += name.size() + 4;
        // The null is passed on so that the counting pass writes nothing in the sections either.
        n += entry.second->Output(buffer ? buffer + n : nullptr);
    }
    if (buffer) buffer[n] = '\0';
    return n + 1;
}

}  // namespace talvo
