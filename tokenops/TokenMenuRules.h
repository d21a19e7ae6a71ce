// The one enable rule of the token actions in the Operation menu and in the
// slot tree's context menu.
#pragma once

class CMgr_Slot;
class wxMenu;
class wxMenuBar;

namespace tokenops {

struct TokenMenuState {
    bool setLoginTimer = false;
    bool login = false;
    bool changeUserPin = false;
    bool changeTokenName = false;
    bool officer = false;  // change SO PIN, unlock, initialise
};

// `tokenSlot`: the slot of the selected node when that node is a token whose
// information was read, else null. Every action is offered on such a token,
// login only while the user is not logged in; nothing otherwise. Asks the
// token for its login state (with a busy cursor).
TokenMenuState TokenMenuRule(CMgr_Slot* tokenSlot);

// Enables the menu items by their XRC names.
void ApplyTokenMenuState(wxMenu* menu, const TokenMenuState& state);
void ApplyTokenMenuState(wxMenuBar* menuBar, const TokenMenuState& state);

}  // namespace tokenops
