// The general INI file class: reading (case folding, comments, values before
// any key, the first-byte check), typed access, editing and writing back.
#include "ini_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

// Here key is the name in brackets and value the name left of the equals sign. An expected text of
// "<default>" means that the entry must be absent, because the test passes that text as the
// default.
struct Lookup {
    std::string key, value, expected;
};

// One file image and what reading it must give. The lookups are checked after a failed read too,
// so a case can fix which entries were stored before the read stopped.
struct ReadCase {
    const char* name;
    std::string text;
    bool reads;
    std::vector<Lookup> lookups;  // GetValue(key, value, "<default>")
    // Compared exactly: an empty text demands that ReadFile prints nothing.
    std::string stdoutText;       // what ReadFile prints
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// ReadCase. Failure messages then show the case name.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class IniReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(IniReadTest, Reads) {
    const ReadCase& c = GetParam();
    mltest::TempDir dir;
    mltest::WriteFile(dir.file("f.ini"), c.text);
    CIniFile ini(dir.file("f.ini"));
    ::testing::internal::CaptureStdout();
    const bool ok = ini.ReadFile();
    // Moves text still held in the stdio buffer to the descriptor that the capture has redirected.
    std::fflush(stdout);
    // Fetching the text also ends the capture, so the failure messages of the checks below reach
    // the real output.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.stdoutText);
    EXPECT_EQ(ok, c.reads);
    for (const Lookup& l : c.lookups)
        EXPECT_EQ(ini.GetValue(l.key, l.value, "<default>"), l.expected) << "[" << l.key << "] " << l.value;
}

// The refused byte is printed as an unsigned decimal: tab gives 9, \xE4 gives 228 and \xEF gives
// 239. It matters at the start of a line; the same kind of byte inside a value is kept
// (Utf8ValueKept). In TabAtLineStartEndsTheRead, a=1 is stored, the tab stops the read, and c=3 is
// not reached although its line is good. The case names become test names, so they must be unique
// and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniReadTest,
    ::testing::Values(
        ReadCase{"CaseFoldedNames", "[SETTINGS]\nLANGUAGE=English\n", true,
                 {{"settings", "Language", "English"}, {"Settings", "language", "English"}}, ""},
        ReadCase{"BlanksAroundEqualsBelongToNameAndValue", "[settings]\nLanguage = English\n", true,
                 {{"settings", "Language", "<default>"}, {"settings", "Language ", " English"}}, ""},
        ReadCase{"ByteOrderMarkFailsAtOnce", "\xEF\xBB\xBF[settings]\nLanguage=English\n", false,
                 {{"settings", "Language", "<default>"}}, "Failing on char 239\n"},
        ReadCase{"TabAtLineStartEndsTheRead", "[s]\na=1\n\tb=2\nc=3\n", false,
                 {{"s", "a", "1"}, {"s", "b", "<default>"}, {"s", "c", "<default>"}}, "Failing on char 9\n"},
        ReadCase{"HighByteAtLineStartEndsTheRead", "[s]\na=1\n\xE4\xB8\xAD=2\n", false, {{"s", "a", "1"}},
                 "Failing on char 228\n"},
        ReadCase{"SemicolonAfterEqualsIsValue", "[s]\nk=v;c#d\n", true, {{"s", "k", "v;c#d"}}, ""},
        ReadCase{"SemicolonFirstMakesComment", "[s]\n;k=v\nx;y=z\n", true,
                 {{"s", ";k", "<default>"}, {"s", "k", "<default>"}, {"s", "x", "<default>"}}, ""},
        ReadCase{"LoneWordIsValueNameWithEmptyValue", "[s]\nword\n", true, {{"s", "word", ""}}, ""},
        ReadCase{"LaterLineWins", "[s]\nk=1\nK=2\n", true, {{"s", "k", "2"}}, ""},
        ReadCase{"CrLfLineEnds", "[s]\r\nk=v\r\n\r\n", true, {{"s", "k", "v"}}, ""},
        ReadCase{"ValuesBeforeAnyKeyGoToTheEmptyKey", "a=1\n[s]\nb=2\n", true, {{"", "a", "1"}, {"s", "b", "2"}},
                 ""},
        ReadCase{"RepeatedKeyValuesGoToTheFirst", "[s]\na=1\n[t]\n[s]\nb=2\n", true,
                 {{"s", "a", "1"}, {"s", "b", "2"}}, ""},
        ReadCase{"HeaderWithoutCloseBracketIgnored", "[s]\na=1\n[t\nb=2\n", true,
                 {{"s", "b", "2"}, {"t", "b", "<default>"}}, ""},
        ReadCase{"NoKeyMeansFailure", ";only a comment\n", false, {}, ""},
        ReadCase{"EmptyFileMeansFailure", "", false, {}, ""},
        ReadCase{"Utf8ValueKept", "[settings]\nLanguage=简体中文\n", true, {{"settings", "Language", "简体中文"}},
                 ""}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(CIniFile, MissingFileFails) {
    mltest::TempDir dir;
    CIniFile ini(dir.file("none.ini"));
    EXPECT_FALSE(ini.ReadFile());
}

TEST(CIniFile, CommentsGoToHeaderOrToTheCurrentKey) {
    mltest::TempDir dir;
    mltest::WriteFile(dir.file("f.ini"), ";head1\n#head2\n[s]\n;first=x\n[t]\n#second\n");
    CIniFile ini(dir.file("f.ini"));
    ASSERT_TRUE(ini.ReadFile());
    ASSERT_EQ(ini.NumHeaderComments(), 2u);
    // An index argument reads a comment, while a text argument to the same method adds one (see
    // CommentEditing). The UL suffix makes plain which of the two is meant.
    EXPECT_EQ(ini.HeaderComment(0UL), "head1");
    EXPECT_EQ(ini.HeaderComment(1UL), "head2");
    EXPECT_EQ(ini.NumKeyComments("s"), 1u);
    // The marker at the start decides the line kind: "first=x" stays a comment in spite of its
    // equals sign, and just the marker is dropped.
    EXPECT_EQ(ini.KeyComment("s", 0UL), "first=x");
    EXPECT_EQ(ini.KeyComment("t", 0UL), "second");
    // An index past the end gives "", which looks the same as an empty comment; NumKeyComments
    // tells them apart.
    EXPECT_EQ(ini.KeyComment("t", 5UL), "");
}

TEST(CIniFile, WriteFileUsesCrLfAndABlankLineAfterEachKey) {
    mltest::TempDir dir;
    mltest::WriteFile(dir.file("f.ini"), ";head\n[s]\n#note\nword\nk=v\n[t]\nx=1\n");
    CIniFile ini(dir.file("f.ini"));
    ASSERT_TRUE(ini.ReadFile());
    // WriteFile writes to the public path member, so changing it after reading redirects the
    // output and leaves the input file as it was. The output is normalised: "#note" comes back as
    // ";note", and a value with an empty text is written as its bare name.
    ini.path = dir.file("out.ini");
    ASSERT_TRUE(ini.WriteFile());
    EXPECT_EQ(mltest::ReadFile(dir.file("out.ini")),
              ";head\r\n\r\n[s]\r\n;note\r\nword\r\nk=v\r\n\r\n[t]\r\nx=1\r\n\r\n");
    // What was written reads back to the same content.
    CIniFile again(dir.file("out.ini"));
    ASSERT_TRUE(again.ReadFile());
    EXPECT_EQ(again.GetValue("s", "k"), "v");
    EXPECT_EQ(again.GetValue("s", "word", "d"), "");
    EXPECT_EQ(again.KeyComment("s", 0UL), "note");
}

// A value with neither name nor value ("=") is written as "=", not as an
// empty line that reading skips.
TEST(CIniFile, EmptyNameWithEmptyValueSurvivesWriting) {
    mltest::TempDir dir;
    mltest::WriteFile(dir.file("f.ini"), "[s]\n=\nk\n");
    CIniFile ini(dir.file("f.ini"));
    ASSERT_TRUE(ini.ReadFile());
    ASSERT_EQ(ini.NumValues("s"), 2u);
    ini.path = dir.file("out.ini");
    ASSERT_TRUE(ini.WriteFile());
    CIniFile again(dir.file("out.ini"));
    ASSERT_TRUE(again.ReadFile());
    // Had the "=" line been lost, one value would remain and "k" would move from index 1 to index
    // 0.
    ASSERT_EQ(again.NumValues("s"), 2u);
    EXPECT_EQ(again.ValueName("s", 0UL), "");
    EXPECT_EQ(again.ValueName("s", 1UL), "k");
}

TEST(CIniFile, WriteFileToAnUnwritablePathFails) {
    CIniFile ini("/nonexistent-dir/x.ini");
    ini.SetValue("s", "k", "v");
    EXPECT_FALSE(ini.WriteFile());
}

TEST(CIniFile, CaseSensitiveMode) {
    CIniFile ini;
    ini.caseInsensitive = false;
    ini.SetValue("Settings", "Language", "English");
    EXPECT_EQ(ini.GetValue("settings", "Language", "d"), "d");
    EXPECT_EQ(ini.GetValue("Settings", "language", "d"), "d");
    EXPECT_EQ(ini.GetValue("Settings", "Language", "d"), "English");
    EXPECT_EQ(ini.CheckCase("AbC"), "AbC");
    // The flag acts when names are compared, not when they are stored: "Settings" went in while it
    // was false and is found as "SETTINGS" once it is true.
    ini.caseInsensitive = true;
    EXPECT_EQ(ini.CheckCase("AbC"), "abc");
    EXPECT_EQ(ini.GetValue("SETTINGS", "LANGUAGE", "d"), "English");
}

TEST(CIniFile, SetValueCreateFlag) {
    CIniFile ini;
    EXPECT_FALSE(ini.SetValue("s", "k", "v", false));
    // A refused SetValue must not leave an empty key behind.
    EXPECT_EQ(ini.NumKeys(), 0u);
    EXPECT_TRUE(ini.SetValue("s", "k", "v"));
    EXPECT_FALSE(ini.SetValue("s", "j", "w", false));
    // With the create flag false an existing value can still be changed. The count below stays 1,
    // so the text was replaced and not appended.
    EXPECT_TRUE(ini.SetValue("s", "k", "w", false));
    EXPECT_EQ(ini.GetValue("s", "k"), "w");
    EXPECT_EQ(ini.NumValues("s"), 1u);
}

TEST(CIniFile, TypedValues) {
    CIniFile ini;
    ASSERT_TRUE(ini.SetValueI("n", "i", -42));
    ASSERT_TRUE(ini.SetValueF("n", "f", 2.5));
    ASSERT_TRUE(ini.SetValueV("n", "v", "%d,%s", 7, "x"));
    // Typed values are stored as text: -42 becomes "-42", and 2.5 gets the six decimals of "%f".
    EXPECT_EQ(ini.GetValue("n", "i"), "-42");
    EXPECT_EQ(ini.GetValue("n", "f"), "2.500000");
    EXPECT_EQ(ini.GetValueI("n", "i"), -42);
    EXPECT_EQ(ini.GetValueI("n", "none", 9), 9);
    EXPECT_DOUBLE_EQ(ini.GetValueF("n", "f"), 2.5);
    EXPECT_DOUBLE_EQ(ini.GetValueF("n", "none", 1.25), 1.25);
    int a = 0;
    char word[8] = {};
    // The result is the number of converted fields. The width in "%7s" leaves room for the
    // terminating NUL in the 8 bytes of word.
    EXPECT_EQ(ini.GetValueV("n", "v", "%d,%7s", &a, word), 2u);
    EXPECT_EQ(a, 7);
    EXPECT_STREQ(word, "x");
    EXPECT_EQ(ini.GetValueV("n", "none", "%d", &a), 0u);
    ini.SetValue("n", "empty", "");
    // An empty text counts as 0 fields, like a missing one, whereas sscanf itself returns EOF for
    // empty input.
    EXPECT_EQ(ini.GetValueV("n", "empty", "%d", &a), 0u);
}

TEST(CIniFile, SetValueVCutsAt2048Bytes) {
    CIniFile ini;
    const std::string longText(5000, 'x');
    ASSERT_TRUE(ini.SetValueV("s", "k", "%s", longText.c_str()));
    // The limit of 2048 includes the terminating NUL, which leaves 2047 characters. SetValueV
    // still returns true, so the caller is not told of the cut.
    EXPECT_EQ(ini.GetValue("s", "k").size(), 2047u);
}

TEST(CIniFile, IndexesAndDeletion) {
    CIniFile ini;
    ini.SetValue("a", "x", "1");
    ini.SetValue("a", "y", "2");
    ini.SetValue("b", "z", "3");
    // Indexes start at 0 in order of insertion: key "a" is 0 and "b" is 1; within "a", "x" is 0
    // and "y" is 1. An index out of range gives noID, "", the default, 0 or false, depending on
    // the method.
    EXPECT_EQ(ini.FindKey("B"), 1u);
    EXPECT_EQ(ini.FindKey("c"), CIniFile::noID);
    EXPECT_EQ(ini.FindValue(0, "Y"), 1u);
    EXPECT_EQ(ini.FindValue(7, "y"), CIniFile::noID);
    EXPECT_EQ(ini.KeyName(1), "b");
    EXPECT_EQ(ini.KeyName(9), "");
    EXPECT_EQ(ini.ValueName(0UL, 1UL), "y");
    EXPECT_EQ(ini.ValueName("a", 5UL), "");
    EXPECT_EQ(ini.GetValue(0UL, 1UL), "2");
    EXPECT_EQ(ini.GetValue(0UL, 5UL, "d"), "d");
    EXPECT_EQ(ini.NumValues(9UL), 0u);
    EXPECT_TRUE(ini.SetValue(0UL, 0UL, std::string("9")));
    EXPECT_FALSE(ini.SetValue(3UL, 0UL, std::string("9")));
    EXPECT_EQ(ini.GetValue("a", "x"), "9");

    EXPECT_TRUE(ini.DeleteValue("a", "x"));
    EXPECT_FALSE(ini.DeleteValue("a", "x"));
    EXPECT_FALSE(ini.DeleteValue("q", "x"));
    EXPECT_EQ(ini.GetValue("a", "y"), "2");
    EXPECT_TRUE(ini.DeleteKey("a"));
    EXPECT_FALSE(ini.DeleteKey("a"));
    EXPECT_EQ(ini.NumKeys(), 1u);
    EXPECT_EQ(ini.GetValue("b", "z"), "3");
}

TEST(CIniFile, CommentEditing) {
    CIniFile ini;
    ini.HeaderComment("h1");
    ini.HeaderComment("h2");
    EXPECT_TRUE(ini.DeleteHeaderComment(0UL));
    EXPECT_FALSE(ini.DeleteHeaderComment(4UL));
    // Deleting closes the gap: "h2" moves from index 1 to 0, so an index held across a deletion
    // may point to another comment.
    EXPECT_EQ(ini.HeaderComment(0UL), "h2");
    // Adding a comment does not create the key, unlike SetValue with its default flag; AddKeyName
    // has to come first.
    EXPECT_FALSE(ini.KeyComment("none", std::string("c")));
    const unsigned long k = ini.AddKeyName("k");
    EXPECT_TRUE(ini.KeyComment(k, std::string("c1")));
    EXPECT_TRUE(ini.KeyComment("K", std::string("c2")));
    EXPECT_EQ(ini.NumKeyComments(k), 2u);
    EXPECT_TRUE(ini.DeleteKeyComment("k", 0UL));
    EXPECT_EQ(ini.KeyComment(k, 0UL), "c2");
    EXPECT_FALSE(ini.DeleteKeyComment(k, 3UL));
    EXPECT_TRUE(ini.DeleteKeyComments("k"));
    EXPECT_EQ(ini.NumKeyComments("k"), 0u);
    EXPECT_FALSE(ini.DeleteKeyComments(8UL));
}

TEST(CIniFile, AddKeyNameAppendsEvenWhenTheNameExists) {
    CIniFile ini;
    EXPECT_EQ(ini.AddKeyName("s"), 0u);
    EXPECT_EQ(ini.AddKeyName("s"), 1u);
    // Access by name takes the first key that matches, so the second "s" stays empty and can be
    // reached by index alone.
    ini.SetValue("s", "k", "v");
    EXPECT_EQ(ini.NumValues(0UL), 1u);
    EXPECT_EQ(ini.NumValues(1UL), 0u);
}

TEST(CIniFile, EraseKeepsPathAndCaseFlag) {
    CIniFile ini("/some/path.ini");
    ini.caseInsensitive = false;
    ini.SetValue("s", "k", "v");
    ini.HeaderComment("c");
    // Erase drops keys and header comments but not the settings of the object, which can then be
    // filled or read again for the same path.
    ini.Erase();
    EXPECT_EQ(ini.NumKeys(), 0u);
    EXPECT_EQ(ini.NumHeaderComments(), 0u);
    EXPECT_EQ(ini.path, "/some/path.ini");
    EXPECT_FALSE(ini.caseInsensitive);
}

}  // namespace
