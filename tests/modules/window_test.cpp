// keydesk's window on modules nobody here wrote, chosen as --module chooses
// them: the p11-kit proxy reaching SoftHSM2 (registered in a private p11-kit
// configuration), and OpenSC's module with no reader and with the readers
// of a private pcscd that come and go.
#include <gtest/gtest.h>

#include "mgr_pkcs.h"
#include "myframe.h"
#include "slotmgr.h"
#include "slottree.h"
#include "support/p11kit_config.h"
#include "support/private_pcscd.h"
#include "support/softhsm_token.h"
#include "window_harness.h"

namespace keydesk::test {
namespace {

TEST(ModulesWindow, ProxyShowsTheSoftHsmTokenRegisteredWithP11Kit) {
    PrivateP11KitConfig p11kit;
    p11kit.Register("keydesk-softhsm", SoftHsmToken::Library());
    SoftHsmToken token("proxied");
    ASSERT_TRUE(token.ok()) << token.error();
    KeydeskWindow w;  // KEYDESK_TOKEN_LIBRARY names the soft token: --module wins
    SetP11CommandLineModule(P11KitProxyPath());
    ASSERT_TRUE(w.Start());
    EXPECT_EQ(P11KitProxyPath(), P11ModulePath());
    EXPECT_TRUE(IsStandardMode());  // the proxy has no vendor table
    // Only SoftHSM2's slots (the private configuration registers nothing
    // else), one of them naming the token in its node.
    std::string texts;
    ASSERT_TRUE(w.WaitFor([&] {
        texts.clear();
        for (const wxTreeItemId& node : w.SlotNodes()) texts += "[" + w.TextOf(node) + "]";
        return texts.find("[proxied]]") != std::string::npos;
    })) << texts;
    for (const wxTreeItemId& node : w.SlotNodes()) EXPECT_EQ(w.TextOf(node).rfind("SoftHSM slot", 0), 0u) << texts;
}

TEST(ModulesWindow, OpenScWithoutReaderStartsWithNoSlot) {
    TempDir pcsc("kd-pcsc");
    ScopedEnv socket("PCSCLITE_CSOCK_NAME", pcsc.File("pcscd.comm"));
    KeydeskWindow w;
    SetP11CommandLineModule(OpenScModulePath());
    ASSERT_TRUE(w.Start());
    EXPECT_TRUE(IsStandardMode());
    // The watcher runs a few rounds; the window stays and shows no slot.
    w.Pump(2500);
    EXPECT_TRUE(w.SlotNodes().empty());
    EXPECT_TRUE(GetMgr_SlotMgr()->slots.empty());
    EXPECT_TRUE(w.frame()->IsShown());
}

std::string TreeText(const KeydeskWindow& w) {
    std::string texts;
    for (const wxTreeItemId& node : w.SlotNodes()) texts += "[" + w.TextOf(node) + "]";
    return texts;
}

// keydesk starts on OpenSC before any reader exists; a private pcscd then
// brings vpcd's two virtual readers, the first with a card in it (one that
// OpenSC does not recognise), takes them away and brings them back.
TEST(ModulesWindow, OpenScFollowsReadersThatComeAndGo) {
    TempDir run("kd-pcsc");
    ScopedEnv socket("PCSCLITE_CSOCK_NAME", PrivatePcscd::SocketIn(run.path()));
    KeydeskWindow w;
    SetP11CommandLineModule(OpenScModulePath());
    ASSERT_TRUE(w.Start());
    w.Pump(500);
    EXPECT_TRUE(w.SlotNodes().empty()) << TreeText(w);

    const std::string withCard = "[Virtual PCD 00 00 <Card not recognized>][Virtual PCD 00 01 <Card not found>]";
    const std::string empty = "[Virtual PCD 00 00 <Card not found>][Virtual PCD 00 01 <Card not found>]";
    const auto shows = [&](const std::string& texts) { return TreeText(w) == texts; };
    CMgr_SlotMgr* mgr = GetMgr_SlotMgr();

    // The readers appear, one node each; the first holds the card.
    PrivatePcscd pcscd(run.path(), /*withCard=*/true);
    ASSERT_TRUE(pcscd.ok()) << pcscd.error();
    ASSERT_TRUE(w.WaitFor([&] { return shows(withCard); }, std::chrono::seconds(30)))
        << TreeText(w) << "\n" << pcscd.Log();
    {
        auto guard = mgr->Lock();
        ASSERT_EQ(mgr->slots.size(), 2u);
        const CMgr_Slot* first = mgr->slots.begin()->second;
        EXPECT_EQ(first->slotDescription, PrivatePcscd::kReaderNames[0]);
        EXPECT_TRUE(first->tokenPresent);
        EXPECT_FALSE(first->tokenInfoValid);  // OpenSC: CKR_TOKEN_NOT_RECOGNIZED
    }

    // The readers go, and the card with them. OpenSC keeps listing a slot
    // it has listed once, so the slots stay, empty, in a window that stays up.
    pcscd.Stop();
    ASSERT_TRUE(w.WaitFor([&] { return shows(empty); }, std::chrono::seconds(30))) << TreeText(w);
    const unsigned long passes = mgr->fallbackPasses.load();
    ASSERT_TRUE(w.WaitFor([&] { return mgr->fallbackPasses.load() >= passes + 2; }, std::chrono::seconds(30)));
    w.Pump(200);
    EXPECT_EQ(TreeText(w), empty);
    EXPECT_TRUE(w.frame()->IsShown());

    // And come back with the card: the same two nodes, no copies.
    ASSERT_TRUE(pcscd.Start()) << pcscd.error();
    ASSERT_TRUE(w.WaitFor([&] { return shows(withCard); }, std::chrono::seconds(30)))
        << TreeText(w) << "\n" << pcscd.Log();
    EXPECT_TRUE(w.frame()->IsShown());
}

// keydesk starts while pcscd serves the readers. It looks at OpenSC's slots
// once a second rather than waiting in OpenSC's C_WaitForSlotEvent (which
// loses a change that comes while it sets itself up, and never reports a card
// it does not recognise going in): the card taken out and put back is
// followed, and so are pcscd stopping and coming back with the card.
TEST(ModulesWindow, OpenScStartedWithReadersFollowsCardAndReaders) {
    TempDir run("kd-pcsc");
    ScopedEnv socket("PCSCLITE_CSOCK_NAME", PrivatePcscd::SocketIn(run.path()));
    PrivatePcscd pcscd(run.path(), /*withCard=*/true);
    ASSERT_TRUE(pcscd.ok()) << pcscd.error();
    KeydeskWindow w;
    SetP11CommandLineModule(OpenScModulePath());
    ASSERT_TRUE(w.Start());
    const std::string withCard = "[Virtual PCD 00 00 <Card not recognized>][Virtual PCD 00 01 <Card not found>]";
    const std::string empty = "[Virtual PCD 00 00 <Card not found>][Virtual PCD 00 01 <Card not found>]";
    const auto shows = [&](const std::string& texts) { return TreeText(w) == texts; };
    ASSERT_TRUE(w.WaitFor([&] { return shows(withCard); }, std::chrono::seconds(30))) << TreeText(w);

    ASSERT_TRUE(pcscd.TakeCardOut());
    ASSERT_TRUE(w.WaitFor([&] { return shows(empty); }, std::chrono::seconds(30))) << TreeText(w);
    CMgr_SlotMgr* mgr = GetMgr_SlotMgr();
    EXPECT_GT(mgr->fallbackPasses.load(), 0u) << "not looking once a second";
    EXPECT_EQ(mgr->monitorWaits.load(), 0u) << "in OpenSC's wait";
    ASSERT_TRUE(pcscd.PutCardIn());
    ASSERT_TRUE(w.WaitFor([&] { return shows(withCard); }, std::chrono::seconds(30))) << TreeText(w);

    // pcscd stops, and comes back with the card.
    pcscd.Stop();
    const unsigned long passes = mgr->fallbackPasses.load();
    ASSERT_TRUE(w.WaitFor([&] { return shows(empty) && mgr->fallbackPasses.load() >= passes + 2; },
                          std::chrono::seconds(30)))
        << TreeText(w);
    ASSERT_TRUE(pcscd.Start()) << pcscd.error();
    ASSERT_TRUE(w.WaitFor([&] { return shows(withCard); }, std::chrono::seconds(30))) << TreeText(w);
    EXPECT_TRUE(w.frame()->IsShown());
}

}  // namespace
}  // namespace keydesk::test
