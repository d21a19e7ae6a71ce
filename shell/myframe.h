// The main window: menus, a splitter with the slot tree on the left and an
// information panel on the right, a status line with the version, and the
// 8-byte settings file.
#pragma once

#include <pthread.h>

#include <memory>

#include <wx/file.h>
#include <wx/frame.h>
#include <wx/splitter.h>

#include "settings_file.h"

class wxMenu;
class wxMenuBar;
class wxSlotTree;
class wxMainFrame;

// Set by the language-selection dialog: non-zero when the chosen language is
// acceptable. WriteConfigFile writes only while it is set.
extern int SelectLanguage;

class wxMainSplitter : public wxSplitterWindow {
public:
    explicit wxMainSplitter(wxMainFrame* frame);

    wxMainFrame* frame;
};

class wxMainFrame : public wxFrame {
public:
    wxMainFrame();
    ~wxMainFrame() override;

    bool ReadConfigFile();
    bool WriteConfigFile();
    void OnUpdateMenu();
    // Reapplies the frame's texts after a language change.
    void ShowMgr();

    void OnMenuSelectLanguage(wxCommandEvent& event);
    // File > Token library…: the PKCS#11 module of the next start.
    void OnMenuTokenLibrary(wxCommandEvent& event);
    void OnMenuExit(wxCommandEvent& event);
    void OnMenuAbout(wxCommandEvent& event);
    void OnMenuHideEmptySlot(wxCommandEvent& event);
    void OnMenuSlotInfo(wxCommandEvent& event);
    void OnMenuLogin(wxCommandEvent& event);
    void OnMenuChangeUPIN(wxCommandEvent& event);
    void OnMenuChangeTN(wxCommandEvent& event);
    void OnMenuSetLoginTimer(wxCommandEvent& event);
    // The security officer's actions, whose panel buttons are hidden.
    void OnMenuChangeSOPin(wxCommandEvent& event);
    void OnMenuUnlockToken(wxCommandEvent& event);
    void OnMenuInitToken(wxCommandEvent& event);
    void OnWindowShow(wxShowEvent& event);
    void OnUpdateWindow(wxMouseEvent& event);
    void OnUpdateCheckMenuItemUI(wxUpdateUIEvent& event);
    void OnCloseWindow(wxCloseEvent& event);

    wxSlotTree* slotTree = nullptr;
    std::unique_ptr<keydesk::SettingsRecord> settings;
    wxMainSplitter* splitter = nullptr;
    int hideEmptySlots = 0;
    wxMenuBar* menuBar = nullptr;
    wxFile settingsFile;
    wxMenu* fileMenu = nullptr;
    wxMenu* operationMenu = nullptr;
    wxMenu* viewMenu = nullptr;
    wxMenu* aboutMenu = nullptr;
    pthread_mutex_t menuLock = PTHREAD_MUTEX_INITIALIZER;

private:
    void _BuildMenus();
    // Menu titles and item labels in the current language.
    void _LabelMenus();
    // Runs OnUpdateMenu under menuLock.
    void _LockedUpdateMenu();

    wxDECLARE_EVENT_TABLE();
};
