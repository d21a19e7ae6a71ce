// The settings file as the main window reads and writes it.
#include <unistd.h>

#include <gtest/gtest.h>
#include <wx/xrc/xmlres.h>

#include "myframe.h"
#include "slottree.h"
#include "window_harness.h"

namespace keydesk::test {
namespace {

// Starts the main window with different settings files and compares the settings in memory, the
// tree and the raw bytes on disk. Slots, language files and settings must be in place before
// Start, which reads them. A missing file is created at the first start, and an existing one is
// left as it is by reading. Toggling the hide setting changes the tree at once, but reaches the
// file only when SelectLanguage is set and the path can be written.
TEST(WindowSettings, FirstStartWritesHideZeroAndEnglish) {
    KeydeskWindow w;
    // LC_ALL outranks LANG, so it has to be unset for the next line to decide the system language.
    ScopedEnv lcAll("LC_ALL", std::nullopt);
    ScopedEnv lang("LANG", std::string("en_US.UTF-8"));
    w.Ctl({"init", "--slots", "1"});
    w.InstallLanguageFiles();
    ASSERT_TRUE(w.ReadSettings().empty());
    ASSERT_TRUE(w.Start());
    EXPECT_EQ(SettingsBytes(0, 1033), w.ReadSettings());
    EXPECT_EQ("Slot list", w.TextOf(w.tree()->rootItem));
}

TEST(WindowSettings, HideOneLanguageZeroHidesEmptySlotsInEnglish) {
    KeydeskWindow w;
    w.Ctl({"init", "--slots", "3"});
    w.Insert(2, "Beta");
    w.InstallLanguageFiles();
    w.WriteSettings(1, 0);
    ASSERT_TRUE(w.Start());
    // The 0 in the file becomes 1033 in memory only; the last check of this test finds the 0 still
    // on disk.
    EXPECT_EQ(1033, w.frame()->settings->languageCode);
    EXPECT_EQ(1, w.frame()->settings->hideEmptySlots);
    // Must hold before the next line takes element 0.
    ASSERT_EQ(1u, w.SlotNodes().size());
    EXPECT_EQ(2u, w.DataOf(w.SlotNodes()[0])->slotId);
    EXPECT_EQ("Slot list", w.TextOf(w.tree()->rootItem));
    EXPECT_EQ("&File", std::string(w.frame()->GetMenuBar()->GetMenuLabel(0).utf8_str()));
    EXPECT_EQ(SettingsBytes(1, 0), w.ReadSettings()) << "reading never writes";
}

TEST(WindowSettings, ToggleHideWithoutChosenLanguageLeavesFile) {
    KeydeskWindow w;
    w.Ctl({"init", "--slots", "2"});
    w.Insert(1, "Alpha");
    w.WriteSettings(0, 1033);
    ASSERT_TRUE(w.Start());
    ASSERT_EQ(2u, w.SlotNodes().size());

    wxCommandEvent toggle(wxEVT_MENU, XRCID("ID_MENUITEM_HIDEEMPTYSLOT"));
    w.frame()->GetEventHandler()->ProcessEvent(toggle);
    w.Pump(50);
    EXPECT_EQ(1u, w.SlotNodes().size()) << "the tree changes at once";
    EXPECT_EQ(1, w.frame()->hideEmptySlots);
    // The file still says 0, so without a chosen language the toggle lasts for this run only.
    EXPECT_EQ(SettingsBytes(0, 1033), w.ReadSettings());

    w.frame()->GetEventHandler()->ProcessEvent(toggle);
    w.Pump(50);
    EXPECT_EQ(2u, w.SlotNodes().size());
    EXPECT_EQ(SettingsBytes(0, 1033), w.ReadSettings());
}

TEST(WindowSettings, ToggleHideAfterChosenLanguageIsStored) {
    KeydeskWindow w;
    w.Ctl({"init", "--slots", "2"});
    w.Insert(1, "Alpha");
    w.InstallLanguageFiles();
    w.WriteSettings(0, 1033);
    ASSERT_TRUE(w.Start());
    // Set after Start and directly, without the language dialog; this is what separates this test
    // from the one above, where the same toggle writes nothing.
    SelectLanguage = 1;  // as after choosing an acceptable language in this run
    wxCommandEvent toggle(wxEVT_MENU, XRCID("ID_MENUITEM_HIDEEMPTYSLOT"));
    w.frame()->GetEventHandler()->ProcessEvent(toggle);
    EXPECT_EQ(SettingsBytes(1, 1033), w.ReadSettings());
}

// The language directory's path runs through a regular file: neither reading
// nor writing the settings can succeed, whatever the process's rights (root
// included, where modes alone would not stop it).
TEST(WindowSettings, UnwritableLanguageDirectoryGivesZeroes) {
    KeydeskWindow w;
    w.Ctl({"init", "--slots", "1"});
    w.Insert(1, "Alpha");
    // The trailing slashes have to go, because touch cannot create a regular file under a name
    // that ends in a slash.
    std::string dir = w.langDir();
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    ASSERT_EQ(0, RunCommand({"rm", "-rf", dir}).exitCode);
    ASSERT_EQ(0, RunCommand({"touch", dir}).exitCode);
    // Confirms the setup: with a regular file in the middle of the path, the settings file cannot
    // be reached.
    ASSERT_NE(0, access(w.settingsPath().c_str(), F_OK));
    ASSERT_TRUE(w.Start());
    EXPECT_EQ(0, w.frame()->settings->hideEmptySlots);
    EXPECT_EQ(0, w.frame()->settings->languageCode);
    EXPECT_TRUE(w.ReadSettings().empty());
    // Start-up goes on with zeroed settings and still lists the slot.
    EXPECT_EQ(1u, w.SlotNodes().size());
    // A change of a setting cannot write the file either.
    wxCommandEvent toggle(wxEVT_MENU, XRCID("ID_MENUITEM_HIDEEMPTYSLOT"));
    w.frame()->GetEventHandler()->ProcessEvent(toggle);
    EXPECT_TRUE(w.ReadSettings().empty());
}

}  // namespace
}  // namespace keydesk::test
