// Language tables: loading a language file, the settings it carries, the
// lookups with their defaults, the lazy initialisation and its fallback to
// the English file.
#include "multilang.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace {

using talvo::MultiLanguage;

// Drives the language tables through throwaway files and in-memory texts. The plain and
// parameterized cases build MultiLanguage objects of their own, so path, prefix, table and the
// tried-once flag start clean. The SingleObjectTest cases go through the free functions, which
// share one object per process, and so run their bodies in a child process. Wherever a file is
// found by code page, the directory is set first, because the file name is built from it.
const char* const kEnglish =
    "[settings]\nCodePage=1033\nLanguage=English\n"
    "[strings]\n133=Corvane Keydesk(User)\n5036=Not find language file!\n";

// One language text and the state expected after loading it by file name and from memory. In the
// failing rows code page and language are back at 1033 and English, while the font may keep what
// was read before the failure.
struct FileCase {
    const char* name;
    std::string text;
    // Also the expected InitTried after LoadData, and the opposite of UseDefaults.
    bool loads;
    unsigned long codePage;  // after the load
    std::string language;
    std::string fontFace;
    unsigned long fontHeight;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// FileCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class LanguageFileTest : public ::testing::TestWithParam<FileCase> {};

// Loaded as "keydesk_1033.lng" from a directory, and from memory.
TEST_P(LanguageFileTest, SettingsAndResult) {
    const FileCase& c = GetParam();
    mltest::TempDir dir;
    // The name says 1033 whatever the text says, so a row with CodePage=2052 shows that the
    // reported value comes from the settings section.
    mltest::WriteFile(dir.file("keydesk_1033.lng"), c.text);

    MultiLanguage byName;
    byName.SetPath(dir.path());
    EXPECT_EQ(byName.Load("keydesk", 1033), c.loads);

    // A second object, so nothing left by the load from the file can hide a difference in
    // LoadData.
    MultiLanguage fromMemory;
    EXPECT_EQ(fromMemory.LoadData(c.text.c_str()), c.loads);
    // A refused text does not count as an initialisation, so the flag stays false on a fresh
    // object.
    EXPECT_EQ(fromMemory.InitTried(), c.loads);

    for (MultiLanguage* ml : {&byName, &fromMemory}) {
        EXPECT_EQ(ml->IsLoaded(), c.loads);
        EXPECT_EQ(ml->UseDefaults(), !c.loads);
        EXPECT_EQ(ml->CodePage(), c.codePage);
        EXPECT_EQ(ml->LanguageName(), c.language);
        EXPECT_EQ(ml->FontFace(), c.fontFace);
        EXPECT_EQ(ml->FontHeight(), c.fontHeight);
        // A failed load leaves the defaults for every text.
        if (!c.loads) {
            EXPECT_EQ(ml->GetString(133UL, "dflt"), "dflt");
        }
    }
}

// The code page entry must exist but need not be a number: "  42abc" gives 42 and "abc" gives 0,
// and both load. Failing rows return to 1033 and English even where the text held something else,
// as with Language=X. The lambda turns the row name into the test name, so names must be unique
// and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, LanguageFileTest,
    ::testing::Values(
        FileCase{"Complete", "[settings]\nCodePage=3082\nLanguage=Español\nFontFace=Arial\nFontHeight=12\n[strings]\n1=a\n",
                 true, 3082, "Español", "Arial", 12},
        FileCase{"CodePageFromFileNotFromName", "[settings]\nCodePage=2052\nLanguage=中文\n[strings]\n", true, 2052,
                 "中文", "Tahoma", 8},
        FileCase{"CodePageReadLikeAtol", "[settings]\nCodePage=  42abc\nLanguage=X\n[strings]\n", true, 42, "X",
                 "Tahoma", 8},
        FileCase{"CodePageWithoutDigitsIsZero", "[settings]\nCodePage=abc\nLanguage=X\n[strings]\n", true, 0, "X",
                 "Tahoma", 8},
        FileCase{"NoFontFaceGivesTahoma", "[settings]\nCodePage=1033\nLanguage=English\nFontHeight=10\n[strings]\n",
                 true, 1033, "English", "Tahoma", 10},
        FileCase{"NoLanguageFails", "[settings]\nCodePage=2052\n[strings]\n", false, 1033, "English", "Tahoma", 8},
        FileCase{"NoCodePageFails", "[settings]\nLanguage=X\n[strings]\n", false, 1033, "English", "Tahoma", 8},
        FileCase{"NoSettingsFails", "[strings]\n1=a\n", false, 1033, "English", "Tahoma", 8},
        // The font read before the missing section stays.
        FileCase{"NoStringsFailsKeepsFont", "[settings]\nCodePage=1033\nLanguage=English\nFontFace=Arial\n", false,
                 1033, "English", "Arial", 8},
        FileCase{"DuplicateKeyFails", "[settings]\nCodePage=1033\nLanguage=English\n[strings]\n1=a\n1=b\n", false,
                 1033, "English", "Tahoma", 8},
        FileCase{"EmptyHeaderFails", "[settings]\nCodePage=1033\nLanguage=English\n[strings]\n[]\n", false, 1033,
                 "English", "Tahoma", 8}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

// One lookup by number or by key; rows with a key leave the number at 0, where it is ignored.
struct LookupCase {
    const char* what;
    unsigned long number;
    const char* key;  // null: look up by number
    std::string expected;
};

TEST(MultiLanguage, LookupsOfALoadedTable) {
    MultiLanguage ml;
    // The doubled backslash puts a backslash and an n into the text, which the table turns into a
    // line break. Count sits in the settings section, apart from the strings that the lookups
    // search.
    ASSERT_TRUE(ml.LoadData(
        "[settings]\nCodePage=1033\nLanguage=English\nCount=7\n"
        "[strings]\n133=\n5036=Not find\\nfile\nwxID_OK=OK!\nnum=  12x\n-1=minus one\n"));
    // The number is turned into a 32-bit signed key: 4294967295 becomes "-1" and finds "minus
    // one". An entry that exists but is empty wins over the default; only a missing one gives
    // "default".
    const LookupCase cases[] = {
        {"empty entry gives empty text", 133, nullptr, ""},
        {"entry with escape", 5036, nullptr, "Not find\nfile"},
        {"missing number gives default", 5039, nullptr, "default"},
        {"key", 0, "wxID_OK", "OK!"},
        {"missing key gives default", 0, "wxID_CANCEL", "default"},
        {"settings are not the current section", 0, "CodePage", "default"},
        {"number formatted signed", 4294967295UL, nullptr, "minus one"},
    };
    for (const LookupCase& c : cases) {
        const std::string got = c.key ? ml.GetString(std::string(c.key), "default") : ml.GetString(c.number, "default");
        EXPECT_EQ(got, c.expected) << c.what;
    }
    // Leading spaces are skipped and reading stops at the x, so "  12x" gives 12. The default 5 is
    // for a missing entry, not for an unreadable one.
    EXPECT_EQ(ml.GetNumber("num", 5), 12u);
    EXPECT_EQ(ml.GetNumber("none", 5), 5u);
    EXPECT_EQ(ml.GetNumber(133UL, 5), 0u);  // empty text: atol gives 0
}

TEST(MultiLanguage, FailedLoadDropsThePreviousTable) {
    MultiLanguage ml;
    ASSERT_TRUE(ml.LoadData("[settings]\nCodePage=3082\nLanguage=Español\n[strings]\n133=Hola\n"));
    EXPECT_EQ(ml.GetString(133UL, "Hello"), "Hola");
    // The text has no Language, so it is refused as a whole: neither its own 133=x nor the earlier
    // Hola can be found afterwards.
    EXPECT_FALSE(ml.LoadData("[settings]\nCodePage=2052\n[strings]\n133=x\n"));
    EXPECT_EQ(ml.GetString(133UL, "Hello"), "Hello");
    // 1033 is the default here; the two texts named 3082 and 2052.
    EXPECT_EQ(ml.CodePage(), 1033u);
    EXPECT_EQ(ml.LanguageName(), "English");
    EXPECT_TRUE(ml.UseDefaults());
}

// A slash is added unless the directory ends in a backslash, so "/l/" gets a second one. The code
// page is written unsigned, unlike the signed keys of the number lookup.
TEST(MultiLanguage, FileNames) {
    struct Case {
        std::string dir;
        std::string prefix;
        unsigned long codePage;
        std::string name;
    } cases[] = {
        {"/l", "keydesk", 1033, "/l/keydesk_1033.lng"},
        {"/l/", "keydesk", 2052, "/l//keydesk_2052.lng"},       // a second slash
        {"C:\\l\\", "keydesk", 3082, "C:\\l\\keydesk_3082.lng"},  // no slash after a backslash
        {"/l", "keydesk", 4294967295UL, "/l/keydesk_4294967295.lng"},  // unsigned here
    };
    for (const Case& c : cases) {
        MultiLanguage ml;
        ml.SetPath(c.dir);
        EXPECT_EQ(ml.FileName(c.prefix, c.codePage), c.name);
    }
}

TEST(MultiLanguage, LoadByCodePageNeedsADirectory) {
    MultiLanguage ml;
    EXPECT_FALSE(ml.Load("keydesk", 1033));
    EXPECT_FALSE(ml.IsLoaded());
}

TEST(MultiLanguage, SetCodePageLoadsAtOnce) {
    mltest::TempDir dir;
    mltest::WriteFile(dir.file("keydesk_3082.lng"),
                      "[settings]\nCodePage=3082\nLanguage=Español\n[strings]\n133=Hola\n");
    MultiLanguage ml;
    ml.SetPath(dir.path());
    ml.SetPrefix("keydesk");
    // Path and prefix must already be set, since this call builds the file name and loads in one
    // step.
    EXPECT_TRUE(ml.SetCodePage(3082));
    EXPECT_EQ(ml.GetString(133UL, "Hello"), "Hola");
    // The failed switch does not keep the Spanish table. The directory holds no English file
    // either, so the 1033 below is the default and not a loaded value.
    EXPECT_FALSE(ml.SetCodePage(2052));  // no such file
    EXPECT_EQ(ml.CodePage(), 1033u);
    EXPECT_EQ(ml.GetString(133UL, "Hello"), "Hello");
}

TEST(MultiLanguage, InitializeWithoutBackslashInWorkingDirectoryFails) {
    // Without a directory the working directory is searched for a
    // backslash, which a Linux path does not have.
    MultiLanguage ml;
    ml.SetPrefix("keydesk");
    EXPECT_FALSE(ml.Initialize());
    // The flag is set even though the attempt failed, which is what keeps later lookups from
    // trying again.
    EXPECT_TRUE(ml.InitTried());
    EXPECT_TRUE(ml.UseDefaults());
    // A failed search leaves no guessed directory behind.
    EXPECT_TRUE(ml.Path().empty());
}

TEST(MultiLanguage, InitializeDropsALoadedTable) {
    MultiLanguage ml;
    ASSERT_TRUE(ml.LoadData("[settings]\nCodePage=3082\nLanguage=Español\n[strings]\n133=Hola\n"));
    // The old table goes even when nothing takes its place, so calling this after a successful
    // load can lose the translations.
    EXPECT_FALSE(ml.Initialize());  // no directory, and no backslash in the working directory
    EXPECT_FALSE(ml.IsLoaded());
    EXPECT_TRUE(ml.UseDefaults());
    EXPECT_EQ(ml.GetString(133UL, "Hello"), "Hello");
}

// ---- the single object and the free functions ------------------------------
// Each case runs in a fresh process (death-test style "threadsafe"
// re-executes the test binary), so the single object starts untouched.

class SingleObjectTest : public ::testing::Test {
protected:
    // The re-executed child runs this set-up too. GoogleTest restores its flags after each test,
    // so the style is set per test and does not leak into others.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The body makes its own temporary directory, removed before the exit.
#define EXPECT_IN_FRESH_PROCESS(body)                                       \
    EXPECT_EXIT(                                                            \
        {                                                                   \
            { body; }                                                       \
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);              \
        },                                                                  \
        ::testing::ExitedWithCode(0), "")

TEST_F(SingleObjectTest, WithoutAnyFileEveryLookupGivesItsDefault) {
    // A failed expectation in the child turns into exit code 1, which the parent reports as a
    // failure. The first lookup already runs the lazy initialisation, which finds no file. A null
    // default comes back as empty text.
    EXPECT_IN_FRESH_PROCESS({
        EXPECT_EQ(talvo::__(133, "Corvane Keydesk(User)"), "Corvane Keydesk(User)");
        EXPECT_EQ(talvo::___("wxID_OK", "OK"), "OK");
        EXPECT_EQ(talvo::__(1, nullptr), "");
        EXPECT_EQ(talvo::ml_getLanguageName(), "English");
        EXPECT_EQ(talvo::ml_getFontFaceName(), "Tahoma");
        EXPECT_EQ(talvo::ml_getFontHeight(), 8u);
        EXPECT_TRUE(talvo::ml_getInstance()->InitTried());
    });
}

TEST_F(SingleObjectTest, FirstLookupFallsBackToTheEnglishFile) {
    // The failed code page leaves InitTried false, so the fallback is still open. The lookup of
    // 5036 then loads keydesk_1033.lng and answers from it instead of returning "default".
    EXPECT_IN_FRESH_PROCESS({
        mltest::TempDir dir;
        mltest::WriteFile(dir.file("keydesk_1033.lng"), kEnglish);
        talvo::ml_setPath(dir.path());
        talvo::ml_setPrefix("keydesk");
        EXPECT_FALSE(talvo::ml_setCodePage(9999));  // no such file
        EXPECT_FALSE(talvo::ml_getInstance()->InitTried());
        EXPECT_EQ(talvo::__(5036, "default"), "Not find language file!");
        EXPECT_EQ(talvo::ml_getCodePage(), 1033u);
    });
}

TEST_F(SingleObjectTest, FallbackHappensOnlyOnce) {
    // The first lookup uses up the single attempt while the directory is still empty. The English
    // file written afterwards is therefore not noticed, and the second lookup still gives "d".
    EXPECT_IN_FRESH_PROCESS({
        mltest::TempDir dir;
        talvo::ml_setPath(dir.path());
        talvo::ml_setPrefix("keydesk");
        EXPECT_FALSE(talvo::ml_setCodePage(9999));
        EXPECT_EQ(talvo::__(133, "d"), "d");  // tries 1033, which is missing
        mltest::WriteFile(dir.file("keydesk_1033.lng"), kEnglish);
        EXPECT_EQ(talvo::__(133, "d"), "d");  // not tried again
    });
}

TEST_F(SingleObjectTest, LoadAndLoadDataReplaceTheTable) {
    // ml_load takes a complete file name, so neither path nor prefix is set. Entry 133 goes from
    // the Chinese text to the English one and, after the refused empty text, to the default "x".
    EXPECT_IN_FRESH_PROCESS({
        mltest::TempDir dir;
        mltest::WriteFile(dir.file("any.lng"), "[settings]\nCodePage=2052\nLanguage=中文\n[strings]\n133=用户\n");
        EXPECT_TRUE(talvo::ml_load(dir.file("any.lng")));
        EXPECT_EQ(talvo::__(133, "User"), "用户");
        EXPECT_EQ(talvo::ml_getCodePage(), 2052u);
        EXPECT_TRUE(talvo::ml_loadData(kEnglish));
        EXPECT_EQ(talvo::__(133, "x"), "Corvane Keydesk(User)");
        // Every load attempt drops the table first, a refused empty text too.
        EXPECT_FALSE(talvo::ml_loadData(""));
        EXPECT_EQ(talvo::__(133, "x"), "x");
    });
}

TEST_F(SingleObjectTest, FirstUseFromManyThreads) {
    // Code page 9999 has no file, so the table is empty and the fallback is left for the threads
    // to trigger together. The body is a single macro argument: a comma outside parentheses would
    // split it.
    EXPECT_IN_FRESH_PROCESS({
        mltest::TempDir dir;
        mltest::WriteFile(dir.file("keydesk_1033.lng"), kEnglish);
        talvo::ml_getInstance()->SetPath(dir.path());
        talvo::ml_getInstance()->SetPrefix("keydesk");
        talvo::ml_getInstance()->SetCodePage(9999);
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&wrong] {
                // A thread that looked into the table before the fallback load had finished would
                // get "d" and be counted. The count is read only after all threads have been
                // joined.
                if (talvo::__(133, "d") != "Corvane Keydesk(User)") ++wrong;
            });
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(wrong.load(), 0);
    });
}

}  // namespace
