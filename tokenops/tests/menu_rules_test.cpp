// The one enable rule of the token actions in the Operation menu and the
// slot tree's context menu.
#include <wx/menu.h>
#include <wx/xrc/xmlres.h>

#include <string>
#include <vector>

#include "TokenMenuRules.h"
#include "token_admin.h"
#include "tokenops_testkit.h"

namespace tokenopstest {
namespace {

const char* const kItems[] = {"ID_MENUITEM_SET_LOGIN_TIMER", "ID_MENUITEM_LOGIN",
                              "ID_MENUITEM_CHANGEUPIN",      "ID_MENUITEM_CHANGETN",
                              "ID_MENUITEM_CHANGESOPIN",     "ID_MENUITEM_UNLOCKTOKEN",
                              "ID_MENUITEM_INITTOKEN"};

// Which items of a menu built like the real ones the rule enables, in kItems order.
std::vector<bool> Enabled(const tokenops::TokenMenuState& state) {
    wxMenu menu;
    for (const char* name : kItems) menu.Append(XRCID(name), name);
    tokenops::ApplyTokenMenuState(&menu, state);
    std::vector<bool> out;
    for (const char* name : kItems) out.push_back(menu.IsEnabled(XRCID(name)));
    return out;
}

using MenuRuleTest = TokenOpsTest;

TEST_F(MenuRuleTest, NoReadableTokenOffersNothing) {
    EXPECT_EQ(Enabled(tokenops::TokenMenuRule(nullptr)), std::vector<bool>(7, false));
}

TEST_F(MenuRuleTest, TokenOffersEverythingAndLoginOnlyWhileLoggedOut) {
    EXPECT_EQ(Enabled(tokenops::TokenMenuRule(Slot())), std::vector<bool>(7, true));
    ASSERT_TRUE(tokenadmin::LoginUser(kSlot, keydesk::SecureString(kUserPin)).ok());
    std::vector<bool> loggedIn(7, true);
    loggedIn[1] = false;
    EXPECT_EQ(Enabled(tokenops::TokenMenuRule(Slot())), loggedIn);
}

// The items the menus carry, in order, as AppendTokenMenuItems builds them
// ("-" for a separator).
std::vector<std::string> Built() {
    wxMenu menu;
    tokenops::AppendTokenMenuItems(&menu);
    std::vector<std::string> out;
    for (wxMenuItem* item : menu.GetMenuItems()) {
        if (item->IsSeparator()) {
            out.push_back("-");
            continue;
        }
        for (const char* name : kItems)
            if (XRCID(name) == item->GetId()) out.push_back(name);
    }
    return out;
}

TEST_F(MenuRuleTest, MakersLibraryCarriesEveryAction) {
    EXPECT_EQ(Built(), (std::vector<std::string>{"ID_MENUITEM_SET_LOGIN_TIMER", "ID_MENUITEM_LOGIN",
                                                 "ID_MENUITEM_CHANGEUPIN", "ID_MENUITEM_CHANGETN", "-",
                                                 "ID_MENUITEM_CHANGESOPIN", "ID_MENUITEM_UNLOCKTOKEN",
                                                 "ID_MENUITEM_INITTOKEN"}));
    const tokenops::TokenActionOffer offer = tokenops::OfferedTokenActions();
    EXPECT_TRUE(offer.loginTimer);
    EXPECT_TRUE(offer.rename);
}

}  // namespace
}  // namespace tokenopstest
