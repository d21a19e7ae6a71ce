// Screenshots of the main window with each right-hand panel and of three
// dialogs, on the demo token. Saves PNGs into $KEYDESK_SCREENSHOT_DIR (the `screenshots` build
// target points it at docs/screenshots), else into a temporary folder.
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/textctrl.h>

#include "DataMgrPanel.h"
#include "FingerOpn.h"
#include "SlotInfoPanel.h"
#include "SlotsInfoPanel.h"
#include "TokenInfoPanel.h"
#include "ViewValueDlg.h"
#include "myframe.h"
#include "slot.h"
#include "slotmgr.h"
#include "slottree.h"
#include "window_harness.h"

namespace keydesk::test {
namespace {

// Width and height of a PNG file, from its header.
std::pair<int, int> PngSize(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char header[24] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    if (!in || header[1] != 'P' || header[2] != 'N' || header[3] != 'G') return {0, 0};
    const auto be32 = [&](int at) {
        return (header[at] << 24) | (header[at + 1] << 16) | (header[at + 2] << 8) | header[at + 3];
    };
    return {be32(16), be32(20)};
}

// Where the PNGs go: $KEYDESK_SCREENSHOT_DIR, else a temporary folder.
class ShotDir {
public:
    ShotDir() {
        const char* target = std::getenv("KEYDESK_SCREENSHOT_DIR");
        dir_ = target != nullptr && *target != '\0' ? target : scratch_.path();
        EXPECT_EQ(0, RunCommand({"mkdir", "-p", dir_}).exitCode);
    }
    std::string File(const std::string& name) const { return dir_ + "/" + name; }

private:
    TempDir scratch_{"keydesk-shots"};
    std::string dir_;
};

// Saves the screen area of `window` (a frame or a dialog) as a PNG.
void Grab(wxWindow* window, const std::string& path) {
    window->Refresh();
    window->Update();
    const wxRect r = window->GetScreenRect();
    const CmdResult grab = RunCommand(
        {"import", "-window", "root", "-crop",
         std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) + "+" +
             std::to_string(r.y),
         "+repage", path},
        std::chrono::seconds(30));
    ASSERT_EQ(0, grab.exitCode) << Describe(grab);
    EXPECT_EQ(std::make_pair(r.width, r.height), PngSize(path)) << path;
}

// Logs the demo token's user in (the demo PIN is the tests' user PIN).
void LogIn(unsigned long slotId) {
    CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(slotId);
    ASSERT_NE(nullptr, slot);
    const std::string pin = kUserPin;
    ASSERT_EQ(CKR_OK, slot->LoginUser(reinterpret_cast<const unsigned char*>(pin.data()), pin.size()));
}

// The main window in the language with the code page, on the demo token:
// each panel whose file name is given (an empty name skips the panel). The
// object panel is shown as after login, with the token's private keys.
void Shoot(int32_t language, const std::vector<std::string>& files) {
    ShotDir dir;
    KeydeskWindow w;
    w.Ctl({"demo"});
    w.InstallLanguageFiles();
    w.WriteSettings(0, language);
    ASSERT_TRUE(w.Start());
    wxMainFrame* frame = w.frame();
    frame->Move(0, 0);
    frame->Raise();

    wxTreeItemIdValue cookie;
    const wxTreeItemId token = w.NodeOfSlot(1);
    ASSERT_TRUE(token.IsOk());
    w.tree()->Expand(token);
    const struct {
        wxTreeItemId item;
        wxWindow* panel;
    } shots[] = {
        {w.tree()->rootItem, w.tree()->slotsInfoPanel},
        {token, w.tree()->tokenInfoPanel},
        {w.tree()->GetFirstChild(token, cookie), w.tree()->dataMgrPanel},
        {w.NodeOfSlot(3), w.tree()->slotInfoPanel},
    };
    ASSERT_LE(files.size(), std::size(shots));
    for (size_t i = 0; i < files.size(); ++i) {
        if (files[i].empty()) continue;
        const auto& shot = shots[i];
        const std::string& file = files[i];
        ASSERT_TRUE(shot.item.IsOk()) << file;
        if (shot.panel == w.tree()->dataMgrPanel) {
            ASSERT_NO_FATAL_FAILURE(LogIn(1));
        }
        w.Select(shot.item);
        ASSERT_EQ(shot.panel, w.RightPane()) << file;
        if (shot.panel == w.tree()->dataMgrPanel) {
            // Two groups (RSA and EC), each with its certificate and keys.
            wxTreeCtrl* objects = w.tree()->dataMgrPanel->tree;
            ASSERT_EQ(2u, objects->GetChildrenCount(objects->GetRootItem(), false)) << file;
            ASSERT_EQ(6u, objects->GetChildrenCount(objects->GetRootItem(), true) - 2) << file;
        }
        w.Pump(600);
        ASSERT_NO_FATAL_FAILURE(Grab(frame, dir.File(file)));
    }
}

// The object node `text` in the first group of the object panel whose name
// holds `group`.
wxTreeItemId ObjectNode(wxTreeCtrl* tree, const std::string& group, const std::string& text) {
    wxTreeItemIdValue groups, objects;
    for (wxTreeItemId g = tree->GetFirstChild(tree->GetRootItem(), groups); g.IsOk();
         g = tree->GetNextChild(tree->GetRootItem(), groups)) {
        if (tree->GetItemText(g).utf8_string().find(group) == std::string::npos) continue;
        for (wxTreeItemId o = tree->GetFirstChild(g, objects); o.IsOk(); o = tree->GetNextChild(g, objects))
            if (tree->GetItemText(o).utf8_string() == text) return o;
    }
    return wxTreeItemId();
}

TEST(WindowScreenshots, MainWindowWithEachPanel) {
    Shoot(1033, {"slots-overview.png", "token-information.png", "data-management.png", "slot-information.png"});
}

TEST(WindowScreenshots, TokenInformationInSpanish) {
    Shoot(3082, {"slots-overview-es.png", "token-information-es.png"});
}

TEST(WindowScreenshots, TokenInformationInChinese) {
    Shoot(2052, {"slots-overview-zh.png", "token-information-zh.png"});
}

// The attribute viewer of the demo RSA certificate, the import dialog and
// the finger dialog of the demo fingerprint token, each as a user opens it.
TEST(WindowScreenshots, DialogsOnTheDemoToken) {
    ShotDir dir;
    KeydeskWindow w;
    w.Ctl({"demo"});
    w.InstallLanguageFiles();
    w.WriteSettings(0, 1033);
    ASSERT_TRUE(w.Start());
    w.frame()->Move(0, 0);
    ASSERT_NO_FATAL_FAILURE(LogIn(1));
    const wxTreeItemId token = w.NodeOfSlot(1);
    ASSERT_TRUE(token.IsOk());
    w.tree()->Expand(token);
    wxTreeItemIdValue cookie;
    w.Select(w.tree()->GetFirstChild(token, cookie));
    wxDataMgrPanel* data = w.tree()->dataMgrPanel;
    ASSERT_EQ(data, w.RightPane());

    // Shoots the next modal dialog once `ready` holds, then closes it as the
    // close box does.
    const auto shootNext = [&](const std::string& file, std::function<bool(wxDialog*)> ready) {
        w.dialogs().QueueScript([&w, file, ready, &dir](wxDialog* d) {
            d->Move(40, 40);
            EXPECT_TRUE(w.WaitFor([&] { return ready(d); }, std::chrono::seconds(30))) << file;
            w.Pump(600);
            Grab(d, dir.File(file));
            d->Close();
        });
    };
    const auto always = [](wxDialog*) { return true; };

    const wxTreeItemId cert = ObjectNode(data->tree, "Demo RSA", "Certificate");
    ASSERT_TRUE(cert.IsOk());
    data->tree->SelectItem(cert);
    w.Pump(50);
    // The viewer with its issuer row chosen: the value shows below the list.
    shootNext("attribute-viewer.png", [](wxDialog* d) {
        auto* viewer = dynamic_cast<wxViewValueDlg*>(d);
        if (viewer == nullptr || viewer->list == nullptr) return false;
        const long row = viewer->list->FindItem(-1, "CKA_ISSUER");
        if (row < 0) return false;
        viewer->list->SetItemState(row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                                   wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
        return viewer->valueText != nullptr && !viewer->valueText->GetValue().empty();
    });
    wxCommandEvent click;
    data->OnButtonViewValue(click);

    shootNext("import-dialog.png", always);
    data->OnButtonImportCert(click);

    // The finger dialog from the token panel's Login on the fingerprint token,
    // once its status line has changed a few times.
    w.Select(w.NodeOfSlot(2));
    ASSERT_EQ(w.tree()->tokenInfoPanel, w.RightPane());
    shootNext("finger-dialog.png", [](wxDialog* d) {
        auto* finger = dynamic_cast<wxFingerRegAndVerify*>(d);
        return finger != nullptr && finger->StatusLog().size() >= 3;
    });
    w.tree()->tokenInfoPanel->OnButtonLogin(click);

    std::vector<std::string> shown;
    for (const ShownDialog& d : w.dialogs().shown()) shown.push_back(d.className);
    EXPECT_EQ((std::vector<std::string>{"wxViewValueDlg", "wxImportCertDlg", "wxFingerRegAndVerify"}), shown);
    EXPECT_FALSE(w.dialogs().guardFired());
}

}  // namespace
}  // namespace keydesk::test
