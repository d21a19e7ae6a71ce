// Screenshots of the main window with each right-hand panel, on the demo
// token. Saves PNGs into $KEYDESK_SCREENSHOT_DIR (the `screenshots` build
// target points it at docs/screenshots), else into a temporary folder.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/frame.h>

#include "DataMgrPanel.h"
#include "SlotInfoPanel.h"
#include "SlotsInfoPanel.h"
#include "TokenInfoPanel.h"
#include "myframe.h"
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

// The main window in the language with the code page, on the demo token:
// each panel whose file name is given (an empty name skips the panel).
void Shoot(int32_t language, const std::vector<std::string>& files) {
    const char* target = std::getenv("KEYDESK_SCREENSHOT_DIR");
    TempDir scratch("keydesk-shots");
    const std::string dir = target != nullptr && *target != '\0' ? target : scratch.path();
    ASSERT_EQ(0, RunCommand({"mkdir", "-p", dir}).exitCode);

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
        w.Select(shot.item);
        ASSERT_EQ(shot.panel, w.RightPane()) << file;
        frame->Refresh();
        frame->Update();
        w.Pump(600);
        const wxRect r = frame->GetScreenRect();
        const std::string path = dir + "/" + file;
        const CmdResult grab = RunCommand(
            {"import", "-window", "root", "-crop",
             std::to_string(r.width) + "x" + std::to_string(r.height) + "+" +
                 std::to_string(r.x) + "+" + std::to_string(r.y),
             "+repage", path},
            std::chrono::seconds(30));
        ASSERT_EQ(0, grab.exitCode) << Describe(grab);
        EXPECT_EQ(std::make_pair(r.width, r.height), PngSize(path)) << file;
    }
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

}  // namespace
}  // namespace keydesk::test
