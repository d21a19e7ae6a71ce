// keydesk's window on modules nobody here wrote, chosen as --module chooses
// them: the p11-kit proxy reaching SoftHSM2 (registered in a private p11-kit
// configuration), and OpenSC's module with no reader.
#include <gtest/gtest.h>

#include "mgr_pkcs.h"
#include "myframe.h"
#include "slotmgr.h"
#include "slottree.h"
#include "support/p11kit_config.h"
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

}  // namespace
}  // namespace keydesk::test
