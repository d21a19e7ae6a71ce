// File > Token library…: the modules p11-kit lists (a private p11-kit
// configuration), "Other file…", the per-user keydesk.conf, and the next
// start loading the stored module.
#include <gtest/gtest.h>
#include <wx/choicdlg.h>
#include <wx/filedlg.h>
#include <wx/listbox.h>
#include <wx/menu.h>
#include <wx/modalhook.h>
#include <wx/xrc/xmlres.h>

#include <fstream>
#include <sstream>

#include "module_choice.h"
#include "myframe.h"
#include "support/p11kit_config.h"
#include "support/paths.h"
#include "window_harness.h"

namespace keydesk::test {
namespace {

const std::string kDash = "  \xE2\x80\x94  ";

void SendMenu(wxMainFrame* frame, const char* xrcName) {
    wxCommandEvent menu(wxEVT_MENU, XRCID(xrcName));
    frame->GetEventHandler()->ProcessEvent(menu);
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Records the next file dialog and answers it with Cancel. (GTK's file
// chooser reports a path set from a hook only after its own loop ran, so a
// picked file cannot be handed back without showing it.)
class FileDialogSpy : public wxModalDialogHook {
public:
    FileDialogSpy() { Register(); }
    ~FileDialogSpy() override { Unregister(); }
    int asked = 0;
    std::string message, wildcard;

protected:
    int Enter(wxDialog* dialog) override {
        auto* f = dynamic_cast<wxFileDialog*>(dialog);
        if (f == nullptr) return wxID_NONE;
        ++asked;
        message = std::string(f->GetMessage().utf8_str());
        wildcard = std::string(f->GetWildcard().utf8_str());
        return wxID_CANCEL;
    }
    void Exit(wxDialog*) override {}
};

// Picks the row whose text starts with `prefix` and presses OK; records the rows.
ModalHook::Script PickRow(const std::string& prefix, std::vector<std::string>& rows, std::string& title) {
    return [&rows, &title, prefix](wxDialog* d) {
        auto* choice = dynamic_cast<wxSingleChoiceDialog*>(d);
        ASSERT_NE(nullptr, choice);
        title = std::string(d->GetTitle().utf8_str());
        wxListBox* list = nullptr;
        for (wxWindow* child : d->GetChildren())
            if (list == nullptr) list = dynamic_cast<wxListBox*>(child);
        ASSERT_NE(nullptr, list);
        int pick = -1;
        for (unsigned i = 0; i < list->GetCount(); ++i) {
            rows.push_back(std::string(list->GetString(i).utf8_str()));
            if (pick < 0 && rows.back().rfind(prefix, 0) == 0) pick = static_cast<int>(i);
        }
        ASSERT_GE(pick, 0) << prefix;
        choice->SetSelection(pick);
        choice->EndModal(wxID_OK);
    };
}

TEST(WindowTokenLibrary, ListsP11KitModulesAndStoresTheChoice) {
    TempDir config("keydesk-config");
    ScopedEnv xdg("XDG_CONFIG_HOME", config.path());
    PrivateP11KitConfig p11kit;
    p11kit.Register("keydesk-softhsm", SoftHsmLibraryPath());
    KeydeskWindow w;
    w.Ctl({"init", "--slots", "1"});
    ASSERT_TRUE(w.Start());
    EXPECT_EQ("Token &library\xE2\x80\xA6",
              std::string(w.frame()->GetMenuBar()->GetLabel(XRCID("ID_MENUITEM_TOKENLIBRARY")).utf8_str()));

    std::vector<std::string> rows;
    std::string title;
    w.dialogs().QueueScript(PickRow("keydesk-softhsm", rows, title));
    SendMenu(w.frame(), "ID_MENUITEM_TOKENLIBRARY");
    EXPECT_FALSE(w.dialogs().guardFired());
    EXPECT_EQ("Token library", title);
    const std::vector<std::string> expected = {"p11-kit-proxy" + kDash + P11KitProxyPath(),
                                               "keydesk-softhsm" + kDash + SoftHsmLibraryPath(),
                                               "Other file\xE2\x80\xA6"};
    EXPECT_EQ(expected, rows);
    const auto shown = w.dialogs().shown();
    ASSERT_EQ(2u, shown.size());
    // KEYDESK_TOKEN_LIBRARY (the soft token) still comes first: the message says so.
    EXPECT_EQ("The token library is saved; keydesk loads it from its next start.\n"
              "While KEYDESK_TOKEN_LIBRARY or --module names another library, that one is loaded instead.",
              shown[1].message);
    const std::string conf = ReadAll(config.path() + "/keydesk/keydesk.conf");
    EXPECT_NE(conf.find("\nmodule=" + SoftHsmLibraryPath() + "\n"), std::string::npos) << conf;

    // Cancel leaves the stored choice alone.
    w.dialogs().Clear();
    SendMenu(w.frame(), "ID_MENUITEM_TOKENLIBRARY");  // no script: answered with Cancel
    EXPECT_EQ(UserChosenModule().value_or(""), SoftHsmLibraryPath());
    ASSERT_EQ(1u, w.dialogs().shown().size());
}

TEST(WindowTokenLibrary, OtherFileAsksForAFileAndTheNextStartLoadsTheChoice) {
    TempDir config("keydesk-config");
    ScopedEnv xdg("XDG_CONFIG_HOME", config.path());
    PrivateP11KitConfig p11kit;  // nothing registered: the proxy and "Other file…"
    KeydeskWindow w;
    w.Ctl({"init", "--slots", "1"});
    w.Insert(1, "Chosen");
    ASSERT_TRUE(w.Start());

    FileDialogSpy files;
    std::vector<std::string> rows;
    std::string title;
    w.dialogs().QueueScript(PickRow("Other file", rows, title));
    SendMenu(w.frame(), "ID_MENUITEM_TOKENLIBRARY");
    EXPECT_EQ(2u, rows.size());
    EXPECT_EQ(1, files.asked);
    EXPECT_EQ("Choose a PKCS#11 module", files.message);
    EXPECT_EQ("PKCS#11 modules (*.so)|*.so;*.so.*|All files|*", files.wildcard);
    // Cancelled: nothing stored, no message.
    EXPECT_FALSE(UserChosenModule().has_value());
    EXPECT_EQ(1u, w.dialogs().shown().size());

    // What the dialog stores for a picked file is used from the next start,
    // without KEYDESK_TOKEN_LIBRARY; --module still comes before it.
    ASSERT_TRUE(SaveUserChosenModule(SimTokenLibraryPath()));
    ScopedEnv noLibrary("KEYDESK_TOKEN_LIBRARY", std::nullopt);
    CmdResult r = RunCommand({KEYDESK_TEST_PROGRAM, "--list", "--token", "pkcs11:token=Chosen"});
    EXPECT_EQ(0, r.exitCode) << Describe(r);
    EXPECT_EQ("", r.err);
    r = RunCommand({KEYDESK_TEST_PROGRAM, "--list", "--token", "pkcs11:token=Other"});
    EXPECT_EQ("No token matches the URI!\n", r.err);
    r = RunCommand({KEYDESK_TEST_PROGRAM, "--module", w.workDir() + "/none.so", "--list", "--slot", "1"});
    EXPECT_EQ(15, r.exitCode) << Describe(r);
    EXPECT_EQ("The token library cannot be loaded!\n", r.err);
}

}  // namespace
}  // namespace keydesk::test
