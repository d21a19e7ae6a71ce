// The main window's menus: building and labelling them, their state, and the
// command handlers.
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>
#include <wx/xrc/xmlres.h>

#include "TokenInfoPanel.h"
#include "TokenMenuRules.h"
#include "dlg_about.h"
#include "dlg_selectlanguage.h"
#include "dlg_tokenlibrary.h"
#include "myframe.h"
#include "settings_file.h"
#include "slotmgr.h"
#include "slottree.h"
#include "wxmultilang.h"

namespace {
// Builds the main window's four menus, relabels them in the current language, keeps the check mark
// and token items in step with the settings and the tree selection, and carries out the commands.
// Items are found by their XRC name, which XRCID turns into the numeric id. _BuildMenus has to run
// first: _LabelMenus and OnUpdateMenu return at once while menuBar is null. Show, mouse and
// update-UI events meet in _LockedUpdateMenu, which holds menuLock around the refresh. The login,
// PIN, name, unlock and initialise commands go on to the token panel's button handlers.
struct MenuItemText {
    const char* xrcName;
    unsigned long number;
    const char* text;
};
// The window's own items; the token actions come from the menu rules.
const MenuItemText kItems[] = {
    {"ID_MENUITEM_SELECT", 57666, "&Select Language"},
    {"ID_MENUITEM_TOKENLIBRARY", 42250, "Token &library…"},
    {"ID_MENUITEM_EXIT", 57665, "E&xit"},
    {"ID_MENUITEM_SLOTINFO", 32789, "&Slot Info"},
    {"ID_MENUITEM_HIDEEMPTYSLOT", 32790, "Hide &Empty Slots"},
    {"ID_MENUITEM_ABOUT", 57664, "&About Corvane Keydesk..."},
};

// Compares the text of the names, not the pointers. A name that is not in kItems gives an empty
// label.
wxString ItemText(const char* xrcName) {
    for (const auto& item : kItems)
        if (wxString(item.xrcName) == xrcName) return __(item.number, item.text);
    return wxString();
}
}  // namespace

// The order File, View, Operation, About fixes positions 0 to 3, which _LabelMenus relies on. The
// bar takes ownership of the menus, and the frame takes the bar in SetMenuBar, so the members here
// are plain pointers that nobody deletes.
void wxMainFrame::_BuildMenus() {
    fileMenu = new wxMenu;
    fileMenu->Append(XRCID("ID_MENUITEM_SELECT"), ItemText("ID_MENUITEM_SELECT"));
    fileMenu->Append(XRCID("ID_MENUITEM_TOKENLIBRARY"), ItemText("ID_MENUITEM_TOKENLIBRARY"));
    fileMenu->Append(XRCID("ID_MENUITEM_EXIT"), ItemText("ID_MENUITEM_EXIT"));
    viewMenu = new wxMenu;
    viewMenu->Append(XRCID("ID_MENUITEM_SLOTINFO"), ItemText("ID_MENUITEM_SLOTINFO"));
    // Must be a check item, because OnUpdateMenu calls Check on this id.
    viewMenu->AppendCheckItem(XRCID("ID_MENUITEM_HIDEEMPTYSLOT"),
                              ItemText("ID_MENUITEM_HIDEEMPTYSLOT"));
    operationMenu = new wxMenu;
    tokenops::AppendTokenMenuItems(operationMenu);
    aboutMenu = new wxMenu;
    aboutMenu->Append(XRCID("ID_MENUITEM_ABOUT"), ItemText("ID_MENUITEM_ABOUT"));

    menuBar = new wxMenuBar;
    menuBar->Append(fileMenu, __(128, "&File"));
    menuBar->Append(viewMenu, __(129, "&View"));
    menuBar->Append(operationMenu, __(130, "&Operation"));
    menuBar->Append(aboutMenu, __(131, "A&bout"));
    SetMenuBar(menuBar);
}

// Changes texts in place, so ids, check marks and enabled states survive a change of language.
void wxMainFrame::_LabelMenus() {
    if (menuBar == nullptr) return;
    menuBar->SetMenuLabel(0, __(128, "&File"));
    menuBar->SetMenuLabel(1, __(129, "&View"));
    menuBar->SetMenuLabel(2, __(130, "&Operation"));
    menuBar->SetMenuLabel(3, __(131, "A&bout"));
    for (const auto& item : kItems)
        menuBar->SetLabel(XRCID(item.xrcName), __(item.number, item.text));
    // Unlike the window's own items, a token action may be absent from the bar, and SetLabel needs
    // an id that exists, so each is looked up first.
    for (const auto& item : tokenops::TokenMenuItems())
        if (menuBar->FindItem(XRCID(item.xrcName)) != nullptr)
            menuBar->SetLabel(XRCID(item.xrcName), __(item.number, item.text));
}

void wxMainFrame::OnUpdateMenu() {
    if (menuBar == nullptr || settings == nullptr) return;
    // The tree hides empty slots only for a flag of 1; the mark says what it shows.
    menuBar->Check(XRCID("ID_MENUITEM_HIDEEMPTYSLOT"), settings->hideEmptySlots == 1);
    // With a tree but no selection the token items keep the state of the last refresh. Without a
    // tree the code goes on and applies the rule for a null slot.
    if (slotTree != nullptr && !slotTree->GetSelection().IsOk()) return;
    CMgr_Slot* slot = nullptr;
    if (slotTree != nullptr) {
        auto* data = dynamic_cast<wxItemData*>(slotTree->GetItemData(slotTree->GetSelection()));
        // Only a token node supplies a slot. Any other node, or one without wxItemData, leaves it
        // null, and the rule is asked about null.
        if (data != nullptr && data->type == kItemToken) slot = GetMgr_SlotMgr()->GetSlot(data->slotId);
    }
    tokenops::ApplyTokenMenuState(menuBar, tokenops::TokenMenuRule(slot));
}

void wxMainFrame::_LockedUpdateMenu() {
    pthread_mutex_lock(&menuLock);
    OnUpdateMenu();
    pthread_mutex_unlock(&menuLock);
}

void wxMainFrame::OnWindowShow(wxShowEvent& event) {
    _LockedUpdateMenu();
    // Skip lets the toolkit go on with its own handling of the event after the refresh.
    event.Skip();
}

void wxMainFrame::OnUpdateWindow(wxMouseEvent& event) {
    _LockedUpdateMenu();
    event.Skip();
}

// Sets the state on the menu bar directly; nothing is answered through the event.
void wxMainFrame::OnUpdateCheckMenuItemUI(wxUpdateUIEvent& /*event*/) { _LockedUpdateMenu(); }

void wxMainFrame::OnMenuAbout(wxCommandEvent& /*event*/) {
    auto* dialog = new wxAboutDlg(this);
    dialog->ShowModal();
    dialog->Destroy();
}

void wxMainFrame::OnMenuHideEmptySlot(wxCommandEvent& /*event*/) {
    // Any value other than 0 turns into 0, so a stored 5 becomes 0 and the next click gives 1. The
    // frame's copy is updated before the tree is redrawn from it.
    settings->hideEmptySlots = settings->hideEmptySlots == 0 ? 1 : 0;
    hideEmptySlots = settings->hideEmptySlots;
    slotTree->ShowTreeContent(hideEmptySlots);
    slotTree->ShowSlotsInfo(hideEmptySlots);
    WriteConfigFile();
}

void wxMainFrame::OnMenuSlotInfo(wxCommandEvent& /*event*/) {
    slotTree->SelectItem(slotTree->rootItem);
    slotTree->ShowSlotsInfo(hideEmptySlots);
}

// The menu command runs the same code as the panel's button, with the same event. Without a tree
// or panel it does nothing.
void wxMainFrame::OnMenuLogin(wxCommandEvent& event) {
    if (slotTree != nullptr && slotTree->tokenInfoPanel != nullptr)
        slotTree->tokenInfoPanel->OnButtonLogin(event);
}

void wxMainFrame::OnMenuChangeUPIN(wxCommandEvent& event) {
    if (slotTree != nullptr && slotTree->tokenInfoPanel != nullptr)
        slotTree->tokenInfoPanel->OnButtonChangeUserPin(event);
}

void wxMainFrame::OnMenuChangeTN(wxCommandEvent& event) {
    if (slotTree != nullptr && slotTree->tokenInfoPanel != nullptr)
        slotTree->tokenInfoPanel->OnButtonChangeTokenName(event);
}

void wxMainFrame::OnMenuChangeSOPin(wxCommandEvent& event) {
    if (slotTree != nullptr && slotTree->tokenInfoPanel != nullptr)
        slotTree->tokenInfoPanel->OnButtonChangeSOPin(event);
}

void wxMainFrame::OnMenuUnlockToken(wxCommandEvent& event) {
    if (slotTree != nullptr && slotTree->tokenInfoPanel != nullptr)
        slotTree->tokenInfoPanel->OnButtonUnlockToken(event);
}

void wxMainFrame::OnMenuInitToken(wxCommandEvent& event) {
    if (slotTree != nullptr && slotTree->tokenInfoPanel != nullptr)
        slotTree->tokenInfoPanel->OnButtonInitToken(event);
}

// Works on g_SlotsTree and the slot id of the selected node. No tree, no selection or a node
// without wxItemData ends the command silently.
void wxMainFrame::OnMenuSetLoginTimer(wxCommandEvent& /*event*/) {
    wxSlotTree* tree = g_SlotsTree;
    if (tree == nullptr) return;
    const wxTreeItemId item = tree->GetSelection();
    if (!item.IsOk()) return;
    auto* data = dynamic_cast<wxItemData*>(tree->GetItemData(item));
    if (data == nullptr) return;
    OpenSetLoginTimerDialog(this, data->slotId);
}

void wxMainFrame::OnMenuTokenLibrary(wxCommandEvent& /*event*/) { ChooseTokenLibrary(this); }

void wxMainFrame::OnMenuSelectLanguage(wxCommandEvent& /*event*/) {
    auto* dialog = new wxSelectLanguageDlg(static_cast<unsigned long>(settings->languageCode), this);
    wx_ml_setPath(keydesk::LanguageDirectory());
    wx_ml_setPrefix("keydesk");
    wxString message;
    if (dialog->selectedCode == 0) {
        message = __(5036, "Not find language file!");
    } else {
        // A result other than 1 leaves the settings as they were and shows no message.
        if (dialog->ShowModal() != 1) {
            dialog->Destroy();
            return;
        }
        settings->languageCode = static_cast<int32_t>(dialog->selectedCode);
        wx_ml_setCodePage(static_cast<unsigned long>(settings->languageCode));
        ShowMgr();
        message = WriteConfigFile()
                      ? __(5039, "Select language successful!\nYour change will become effective "
                                 "only after you restart keydesk")
                      : __(5040, "The selected language is invalid! Please re select");
    }
    // The message is already a string of its own, so the dialog can go before the box opens.
    dialog->Destroy();
    wxMessageBox(message, __(133, "Corvane Keydesk(User)"), wxOK, this);
}
