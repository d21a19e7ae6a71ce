// The language library's INI reader: line kinds, escapes, section rules,
// both load paths and the write-back.
#include "inifile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace {

using talvo::IniFile;
using talvo::IniSection;

// What GetString returns for an absent key. It is an ordinary text, so a stored value equal to it
// cannot be told from absence, as the case ValueEqualToMarkerLooksAbsent shows.
const std::string kMissing = "DEFAULT_F94174A7C1D94A0E9D57739193CF18CC";

struct Expect {
    std::string section;
    std::string key;
    std::string value;  // kMissing: the key must be absent
};

// The expectations hold after a failed load as well: a load that stops at a bad line keeps what it
// had stored up to there. Each section named in expects must exist, even where its key must be
// absent.
struct LoadCase {
    const char* name;
    std::string text;
    bool loads;
    std::vector<Expect> expects;
    std::vector<std::string> absentSections;
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class IniLoadTest : public ::testing::TestWithParam<LoadCase> {};

void CheckExpectations(const IniFile& ini, const LoadCase& c) {
    for (const Expect& e : c.expects) {
        const IniSection* s = ini.GetSection(e.section);
        // The pointer is used on the next line, so a missing section has to end the checks here.
        // ASSERT macros return from the enclosing function, which therefore must return void.
        ASSERT_NE(s, nullptr) << "section [" << e.section << "]";
        EXPECT_EQ(s->GetString(e.key), e.value) << "[" << e.section << "] key '" << e.key << "'";
    }
    for (const std::string& name : c.absentSections) EXPECT_EQ(ini.GetSection(name), nullptr) << name;
}

TEST_P(IniLoadTest, FromMemory) {
    const LoadCase& c = GetParam();
    IniFile ini;
    // Passing a const char* makes Load take the argument as the INI text itself; a std::string, as
    // in FromFile, is taken as a path. Dropping c_str() would try to open a file with the case
    // text as its name.
    EXPECT_EQ(ini.Load(c.text.c_str()), c.loads);
    CheckExpectations(ini, c);
}

TEST_P(IniLoadTest, FromFile) {
    const LoadCase& c = GetParam();
    mltest::TempDir dir;
    const std::string path = dir.file("case.ini");
    mltest::WriteFile(path, c.text);
    IniFile ini;
    // The same table must hold for both ways of loading. Empty input is left out of it, because
    // there they differ: an empty text fails, while an empty file loads.
    EXPECT_EQ(ini.Load(path), c.loads);
    CheckExpectations(ini, c);
}

// One backslash, so that the cases spell out the bytes of the file without a second layer of C++
// escaping.
const std::string BS = "\\";

// Doubling protects a backslash from being read as an escape: x, two backslashes, t gives x, one
// backslash, t, while a single backslash before t gives a tab. The last "]" closes a header, so
// "[b]c] tail" names "b]c". This also removes the CR after "[s]", but values are not trimmed and
// keep theirs: "k=v\r\n" gives "v\r". A duplicate key stops the load, with the first value kept
// and later lines unread.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniLoadTest,
    ::testing::Values(
        LoadCase{"BlankAfterEqualsStaysInValue", "[settings]\nCodePage = 1252\n", true,
                 {{"settings", "CodePage", " 1252"}, {"settings", "CodePage ", kMissing}}, {}},
        LoadCase{"SecondEqualsBelongsToValue", "[s]\na=b=c\n", true, {{"s", "a", "b=c"}}, {}},
        LoadCase{"LeadingEqualsGivesEmptyKey", "[s]\n=v\n", true, {{"s", "", "v"}}, {}},
        LoadCase{"KeyTrimmedValueNot", "[s]\n \t key \t=  v \n", true, {{"s", "key", "  v "}}, {}},
        LoadCase{"CommentsAndPlainLinesIgnored",
                 "[s]\n;x=1\n  # y=2\n\t;z=3\nnoequals\nk=v;w#u\n   \n", true,
                 {{"s", ";x", kMissing},
                  {"s", "x", kMissing},
                  {"s", "# y", kMissing},
                  {"s", "noequals", kMissing},
                  {"s", "k", "v;w#u"}},
                 {}},
        LoadCase{"EscapedLineFeed", "[s]\nk=one" + BS + "ntwo\n", true, {{"s", "k", "one\ntwo"}}, {}},
        LoadCase{"EscapedCrAndTab", "[s]\nk=a" + BS + "rb" + BS + "tc\n", true, {{"s", "k", "a\rb\tc"}}, {}},
        LoadCase{"DoubledBackslashBeforeT", "[s]\nk=x" + BS + BS + "t\nj=x" + BS + "t\n", true,
                 {{"s", "k", "x" + BS + "t"}, {"s", "j", "x\t"}}, {}},
        LoadCase{"DoubledBackslashBeforeNAndR", "[s]\nn=" + BS + BS + "n\nr=" + BS + BS + "r\n", true,
                 {{"s", "n", BS + "n"}, {"s", "r", BS + "r"}}, {}},
        LoadCase{"FourBackslashesBecomeOne", "[s]\nk=a" + BS + BS + BS + BS + "b\n", true,
                 {{"s", "k", "a" + BS + "b"}}, {}},
        LoadCase{"OtherBackslashesAndQuotesKept", "[s]\nk=\"" + BS + "x\"\n", true,
                 {{"s", "k", "\"" + BS + "x\""}}, {}},
        LoadCase{"EmptyHeaderFails", "[a]\nk=v\n[]\nj=w\n", false,
                 {{"a", "k", "v"}, {"a", "j", kMissing}}, {}},
        LoadCase{"DuplicateKeyFailsAtSecond", "[s]\nk=1\nk=2\nm=3\n", false,
                 {{"s", "k", "1"}, {"s", "m", kMissing}}, {}},
        LoadCase{"RepeatedSectionMerges", "[strings]\na=1\n[other]\nb=2\n[strings]\nc=3\n", true,
                 {{"strings", "a", "1"}, {"strings", "c", "3"}, {"other", "b", "2"}}, {}},
        LoadCase{"RepeatedSectionDuplicateKeyFails", "[strings]\na=1\n[strings]\na=2\n", false,
                 {{"strings", "a", "1"}}, {}},
        LoadCase{"CrLfLinesKeepCrInValuesOnly", "[s]\r\nk=v\r\n  j  =w\r\n", true,
                 {{"s", "k", "v\r"}, {"s", "j", "w\r"}}, {"s\r"}},
        LoadCase{"LastLineWithoutLineFeed", "[s]\nk=v", true, {{"s", "k", "v"}}, {}},
        LoadCase{"KeysAreCaseSensitive", "[settings]\nCodePage=1033\n", true,
                 {{"settings", "codepage", kMissing}, {"settings", "CodePage", "1033"}}, {"Settings"}},
        LoadCase{"HeaderNameKeepsBlanksAndInnerBracket", "[ a ]\nk=1\n[b]c] tail\nj=2\n", true,
                 {{" a ", "k", "1"}, {"b]c", "j", "2"}}, {"a", "b"}},
        LoadCase{"HeaderAfterBlanks", "  \t[s]\nk=v\n", true, {{"s", "k", "v"}}, {}},
        // A key line before any header is dropped; the load goes on.
        LoadCase{"KeyBeforeFirstHeaderSkipped", "k=v\nj=w\n[s]\na=1\n", true,
                 {{"s", "a", "1"}, {"s", "k", kMissing}}, {""}},
        // A header without "]" is ignored, and so are the keys under it
        // until the next good header: they are not filed elsewhere.
        LoadCase{"HeaderWithoutCloseBracketSkipsItsKeys",
                 "[s]\na=1\n[broken\nb=2\na=3\n[t]\nc=4\n", true,
                 {{"s", "a", "1"}, {"s", "b", kMissing}, {"t", "c", "4"}}, {"broken", "[broken"}},
        LoadCase{"HeaderWithOnlyOpenBracket", "[\nk=v\n[s]\nj=w\n", true, {{"s", "j", "w"}}, {""}},
        LoadCase{"ValueEqualToMarkerLooksAbsent", "[s]\nk=" + kMissing + "\n", true,
                 {{"s", "k", kMissing}}, {}}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

TEST(IniFileLoad, EmptyTextFailsAndKeepsContent) {
    IniFile ini;
    ASSERT_TRUE(ini.Load("[s]\nk=v\n"));
    // The empty text is refused before the old sections are cleared, so the earlier table stays
    // usable.
    EXPECT_FALSE(ini.Load(""));
    ASSERT_NE(ini.GetSection("s"), nullptr);
    EXPECT_EQ(ini.GetSection("s")->GetString("k"), "v");
}

TEST(IniFileLoad, MissingFileFailsAndKeepsContent) {
    mltest::TempDir dir;
    IniFile ini;
    ASSERT_TRUE(ini.Load("[s]\nk=v\n"));
    EXPECT_FALSE(ini.Load(dir.file("no-such-file.lng")));
    ASSERT_NE(ini.GetSection("s"), nullptr);
}

TEST(IniFileLoad, DirectoryFailsAndKeepsContent) {
    mltest::TempDir dir;
    IniFile ini;
    ASSERT_TRUE(ini.Load("[s]\nk=v\n"));
    // On Linux a directory can be opened for reading and the error comes with the read itself, so
    // this is a different failure from a missing file. The old content must survive it too.
    EXPECT_FALSE(ini.Load(dir.path()));
    ASSERT_NE(ini.GetSection("s"), nullptr);
    EXPECT_EQ(ini.GetSection("s")->GetString("k"), "v");
}

TEST(IniFileLoad, EmptyFileLoadsWithoutSections) {
    mltest::TempDir dir;
    mltest::WriteFile(dir.file("empty.ini"), "");
    IniFile ini;
    ASSERT_TRUE(ini.Load("[s]\nk=v\n"));
    // Unlike an empty text, an empty file counts as a successful load and clears the earlier
    // sections. Output then gives 0: with no section there is not even a terminating NUL to count.
    EXPECT_TRUE(ini.Load(dir.file("empty.ini")));
    EXPECT_EQ(ini.SectionCount(), 0u);
    EXPECT_EQ(ini.Output(nullptr), 0u);
}

TEST(IniFileLoad, NewLoadClearsPreviousSections) {
    IniFile ini;
    ASSERT_TRUE(ini.Load("[a]\nk=v\n"));
    // A successful load replaces the table; sections merge just within one text.
    ASSERT_TRUE(ini.Load("[b]\nk=v\n"));
    EXPECT_EQ(ini.GetSection("a"), nullptr);
    EXPECT_NE(ini.GetSection("b"), nullptr);
}

TEST(IniFileLoad, FileWithNulBytesDoesNotStop) {
    mltest::TempDir dir;
    // The length must be given, since the literal would otherwise end at its NUL: 4 bytes for the
    // header line, 6 for k and 4 for j make 14.
    mltest::WriteFile(dir.file("nul.ini"), std::string("[s]\nk=a\0b\nj=c\n", 14));
    IniFile ini;
    EXPECT_TRUE(ini.Load(dir.file("nul.ini")));
    ASSERT_NE(ini.GetSection("s"), nullptr);
    EXPECT_EQ(ini.GetSection("s")->GetString("j"), "c");
    // The write-back counts every byte, the NUL inside the value too.
    const std::size_t n = ini.Output(nullptr);
    std::string buf(n, '\x7f');
    EXPECT_EQ(ini.Output(buf.data()), n);
    // The sizes add up to 5 for the header, 5 for j, 7 for k with its inner NUL, and 1 for the
    // terminating NUL, which is 18.
    EXPECT_EQ(buf, std::string("[s]\r\nj=c\r\nk=a\0b\r\n\0", 18));
}

TEST(IniSection, AddKeepsSetReplaces) {
    IniSection s("x");
    EXPECT_TRUE(s.AddKeyValue("k", "1"));
    // AddKeyValue refuses an existing key and keeps the old value, which lets a loader notice
    // duplicates; SetString overwrites or creates.
    EXPECT_FALSE(s.AddKeyValue("k", "2"));
    EXPECT_EQ(s.GetString("k"), "1");
    EXPECT_TRUE(s.SetString("k", "3"));
    EXPECT_EQ(s.GetString("k"), "3");
    EXPECT_TRUE(s.SetString("new", "4"));
    EXPECT_EQ(s.GetString("new"), "4");
    EXPECT_EQ(s.GetString("none"), kMissing);
}

TEST(IniSection, NumberKeysAreTheirDecimalText) {
    struct Case {
        unsigned long number;
        const char* key;
    } cases[] = {{133, "133"}, {0, "0"}, {101129, "101129"}, {2147483647UL, "2147483647"},
                 // formatted as a signed 32-bit number
                 {4294967295UL, "-1"}, {2147483648UL, "-2147483648"}};
    for (const Case& c : cases) {
        IniSection s("strings");
        EXPECT_TRUE(s.AddKeyValue(c.number, "v"));
        EXPECT_EQ(s.GetString(std::string(c.key)), "v") << c.key;
        EXPECT_EQ(s.GetString(c.number), "v") << c.key;
        // The number and its decimal text are one and the same key, so adding the text form after
        // the number is a duplicate.
        EXPECT_FALSE(s.AddKeyValue(std::string(c.key), "w")) << c.key;
    }
}

TEST(IniOutput, SectionsAndKeysInByteOrderWithCrLf) {
    IniFile ini;
    ASSERT_TRUE(ini.Load("[b]\n2=two\n10=ten\n1=one\n[a]\nk=v\n"));
    // Called with a null pointer, Output just counts, so a caller sizes the buffer first and then
    // calls again to fill it. Keys sort as text: "10" comes before "2" because '1' is less than
    // '2'.
    const std::size_t n = ini.Output(nullptr);
    const std::string expected = "[a]\r\nk=v\r\n[b]\r\n1=one\r\n10=ten\r\n2=two\r\n";
    ASSERT_EQ(n, expected.size() + 1);  // + the terminating NUL
    // Four spare bytes with a known filler reveal a write beyond the reported count.
    std::string buf(n + 4, '\x7f');
    EXPECT_EQ(ini.Output(buf.data()), n);
    EXPECT_EQ(buf.substr(0, n - 1), expected);
    EXPECT_EQ(buf[n - 1], '\0');
    EXPECT_EQ(buf[n], '\x7f');  // nothing written past the count
}

TEST(IniOutput, SectionCountsWithoutNulAndWritesNoMore) {
    IniSection s("s");
    s.AddKeyValue("k", "v");
    s.AddKeyValue("a", "");
    EXPECT_EQ(s.Output(nullptr), 9u);  // "a=\r\n" + "k=v\r\n"
    std::string buf(9, '#');
    // A section writes no terminating NUL; the file's Output adds one after its last section. The
    // returned count is the way to find the end here.
    EXPECT_EQ(s.Output(buf.data()), 9u);
    EXPECT_EQ(buf, "a=\r\nk=v\r\n");
}

TEST(IniOutput, ValuesAreWrittenAsStoredWithoutEscapes) {
    IniFile ini;
    ASSERT_TRUE(ini.Load(("[s]\nk=a" + BS + "nb\n").c_str()));
    std::string buf(ini.Output(nullptr), '\0');
    ini.Output(buf.data());
    // The stored line feed goes out as it is, so the value spreads over two lines: "k=a" and "b".
    EXPECT_EQ(std::string(buf.c_str()), "[s]\r\nk=a\nb\r\n");
}

TEST(IniFile, CreateSection) {
    IniFile ini;
    EXPECT_EQ(ini.CreateSection(""), nullptr);
    IniSection* a = ini.CreateSection("a");
    ASSERT_NE(a, nullptr);
    // Asking for an existing name returns the same object, which is how a repeated header merges
    // into its earlier section. An empty name gives null.
    EXPECT_EQ(ini.CreateSection("a"), a);
    EXPECT_EQ(ini.GetSection("a"), a);
    ini.ClearUp();
    EXPECT_EQ(ini.GetSection("a"), nullptr);
}

// Flag 1 trims the front, 2 the end and 3 both. Space, tab and CR are removed, but a text made up
// of nothing else is left unchanged, as the case " \t\r " shows.
TEST(RemoveSpaceChar, Table) {
    struct Case {
        std::string in;
        int flags;
        std::string out;
    } cases[] = {
        {" \t\ra b \t\r", 1, "a b \t\r"}, {" \t\ra b \t\r", 2, " \t\ra b"}, {" \t\ra b \t\r", 3, "a b"},
        {" \t\r ", 3, " \t\r "},          {"", 3, ""},                      {"ab", 3, "ab"},
        {"\na\n", 3, "\na\n"},  // line feeds are not among the characters removed
    };
    for (const Case& c : cases) {
        std::string s = c.in;
        talvo::RemoveSpaceChar(s, c.flags);
        EXPECT_EQ(s, c.out) << "flags " << c.flags;
    }
}

// After each replacement the search starts again at the front, so "aaaa" goes to "aaa", "aa" and
// then "a", where a single pass would give "aa". In the same way five backslashes shrink to one.
// If the replacement contains the pattern this would not end, hence the stop after one step: "ab"
// gives "abb".
TEST(ReplaceString, RestartsFromTheBeginning) {
    struct Case {
        std::string text, from, to, out;
    } cases[] = {
        {"", "a", "b", ""},
        {"abc", "x", "y", "abc"},
        {"aaaa", "aa", "a", "a"},  // each result is searched again
        {BS + BS + BS + BS + BS, BS + BS, BS, BS},
        {"xaay", "a", "", "xy"},
        {"ab", "b", "bb", "abb"},  // a replacement holding its pattern ends after one step
    };
    for (const Case& c : cases) {
        std::string s = c.text;
        talvo::ReplaceString(s, c.from, c.to);
        EXPECT_EQ(s, c.out) << c.text;
    }
}

}  // namespace
