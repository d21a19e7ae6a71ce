// keydesk's core on SoftHSM2, a library without the maker's vendor table:
// it is bound in standard mode, its slots enter the slot map, PIN errors are
// told from the token flags alone, and the token administration sequences
// run on standard PKCS#11.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core_testkit.h"
#include "mgr_pkcs.h"
#include "slotmgr.h"
#include "support/command.h"
#include "support/softhsm_token.h"
#include "token_admin.h"

using namespace keydesk::test;
using namespace keydesk::coretest;

namespace {

class StandardModel : public ::testing::Test {
protected:
    void SetUp() override {
        token_ = std::make_unique<SoftHsmToken>("kdmodel");
        ASSERT_TRUE(token_->ok()) << token_->error();
        token_->UseAsTokenLibrary();
        binding_ = std::make_unique<ScopedBinding>();
        ASSERT_TRUE(binding_->ok()) << "SoftHSM2 is bound without a vendor table";
        ASSERT_TRUE(GetMgr_SlotMgr()->Initialize());
    }
    void TearDown() override {
        GetMgr_SlotMgr()->Finalize();
        binding_.reset();
        token_.reset();
    }

    CK_SLOT_ID Slot() const { return token_->slot(); }
    CK_FLAGS TokenFlags() const {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(CKR_OK, p11Func->C_GetTokenInfo(Slot(), &info));
        return info.flags;
    }
    std::string TokenLabel() const {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(CKR_OK, p11Func->C_GetTokenInfo(Slot(), &info));
        std::string label(reinterpret_cast<const char*>(info.label), sizeof info.label);
        while (!label.empty() && label.back() == ' ') label.pop_back();
        return label;
    }
    // pkcs11-tool in a process of its own logs in with the PIN: the token
    // itself, not keydesk's model, says whether it is right.
    bool ToolAccepts(const std::string& userPin) const {
        return RunPkcs11Tool(SoftHsmToken::Library(), {"--slot", std::to_string(Slot()), "--login", "--pin",
                                                       userPin, "--list-objects"})
                   .exitCode == 0;
    }

    std::unique_ptr<SoftHsmToken> token_;
    std::unique_ptr<ScopedBinding> binding_;
};

TEST_F(StandardModel, BindsWithoutVendorTableAndEntersTheSlots) {
    EXPECT_EQ(nullptr, binding_->binding().auxFunctionList);
    EXPECT_NE(nullptr, binding_->binding().functionList);
    EXPECT_TRUE(IsStandardMode());
    // SoftHSM2 gives the token a large slot ID; the map holds it with its token.
    EXPECT_GT(Slot(), 1u);
    CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(Slot());
    ASSERT_NE(nullptr, slot);
    auto guard = GetMgr_SlotMgr()->Lock();
    EXPECT_EQ(nullptr, slot->auxFunctionList);
    EXPECT_TRUE(slot->tokenPresent);
    EXPECT_TRUE(slot->tokenInfoValid);
    EXPECT_EQ("kdmodel", slot->tokenLabel);
    // The free slot SoftHSM2 always offers is there too.
    EXPECT_GE(GetMgr_SlotMgr()->slots.size(), 2u);
}

// The message of a refused PIN comes from the flags; never a count of tries.
TEST_F(StandardModel, PinMessagesComeFromTheTokenFlags) {
    using Kind = tokenadmin::PinMessage::Kind;
    struct Case {
        const char* name;
        CK_USER_TYPE who;
        bool wrongPinFirst;  // a wrong PIN on the token first (SoftHSM2 then reports COUNT_LOW)
        CK_RV result;
        Kind kind;
        unsigned long number;
    };
    const Case cases[] = {
        {"user, plain wrong PIN", CKU_USER, false, CKR_PIN_INCORRECT, Kind::Text, 42201},
        {"SO, plain wrong PIN", CKU_SO, false, CKR_PIN_INCORRECT, Kind::Text, 42203},
        {"user, other refusal", CKU_USER, false, CKR_DEVICE_ERROR, Kind::Code, 42204},
        {"user, length", CKU_USER, false, CKR_PIN_LEN_RANGE, Kind::Text, 802},
        {"SO, locked result", CKU_SO, false, CKR_PIN_LOCKED, Kind::Text, 835},
        {"user, count low", CKU_USER, true, CKR_PIN_INCORRECT, Kind::Text, 42200},
        {"SO, count low", CKU_SO, true, CKR_PIN_INCORRECT, Kind::Text, 42202},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.wrongPinFirst) {
            if (c.who == CKU_USER) {
                const tokenadmin::Result r = tokenadmin::LoginUser(Slot(), keydesk::SecureString("999999"));
                ASSERT_EQ(tokenadmin::Step::Login, r.step);
                ASSERT_EQ(CKR_PIN_INCORRECT, r.rv);
                ASSERT_NE(0u, TokenFlags() & CKF_USER_PIN_COUNT_LOW);
            } else {
                const tokenadmin::Result r = tokenadmin::ChangePin(tokenadmin::PinChange::SO, Slot(),
                                                                   keydesk::SecureString("99999999"),
                                                                   keydesk::SecureString("11112222"));
                ASSERT_EQ(tokenadmin::Step::Login, r.step);
                ASSERT_NE(0u, TokenFlags() & CKF_SO_PIN_COUNT_LOW);
            }
        }
        const tokenadmin::PinMessage m = tokenadmin::ChoosePinMessage(c.who, c.result, p11Func, Slot());
        EXPECT_EQ(c.kind, m.kind);
        EXPECT_EQ(c.number, m.number);
        EXPECT_NE(Kind::TriesLeft, m.kind);
        if (c.kind == Kind::Code) {
            EXPECT_EQ(" [0x00000030]", tokenadmin::PinMessageCode(m.code));
        }
    }
    // A right PIN ends COUNT_LOW: the plain message again.
    ASSERT_TRUE(tokenadmin::LoginUser(Slot(), keydesk::SecureString(token_->userPin())).ok());
    EXPECT_EQ(42201u, tokenadmin::ChoosePinMessage(CKU_USER, CKR_PIN_INCORRECT, p11Func, Slot()).number);
}

TEST_F(StandardModel, PinChangesUnlockAndInitialiseRunOnStandardCalls) {
    using tokenadmin::PinChange;
    using S = keydesk::SecureString;
    ASSERT_TRUE(tokenadmin::ChangePin(PinChange::User, Slot(), S(token_->userPin()), S("222222")).ok());
    EXPECT_TRUE(ToolAccepts("222222"));
    EXPECT_FALSE(ToolAccepts(token_->userPin()));

    ASSERT_TRUE(tokenadmin::ChangePin(PinChange::SO, Slot(), S(token_->soPin()), S("87654321")).ok());
    // The old SO PIN is refused now, told as a wrong SO PIN.
    const tokenadmin::Result refused = tokenadmin::ChangePin(PinChange::Unlock, Slot(), S(token_->soPin()), S("333333"));
    EXPECT_EQ(tokenadmin::Step::Login, refused.step);
    EXPECT_EQ(CKR_PIN_INCORRECT, refused.rv);

    ASSERT_TRUE(tokenadmin::ChangePin(PinChange::Unlock, Slot(), S("87654321"), S("333333")).ok());
    EXPECT_TRUE(ToolAccepts("333333"));

    ASSERT_TRUE(tokenadmin::InitToken(Slot(), S("87654321"), S("444444"), "Renewed").ok());
    EXPECT_EQ("Renewed", TokenLabel());
    EXPECT_TRUE(ToolAccepts("444444"));
    CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(Slot());
    ASSERT_NE(nullptr, slot);
    {
        auto guard = GetMgr_SlotMgr()->Lock();
        EXPECT_EQ("Renewed", slot->tokenLabel);
    }
    // Renaming needs the vendor table: refused, the label stays.
    EXPECT_FALSE(tokenadmin::RenameToken(Slot(), "Other").ok());
    EXPECT_EQ("Renewed", TokenLabel());
    // So does the login time-out.
    CK_ULONG ms = 0;
    EXPECT_EQ(tokenadmin::Step::NoVendorTable, tokenadmin::ReadLoginTimeout(Slot(), &ms).step);
}

}  // namespace
