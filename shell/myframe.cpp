/*
 * Builds the main window, ties its menu and window events to handlers, and moves the settings
 * between the file and the frame. The constructor reads the settings first, because the language,
 * the slot tree and the menus' texts depend on them. The settings record is then the source for
 * the hide-empty-slots flag, which the frame copies and passes to the slot tree. After a language
 * change, ShowMgr applies texts and flag again without rebuilding the window. Closing or choosing
 * Exit ends the process directly.
 */
#include "myframe.h"

#include <unistd.h>

#include <cstdio>

#include <wx/intl.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/statusbr.h>
#include <wx/xrc/xmlres.h>

#include "DataMgrPanel.h"
#include "SlotInfoPanel.h"
#include "TokenInfoPanel.h"
#include "dlg_about.h"
#include "dlg_selectlanguage.h"
#include "slotmgr.h"
#include "slottree.h"
#include "wxmultilang.h"

int SelectLanguage = 0;

namespace {
constexpr const char* kVersionText = "1.1.22.902";
constexpr int kSashPosition = 248;
}  // namespace

// Menu entries are matched by the number XRCID assigns to a name, so a menu item must be created
// with the same name to reach its handler. The two update-UI entries share one handler, as do
// mouse enter and leave.
wxBEGIN_EVENT_TABLE(wxMainFrame, wxFrame)
    EVT_MENU(XRCID("ID_MENUITEM_SELECT"), wxMainFrame::OnMenuSelectLanguage)
    EVT_MENU(XRCID("ID_MENUITEM_TOKENLIBRARY"), wxMainFrame::OnMenuTokenLibrary)
    EVT_MENU(XRCID("ID_MENUITEM_EXIT"), wxMainFrame::OnMenuExit)
    EVT_MENU(XRCID("ID_MENUITEM_SLOTINFO"), wxMainFrame::OnMenuSlotInfo)
    EVT_MENU(XRCID("ID_MENUITEM_HIDEEMPTYSLOT"), wxMainFrame::OnMenuHideEmptySlot)
    EVT_MENU(XRCID("ID_MENUITEM_SET_LOGIN_TIMER"), wxMainFrame::OnMenuSetLoginTimer)
    EVT_MENU(XRCID("ID_MENUITEM_LOGIN"), wxMainFrame::OnMenuLogin)
    EVT_MENU(XRCID("ID_MENUITEM_CHANGEUPIN"), wxMainFrame::OnMenuChangeUPIN)
    EVT_MENU(XRCID("ID_MENUITEM_CHANGETN"), wxMainFrame::OnMenuChangeTN)
    EVT_MENU(XRCID("ID_MENUITEM_CHANGESOPIN"), wxMainFrame::OnMenuChangeSOPin)
    EVT_MENU(XRCID("ID_MENUITEM_UNLOCKTOKEN"), wxMainFrame::OnMenuUnlockToken)
    EVT_MENU(XRCID("ID_MENUITEM_INITTOKEN"), wxMainFrame::OnMenuInitToken)
    EVT_MENU(XRCID("ID_MENUITEM_ABOUT"), wxMainFrame::OnMenuAbout)
    EVT_SHOW(wxMainFrame::OnWindowShow)
    EVT_ENTER_WINDOW(wxMainFrame::OnUpdateWindow)
    EVT_LEAVE_WINDOW(wxMainFrame::OnUpdateWindow)
    EVT_UPDATE_UI(XRCID("ID_MENUITEM_HIDEEMPTYSLOT"), wxMainFrame::OnUpdateCheckMenuItemUI)
    EVT_UPDATE_UI(XRCID("ID_MENUITEM_LOGIN"), wxMainFrame::OnUpdateCheckMenuItemUI)
    EVT_CLOSE(wxMainFrame::OnCloseWindow)
wxEND_EVENT_TABLE()

wxMainSplitter::wxMainSplitter(wxMainFrame* owner)
    : wxSplitterWindow(owner, -1, wxDefaultPosition, wxDefaultSize,
                       wxSP_3DSASH | wxSP_3DBORDER | wxSP_LIVE_UPDATE, "Main Splitter"),
      frame(owner) {}

// The order matters: settings come first, then the language path, prefix and code, and only then
// the first text lookup for the title.
wxMainFrame::wxMainFrame() {
    ReadConfigFile();
    wx_ml_setPath(keydesk::LanguageDirectory());
    wx_ml_setPrefix("keydesk");
    wx_ml_setCodePage(static_cast<unsigned long>(settings->languageCode));

    Create(nullptr, -1, __(133, "Corvane Keydesk(User)"), wxDefaultPosition, wxSize(998, 650),
           wxDEFAULT_FRAME_STYLE, "frame");

    splitter = new wxMainSplitter(this);
    splitter->SetSashGravity(0.0);
    slotTree = new wxSlotTree(splitter, 1500, settings->hideEmptySlots);
    // The toolkit makes the tree's creation width (330) its minimum, which
    // would hold the sash at 330 instead of 248.
    slotTree->SetMinSize(wxDefaultSize);
    // The slot tree supplies the right-hand pane, so it has to exist before the split.
    splitter->SplitVertically(slotTree, slotTree->dataMgrPanel, kSashPosition);
    slotTree->dataMgrPanel->Show();

    _BuildMenus();

    splitter->SetSashPosition(kSashPosition, true);
    // The minimum of 238 lies below the sash position of 248, so it does not push the sash away
    // from its starting place.
    splitter->SetMinimumPaneSize(238);

    CreateStatusBar(1, wxSTB_DEFAULT_STYLE, wxID_ANY, "status_line");
    SetStatusText(kVersionText, 0);

    hideEmptySlots = settings->hideEmptySlots;
    slotTree->ShowSlotsInfo(hideEmptySlots);
    // menuLock is ready from its initialiser, before any handler can run.
}

// Runs only when the frame is really deleted; the close and Exit handlers use _exit, which skips
// destructors.
wxMainFrame::~wxMainFrame() { pthread_mutex_destroy(&menuLock); }

// Starts from a fresh record on each call, dropping the earlier one. The pointer is therefore set
// even when reading fails and false is returned, and the constructor relies on that by ignoring
// the result.
bool wxMainFrame::ReadConfigFile() {
    settings = std::make_unique<keydesk::SettingsRecord>();
    return keydesk::ReadSettingsFile(
        keydesk::SettingsFilePath(), keydesk::LanguageDirectory(),
        keydesk::LanguageCodeForSystemLanguage(wxLocale::GetSystemLanguage()), settingsFile,
        *settings);
}

// Returns false before any settings have been read. Otherwise SelectLanguage goes along as a
// yes-or-no flag.
bool wxMainFrame::WriteConfigFile() {
    if (!settings) return false;
    return keydesk::WriteSettingsFile(keydesk::SettingsFilePath(), SelectLanguage != 0,
                                      settingsFile, *settings);
}

// Needs settings to be loaded, since it reads the record unconditionally. The title is looked up
// again under the same number, 133, as in the constructor. The slot tree and its panels are tested
// for null before their headers and contents are refreshed, and the menus are relabelled last.
void wxMainFrame::ShowMgr() {
    SetTitle(__(133, "Corvane Keydesk(User)"));
    if (slotTree != nullptr) {
        if (slotTree->slotInfoPanel != nullptr) slotTree->slotInfoPanel->AddListCtrlHeader();
        if (slotTree->dataMgrPanel != nullptr) slotTree->dataMgrPanel->AddListCtrlHeader();
    }
    hideEmptySlots = settings->hideEmptySlots;
    if (slotTree != nullptr) {
        slotTree->ShowSlotsInfo(hideEmptySlots);
        slotTree->ShowTreeContent(hideEmptySlots);
    }
    _LabelMenus();
}

// _exit does not flush stdio buffers, so fflush(nullptr) must come first or buffered output would
// be lost. The process reports status 1 even for an ordinary close.
void wxMainFrame::OnCloseWindow(wxCloseEvent& /*event*/) {
    // Ends the process at once: nothing is torn down, C_Finalize is not called.
    std::fflush(nullptr);
    _exit(1);
}

// Leaves the same way as closing the window, without sending a close event.
void wxMainFrame::OnMenuExit(wxCommandEvent& /*event*/) {
    std::fflush(nullptr);
    _exit(1);
}
