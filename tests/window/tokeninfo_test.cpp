// The token information panel on the soft token: its rows, the button states
// and the login time-out.
#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/stattext.h>

#include <cstdio>
#include <regex>

#include <gtest/gtest.h>

#include "TokenInfoPanel.h"
#include "mgr_pkcs.h"
#include "myframe.h"
#include "slotmgr.h"
#include "slottree.h"
#include "window_harness.h"

namespace keydesk::test {
namespace {

// PKCS#11 text fields have a fixed width and no terminating null, so the length has to come from
// the caller. All bytes are kept, padding included.
std::string Field(const unsigned char* bytes, size_t size) {
    return std::string(reinterpret_cast<const char*>(bytes), size);
}

// Drops the blanks that pad a field on the right: "AB" in a field of four bytes comes back as
// "AB". A field of blanks alone becomes an empty string.
std::string Trimmed(const unsigned char* bytes, size_t size) {
    std::string s = Field(bytes, size);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Token information read straight from the library, apart from the slot model.
CK_TOKEN_INFO RawTokenInfo(CK_SLOT_ID slot) {
    // Starts zeroed, because a failed call is recorded but does not stop the test: the caller then
    // still gets defined values.
    CK_TOKEN_INFO info{};
    EXPECT_EQ(CKR_OK, p11Func->C_GetTokenInfo(slot, &info));
    return info;
}

// Needed beside the token information because the panel's manufacturer row is compared with the
// slot's manufacturer, not the token's.
CK_SLOT_INFO RawSlotInfo(CK_SLOT_ID slot) {
    CK_SLOT_INFO info{};
    EXPECT_EQ(CKR_OK, p11Func->C_GetSlotInfo(slot, &info));
    return info;
}

// A null button counts as disabled, so a true result also proves that the button exists.
bool Enabled(wxButton* b) { return b != nullptr && b->IsEnabled(); }

// Logs in through the slot model instead of the window, so no PIN dialog is involved and the panel
// learns of it only when it is drawn again. It works for tokens made by Insert, which gives them
// this PIN. An unknown slot or a refused PIN returns false.
bool LogIn(unsigned long slotId) {
    CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(slotId);
    const std::string pin = kUserPin;
    return slot != nullptr &&
           slot->LoginUser(reinterpret_cast<const unsigned char*>(pin.data()), pin.size()) == CKR_OK;
}

TEST(WindowTokenInfo, ElevenRowsWithValueFormats) {
    KeydeskWindow w;
    w.Ctl({"init", "--slots", "1"});
    w.Insert(1, "Alpha");
    ASSERT_TRUE(w.Start());
    w.Select(w.NodeOfSlot(1));
    wxTokenInfoPanel* panel = w.tree()->tokenInfoPanel;
    ASSERT_EQ(panel, w.RightPane());
    ASSERT_EQ(11, panel->list->GetItemCount());

    const CK_TOKEN_INFO t = RawTokenInfo(1);
    const CK_SLOT_INFO s = RawSlotInfo(1);
    char number[64];
    const auto kb = [&](CK_ULONG bytes) {
        // Whole kilobytes, with the remainder dropped: 2047 bytes read as "1 kb". Both helpers
        // share the buffer, which works because each returns its own string.
        std::snprintf(number, sizeof number, "%d kb", static_cast<int>(bytes / 1024));
        return std::string(number);
    };
    const auto chars = [&](CK_ULONG n) {
        std::snprintf(number, sizeof number, "%d bytes", static_cast<int>(n));
        return std::string(number);
    };
    // Ten of the eleven rows; the last one holds a time and is checked by its form. The model is
    // cut at the first null byte but keeps its padding, and the serial number keeps its full
    // width, whereas the manufacturer is trimmed.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"Token Name", "Alpha"},
        {"Manufacturer", Trimmed(s.manufacturerID, sizeof s.manufacturerID)},
        {"Model", std::string(Field(t.model, sizeof t.model).c_str())},
        {"Serial number", Field(t.serialNumber, sizeof t.serialNumber)},
        {"Max PIN Length", chars(t.ulMaxPinLen)},
        {"Min PIN Length", chars(t.ulMinPinLen)},
        {"Public space", kb(t.ulTotalPublicMemory)},
        {"Free public space", kb(t.ulFreePublicMemory)},
        // The soft token reports version 1.0 for its hardware and firmware.
        {"Hardware Version", "1.0 (Ostrel-K7 and Ostrel-M21)"},
        {"Firmware Version", "1.00"},
    };
    // The hardware row above is fixed text for version 1.0, so the comparison makes sense only if
    // the token reports that version.
    ASSERT_EQ(1, t.hardwareVersion.major);
    ASSERT_EQ(0, t.hardwareVersion.minor);
    for (size_t row = 0; row < rows.size(); ++row) {
        EXPECT_EQ(rows[row].first, KeydeskWindow::Cell(panel->list, row, 0));
        EXPECT_EQ(rows[row].second, KeydeskWindow::Cell(panel->list, row, 1)) << rows[row].first;
    }
    // The token has a clock: the timer row shows its UTC time text.
    EXPECT_EQ("Token Timer", KeydeskWindow::Cell(panel->list, 10, 0));
    // The whole cell must be 16 digits, the width of the PKCS#11 time field, since regex_match
    // accepts no text around the match.
    EXPECT_TRUE(std::regex_match(KeydeskWindow::Cell(panel->list, 10, 1), std::regex("[0-9]{16}")))
        << KeydeskWindow::Cell(panel->list, 10, 1);
    // The second fill replaces the rows instead of adding to them.
    panel->FillListCtrlContent(1, true);
    EXPECT_EQ(11, panel->list->GetItemCount());
    EXPECT_FALSE(panel->FillListCtrlContent(99, true)) << "no such slot";
    // A refused fill leaves the list as it was: the eleven rows of the last successful fill
    // remain.
    EXPECT_EQ(11, panel->list->GetItemCount());
}

// The PIN lengths' unit comes from the language file: bytes, in each language.
class WindowTokenInfoLanguage : public ::testing::TestWithParam<int32_t> {};

TEST_P(WindowTokenInfoLanguage, PinLengthsInTheLanguagesOwnWordForBytes) {
    const int32_t code = GetParam();
    const std::string unit = LanguageText("keydesk_" + std::to_string(code) + ".lng", "42100");
    // LanguageText reports a missing key or an unreadable file as text in angle brackets. Without
    // this check such a marker would pass as the unit.
    ASSERT_EQ(std::string::npos, unit.find('<')) << unit;
    KeydeskWindow w;
    w.Ctl({"init", "--slots", "1"});
    w.Insert(1, "Alpha");
    // The language files and the settings have to be in place before Start, as nothing later in
    // the test switches the language.
    w.InstallLanguageFiles();
    w.WriteSettings(0, code);
    ASSERT_TRUE(w.Start());
    w.Select(w.NodeOfSlot(1));
    wxTokenInfoPanel* panel = w.tree()->tokenInfoPanel;
    const CK_TOKEN_INFO t = RawTokenInfo(1);
    EXPECT_EQ(std::to_string(t.ulMaxPinLen) + " " + unit, KeydeskWindow::Cell(panel->list, 4, 1));
    EXPECT_EQ(std::to_string(t.ulMinPinLen) + " " + unit, KeydeskWindow::Cell(panel->list, 5, 1));
}

// Each code also picks the file the unit is read from: 1033 leads to keydesk_1033.lng.
INSTANTIATE_TEST_SUITE_P(Languages, WindowTokenInfoLanguage, ::testing::Values(1033, 3082, 2052));

TEST(WindowTokenInfo, UnreportedMemoryShowsNotReported) {
    KeydeskWindow w;
    w.Ctl({"init", "--slots", "1"});
    w.Insert(1, "Alpha");
    ASSERT_TRUE(w.Start());
    w.Select(w.NodeOfSlot(1));
    {
        // What a library such as SoftHSM2 reports for its memory counters.
        auto guard = GetMgr_SlotMgr()->Lock();
        CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(1);
        // Set after Select, because a selection reads the token again. The enclosing braces
        // release the model's lock before the panel is filled.
        slot->totalPublicMemory = CK_UNAVAILABLE_INFORMATION;
        slot->freePublicMemory = CK_UNAVAILABLE_INFORMATION;
    }
    wxTokenInfoPanel* panel = w.tree()->tokenInfoPanel;
    ASSERT_TRUE(panel->FillListCtrlContent(1, true));
    // The marker has all bits set and is no size, so converting it to kilobytes would show a
    // meaningless number.
    EXPECT_EQ("not reported", KeydeskWindow::Cell(panel->list, 6, 1));
    EXPECT_EQ("not reported", KeydeskWindow::Cell(panel->list, 7, 1));
}

// One state of token and login with the result expected for it: the last three members say which
// buttons must be enabled. The name becomes part of the test's name.
struct ButtonCase {
    const char* name;
    bool loggedIn;
    bool unreadable;
    bool login, changeName, changeUserPin;
};

class WindowTokenButtons : public testing::TestWithParam<ButtonCase> {};

TEST_P(WindowTokenButtons, FollowLoginAndReadability) {
    const ButtonCase c = GetParam();
    KeydeskWindow w;
    w.Ctl({"init", "--slots", "1"});
    w.Insert(1, "Alpha");
    if (c.unreadable) {
        w.Ctl({"fail", "1", "C_GetTokenInfo", "0x30"});
    }
    ASSERT_TRUE(w.Start());
    // The login comes before the selection, so that the panel is filled from a model that already
    // knows about it.
    if (c.loggedIn) {
        ASSERT_TRUE(LogIn(1));
    }
    // The selection re-reads the token: make that reading fail as well.
    if (c.unreadable) {
        w.Ctl({"fail", "1", "C_GetTokenInfo", "0x30"});
    }
    w.Select(w.NodeOfSlot(1));
    wxTokenInfoPanel* panel = w.tree()->tokenInfoPanel;
    ASSERT_EQ(panel, w.RightPane());
    EXPECT_EQ(c.unreadable ? 5 : 1, w.DataOf(w.NodeOfSlot(1))->type);
    EXPECT_EQ(c.login, Enabled(panel->loginButton));
    EXPECT_EQ(c.changeName, Enabled(panel->changeTokenNameButton));
    EXPECT_EQ(c.changeUserPin, Enabled(panel->changeUserPinButton));
    // The security officer's controls must be hidden, not merely disabled, in every one of the
    // cases.
    EXPECT_FALSE(panel->changeSOPinButton->IsShown());
    EXPECT_FALSE(panel->unlockTokenButton->IsShown());
    EXPECT_FALSE(panel->initTokenButton->IsShown());
    EXPECT_FALSE(panel->soHeading->IsShown());
    EXPECT_EQ(c.unreadable ? "<Card not recognized>" : "Alpha", KeydeskWindow::Cell(panel->list, 0, 1));
    if (!c.unreadable) {
        EXPECT_EQ(c.loggedIn, w.DataOf(w.NodeOfSlot(1))->loggedIn);
    }
}

// Only the login button depends on the login state. Changing the name or the user PIN is offered
// logged in or out, while an unreadable token disables all three.
INSTANTIATE_TEST_SUITE_P(States, WindowTokenButtons,
                         testing::Values(ButtonCase{"LoggedOut", false, false, true, true, true},
                                         ButtonCase{"LoggedIn", true, false, false, true, true},
                                         ButtonCase{"Unreadable", false, true, false, false, false}),
                         [](const testing::TestParamInfo<ButtonCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(WindowTokenInfo, LoginTimeOutRedrawsShownTokenAsLoggedOut) {
    KeydeskWindow w;
    w.Ctl({"init", "--slots", "1"});
    w.Insert(1, "Alpha");
    ASSERT_TRUE(w.Start());
    ASSERT_TRUE(LogIn(1));
    w.Select(w.NodeOfSlot(1));
    wxTokenInfoPanel* panel = w.tree()->tokenInfoPanel;
    ASSERT_FALSE(Enabled(panel->loginButton));
    ASSERT_TRUE(w.DataOf(w.NodeOfSlot(1))->loggedIn);

    w.Ctl({"expire", "1"});
    // The wait has to run the event loop: the redraw happens in the window's own thread, once the
    // event from the time-out thread is handled there.
    ASSERT_TRUE(w.WaitFor([&] { return Enabled(panel->loginButton); }))
        << "the time-out thread's event redraws the panel";
    EXPECT_FALSE(w.DataOf(w.NodeOfSlot(1))->loggedIn);
    // The redraw must not move the user's selection to another node.
    EXPECT_EQ(w.NodeOfSlot(1), w.tree()->GetSelection());
    EXPECT_EQ("Alpha", KeydeskWindow::Cell(panel->list, 0, 1));
}

TEST(WindowTokenInfo, LoginTimeOutOfOtherSlotLeavesPanel) {
    KeydeskWindow w;
    w.Ctl({"init", "--slots", "2"});
    w.Insert(1, "Alpha");
    w.Insert(2, "Beta");
    ASSERT_TRUE(w.Start());
    ASSERT_TRUE(LogIn(1));
    ASSERT_TRUE(LogIn(2));
    w.Select(w.NodeOfSlot(1));
    wxTokenInfoPanel* panel = w.tree()->tokenInfoPanel;
    w.Ctl({"expire", "2"});
    // Slot 2's login ends in the model; the panel still shows slot 1 logged in.
    ASSERT_TRUE(w.WaitFor([&] { return !GetMgr_SlotMgr()->GetSlot(2)->IsLoginAsUser(); }));
    // Leaves time for a wrong redraw to show up. The model changes first, so checking at once
    // could pass before the event was even handled.
    w.Pump(1500);
    EXPECT_FALSE(Enabled(panel->loginButton));
    EXPECT_EQ(1u, panel->slotId);
    EXPECT_TRUE(w.DataOf(w.NodeOfSlot(1))->loggedIn);
}

}  // namespace
}  // namespace keydesk::test
