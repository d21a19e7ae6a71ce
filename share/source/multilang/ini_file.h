// General INI file reader and writer: keys (sections) with named values in
// file order, comments kept, names compared case-insensitively by default.
#ifndef KEYDESK_INI_FILE_H
#define KEYDESK_INI_FILE_H

#include <string>
#include <vector>

class CIniFile {
public:
    // A missing key or value name: the index -1 as an unsigned long.
    static constexpr unsigned long noID = static_cast<unsigned long>(-1);

    struct key {
        std::vector<std::string> names;
        std::vector<std::string> values;
        std::vector<std::string> comments;
    };

    bool caseInsensitive = true;
    std::string path;
    std::vector<key> keys;
    std::vector<std::string> names;
    std::vector<std::string> comments;

    explicit CIniFile(const std::string& iniPath = "");
    virtual ~CIniFile();

    bool ReadFile();
    bool WriteFile();
    // Removes every key, value and header comment; path and case flag stay.
    void Erase();

    std::string CheckCase(std::string s) const;
    unsigned long FindKey(const std::string& keyname) const;
    unsigned long FindValue(unsigned long keyID, const std::string& valuename) const;

    unsigned long NumKeys() const { return static_cast<unsigned long>(names.size()); }
    std::string KeyName(unsigned long keyID) const;
    unsigned long NumValues(unsigned long keyID) const;
    unsigned long NumValues(const std::string& keyname) const;
    std::string ValueName(unsigned long keyID, unsigned long valueID) const;
    std::string ValueName(const std::string& keyname, unsigned long valueID) const;

    std::string GetValue(unsigned long keyID, unsigned long valueID, const std::string& defValue = "") const;
    std::string GetValue(const std::string& keyname, const std::string& valuename,
                         const std::string& defValue = "") const;
    int GetValueI(const std::string& keyname, const std::string& valuename, int defValue = 0) const;
    double GetValueF(const std::string& keyname, const std::string& valuename, double defValue = 0.0) const;
    // sscanf of the value with the format; the number of fields converted.
    unsigned GetValueV(const std::string& keyname, const std::string& valuename, const char* format,
                       void* v1 = nullptr, void* v2 = nullptr, void* v3 = nullptr, void* v4 = nullptr,
                       void* v5 = nullptr, void* v6 = nullptr, void* v7 = nullptr, void* v8 = nullptr,
                       void* v9 = nullptr, void* v10 = nullptr, void* v11 = nullptr, void* v12 = nullptr,
                       void* v13 = nullptr, void* v14 = nullptr, void* v15 = nullptr,
                       void* v16 = nullptr) const;

    bool SetValue(unsigned long keyID, unsigned long valueID, const std::string& value);
    bool SetValue(const std::string& keyname, const std::string& valuename, const std::string& value,
                  bool create = true);
    bool SetValueI(const std::string& keyname, const std::string& valuename, int value, bool create = true);
    bool SetValueF(const std::string& keyname, const std::string& valuename, double value, bool create = true);
    // Formats into 2048 bytes (longer output is cut) and always creates.
    bool SetValueV(const std::string& keyname, const std::string& valuename, const char* format, ...)
        __attribute__((format(printf, 4, 5)));

    bool DeleteValue(const std::string& keyname, const std::string& valuename);
    bool DeleteKey(const std::string& keyname);

    // Appends a new empty key (an existing one of that name is not looked for).
    unsigned long AddKeyName(const std::string& keyname);

    unsigned long NumHeaderComments() const { return static_cast<unsigned long>(comments.size()); }
    void HeaderComment(const std::string& comment);
    std::string HeaderComment(unsigned long commentID) const;
    // Non-const twins keep a literal 0 index from matching the text setters.
    std::string HeaderComment(unsigned long commentID) {
        return static_cast<const CIniFile*>(this)->HeaderComment(commentID);
    }
    bool DeleteHeaderComment(unsigned long commentID);
    void DeleteHeaderComments() { comments.clear(); }

    unsigned long NumKeyComments(unsigned long keyID) const;
    unsigned long NumKeyComments(const std::string& keyname) const;
    bool KeyComment(unsigned long keyID, const std::string& comment);
    bool KeyComment(const std::string& keyname, const std::string& comment);
    std::string KeyComment(unsigned long keyID, unsigned long commentID) const;
    std::string KeyComment(const std::string& keyname, unsigned long commentID) const;
    std::string KeyComment(unsigned long keyID, unsigned long commentID) {
        return static_cast<const CIniFile*>(this)->KeyComment(keyID, commentID);
    }
    std::string KeyComment(const std::string& keyname, unsigned long commentID) {
        return static_cast<const CIniFile*>(this)->KeyComment(keyname, commentID);
    }
    bool DeleteKeyComment(unsigned long keyID, unsigned long commentID);
    bool DeleteKeyComment(const std::string& keyname, unsigned long commentID);
    bool DeleteKeyComments(unsigned long keyID);
    bool DeleteKeyComments(const std::string& keyname);
};

#endif  // KEYDESK_INI_FILE_H
