// Languages: the window's texts in the chosen language, and the
// language-selection dialog with its acceptability rule.
#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/listctrl.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "SlotsInfoPanel.h"
#include "TokenInfoPanel.h"
#include "dlg_selectlanguage.h"
#include "myframe.h"
#include "slottree.h"
#include "window_harness.h"

namespace keydesk::test {
namespace {

// Checks the window's texts, the list of languages and the storing of a choice against the
// language files themselves. Expected texts are looked up by key in the same file the window
// loads, so a reworded translation does not break a test. Files and settings are put in place
// before the window starts. Dialogs opened from the menu are modal: a script queued earlier
// answers them, and the recorder keeps what was shown, in order, for the checks that follow.
const std::string kSpanish = "keydesk_3082.lng";
// The letter is written as its two UTF-8 bytes, so the name does not depend on the encoding of
// this source.
const std::string kEspanol = "Espa\xC3\xB1ol";

std::string Utf8(const wxString& s) { return std::string(s.utf8_str()); }

// A dialog's title: an entry under the form's name wins over the number.
std::string ExpectedTitle(const std::string& file, const std::string& formName,
                          const std::string& number) {
    const std::string byName = LanguageText(file, formName);
    return byName != "<missing>" ? byName : LanguageText(file, number);
}

// Sends the event to the button as its source, so it reaches the dialog as a real click would. A
// missing button fails the test and returns before it is used.
void Click(wxWindow* dialog, int id) {
    wxWindow* button = dialog->FindWindow(id);
    ASSERT_NE(nullptr, button);
    wxCommandEvent click(wxEVT_BUTTON, id);
    click.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(click);
}

// Chooses `name` in the dialog's combo box as a user would, then OK.
DialogRecorder::Script ChooseLanguage(const std::string& name) {
    // The name is captured by value, since the script runs after this function has returned.
    return [name](wxDialog* d) {
        auto* dialog = dynamic_cast<wxSelectLanguageDlg*>(d);
        ASSERT_NE(nullptr, dialog);
        wxComboBox* combo = dialog->languageCombo;
        ASSERT_NE(nullptr, combo);
        ASSERT_TRUE(combo->SetStringSelection(wxString::FromUTF8(name))) << name;
        // The selection was made from code, so the text event a user would cause is sent by hand.
        // It must come before OK, because the dialog takes over the chosen language when it
        // handles this event.
        wxCommandEvent text(wxEVT_TEXT, combo->GetId());
        text.SetString(wxString::FromUTF8(name));
        text.SetEventObject(combo);
        combo->GetEventHandler()->ProcessEvent(text);
        Click(dialog, wxID_OK);
    };
}

// Returns after the handler has finished, including any modal dialog it opened, so the record can
// be checked straight away.
void SendMenu(wxMainFrame* frame, const char* xrcName) {
    wxCommandEvent menu(wxEVT_MENU, XRCID(xrcName));
    frame->GetEventHandler()->ProcessEvent(menu);
}

TEST(WindowLanguage, SpanishTextsInMenusTreePanelsAndDialogs) {
    KeydeskWindow w;
    w.Ctl({"init", "--slots", "2"});
    w.Insert(1, "Alpha");
    w.InstallLanguageFiles();
    // The first value leaves hiding off, so the empty second slot does not matter here; 3082
    // selects the Spanish file.
    w.WriteSettings(0, 3082);
    ASSERT_TRUE(w.Start());
    wxMainFrame* frame = w.frame();

    EXPECT_EQ(LanguageText(kSpanish, "133"), Utf8(frame->GetTitle()));
    EXPECT_EQ(LanguageText(kSpanish, "128"), Utf8(frame->GetMenuBar()->GetMenuLabel(0)));
    EXPECT_EQ(LanguageText(kSpanish, "130"), Utf8(frame->GetMenuBar()->GetMenuLabel(2)));
    EXPECT_EQ(LanguageText(kSpanish, "57666"),
              Utf8(frame->GetMenuBar()->GetLabel(XRCID("ID_MENUITEM_SELECT"))));
    EXPECT_EQ(LanguageText(kSpanish, "10107"), w.TextOf(w.tree()->rootItem));
    // GetColumn fills this item with the heading of column 0.
    wxListItem column;
    ASSERT_TRUE(w.tree()->slotsInfoPanel->list->GetColumn(0, column));
    EXPECT_EQ(LanguageText(kSpanish, "10100"), Utf8(column.GetText()));

    w.Select(w.NodeOfSlot(1));
    wxTokenInfoPanel* panel = w.tree()->tokenInfoPanel;
    EXPECT_EQ(LanguageText(kSpanish, "10112"), KeydeskWindow::Cell(panel->list, 0, 0));
    EXPECT_EQ(LanguageText(kSpanish, "10005"), Utf8(panel->loginButton->GetLabel()));
    wxTreeItemIdValue cookie;
    EXPECT_EQ(LanguageText(kSpanish, "10108"),
              w.TextOf(w.tree()->GetFirstChild(w.NodeOfSlot(1), cookie)));

    SendMenu(frame, "ID_MENUITEM_ABOUT");
    SendMenu(frame, "ID_MENUITEM_SELECT");  // no script: answered with Cancel
    // Two entries are expected, one per menu command and in that order.
    const auto& shown = w.dialogs().shown();
    ASSERT_EQ(2u, shown.size());
    EXPECT_EQ("wxAboutDlg", shown[0].className);
    EXPECT_EQ(ExpectedTitle(kSpanish, "ID_DIALOG_ABOUT", "10137"), shown[0].title);
    EXPECT_EQ("wxSelectLanguageDlg", shown[1].className);
    EXPECT_EQ(ExpectedTitle(kSpanish, "ID_DIALOG_SELECT_LANGUAGE", "10138"), shown[1].title);
    EXPECT_EQ(SettingsBytes(0, 3082), w.ReadSettings()) << "a cancelled choice writes nothing";
}

TEST(WindowLanguage, DialogListsLanguageFilesAndSelectsCurrent) {
    KeydeskWindow w;
    w.Ctl({"init", "--slots", "1"});
    w.InstallLanguageFiles();
    // Files that are not language files of keydesk.
    for (const char* name : {"other_1033.lng", "keydesk_0.lng", "keydesk_abc.lng"}) {
        std::ofstream(w.langDir() + name) << "[settings]\nCodePage=1\nLanguage=Bogus\n[strings]\n";
    }
    // The directory and the link have well-formed names, so they are told apart by their kind and
    // not by the name.
    ASSERT_EQ(0, RunCommand({"mkdir", w.langDir() + "keydesk_77.lng"}).exitCode);
    ASSERT_EQ(0, RunCommand({"ln", "-s", w.langDir() + "keydesk_1033.lng",
                             w.langDir() + "keydesk_1034.lng"})
                     .exitCode);
    w.WriteSettings(0, 3082);
    ASSERT_TRUE(w.Start());

    // The dialog is built but not shown; the list and the current choice are already there after
    // construction.
    auto* dialog = new wxSelectLanguageDlg(3082, w.frame());
    ASSERT_NE(nullptr, dialog->languageCombo);
    std::vector<std::string> listed;
    for (unsigned i = 0; i < dialog->languageCombo->GetCount(); ++i)
        listed.push_back(Utf8(dialog->languageCombo->GetString(i)));
    // Sorted because the order in the combo box is not part of this check. By bytes, English comes
    // before the Spanish name and the Chinese one, starting with E7, comes last.
    std::sort(listed.begin(), listed.end());
    // The three display names; the symbolic link, the directory and the
    // misnamed files are not listed.
    const std::vector<std::string> expected = {"English", kEspanol,
                                               "\xE7\xAE\x80\xE4\xBD\x93\xE4\xB8\xAD\xE6\x96\x87"};
    EXPECT_EQ(expected, listed);
    EXPECT_EQ(kEspanol, Utf8(dialog->languageCombo->GetStringSelection()));
    EXPECT_EQ(3082, dialog->selectedCode);
    dialog->Destroy();

    auto* other = new wxSelectLanguageDlg(1031, w.frame());  // no file for 1031
    EXPECT_EQ(wxNOT_FOUND, other->languageCombo->GetSelection());
    // With no file for the code asked for, nothing is selected and the code falls back to 1033.
    EXPECT_EQ(1033, other->selectedCode);
    other->Destroy();
}

// One name put into the combo box, with the value expected in the global flag SelectLanguage and
// the code the dialog should hold.
struct AcceptCase {
    const char* name;
    int acceptable;
    long code;  // selectedCode afterwards (1033 before the choice)
};

TEST(WindowLanguage, AcceptabilityRuleOnTypedAndChosenNames) {
    KeydeskWindow w;
    w.Ctl({"init", "--slots", "1"});
    w.InstallLanguageFiles();
    ASSERT_TRUE(w.Start());
    // A name sorting before English is refused: D comes before E, and the empty name before any
    // other. Francais starts with F and passes, but as no file has that name the code stays 1033.
    const AcceptCase cases[] = {
        {"English", 1, 1033},
        {"Espa\xC3\xB1ol", 1, 3082},
        {"\xE7\xAE\x80\xE4\xBD\x93\xE4\xB8\xAD\xE6\x96\x87", 1, 2052},
        {"Deutsch", 0, 1033},   // sorts before "English": refused
        {"Dansk", 0, 1033},
        {"Francais", 1, 1033},  // typed, not listed: the flag changes, the code does not
        {"", 0, 1033},
    };
    for (const AcceptCase& c : cases) {
        // A new dialog for each case, so the code starts from 1033 and nothing carries over from
        // the name before.
        auto* dialog = new wxSelectLanguageDlg(1033, w.frame());
        SelectLanguage = c.acceptable ? 0 : 1;  // the opposite, to see the change
        wxCommandEvent text(wxEVT_TEXT, dialog->languageCombo->GetId());
        text.SetString(wxString::FromUTF8(c.name));
        // The handler is called directly with the text in the event; the combo box itself is not
        // changed, which allows names it does not list.
        dialog->OnComboTextChanged(text);
        EXPECT_EQ(c.acceptable, SelectLanguage) << c.name;
        EXPECT_EQ(c.code, dialog->selectedCode) << c.name;
        dialog->Destroy();
    }
}

TEST(WindowLanguage, ChoosingSpanishStoresItAndRelabels) {
    KeydeskWindow w;
    w.Ctl({"init", "--slots", "1"});
    w.Insert(1, "Alpha");
    w.InstallLanguageFiles();
    w.WriteSettings(0, 1033);
    ASSERT_TRUE(w.Start());
    // Queued before the menu command, which does not return until the dialog has been answered.
    w.dialogs().QueueScript(ChooseLanguage(kEspanol));
    SendMenu(w.frame(), "ID_MENUITEM_SELECT");
    EXPECT_FALSE(w.dialogs().guardFired());
    const auto& shown = w.dialogs().shown();
    ASSERT_EQ(2u, shown.size());
    EXPECT_EQ("wxSelectLanguageDlg", shown[0].className);
    // The second dialog is the message after the choice. Its text and title are already Spanish,
    // so the language was switched before it was shown.
    EXPECT_EQ(LanguageText(kSpanish, "5039"), shown[1].message);
    EXPECT_EQ(LanguageText(kSpanish, "133"), shown[1].title);
    // The language changes from 1033 to 3082 while the first value stays 0.
    EXPECT_EQ(SettingsBytes(0, 3082), w.ReadSettings());
    EXPECT_EQ(LanguageText(kSpanish, "10107"), w.TextOf(w.tree()->rootItem));
    EXPECT_EQ(LanguageText(kSpanish, "128"), Utf8(w.frame()->GetMenuBar()->GetMenuLabel(0)));
    EXPECT_EQ(LanguageText(kSpanish, "133"), Utf8(w.frame()->GetTitle()));
}

TEST(WindowLanguage, ChoosingNameBeforeEnglishIsRefused) {
    KeydeskWindow w;
    w.Ctl({"init", "--slots", "1"});
    // Installs the English file alone; the block below adds a second language made from it.
    w.InstallLanguageFiles({"keydesk_1033.lng"});
    {
        std::ifstream in(LanguageSourceDir() + "/keydesk_1033.lng");
        std::string content((std::istreambuf_iterator<char>(in)), {});
        const size_t at = content.find("Language=English");
        ASSERT_NE(std::string::npos, at);
        // Both strings have 16 characters, so just the display name differs and the file stays a
        // complete language file.
        content.replace(at, 16, "Language=Deutsch");
        std::ofstream(w.langDir() + "keydesk_1031.lng") << content;
    }
    w.WriteSettings(0, 1033);
    ASSERT_TRUE(w.Start());
    // The name is listed and can be selected, so the refusal comes from the ordering rule, D
    // before E, and not from a missing entry.
    w.dialogs().QueueScript(ChooseLanguage("Deutsch"));
    SendMenu(w.frame(), "ID_MENUITEM_SELECT");
    const auto& shown = w.dialogs().shown();
    ASSERT_EQ(2u, shown.size());
    EXPECT_EQ("The selected language is invalid! Please re select", shown[1].message);
    // A refused choice leaves the stored language as it was.
    EXPECT_EQ(SettingsBytes(0, 1033), w.ReadSettings());
}

TEST(WindowLanguage, NoLanguageFileReportsIt) {
    KeydeskWindow w;
    w.Ctl({"init", "--slots", "1"});
    // No language files are installed, so the window starts with its built-in English texts, and
    // the message and title below are given literally.
    ASSERT_TRUE(w.Start());
    SendMenu(w.frame(), "ID_MENUITEM_SELECT");
    const auto& shown = w.dialogs().shown();
    ASSERT_EQ(1u, shown.size()) << "the selection dialog is not shown";
    EXPECT_EQ("Not find language file!", shown[0].message);
    EXPECT_EQ("Corvane Keydesk(User)", shown[0].title);
}

}  // namespace
}  // namespace keydesk::test
