// Checks the language files shipped in lang/: each parses with both INI
// readers and loads as a language table; all hold the same keys with the
// same printf placeholders; and every text number and key that the sources
// look up is in the English file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ini_file.h"
#include "inifile.h"
#include "multilang.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

// The macro is a string literal supplied at compile time. The tests read the source tree when they
// run, so it must still be there.
const std::string kSourceDir = KEYDESK_SOURCE_DIR;
const std::string kLangDir = kSourceDir + "/lang";

struct LangFile {
    const char* file;
    unsigned long codePage;
    const char* language;
};
// The other tests loop over this table, so a new language is checked once it has a row here. The
// code page and language must equal the entries in the file's own [settings].
const LangFile kFiles[] = {
    {"keydesk_1033.lng", 1033, "English"},
    {"keydesk_3082.lng", 3082, "Español"},
    {"keydesk_2052.lng", 2052, "简体中文"},
};

// Numbers shared by unrelated texts: an entry would replace all of them, so
// no file may hold one until each text has a number of its own.
const std::set<std::string> kSharedNumbers = {"5035", "88888"};

// A failure is recorded but the caller goes on with whatever came back, possibly an empty map.
// ASSERT macros cannot be used here because the function returns a value.
std::map<std::string, std::string> Strings(const std::string& path) {
    talvo::IniFile ini;
    EXPECT_TRUE(ini.Load(path)) << path;
    const talvo::IniSection* s = ini.GetSection("strings");
    if (!s) {
        ADD_FAILURE() << path << ": no [strings]";
        return {};
    }
    // The pairs are returned by value, since the reader that holds them ends with this function.
    return s->Pairs();
}

// The printf conversions of a text, in order ("%%" is not one).
std::vector<std::string> Placeholders(const std::string& text) {
    // The "%%" alternative comes first and uses up both signs, so "%%d" is not mistaken for a
    // "%d". The space is an accepted flag, as in printf: a text such as "50% done" yields "% d"
    // and would differ from a translation without it.
    static const std::regex re(R"(%(?:%|[-+ #0]*(?:\*|\d+)?(?:\.(?:\*|\d+))?(?:hh|h|ll|l|L|z|j|t)?[diouxXeEfFgGaAcspn]))");
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        if (it->str() != "%%") out.push_back(it->str());
    return out;
}

bool ValidUtf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The number of continuation bytes that follow, or 9 for a byte that cannot start a
        // sequence. 0xC3 shifted by 5 is 0x6 and gives 1; 0xE4 shifted by 4 is 0xE and gives 2;
        // 0x80 matches no pattern and gives 9.
        const std::size_t n = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 9;
        // i + n is the index of the last byte of the sequence. For a three-byte character at index
        // 0 it is 2, which fits in 3 bytes but not in 2.
        if (n == 9 || i + n >= s.size()) return false;  // bad lead byte or cut sequence
        for (std::size_t k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n + 1;
    }
    return true;
}

TEST(LanguageFiles, EachParsesWithBothReadersAndLoads) {
    for (const LangFile& f : kFiles) {
        SCOPED_TRACE(f.file);
        const std::string path = kLangDir + "/" + f.file;
        const std::string bytes = mltest::ReadFile(path);
        // Must stop the test when it fails, because back() below is undefined on an empty string.
        ASSERT_FALSE(bytes.empty());
        EXPECT_TRUE(ValidUtf8(bytes)) << "not UTF-8";
        // The general reader gives up on a byte-order mark at the first byte.
        EXPECT_NE(bytes.compare(0, 3, "\xEF\xBB\xBF"), 0) << "starts with a byte-order mark";
        // The language reader keeps a CR as part of the value, so it would show up in the texts.
        EXPECT_EQ(bytes.find('\r'), std::string::npos) << "CR in the file";
        EXPECT_EQ(bytes.back(), '\n');

        // The language library's reader and table.
        talvo::IniFile ini;
        ASSERT_TRUE(ini.Load(path));
        const talvo::IniSection* settings = ini.GetSection("settings");
        ASSERT_NE(settings, nullptr);
        for (const char* key : {"CodePage", "Language", "FontFace", "FontHeight"})
            EXPECT_NE(settings->GetString(std::string(key)), talvo::kMissingValue) << key;
        // A local object rather than ml_getInstance(), so the process-wide table is left alone.
        talvo::MultiLanguage ml;
        ASSERT_TRUE(ml.Load(path));
        EXPECT_EQ(ml.CodePage(), f.codePage);
        EXPECT_EQ(ml.LanguageName(), f.language);

        // The general reader, as the language-selection dialog uses it.
        CIniFile general(path);
        ::testing::internal::CaptureStdout();
        // The general reader prints a message when a line starts with a byte it refuses. The empty
        // output expected below therefore covers the lines of [strings] too, which this test does
        // not look up one by one.
        const bool read = general.ReadFile();
        std::fflush(stdout);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_TRUE(read);
        EXPECT_EQ(general.GetValue("settings", "Language", ""), f.language);
        EXPECT_EQ(general.GetValueI("settings", "CodePage", 0), static_cast<int>(f.codePage));
        // The dialog accepts a name that sorts at or after "English" or "Español".
        EXPECT_TRUE(std::strcmp(f.language, "English") >= 0 || std::strcmp(f.language, "Español") >= 0);
    }
}

TEST(LanguageFiles, CopiedBesideTheProgram) {
    for (const LangFile& f : kFiles) {
        const std::string copy = std::string(KEYDESK_BUILT_LANG_DIR) + "/" + f.file;
        ASSERT_TRUE(fs::exists(copy)) << copy;
        // Compares whole contents, so a language file edited without refreshing the copy fails
        // here.
        EXPECT_EQ(mltest::ReadFile(copy), mltest::ReadFile(kLangDir + "/" + f.file)) << f.file;
    }
}

TEST(LanguageFiles, SameKeysAndPlaceholdersAsEnglish) {
    const auto english = Strings(kLangDir + "/keydesk_1033.lng");
    ASSERT_FALSE(english.empty());
    // The English file is in the table as well and is compared with itself. That is not idle: it
    // checks that its own texts are not empty and that it holds no shared number.
    for (const LangFile& f : kFiles) {
        SCOPED_TRACE(f.file);
        const auto texts = Strings(kLangDir + "/" + f.file);
        for (const auto& [key, text] : english) {
            const auto it = texts.find(key);
            if (it == texts.end()) {
                // Recorded without ending the test, so one run lists every missing key.
                ADD_FAILURE() << "missing key " << key;
                continue;
            }
            EXPECT_FALSE(it->second.empty()) << key;
            // The order counts as well as the set: the caller passes its arguments in a fixed
            // order, so a translation that swaps "%s" and "%d" would make printf read each
            // argument as the wrong type.
            EXPECT_EQ(Placeholders(it->second), Placeholders(text)) << key;
        }
        // The other direction of the comparison; with the loop above it makes the two key sets
        // equal.
        for (const auto& [key, text] : texts) EXPECT_TRUE(english.count(key)) << "extra key " << key;
        for (const std::string& shared : kSharedNumbers) EXPECT_EQ(texts.count(shared), 0u) << shared;
    }
}

TEST(LanguageFiles, PlaceholderScanner) {
    EXPECT_EQ(Placeholders("Only support %d-%d bit"), (std::vector<std::string>{"%d", "%d"}));
    EXPECT_EQ(Placeholders("100%% %s %ld %02x"), (std::vector<std::string>{"%s", "%ld", "%02x"}));
    EXPECT_TRUE(Placeholders("no placeholder").empty());
}

// What the sources look up: __(number, ...) and ___("key", ...).
struct Lookups {
    std::map<std::string, std::string> numbers;  // number -> first file using it
    std::map<std::string, std::string> keys;
    // number or key -> (default text as written in the source, file)
    std::multimap<std::string, std::pair<std::string, std::string>> defaults;
};

// Test directories are left out because they contain sample calls, such as those in this file,
// whose numbers have no entry. "build" is matched as a prefix, so "build-x" is skipped, and so
// would be any other directory whose name begins that way.
bool SkippedDir(const fs::path& p) {
    const std::string name = p.filename().string();
    return name.empty() || name[0] == '.' || name.rfind("build", 0) == 0 || name == "tests" || name == "test";
}

// Adjacent string literals joined, escapes left as written.
std::string JoinLiterals(const std::string& literals) {
    // A backslash takes the next character with it, so an escaped quote does not end the literal.
    static const std::regex piece(R"re("((?:[^"\\]|\\.)*)")re");
    std::string out;
    for (auto m = std::sregex_iterator(literals.begin(), literals.end(), piece); m != std::sregex_iterator(); ++m)
        out += (*m)[1].str();
    return out;
}

Lookups ScanSources(const std::string& root) {
    // The character before the two underscores must not belong to an identifier. This rejects
    // my__(9, ...) and also ___(8, ...), where a third underscore precedes the last two. Group 1
    // is the number without its suffix; group 2 holds the adjacent literals of the default and is
    // empty if the default is not a literal.
    static const std::regex number(
        R"re((?:^|[^A-Za-z0-9_])__\(\s*(\d+)[uUlL]*\s*,\s*((?:"(?:[^"\\]|\\.)*"\s*)*))re");
    // The key has to be a plain literal; lookups with a key computed at run time are not found.
    // The scan works on raw text, so a call inside a comment counts too.
    static const std::regex key(
        R"re((?:^|[^A-Za-z0-9_])___\(\s*"([^"\\]*)"\s*,\s*((?:"(?:[^"\\]|\\.)*"\s*)*))re");
    Lookups found;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied), end;
    for (; it != end; ++it) {
        if (it->is_directory()) {
            // The directory entry is visited either way; this call keeps the iterator from going
            // into it.
            if (SkippedDir(it->path())) it.disable_recursion_pending();
            continue;
        }
        const std::string ext = it->path().extension().string();
        if (ext != ".cpp" && ext != ".h" && ext != ".hpp" && ext != ".cc") continue;
        const std::string file = it->path().string();
        const std::string text = mltest::ReadFile(file);
        for (const std::regex* re : {&number, &key}) {
            auto& into = re == &number ? found.numbers : found.keys;
            for (auto m = std::sregex_iterator(text.begin(), text.end(), *re); m != std::sregex_iterator(); ++m) {
                // emplace keeps the first file for a number, which is enough for a message. The
                // defaults go into a multimap instead, because one number may be used in several
                // places with different texts and each of them is compared.
                into.emplace((*m)[1].str(), file);
                // A default written as "" still has two characters here, so it is recorded with an
                // empty text.
                if ((*m)[2].length() > 0) found.defaults.emplace((*m)[1].str(), std::make_pair(JoinLiterals((*m)[2].str()), file));
            }
        }
    }
    return found;
}

// A C string literal's text with its simple escapes resolved.
std::string CUnescape(const std::string& raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // A backslash at the very end has nothing to escape and is copied.
        if (raw[i] != '\\' || i + 1 == raw.size()) {
            out += raw[i];
            continue;
        }
        const char c = raw[++i];
        // Both characters of an escape are consumed together, so two backslashes followed by n
        // give a backslash and an n, not a line feed. Quotes and backslashes stand for themselves;
        // numeric escapes are not decoded.
        out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    }
    return out;
}

// The English file corrects these misspellings of the built-in texts, and
// nothing else.
std::string Corrected(std::string text) {
    // Compared as a whole because this misspelling is the beginning of the right spelling.
    // Replacing it inside texts would add another "e" to "Import Certificate" over and over.
    if (text == "Import Certificat") return "Import Certificate";
    if (text == "Deleted date failed!") return "Delete data failed!";
    if (text == "No enough space!") return "Not enough space!";
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"infomation", "information"}, {"Infomation", "Information"}, {"Inistialize", "Initialize"},
             {"Unkown", "Unknown"}, {"Figner", "Finger"}}) {
        // Each search starts from the front again. It ends because none of the replacements
        // contains the word it replaces.
        for (std::size_t pos; (pos = text.find(from)) != std::string::npos;) text.replace(pos, from.size(), to);
    }
    return text;
}

TEST(LanguageFiles, ScannerFindsCallsAndSkipsTestsAndBuilds) {
    mltest::TempDir dir;
    fs::create_directories(dir.path() + "/panels");
    fs::create_directories(dir.path() + "/tests");
    fs::create_directories(dir.path() + "/build-x");
    // Covers the accepted spellings (blanks, a number suffix, a namespace prefix) next to two that
    // must be rejected: a number passed to ___ and a longer name ending in two underscores.
    mltest::WriteFile(dir.file("panels/a.cpp"),
                      "x = __(133, \"Corvane\");\ny = __( 5036UL ,\"a\");\nz = talvo::__(7,\"b\");\n"
                      "w = ___(\"wxID_OK\", \"OK\");\nv = ___(8, \"no\");\nu = my__(9, \"no\");\n");
    mltest::WriteFile(dir.file("panels/b.h"), "#define T __(10140, \"Token Login\")\n");
    mltest::WriteFile(dir.file("tests/t.cpp"), "__(424242, \"test only\");\n");
    mltest::WriteFile(dir.file("build-x/g.cpp"), "__(434343, \"generated\");\n");
    const Lookups l = ScanSources(dir.path());
    std::set<std::string> numbers, keys;
    for (const auto& n : l.numbers) numbers.insert(n.first);
    for (const auto& k : l.keys) keys.insert(k.first);
    EXPECT_EQ(numbers, (std::set<std::string>{"133", "5036", "7", "10140"}));
    EXPECT_EQ(keys, (std::set<std::string>{"wxID_OK"}));
    std::map<std::string, std::string> defaults;
    for (const auto& d : l.defaults) defaults[d.first] = d.second.first;
    EXPECT_EQ(defaults, (std::map<std::string, std::string>{
                            {"133", "Corvane"}, {"5036", "a"}, {"7", "b"}, {"10140", "Token Login"}, {"wxID_OK", "OK"}}));
    mltest::WriteFile(dir.file("panels/c.cpp"), "m = __(5039, \"Line one\\n\"\n      \"line \\\"two\\\"\");\n");
    const Lookups joined = ScanSources(dir.path());
    const auto it = joined.defaults.find("5039");
    ASSERT_NE(it, joined.defaults.end());
    // The two literals are joined, but their escapes remain as typed in the source; CUnescape
    // resolves them later.
    EXPECT_EQ(it->second.first, "Line one\\nline \\\"two\\\"");
}

TEST(LanguageFiles, CorrectionsAreOnlyTheListedMisspellings) {
    EXPECT_EQ(Corrected("Token detailed infomation:"), "Token detailed information:");
    EXPECT_EQ(Corrected("Slots Infomation:"), "Slots Information:");
    EXPECT_EQ(Corrected("Figner Manager"), "Finger Manager");
    EXPECT_EQ(Corrected("Import Certificat"), "Import Certificate");
    EXPECT_EQ(Corrected("Import Certificate"), "Import Certificate");
    EXPECT_EQ(Corrected("Not find language file!"), "Not find language file!");
}

// The English texts are the built-in defaults of the code, except for the
// corrected misspellings.
TEST(LanguageFiles, EnglishTextsAreTheBuiltInDefaults) {
    const auto english = Strings(kLangDir + "/keydesk_1033.lng");
    const Lookups l = ScanSources(kSourceDir);
    for (const auto& [key, use] : l.defaults) {
        const auto& [text, file] = use;
        const auto it = english.find(key);
        if (it == english.end()) continue;  // reported by the presence checks
        // The reader has already turned escapes in the language file into real characters, so the
        // source text needs the same treatment before the two can be compared.
        const std::string dflt = CUnescape(text);
        // Either spelling passes, so the sources may be corrected later without touching the
        // language file.
        EXPECT_TRUE(it->second == dflt || it->second == Corrected(dflt))
            << key << " in " << file << ": default \"" << text << "\", English file \"" << it->second << "\"";
    }
}

// Window names of the forms whose window has a label or title: the names
// that the relabelling looks up.
struct FormLabel {
    std::string label;  // as the form loader shows it
    std::string file;
};

// An XRC text as the loader turns it into a label: XML entities, then
// backslash escapes, and "_" for the mnemonic mark ("__" is one "_").
std::string XrcText(const std::string& xml) {
    std::string text = xml;
    // The ampersand comes last: "&amp;lt;" has to end as the text "&lt;", and decoding "&amp;"
    // first would turn it into "<".
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}}) {
        // The search goes on after the inserted text, so a decoded "&" is not taken as the start
        // of another entity.
        for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
            text.replace(pos, from.size(), to);
    }
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            const char n = text[++i];
            out += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
        } else if (c == '_') {
            // Looks one character ahead: "__x" becomes "_x", while the single mark in "_File"
            // becomes "&File".
            if (i + 1 < text.size() && text[i + 1] == '_') {
                out += '_';
                ++i;
            } else {
                out += '&';
            }
        } else {
            out += c;
        }
    }
    return out;
}

std::map<std::string, FormLabel> LabelledFormNames(const std::string& root) {
    // The word boundary keeps out longer element names such as object_ref, because the underscore
    // is a word character.
    static const std::regex tag(R"(<object\b([^>]*)>)");
    static const std::regex nameAttr(R"re(\bname="([^"]+)")re");
    // Needs at least one character that is not blank, so windows with an empty label are left out.
    static const std::regex labelled(R"(<(label|title)>(\s*[^<\s][^<]*)</(label|title)>)");
    std::map<std::string, FormLabel> found;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied), end;
    for (; it != end; ++it) {
        if (it->is_directory()) {
            if (SkippedDir(it->path())) it.disable_recursion_pending();
            continue;
        }
        if (it->path().extension() != ".xrc") continue;
        const std::string text = mltest::ReadFile(it->path().string());
        for (auto m = std::sregex_iterator(text.begin(), text.end(), tag); m != std::sregex_iterator(); ++m) {
            const std::string attrs = (*m)[1].str();
            std::smatch name;
            if (!std::regex_search(attrs, name, nameAttr)) continue;
            // The object's own properties run up to its first child or its end.
            const std::size_t from = static_cast<std::size_t>(m->position() + m->length());
            // If one of the two is not found, its npos is the largest value and min picks the
            // other. Stopping at the first child matters: otherwise a dialog without a title would
            // take the label of a control inside it.
            const std::size_t next = std::min(text.find("<object", from), text.find("</object>", from));
            const std::string own = text.substr(from, next == std::string::npos ? std::string::npos : next - from);
            std::smatch label;
            if (std::regex_search(own, label, labelled))
                found.emplace(name[1].str(), FormLabel{XrcText(label[2].str()), it->path().string()});
        }
    }
    return found;
}

TEST(LanguageFiles, FormScannerFindsLabelledWindows) {
    mltest::TempDir dir;
    // The dialog has a title before its first child, and wxID_A gives its name ahead of its class.
    // ID_T has a value but no label and wxID_E an empty label, so neither may be reported.
    mltest::WriteFile(dir.file("f.xrc"),
                      "<resource><object class=\"wxDialog\" name=\"ID_D\"><title>T</title>"
                      "<object class=\"wxBoxSizer\"><object class=\"sizeritem\">"
                      "<object name=\"wxID_A\" class=\"wxStaticText\"><label>A</label></object></object>"
                      "<object class=\"sizeritem\"><object class=\"wxTextCtrl\" name=\"ID_T\"><value>v</value>"
                      "</object></object><object class=\"sizeritem\"><object class=\"wxStaticText\" "
                      "name=\"wxID_E\"><label></label></object></object></object></object></resource>");
    std::set<std::string> names;
    for (const auto& n : LabelledFormNames(dir.path())) names.insert(n.first);
    EXPECT_EQ(names, (std::set<std::string>{"ID_D", "wxID_A"}));
    EXPECT_EQ(XrcText("a &amp; b\\nc _File __x"), "a & b\nc &File _x");
}

TEST(LanguageFiles, EveryLabelledFormWindowIsInTheEnglishFile) {
    const auto english = Strings(kLangDir + "/keydesk_1033.lng");
    for (const auto& [name, form] : LabelledFormNames(kSourceDir)) {
        const auto it = english.find(name);
        if (it == english.end()) {
            ADD_FAILURE() << "window " << name << " (form " << form.file << ") is not in keydesk_1033.lng";
            continue;
        }
        // The English text is the form's own, misspellings corrected.
        EXPECT_TRUE(it->second == form.label || it->second == Corrected(form.label))
            << name << " in " << form.file << ": form \"" << form.label << "\", English file \"" << it->second << "\"";
    }
}

TEST(LanguageFiles, EveryLookupOfTheSourcesIsInTheEnglishFile) {
    const auto english = Strings(kLangDir + "/keydesk_1033.lng");
    const Lookups l = ScanSources(kSourceDir);
    for (const auto& [num, file] : l.numbers) {
        // These numbers must be absent from the files, so the check for presence cannot apply to
        // them.
        if (kSharedNumbers.count(num)) continue;
        // Checking the English file is enough, as SameKeysAndPlaceholdersAsEnglish holds the other
        // languages to its keys.
        EXPECT_TRUE(english.count(num)) << "text number " << num << " (looked up in " << file
                                        << ") is not in keydesk_1033.lng";
    }
    for (const auto& [key, file] : l.keys)
        EXPECT_TRUE(english.count(key)) << "key " << key << " (looked up in " << file
                                        << ") is not in keydesk_1033.lng";
}

}  // namespace

namespace {

// Chinese texts use full-width parentheses; only a menu mnemonic "(&X)" keeps
// the ASCII form that menus show.
TEST(LangFiles, ChineseTextsUseFullWidthParentheses) {
    const std::regex mnemonic(R"(\(&.\))");
    for (const auto& [key, text] : Strings(kLangDir + "/keydesk_2052.lng")) {
        // Mnemonics such as "(&F)" are cut out first, so any ASCII parenthesis left over is an
        // error. Searching by byte is sound in UTF-8, where the bytes of a multi-byte character
        // are all 0x80 or above.
        const std::string rest = std::regex_replace(text, mnemonic, "");
        EXPECT_EQ(rest.find_first_of("()"), std::string::npos) << key << "=" << text;
    }
}

// The token name is limited in bytes, not characters (a Chinese character
// takes three): the prompts say so.
TEST(LangFiles, TokenNamePromptsCountBytes) {
    const struct {
        // Must occur in the prompt exactly as written, including the blank between number and
        // unit.
        const char* file;
        const char* unit;
    } kUnits[] = {{"keydesk_3082.lng", "32 bytes"}, {"keydesk_2052.lng", "32 字节"}};
    for (const auto& u : kUnits) {
        const auto strings = Strings(kLangDir + "/" + u.file);
        for (const char* key : {"wxID_INIT_TN_STATIC", "wxID_CHTN_NEW_STATIC"}) {
            const auto it = strings.find(key);
            // Ends the test on a missing key, because the iterator is dereferenced right after.
            ASSERT_NE(it, strings.end()) << u.file << " " << key;
            EXPECT_NE(it->second.find(u.unit), std::string::npos) << u.file << " " << key << "=" << it->second;
        }
    }
}

}  // namespace
