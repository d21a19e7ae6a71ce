// INI reader of the language library: sections of key/value byte strings,
// read from a file or from a text in memory, written back into a buffer.
#ifndef TALVO_INIFILE_H
#define TALVO_INIFILE_H

#include <cstddef>
#include <map>
#include <memory>
#include <string>

namespace talvo {

// Returned by a section lookup for a key the section lacks. A stored value
// equal to it cannot be told apart from an absent key.
extern const char* const kMissingValue;  // "DEFAULT_F94174A7C1D94A0E9D57739193CF18CC"

// Flags of RemoveSpaceChar.
enum : int { kTrimLeft = 1, kTrimRight = 2, kTrimBoth = 3 };

// Removes blanks, tabs and carriage returns at the start (flag 1), the end
// (flag 2) or both (3). A string made only of those characters stays as it is.
void RemoveSpaceChar(std::string& text, int flags);

// Replaces the first occurrence of `from` again and again, each search from
// position 0, until none is left; so a replacement may itself be replaced.
void ReplaceString(std::string& text, const std::string& from, const std::string& to);

class IniSection {
public:
    explicit IniSection(const std::string& name);

    const std::string& GetName() const { return m_strName; }

    // Inserts the pair when the key is absent (true); keeps the stored value
    // and returns false when it is present.
    bool AddKeyValue(const std::string& key, const std::string& value);
    bool AddKeyValue(unsigned long number, const std::string& value);

    // The value, or kMissingValue.
    std::string GetString(const std::string& key) const;
    std::string GetString(unsigned long number) const;

    // Replaces or adds; always true.
    bool SetString(const std::string& key, const std::string& value);

    // Writes "key=value\r\n" per pair in key order; returns the bytes written
    // (no NUL written or counted). A null buffer only counts.
    std::size_t Output(char* buffer) const;

    std::size_t Size() const { return m_mapKeyValue.size(); }
    const std::map<std::string, std::string>& Pairs() const { return m_mapKeyValue; }

    // The key of a text number: its "%d" text.
    static std::string NumberKey(unsigned long number);

private:
    std::string m_strName;
    std::map<std::string, std::string> m_mapKeyValue;  // byte-wise order
};

class IniFile {
public:
    IniFile();
    ~IniFile();
    IniFile(const IniFile&) = delete;
    IniFile& operator=(const IniFile&) = delete;

    // Loads the file at `path` (std::string: a path). False when it cannot be
    // opened (content kept) or a line fails (what came before it stays).
    bool Load(const std::string& path);
    // Loads a NUL-terminated text held in memory (const char*: the text
    // itself, not a path). False for an empty text (content kept).
    bool Load(const char* text);

    IniSection* GetSection(const std::string& name) const;
    // The existing or a new section; null for an empty name.
    IniSection* CreateSection(const std::string& name);

    // Writes "[name]\r\n" and the pairs per section; returns the bytes plus
    // one for the terminating NUL, or 0 when there are no sections. A null
    // buffer only counts.
    std::size_t Output(char* buffer) const;

    void ClearUp();

    std::size_t SectionCount() const { return m_mapSections.size(); }

private:
    // Line kinds of _ParseLine.
    enum { kLineSection = 1, kLineKey = 2, kLineComment = 3, kLineOther = 4, kLineBadHeader = 5 };

    bool _ProcessLine(const std::string& line, IniSection*& pCurSection);
    int _ParseLine(const std::string& line, std::string& nameOrKey, std::string& value) const;

    std::map<std::string, std::unique_ptr<IniSection>> m_mapSections;
};

}  // namespace talvo

#endif  // TALVO_INIFILE_H
