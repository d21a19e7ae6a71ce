// Screenshots of the main window with each right-hand panel, on the demo
// token. Saves PNGs into $KEYDESK_SCREENSHOT_DIR (the `screenshots` build
// target points it at docs/screenshots), else into a temporary folder.
#include <cstdlib>
#include <fstream>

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

TEST(WindowScreenshots, MainWindowWithEachPanel) {
    const char* target = std::getenv("KEYDESK_SCREENSHOT_DIR");
    TempDir scratch("keydesk-shots");
    const std::string dir = target != nullptr && *target != '\0' ? target : scratch.path();
    ASSERT_EQ(0, RunCommand({"mkdir", "-p", dir}).exitCode);

    KeydeskWindow w;
    w.Ctl({"demo"});
    w.InstallLanguageFiles();
    w.WriteSettings(0, 1033);
    ASSERT_TRUE(w.Start());
    wxMainFrame* frame = w.frame();
    frame->Move(0, 0);
    frame->Raise();

    wxTreeItemIdValue cookie;
    const wxTreeItemId token = w.NodeOfSlot(1);
    ASSERT_TRUE(token.IsOk());
    w.tree()->Expand(token);
    const struct {
        const char* file;
        wxTreeItemId item;
        wxWindow* panel;
    } shots[] = {
        {"slots-overview.png", w.tree()->rootItem, w.tree()->slotsInfoPanel},
        {"token-information.png", token, w.tree()->tokenInfoPanel},
        {"data-management.png", w.tree()->GetFirstChild(token, cookie), w.tree()->dataMgrPanel},
        {"slot-information.png", w.NodeOfSlot(3), w.tree()->slotInfoPanel},
    };
    for (const auto& shot : shots) {
        ASSERT_TRUE(shot.item.IsOk()) << shot.file;
        w.Select(shot.item);
        ASSERT_EQ(shot.panel, w.RightPane()) << shot.file;
        frame->Refresh();
        frame->Update();
        w.Pump(600);
        const wxRect r = frame->GetScreenRect();
        const std::string path = dir + "/" + shot.file;
        const CmdResult grab = RunCommand(
            {"import", "-window", "root", "-crop",
             std::to_string(r.width) + "x" + std::to_string(r.height) + "+" +
                 std::to_string(r.x) + "+" + std::to_string(r.y),
             "+repage", path},
            std::chrono::seconds(30));
        ASSERT_EQ(0, grab.exitCode) << Describe(grab);
        EXPECT_EQ(std::make_pair(r.width, r.height), PngSize(path)) << shot.file;
    }
}

}  // namespace
}  // namespace keydesk::test
