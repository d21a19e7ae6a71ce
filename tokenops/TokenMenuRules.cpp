#include "TokenMenuRules.h"

#include <wx/menu.h>
#include <wx/utils.h>
#include <wx/xrc/xmlres.h>

#include "slot.h"

namespace tokenops {

namespace {

template <typename Menu>
void Apply(Menu* menu, const TokenMenuState& s) {
    if (menu == nullptr) return;
    menu->Enable(XRCID("ID_MENUITEM_SET_LOGIN_TIMER"), s.setLoginTimer);
    menu->Enable(XRCID("ID_MENUITEM_LOGIN"), s.login);
    menu->Enable(XRCID("ID_MENUITEM_CHANGEUPIN"), s.changeUserPin);
    menu->Enable(XRCID("ID_MENUITEM_CHANGETN"), s.changeTokenName);
    for (const char* name : {"ID_MENUITEM_CHANGESOPIN", "ID_MENUITEM_UNLOCKTOKEN", "ID_MENUITEM_INITTOKEN"})
        menu->Enable(XRCID(name), s.officer);
}

}  // namespace

TokenMenuState TokenMenuRule(CMgr_Slot* tokenSlot) {
    TokenMenuState s;
    if (tokenSlot == nullptr) return s;
    bool loggedIn = false;
    {
        wxBusyCursor busy;  // IsLoginAsUser asks the token
        loggedIn = tokenSlot->IsLoginAsUser();
    }
    s.setLoginTimer = true;
    s.login = !loggedIn;
    s.changeUserPin = true;
    s.changeTokenName = true;
    s.officer = true;
    return s;
}

void ApplyTokenMenuState(wxMenu* menu, const TokenMenuState& state) { Apply(menu, state); }
void ApplyTokenMenuState(wxMenuBar* menuBar, const TokenMenuState& state) { Apply(menuBar, state); }

}  // namespace tokenops
