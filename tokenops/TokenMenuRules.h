// The one place that decides which token actions the window offers: which
// items the Operation menu and the slot tree's context menu carry, which
// buttons the token information panel shows, and when each is enabled.
#pragma once

#include <vector>

class CMgr_Slot;
class wxMenu;
class wxMenuBar;

namespace tokenops {

// What the bound library can do beyond standard PKCS#11. The login time-out
// and the rename go through the maker's vendor table; a library without it
// (standard mode) offers neither, and they are not shown at all (the
// fingerprint dialogs likewise check the vendor table themselves).
struct TokenActionOffer {
    bool loginTimer = false;  // Set Login Timer, the "Token Timer" row
    bool rename = false;      // Change Token Name
};
TokenActionOffer OfferedTokenActions();

// One token action of the menus.
struct TokenMenuItem {
    const char* xrcName;
    unsigned long number;  // its text in the language files
    const char* text;      // English default
    bool separatorBefore;
};
// The token actions the menus carry, in order, leaving out what the library
// does not offer.
std::vector<TokenMenuItem> TokenMenuItems();
// Appends TokenMenuItems() (labels in the current language) to the menu.
void AppendTokenMenuItems(wxMenu* menu);

struct TokenMenuState {
    bool setLoginTimer = false;
    bool login = false;
    bool changeUserPin = false;
    bool changeTokenName = false;
    bool officer = false;  // change SO PIN, unlock, initialise
};

// `tokenSlot`: the slot of the selected node when that node is a token whose
// information was read, else null. Every offered action is enabled on such a
// token, login only while the user is not logged in; nothing otherwise. Asks
// the token for its login state (with a busy cursor).
TokenMenuState TokenMenuRule(CMgr_Slot* tokenSlot);

// Enables the menu items by their XRC names (items the menu lacks are skipped).
void ApplyTokenMenuState(wxMenu* menu, const TokenMenuState& state);
void ApplyTokenMenuState(wxMenuBar* menuBar, const TokenMenuState& state);

}  // namespace tokenops
