// keydesk's window on modules nobody here wrote, chosen as --module chooses
// them: the p11-kit proxy reaching SoftHSM2 (registered in a private p11-kit
// configuration), and OpenSC's module with no reader and with a reader of a
// private pcscd that comes and goes.
#include <gtest/gtest.h>

#include <algorithm>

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

// How many slot nodes of the tree name the reader.
size_t NodesNaming(const KeydeskWindow& w, const std::string& reader) {
    const std::vector<wxTreeItemId> nodes = w.SlotNodes();
    return std::count_if(nodes.begin(), nodes.end(),
                         [&](const wxTreeItemId& node) { return w.TextOf(node).rfind(reader + " ", 0) == 0; });
}

std::string TreeText(const KeydeskWindow& w) {
    std::string texts;
    for (const wxTreeItemId& node : w.SlotNodes()) texts += "[" + w.TextOf(node) + "]";
    return texts;
}

// keydesk starts on OpenSC before any reader exists; a private pcscd then
// brings vpcd's two virtual readers, takes them away and brings them back.
TEST(ModulesWindow, OpenScFollowsAReaderThatComesAndGoes) {
    TempDir run("kd-pcsc");
    ScopedEnv socket("PCSCLITE_CSOCK_NAME", PrivatePcscd::SocketIn(run.path()));
    KeydeskWindow w;
    SetP11CommandLineModule(OpenScModulePath());
    ASSERT_TRUE(w.Start());
    w.Pump(500);
    EXPECT_TRUE(w.SlotNodes().empty()) << TreeText(w);

    // The readers appear: one slot node each, an empty slot.
    PrivatePcscd pcscd(run.path());
    ASSERT_TRUE(pcscd.ok()) << pcscd.error();
    const auto eachReaderOnce = [&] {
        for (const char* reader : PrivatePcscd::kReaderNames)
            if (NodesNaming(w, reader) != 1) return false;
        return true;
    };
    ASSERT_TRUE(w.WaitFor(eachReaderOnce, std::chrono::seconds(30))) << TreeText(w) << "\n" << pcscd.Log();
    EXPECT_EQ(w.SlotNodes().size(), 2u) << TreeText(w);
    {
        auto guard = GetMgr_SlotMgr()->Lock();
        EXPECT_EQ(GetMgr_SlotMgr()->slots.size(), 2u);
        for (const auto& [id, slot] : GetMgr_SlotMgr()->slots) EXPECT_FALSE(slot->tokenPresent) << id;
    }

    // The readers go. OpenSC keeps listing a slot it has listed once (its
    // readers' slots stay, empty): keydesk keeps looking, and shows each
    // of them once, with no token, in a window that stays up.
    pcscd.Stop();
    CMgr_SlotMgr* mgr = GetMgr_SlotMgr();
    const unsigned long passes = mgr->fallbackPasses.load();
    ASSERT_TRUE(w.WaitFor([&] { return mgr->fallbackPasses.load() >= passes + 2; }, std::chrono::seconds(30)));
    w.Pump(200);
    EXPECT_TRUE(w.frame()->IsShown());
    for (const char* reader : PrivatePcscd::kReaderNames) EXPECT_LE(NodesNaming(w, reader), 1u) << TreeText(w);

    // And come back: still one node each, no copies.
    ASSERT_TRUE(pcscd.Start()) << pcscd.error();
    const unsigned long again = mgr->fallbackPasses.load();
    ASSERT_TRUE(w.WaitFor([&] { return mgr->fallbackPasses.load() >= again + 2 && eachReaderOnce(); },
                          std::chrono::seconds(30)))
        << TreeText(w);
    EXPECT_EQ(w.SlotNodes().size(), 2u) << TreeText(w);
    EXPECT_TRUE(w.frame()->IsShown());
}

}  // namespace
}  // namespace keydesk::test
