// The window layer's model helpers, without a display: settings file,
// language file discovery and acceptability, and the panels' value texts.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <wx/file.h>
#include <wx/intl.h>

#include "language_list.h"
#include "settings_file.h"
#include "support/command.h"
#include "support/env.h"
#include "token_text.h"

namespace keydesk::test {
namespace {

// Calls the helpers behind the window directly, with files built in temporary directories or with
// plain values. The settings tests put raw bytes on disk with Write, run ReadSettingsFile or
// WriteSettingsFile, and compare the resulting fields and the bytes read back with what Record
// builds. The language tests parse file names, judge language names and scan a directory of good
// and bad files. The text tests map versions, flags and sizes to the strings shown to the user.
std::vector<unsigned char> Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// Truncates first, so the file holds exactly the given bytes and a later comparison of the whole
// content is valid.
void Write(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Builds the file layout: two 32-bit integers in the machine's byte order, the hide value at
// offset 0 and the language at offset 4. On a little-endian machine Record(1, 2052) gives 01 00 00
// 00 04 08 00 00.
std::vector<unsigned char> Record(int32_t hide, int32_t language) {
    std::vector<unsigned char> b(8);
    std::memcpy(b.data(), &hide, 4);
    std::memcpy(b.data() + 4, &language, 4);
    return b;
}

struct ReadCase {
    const char* name;
    std::vector<unsigned char> content;
    int32_t hide, language;
};

TEST(SettingsFile, ReadsWhatIsPresent) {
    // A field counts when all four of its bytes are present: four bytes give hide 1 and the
    // default language, three bytes leave hide at 0. Bytes after the eighth are ignored. In the
    // last case 0A 0C 00 00 is 0x0C0A, which is 3082.
    const ReadCase cases[] = {
        {"full", Record(1, 2052), 1, 2052},
        {"language zero reads as English", Record(1, 0), 1, 1033},
        {"hide two kept", Record(2, 3082), 2, 3082},
        {"four bytes", {1, 0, 0, 0}, 1, 1033},
        {"three bytes", {1, 0, 0}, 0, 1033},
        {"empty", {}, 0, 1033},
        {"longer file", {0, 0, 0, 0, 0x0A, 0x0C, 0, 0, 9, 9}, 0, 3082},
    };
    for (const ReadCase& c : cases) {
        TempDir dir;
        const std::string path = dir.File("TvoMgr.cfg");
        Write(path, c.content);
        wxFile file;
        SettingsRecord r;
        EXPECT_TRUE(ReadSettingsFile(path, dir.path() + "/", 1033, file, r)) << c.name;
        EXPECT_EQ(c.hide, r.hideEmptySlots) << c.name;
        EXPECT_EQ(c.language, r.languageCode) << c.name;
        // The caller lends the wxFile, and it must come back closed.
        EXPECT_FALSE(file.IsOpened()) << c.name;
        EXPECT_EQ(c.content, Bytes(path)) << c.name << ": reading never writes";
    }
}

TEST(SettingsFile, FirstStartCreatesEightBytes) {
    // Two different codes show that the stored language comes from the argument and is not a fixed
    // default.
    for (int32_t system : {1033, 2052}) {
        TempDir dir;
        const std::string path = dir.File("TvoMgr.cfg");
        wxFile file;
        SettingsRecord r;
        ASSERT_TRUE(ReadSettingsFile(path, dir.path() + "/", system, file, r));
        EXPECT_EQ(0, r.hideEmptySlots);
        EXPECT_EQ(system, r.languageCode);
        EXPECT_EQ(Record(0, system), Bytes(path));
    }
}

TEST(SettingsFile, MissingDirectoryGivesZeroes) {
    TempDir dir;
    wxFile file;
    // Starts with fives, so the zeroes below prove that a failed read clears the record instead of
    // leaving it alone.
    SettingsRecord r{5, 5};
    EXPECT_FALSE(ReadSettingsFile(dir.File("nodir/TvoMgr.cfg"), dir.File("nodir/"), 1033, file, r));
    EXPECT_EQ(0, r.hideEmptySlots);
    EXPECT_EQ(0, r.languageCode);
}

TEST(SettingsFile, WritesOnlyWhenLanguageAccepted) {
    TempDir dir;
    const std::string path = dir.File("TvoMgr.cfg");
    Write(path, Record(0, 1033));
    wxFile file;
    // The second argument alone decides here: the same record is refused with false and stored
    // with true.
    EXPECT_FALSE(WriteSettingsFile(path, false, file, SettingsRecord{1, 3082}));
    EXPECT_EQ(Record(0, 1033), Bytes(path));
    EXPECT_TRUE(WriteSettingsFile(path, true, file, SettingsRecord{1, 3082}));
    EXPECT_EQ(Record(1, 3082), Bytes(path));
    EXPECT_FALSE(file.IsOpened());
    // A longer file is overwritten at offset 0, not truncated.
    Write(path, {9, 9, 9, 9, 9, 9, 9, 9, 7, 7});
    EXPECT_TRUE(WriteSettingsFile(path, true, file, SettingsRecord{0, 1033}));
    std::vector<unsigned char> expected = Record(0, 1033);
    expected.push_back(7);
    expected.push_back(7);
    EXPECT_EQ(expected, Bytes(path));
}

// Simplified and Singapore Chinese give 2052, and the other languages tried fall back to 1033.
// Spanish does too, although 3082 is a valid stored code.
TEST(SettingsFile, SystemLanguageMapping) {
    EXPECT_EQ(2052, LanguageCodeForSystemLanguage(wxLANGUAGE_CHINESE_SIMPLIFIED));
    EXPECT_EQ(2052, LanguageCodeForSystemLanguage(wxLANGUAGE_CHINESE_SINGAPORE));
    EXPECT_EQ(1033, LanguageCodeForSystemLanguage(wxLANGUAGE_CHINESE_TRADITIONAL));
    EXPECT_EQ(1033, LanguageCodeForSystemLanguage(wxLANGUAGE_SPANISH));
    EXPECT_EQ(1033, LanguageCodeForSystemLanguage(wxLANGUAGE_ENGLISH_US));
}

TEST(LanguageList, CodeOfFileName) {
    // The number is read after an underscore and stops at the first character that is not a digit,
    // so 12x gives 12. No number, or one too large for a long, gives 0. The my_ case rules out
    // parsing from the first underscore, since "keydesk_2052" does not start with a digit.
    const std::pair<const char*, long> cases[] = {
        {"keydesk_1033.lng", 1033}, {"keydesk_0.lng", 0},        {"keydesk_abc.lng", 0},
        {"my_keydesk_2052.lng", 2052}, {"keydesk.lng", 0},        {"keydesk_12x.lng", 12},
        {"keydesk_99999999999999999999.lng", 0}};
    for (const auto& c : cases) EXPECT_EQ(c.second, LanguageCodeOfFileName(c.first)) << c.first;
}

TEST(LanguageList, AcceptabilityIsAnOrderingTest) {
    // The results match a bytewise "not less than English". "Eng" is a prefix and so sorts lower,
    // "Englisi" is higher because i follows h, and lower case sorts after upper case. The name
    // starting with E7 passes only if bytes compare as unsigned.
    const std::pair<const char*, bool> cases[] = {
        {"English", true},       {"Espa\xC3\xB1ol", true}, {"Francais", true},
        {"Deutsch", false},      {"Dansk", false},         {"", false},
        {"Eng", false},          {"Englisi", true},        {"\xE7\xAE\x80", true},
        {"Zulu", true},          {"Catala", false},        {"english", true}};
    for (const auto& c : cases) EXPECT_EQ(c.second, LanguageNameAcceptable(c.first)) << c.first;
}

void WriteLanguage(const std::string& path, const std::string& name) {
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // scan reads it.
    std::ofstream(path) << "[settings]\nCodePage=1\nLanguage=" << name << "\n[strings]\n1=x\n";
}

TEST(LanguageList, ScanFindsLanguageFilesOnly) {
    TempDir dir;
    const std::string d = dir.path() + "/";
    WriteLanguage(d + "keydesk_1033.lng", "English");
    WriteLanguage(d + "keydesk_3082.lng", "Espa\xC3\xB1ol");
    WriteLanguage(d + "keydesk_4000.lng", "English");  // same name twice
    WriteLanguage(d + "other_1031.lng", "Other");
    WriteLanguage(d + "keydesk_0.lng", "Zero");
    WriteLanguage(d + "keydesk_abc.lng", "Abc");
    WriteLanguage(d + "keydesk_1040.txt", "Text");
    std::ofstream(d + "keydesk_1041.lng") << "[settings]\nCodePage=1\n[strings]\n";  // no name
    ASSERT_EQ(0, RunCommand({"mkdir", d + "keydesk_1042.lng"}).exitCode);
    // The link has a valid name and a valid target, so being a link is the one reason left to skip
    // it.
    ASSERT_EQ(0, RunCommand({"ln", "-s", d + "keydesk_3082.lng", d + "keydesk_1043.lng"}).exitCode);

    LanguageScan scan = ScanLanguageDirectory(d, 3082);
    std::vector<std::string> names = scan.names;
    // The directory's listing order is not fixed, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"English", "English", "Espa\xC3\xB1ol"}), names);
    // Must stop the test on -1, because the next line uses the value as an index.
    ASSERT_GE(scan.selectedIndex, 0);
    EXPECT_EQ("Espa\xC3\xB1ol", scan.names[scan.selectedIndex]);
    EXPECT_EQ(3082, scan.selectedCode);
    // Three files are listed, but the codes are keyed by name and "English" occurs twice.
    EXPECT_EQ(2u, scan.codes.size());
    // The first file listed with a name keeps its code.
    const long englishCode = scan.codes.at("English");
    EXPECT_TRUE(englishCode == 1033 || englishCode == 4000);

    LanguageScan other = ScanLanguageDirectory(d, 2052);
    EXPECT_EQ(-1, other.selectedIndex);
    // Files were found but none has code 2052, so the code falls back to 1033. A scan that finds
    // no file at all gives 0 instead, as checked below.
    EXPECT_EQ(1033, other.selectedCode);

    EXPECT_EQ(0, ScanLanguageDirectory(dir.File("missing/"), 1033).selectedCode);
    TempDir empty;
    EXPECT_EQ(0, ScanLanguageDirectory(empty.path() + "/", 1033).selectedCode);
}

TEST(TokenText, VersionMappings) {
    const std::pair<const char*, const char*> hardware[] = {
        {"4.00", "2.00"}, {"1.00", "1.0 (Ostrel-K7 and Ostrel-M21)"}, {"4.01", "4.01"},
        {"2.05", "2.05"}, {"64.35", "64.35"}};
    for (const auto& c : hardware) EXPECT_EQ(c.second, DisplayHardwareVersion(c.first)) << c.first;
    // Hardware and firmware have separate mappings: 64.35 is translated here but passes unchanged
    // as hardware, and 4.00 the other way round. Values without a mapping are shown as they are.
    const std::pair<const char*, const char*> firmware[] = {
        {"64.35", "4.0.01"}, {"64.08", "4.0.01"}, {"16.17", "1.0.11"}, {"4.00", "4.00"},
        {"64.36", "64.36"},  {"1.00", "1.00"}};
    for (const auto& c : firmware) EXPECT_EQ(c.second, DisplayFirmwareVersion(c.first)) << c.first;
}

TEST(TokenText, SlotFlags) {
    // The hex part shows the low 32 bits, so 0x1000000005 prints as 5, with the names for bits 1
    // and 4. A bit without a name, such as 0x10, appears in the number alone.
    const std::pair<unsigned long, const char*> cases[] = {
        {0, "[0x00000000]"},
        {1, "[0x00000001] CKF_TOKEN_PRESENT"},
        {6, "[0x00000006] CKF_REMOVABLE_DEVICE | CKF_HW_SLOT"},
        {7, "[0x00000007] CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT"},
        {0x10, "[0x00000010]"},
        {0x1000000005UL, "[0x00000005] CKF_TOKEN_PRESENT | CKF_HW_SLOT"}};
    for (const auto& c : cases) EXPECT_EQ(c.second, SlotFlagsText(c.first)) << c.first;
}

TEST(TokenText, NumbersAndMemory) {
    EXPECT_EQ("6 bytes", PinLengthText(6, "bytes"));
    // The length is shown as a signed 32-bit number, so all ones reads as -1.
    EXPECT_EQ("-1 \xE5\xAD\x97\xE8\x8A\x82", PinLengthText(0xFFFFFFFFUL, "\xE5\xAD\x97\xE8\x8A\x82"));
    EXPECT_EQ("64 kb", MemoryKbText(65536));
    // Division by 1024 drops the remainder: 1023 gives 0 and 2047 gives 1.
    EXPECT_EQ("0 kb", MemoryKbText(1023));
    EXPECT_EQ("1 kb", MemoryKbText(2047));
    EXPECT_TRUE(MemoryReported(0));
    EXPECT_TRUE(MemoryReported(65536));
    // This value means that the token does not tell its memory size, while 0 counts as a real
    // answer.
    EXPECT_FALSE(MemoryReported(CK_UNAVAILABLE_INFORMATION));
    // CK_EFFECTIVELY_INFINITE (0) is a number like any other here.
    EXPECT_EQ("0 kb", MemoryKbText(CK_EFFECTIVELY_INFINITE));
}

}  // namespace
}  // namespace keydesk::test
