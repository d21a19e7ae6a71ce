// keydesk's core against SoftHSM2 behind the forwarding module: binding, slot
// and token information, objects written by pkcs11-tool, and the monitor's
// fallback to watching when a blocking C_WaitForSlotEvent is not supported.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <wx/app.h>

#include "core_testkit.h"
#include "slot.h"
#include "slotmgr.h"
#include "support/command.h"
#include "support/env.h"
#include "support/paths.h"
#include "support/softhsm_token.h"
#include "support/test_certs.h"

using namespace keydesk::test;
using namespace keydesk::coretest;

namespace {

constexpr const char* kLabel = "kdforward";

class SoftHsmForward : public ::testing::Test {
protected:
    void SetUp() override {
        token_ = std::make_unique<SoftHsmToken>(kLabel);
        ASSERT_TRUE(token_->ok()) << token_->error();
        libEnv_ = std::make_unique<ScopedEnv>("KEYDESK_TOKEN_LIBRARY", std::string(SOFTHSM_FORWARD_MODULE));
    }
    void TearDown() override {
        libEnv_.reset();
        token_.reset();
    }

    // pkcs11-tool writes one object to the token, logged in as the user.
    void Write(const std::string& file, const std::string& type, const std::string& label,
               const std::string& id) {
        CmdResult r = token_->WriteObject(file, type, label, id);
        ASSERT_EQ(r.exitCode, 0) << Describe(r);
    }

    std::unique_ptr<SoftHsmToken> token_;
    std::unique_ptr<ScopedEnv> libEnv_;
};

std::set<std::string> Labels(CMgr_Slot* slot) {
    std::set<std::string> out;
    for (const auto& o : slot->objects) out.insert(o.label);
    return out;
}

TEST_F(SoftHsmForward, BindsListsTokenAndLoadsObjectsWrittenByPkcs11Tool) {
    TestCerts certs;
    KeyFiles k = certs.MakeRsa("fwd", "Forward Test");
    Write(k.certDer, "cert", "mycert", "01");
    Write(k.keyPem, "privkey", "mykey", "01");
    TestCerts::WriteFile(certs.dir() + "/data.bin", Bytes{'h', 'i'});
    Write(certs.dir() + "/data.bin", "data", "mydata", "");

    ScopedBinding bound;
    ASSERT_TRUE(bound.ok());
    ASSERT_NE(bound.binding().auxFunctionList, nullptr);
    ScopedSlotMgr mgr;
    ASSERT_TRUE(mgr->Initialize());

    CMgr_Slot* slot = mgr->GetSlot(token_->slot());
    ASSERT_NE(slot, nullptr) << "slot " << token_->slot() << " missing";
    EXPECT_TRUE(slot->tokenPresent);
    EXPECT_TRUE(slot->tokenInfoValid);
    EXPECT_EQ(slot->GetTokenRetStrInfo(14), kLabel);
    // The model field keeps its blanks: 16 characters.
    EXPECT_EQ(slot->GetTokenRetStrInfo(12), "SoftHSM v2      ");
    EXPECT_EQ(slot->GetTokenRetStrInfo(13).size(), 16u);
    EXPECT_EQ(slot->GetTokenRetLongInfo(5), 4u);  // minimum PIN length
    EXPECT_FALSE(slot->slotDescription.empty());
    EXPECT_NE(slot->slotDescription.back(), ' ');
    // Every vendor entry of the forwarding module refuses.
    EXPECT_EQ(slot->SetTokenName("renamed"), CKR_FUNCTION_NOT_SUPPORTED);

    // Public objects only: the data object is left out, the private key hidden.
    ASSERT_TRUE(slot->LoadTokenData());
    EXPECT_EQ(Labels(slot), (std::set<std::string>{"mycert"}));

    const std::string& pin = token_->userPin();
    ASSERT_EQ(slot->LoginUser(reinterpret_cast<const unsigned char*>(pin.data()), pin.size()), CKR_OK);
    EXPECT_TRUE(slot->IsLoginAsUser());
    ASSERT_TRUE(slot->LoadTokenData());
    EXPECT_EQ(Labels(slot), (std::set<std::string>{"mycert", "mykey"}));
    for (const auto& o : slot->objects) {
        EXPECT_EQ(o.id, (std::vector<unsigned char>{0x01})) << o.label;
        EXPECT_EQ(o.objClass, o.label == "mycert" ? CKO_CERTIFICATE : CKO_PRIVATE_KEY);
    }
    EXPECT_EQ(slot->LogoutUser(), CKR_OK);
    EXPECT_FALSE(slot->IsLoginAsUser());
}

TEST_F(SoftHsmForward, MonitorFallsBackToWatchingWithoutSpinning) {
    ScopedBinding bound;
    ASSERT_TRUE(bound.ok());
    // SoftHSM2 cannot block in the wait: this is what the monitor meets.
    CK_SLOT_ID dummy = 0;
    ASSERT_EQ(p11Func->C_WaitForSlotEvent(0, &dummy, nullptr), CKR_FUNCTION_NOT_SUPPORTED);

    ScopedSlotMgr mgr;
    ASSERT_TRUE(mgr->Initialize());
    std::set<CK_SLOT_ID> before;
    CK_SLOT_ID freeSlot = 0;
    {
        auto g = mgr->Lock();
        for (auto& [id, slot] : mgr->slots) {
            before.insert(id);
            if (!(slot->tokenFlags & CKF_TOKEN_INITIALIZED)) freeSlot = id;
        }
    }
    ASSERT_NE(freeSlot, 0u) << "SoftHSM2 offers no free slot";

    SlotEventSink sink(&mgr.get());
    mgr->SetEventTargets(&sink, nullptr);
    ASSERT_TRUE(mgr->StartMonitor());

    // Two looks at the unchanged slots: no event. (Its CPU time while idle
    // is measured by bench_core_watchers.)
    ASSERT_TRUE(PumpUntil([&] { return mgr->fallbackPasses.load() >= 2; }, std::chrono::seconds(15)));
    wxAppConsole::GetInstance()->ProcessPendingEvents();
    EXPECT_TRUE(sink.events.empty());

    // Initialising the free token gives it a serial number and a label: the
    // watcher takes it for a new token, and the slot object already holds the
    // new label when the event arrives.
    std::string so = token_->soPin();
    CK_UTF8CHAR label[32];
    std::fill(std::begin(label), std::end(label), ' ');
    std::copy_n("second", 6, label);
    ASSERT_EQ(p11Func->C_InitToken(freeSlot, reinterpret_cast<CK_UTF8CHAR_PTR>(so.data()), so.size(), label),
              CKR_OK);

    ASSERT_TRUE(PumpUntil([&] { return sink.CountFor(freeSlot) > 0; }, std::chrono::seconds(5)))
        << sink.events.size() << " events";
    // Two more looks, so the watcher has seen the rest.
    unsigned long passes = mgr->fallbackPasses.load();
    ASSERT_TRUE(PumpUntil([&] { return mgr->fallbackPasses.load() >= passes + 2; }, std::chrono::seconds(15)));
    wxAppConsole::GetInstance()->ProcessPendingEvents();
    for (const auto& e : sink.events) {
        EXPECT_TRUE(e.inMap) << "slot " << e.slotId;
        EXPECT_TRUE(e.tokenPresent) << "slot " << e.slotId;
        if (e.slotId == freeSlot) {
            EXPECT_EQ(e.tokenLabel, "second");
        } else {
            // SoftHSM2 may offer a fresh free slot for the next token.
            EXPECT_EQ(before.count(e.slotId), 0u) << "unexpected event for slot " << e.slotId;
        }
    }
    EXPECT_EQ(sink.CountFor(freeSlot), 1u);
    // Nothing changes any more: no further events.
    size_t settled = sink.events.size();
    passes = mgr->fallbackPasses.load();
    ASSERT_TRUE(PumpUntil([&] { return mgr->fallbackPasses.load() >= passes + 2; }, std::chrono::seconds(15)));
    wxAppConsole::GetInstance()->ProcessPendingEvents();
    EXPECT_EQ(sink.events.size(), settled);
    mgr.StopThreads();
    EXPECT_TRUE(mgr->monitorStopped.load());
}

}  // namespace
