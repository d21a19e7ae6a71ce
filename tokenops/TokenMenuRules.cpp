/*
 * Decides which token actions are offered and when they are enabled. OfferedTokenActions derives
 * the optional ones from the library's mode; both the item list and the enabling rule start from
 * it, so the two agree. TokenMenuRule computes a plain state from a slot, and ApplyTokenMenuState
 * carries it over to a menu or menu bar by XRC names.
 */
#include "TokenMenuRules.h"

#include <wx/menu.h>
#include <wx/utils.h>
#include <wx/xrc/xmlres.h>

#include "mgr_pkcs.h"
#include "slot.h"
#include "wxmultilang.h"

namespace tokenops {

namespace {

// wxWidgets asserts when Enable gets an id the menu lacks, and menus leave out actions that are
// not offered, so the item is looked up first.
void EnableIfPresent(wxMenu* menu, int id, bool enable) {
    if (menu->FindItem(id) != nullptr) menu->Enable(id, enable);
}
void EnableIfPresent(wxMenuBar* menuBar, int id, bool enable) {
    if (menuBar->FindItem(id) != nullptr) menuBar->Enable(id, enable);
}

// A template because wxMenu and wxMenuBar share no base class with these calls; the menu's type
// picks the EnableIfPresent overload.
template <typename Menu>
void Apply(Menu* menu, const TokenMenuState& s) {
    if (menu == nullptr) return;
    EnableIfPresent(menu, XRCID("ID_MENUITEM_SET_LOGIN_TIMER"), s.setLoginTimer);
    EnableIfPresent(menu, XRCID("ID_MENUITEM_LOGIN"), s.login);
    EnableIfPresent(menu, XRCID("ID_MENUITEM_CHANGEUPIN"), s.changeUserPin);
    EnableIfPresent(menu, XRCID("ID_MENUITEM_CHANGETN"), s.changeTokenName);
    for (const char* name : {"ID_MENUITEM_CHANGESOPIN", "ID_MENUITEM_UNLOCKTOKEN", "ID_MENUITEM_INITTOKEN"})
        EnableIfPresent(menu, XRCID(name), s.officer);
}

}  // namespace

// Worked out anew at each call, so the answer follows the mode at that moment.
TokenActionOffer OfferedTokenActions() {
    TokenActionOffer offer;
    const bool vendorTable = !IsStandardMode();
    offer.loginTimer = vendorTable;
    offer.rename = vendorTable;
    return offer;
}

// Gives seven items with the vendor table and five in standard mode. The separator belongs to
// Change SO PIN, which is present in both modes, so the officer's group stays set apart even
// without the rename item.
std::vector<TokenMenuItem> TokenMenuItems() {
    const TokenActionOffer offer = OfferedTokenActions();
    std::vector<TokenMenuItem> items;
    if (offer.loginTimer) items.push_back({"ID_MENUITEM_SET_LOGIN_TIMER", 32777, "Set Login &Timer", false});
    items.push_back({"ID_MENUITEM_LOGIN", 32771, "&Login", false});
    items.push_back({"ID_MENUITEM_CHANGEUPIN", 32773, "Change User &Pin", false});
    if (offer.rename) items.push_back({"ID_MENUITEM_CHANGETN", 32772, "Change Token &Name", false});
    // The security officer's actions: the panel hides their buttons.
    items.push_back({"ID_MENUITEM_CHANGESOPIN", 32774, "Change &SO PIN", true});
    items.push_back({"ID_MENUITEM_UNLOCKTOKEN", 32775, "&Unlock Token", false});
    items.push_back({"ID_MENUITEM_INITTOKEN", 32776, "&Initialize Token", false});
    return items;
}

void AppendTokenMenuItems(wxMenu* menu) {
    if (menu == nullptr) return;
    for (const TokenMenuItem& item : TokenMenuItems()) {
        if (item.separatorBefore) menu->AppendSeparator();
        // The id comes from the same XRC name that Apply uses; a name changed in one place only
        // would leave the item out of the enabling.
        menu->Append(XRCID(item.xrcName), __(item.number, item.text));
    }
}

TokenMenuState TokenMenuRule(CMgr_Slot* tokenSlot) {
    TokenMenuState s;
    // The state starts with every flag false, so without a usable token all the actions are
    // disabled.
    if (tokenSlot == nullptr) return s;
    bool loggedIn = false;
    {
        // The block limits the busy cursor to the query of the token.
        wxBusyCursor busy;  // IsLoginAsUser asks the token
        loggedIn = tokenSlot->IsLoginAsUser();
    }
    const TokenActionOffer offer = OfferedTokenActions();
    // Follows the offer, so a menu bar that still holds the item in standard mode shows it
    // disabled.
    s.setLoginTimer = offer.loginTimer;
    s.login = !loggedIn;
    s.changeUserPin = true;
    s.changeTokenName = offer.rename;
    s.officer = true;
    return s;
}

void ApplyTokenMenuState(wxMenu* menu, const TokenMenuState& state) { Apply(menu, state); }
void ApplyTokenMenuState(wxMenuBar* menuBar, const TokenMenuState& state) { Apply(menuBar, state); }

}  // namespace tokenops
