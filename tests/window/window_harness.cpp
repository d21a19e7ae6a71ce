/*
 * Runs the real keydesk window inside the test process, on a soft token, with its own working
 * directory and single-instance lock. Language files and settings are put in place first; Start
 * then calls the application's OnInit, and the lookup methods read the tree, right pane and list
 * cells that result. No main loop runs, so Pump and WaitFor have to process events by hand before
 * a test can see their effect. Dialogs pass through the process-wide ModalHook, which
 * DialogRecorder sets up and reads.
 */
#include "window_harness.h"

#include "single_instance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <typeinfo>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include <gtest/gtest.h>
#include <wx/evtloop.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/splitter.h>
#include <wx/timer.h>
#include <wx/utils.h>

#include "ini_file.h"
#include "myframe.h"
#include "slotmgr.h"
#include "slottree.h"
#include "xrcdemo.h"

namespace keydesk::test {

namespace {
constexpr int kDialogGuardMs = 5000;
}  // namespace

// The hook outlives each recorder, so Reset comes first and drops what an earlier one left. Cancel
// is the guard's answer, so a dialog nobody expected confirms nothing.
DialogRecorder::DialogRecorder() {
    ModalHook& hook = ModalHook::Get();
    hook.Reset();
    hook.policy.showUnscripted = false;
    hook.policy.endWhenScriptLeavesOpen = false;
    hook.policy.guardResult = wxID_CANCEL;
    hook.policy.guardMs = kDialogGuardMs;
}

// Builds a copy at each call, so dialogs shown later need a new call. The message is filled for
// message boxes and empty for other dialogs.
std::vector<ShownDialog> DialogRecorder::shown() const {
    std::vector<ShownDialog> out;
    for (const ShownModal& d : ModalHook::Get().shown)
        out.push_back(ShownDialog{d.className, d.title, d.messageBox ? d.MessageUtf8() : std::string()});
    return out;
}

// Eight bytes in the machine's byte order, first the hide flag, then the language. On a
// little-endian machine, hide 1 and language 1033 give 01 00 00 00 09 04 00 00.
std::vector<unsigned char> SettingsBytes(int32_t hide, int32_t language) {
    std::vector<unsigned char> bytes(8);
    std::memcpy(bytes.data(), &hide, 4);
    std::memcpy(bytes.data() + 4, &language, 4);
    return bytes;
}

std::string LanguageSourceDir() { return KEYDESK_TEST_LANG_SOURCE_DIR; }

// Failures come back as text in angle brackets, so a comparison that uses them fails with a
// readable reason. In a found value, a backslash followed by n becomes one real line break.
std::string LanguageText(const std::string& languageFile, const std::string& key) {
    CIniFile ini(LanguageSourceDir() + "/" + languageFile);
    if (!ini.ReadFile()) return "<unreadable " + languageFile + ">";
    std::string value = ini.GetValue("strings", key, "<missing>");
    // The language files escape line breaks as in C.
    for (size_t at = value.find("\\n"); at != std::string::npos; at = value.find("\\n", at))
        value.replace(at, 2, "\n");
    return value;
}

KeydeskWindow::KeydeskWindow() {
    char cwd[4096];
    // Stays empty if the directory cannot be read; the destructor then does not try to go back.
    if (getcwd(cwd, sizeof cwd) != nullptr) oldCwd_ = cwd;
    const std::string dir = langDir();
    EXPECT_EQ(0, RunCommand({"mkdir", "-p", dir}).exitCode);
    EXPECT_EQ(0, chdir(work_.path().c_str()));
    recorder_ = std::make_unique<DialogRecorder>();
    // The user's keydesk may be running: never take or read its lock.
    SetSingleInstanceLockPath(lockPath());
}

// The working directory belongs to the whole process, so it is restored here, before the members,
// work_ among them, are destroyed.
KeydeskWindow::~KeydeskWindow() {
    SetSingleInstanceLockPath("");
    if (!oldCwd_.empty() && chdir(oldCwd_.c_str()) != 0) std::perror("chdir");
}

// With mustSucceed false a test can examine a failing command itself; the result is returned
// either way.
CmdResult KeydeskWindow::Ctl(const std::vector<std::string>& args, bool mustSucceed) {
    CmdResult result = token_.Ctl(args);
    if (mustSucceed) {
        EXPECT_EQ(0, result.exitCode) << "simtokenctl " << args.at(0) << ": " << Describe(result);
    }
    return result;
}

void KeydeskWindow::Insert(unsigned long slot, const std::string& label) {
    Ctl({"insert", std::to_string(slot), "--new", "--label", label, "--user-pin", kUserPin,
         "--so-pin", kSoPin});
}

// The closing slash is part of the result, because file names are appended to it directly.
std::string KeydeskWindow::langDir() const {
    return work_.path() + "/Ostrel Verurirurivuz de Token.app/Contents/Resources/lang/";
}

void KeydeskWindow::InstallLanguageFiles(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        std::ifstream in(LanguageSourceDir() + "/" + name, std::ios::binary);
        std::ofstream out(langDir() + name, std::ios::binary);
        out << in.rdbuf();
        // Copying through the buffer leaves the input stream good at end of file, so a bad input
        // means the file did not open. An empty source fails too, since inserting no characters
        // marks the output as failed.
        EXPECT_TRUE(in.good() && out.good()) << "copying " << name;
    }
}

void KeydeskWindow::WriteSettings(int32_t hide, int32_t language) {
    const auto bytes = SettingsBytes(hide, language);
    std::ofstream out(settingsPath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A missing file gives an empty vector, the same as an empty file.
std::vector<unsigned char> KeydeskWindow::ReadSettings() const {
    std::ifstream in(settingsPath(), std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// The flag is static, so it also catches a second KeydeskWindow: tests that start keydesk each
// need their own process. The result is OnInit's, false when start-up gave up.
bool KeydeskWindow::Start() {
    static bool started = false;
    EXPECT_FALSE(started) << "one keydesk start-up per process";
    started = true;
    return wxGetApp().OnInit();
}

wxMainFrame* KeydeskWindow::frame() const { return wxGetApp().mainFrame; }

wxSlotTree* KeydeskWindow::tree() const {
    return frame() != nullptr ? frame()->slotTree : nullptr;
}

// Makes at least one pass, even for 0 ms. The limit of 1000 events per pass keeps a steady stream
// of events from holding off the clock check. Events posted by other threads are delivered by
// ProcessPendingEvents, and the short sleep keeps the loop from using a whole processor.
void KeydeskWindow::Pump(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        wxEventLoopBase* loop = wxEventLoopBase::GetActive();
        for (int i = 0; loop != nullptr && loop->Pending() && i < 1000; ++i) loop->Dispatch();
        wxTheApp->ProcessPendingEvents();
        wxTheApp->ProcessIdle();
        wxMilliSleep(5);
    } while (std::chrono::steady_clock::now() < end);
}

// The condition is tested before the clock, so one that already holds returns at once, and one
// that comes true during the last Pump still counts.
bool KeydeskWindow::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        Pump(20);
    }
    return true;
}

// Collects direct children of the root only, so the "Data management" nodes below a token are left
// out. The cookie carries the position from one call to the next.
std::vector<wxTreeItemId> KeydeskWindow::SlotNodes() const {
    std::vector<wxTreeItemId> nodes;
    wxSlotTree* t = tree();
    if (t == nullptr || !t->GetRootItem().IsOk()) return nodes;
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = t->GetFirstChild(t->GetRootItem(), cookie); child.IsOk();
         child = t->GetNextChild(t->GetRootItem(), cookie))
        nodes.push_back(child);
    return nodes;
}

// Searches the tree anew each time, so the result stays right after nodes are rebuilt. A slot
// without a node gives an invalid item, which DataOf and TextOf accept.
wxTreeItemId KeydeskWindow::NodeOfSlot(unsigned long slotId) const {
    for (const wxTreeItemId& node : SlotNodes()) {
        wxItemData* data = DataOf(node);
        if (data != nullptr && data->slotId == slotId) return node;
    }
    return wxTreeItemId();
}

wxItemData* KeydeskWindow::DataOf(const wxTreeItemId& item) const {
    if (!item.IsOk() || tree() == nullptr) return nullptr;
    return dynamic_cast<wxItemData*>(tree()->GetItemData(item));
}

std::string KeydeskWindow::TextOf(const wxTreeItemId& item) const {
    if (!item.IsOk() || tree() == nullptr) return std::string();
    return std::string(tree()->GetItemText(item).utf8_str());
}

std::string KeydeskWindow::SlotDescription(unsigned long slotId) const {
    CMgr_SlotMgr* mgr = GetMgr_SlotMgr();
    // Held until the description has been copied into the returned string, so the caller needs no
    // lock.
    auto guard = mgr->Lock();
    CMgr_Slot* slot = mgr->GetSlot(slotId);
    return slot != nullptr ? slot->slotDescription : std::string("<no slot>");
}

// Needs a started window. The short Pump lets work that the selection queued finish before the
// test looks at the panel.
void KeydeskWindow::Select(const wxTreeItemId& item) {
    tree()->SelectItem(item);
    Pump(20);
}

wxWindow* KeydeskWindow::RightPane() const {
    if (frame() == nullptr || frame()->splitter == nullptr) return nullptr;
    return frame()->splitter->GetWindow2();
}

std::string KeydeskWindow::Cell(wxListCtrl* list, long row, int column) {
    // The marker differs from an empty cell, so a missing row shows up as such in a failed
    // comparison.
    if (list == nullptr || row >= list->GetItemCount()) return "<no row>";
    return std::string(list->GetItemText(row, column).utf8_str());
}

}  // namespace keydesk::test
