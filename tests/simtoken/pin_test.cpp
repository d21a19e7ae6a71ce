// PIN tries: counters, the COUNT_LOW / FINAL_TRY / LOCKED flags and their SO
// twins, AuxGetPinInfo, and SO C_InitPIN unblocking the user PIN.
//
// Wrong PINs are sent on purpose only through WrongLogin, which refuses to
// run when the token has fewer tries left than the test planned for, so a
// fault here can never lock a token the test did not mean to lock.
#include "simtoken_fixture.h"

namespace keydesk::test {
namespace {

constexpr int kDefaultTries = 10;

struct FlagSet {
    CK_FLAGS countLow, finalTry, locked;
};
const FlagSet kUserFlags{CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED};
const FlagSet kSoFlags{CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_FINAL_TRY, CKF_SO_PIN_LOCKED};

class SimTokenPins : public SimTokenTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Setup(2, {1}));
        ASSERT_NO_FATAL_FAILURE(Load());
        session_ = std::make_unique<P11Session>(module(), 1);
        ASSERT_TRUE(session_->ok());
    }
    void TearDown() override { session_.reset(); }

    int TriesLeft(CK_USER_TYPE user) {
        auto t = PinTries(1);
        return user == CKU_SO ? t.first : t.second;
    }

    // One deliberately wrong login; expects CKR_PIN_INCORRECT while tries
    // remain, CKR_PIN_LOCKED after.
    CK_RV WrongLogin(CK_USER_TYPE user, int expectTriesBefore) {
        int before = TriesLeft(user);
        if (before != expectTriesBefore) {
            ADD_FAILURE() << "tries left " << before << ", planned " << expectTriesBefore
                          << "; not sending a wrong PIN";
            return CKR_GENERAL_ERROR;
        }
        std::string pin = kWrongPin;
        return fn()->C_Login(session_->handle(), user, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]),
                             pin.size());
    }

    // The table: after k wrong PINs in a row, the flags and bytes each user type shows.
    void RunCounterTable(CK_USER_TYPE user, const FlagSet& flags, const FlagSet& other) {
        for (int k = 1; k <= kDefaultTries; ++k) {
            CK_RV rv = WrongLogin(user, kDefaultTries - k + 1);
            const int left = kDefaultTries - k;
            if (left > 0)
                EXPECT_EQ(RvName(CKR_PIN_INCORRECT), RvName(rv)) << "wrong PIN " << k;
            else
                EXPECT_TRUE(rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED) << RvName(rv);
            if (rv != CKR_PIN_INCORRECT && rv != CKR_PIN_LOCKED) return;  // stop at once on surprises

            EXPECT_EQ(left, TriesLeft(user)) << "after " << k;
            CK_FLAGS f = TokenFlags(1);
            EXPECT_EQ(left > 0, (f & flags.countLow) != 0) << "COUNT_LOW after " << k;
            EXPECT_EQ(left == 1, (f & flags.finalTry) != 0) << "FINAL_TRY after " << k;
            EXPECT_EQ(left == 0, (f & flags.locked) != 0) << "LOCKED after " << k;
            // The other PIN is untouched.
            EXPECT_EQ(0u, f & (other.countLow | other.finalTry | other.locked)) << "after " << k;
            EXPECT_EQ(kDefaultTries, TriesLeft(user == CKU_SO ? CKU_USER : CKU_SO));
        }
        // Locked: even the right PIN is refused, and no count goes below zero.
        std::string right = user == CKU_SO ? kSoPin : kUserPin;
        EXPECT_EQ(RvName(CKR_PIN_LOCKED),
                  RvName(fn()->C_Login(session_->handle(), user,
                                          reinterpret_cast<CK_UTF8CHAR_PTR>(&right[0]), right.size())));
        EXPECT_EQ(0, TriesLeft(user));
    }


    std::unique_ptr<P11Session> session_;
};

TEST_F(SimTokenPins, FreshTokenHasAllTriesAndNoWarningFlags) {
    EXPECT_EQ(std::make_pair(kDefaultTries, kDefaultTries), PinTries(1));
    CK_FLAGS f = TokenFlags(1);
    for (CK_FLAGS flag : {kUserFlags.countLow, kUserFlags.finalTry, kUserFlags.locked, kSoFlags.countLow,
                          kSoFlags.finalTry, kSoFlags.locked})
        EXPECT_EQ(0u, f & flag) << std::hex << flag;
}

TEST_F(SimTokenPins, UserCounterFlagsAndLock) { RunCounterTable(CKU_USER, kUserFlags, kSoFlags); }

TEST_F(SimTokenPins, SoCounterFlagsAndLock) { RunCounterTable(CKU_SO, kSoFlags, kUserFlags); }

TEST_F(SimTokenPins, RightPinResetsTheCounterAndClearsTheFlags) {
    for (int k = 0; k < 3; ++k) ASSERT_EQ(CKR_PIN_INCORRECT, WrongLogin(CKU_USER, kDefaultTries - k));
    EXPECT_EQ(kDefaultTries - 3, TriesLeft(CKU_USER));
    ASSERT_EQ(CKR_OK, session_->Login(CKU_USER, kUserPin));
    EXPECT_EQ(kDefaultTries, TriesLeft(CKU_USER));
    EXPECT_EQ(0u, TokenFlags(1) & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY));
}

TEST_F(SimTokenPins, CountersAreSharedBetweenProcesses) {
    ASSERT_EQ(CKR_PIN_INCORRECT, WrongLogin(CKU_USER, kDefaultTries));
    CmdResult r = Ctl({"status"});
    // The tool reads the same counter.
    EXPECT_NE(std::string::npos, r.out.find("user_tries=" + std::to_string(kDefaultTries - 1) + "/10")) << r.out;
    // And a reloaded module sees it too.
    session_.reset();
    Unload();
    ASSERT_NO_FATAL_FAILURE(Load());
    EXPECT_EQ(kDefaultTries - 1, TriesLeft(CKU_USER));
    EXPECT_NE(0u, TokenFlags(1) & CKF_USER_PIN_COUNT_LOW);
    session_ = std::make_unique<P11Session>(module(), 1);
}

TEST_F(SimTokenPins, SoInitPinUnblocksTheUserPin) {
    for (int k = 0; k < kDefaultTries; ++k) WrongLogin(CKU_USER, kDefaultTries - k);
    ASSERT_NE(0u, TokenFlags(1) & CKF_USER_PIN_LOCKED);
    ASSERT_EQ(CKR_OK, session_->Login(CKU_SO, kSoPin));
    const std::string fresh = "581302";
    std::string p = fresh;
    ASSERT_EQ(CKR_OK, fn()->C_InitPIN(session_->handle(), reinterpret_cast<CK_UTF8CHAR_PTR>(&p[0]), p.size()));
    ASSERT_EQ(CKR_OK, session_->Logout());
    CK_FLAGS f = TokenFlags(1);
    EXPECT_EQ(0u, f & (CKF_USER_PIN_LOCKED | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW));
    EXPECT_EQ(kDefaultTries, TriesLeft(CKU_USER));
    EXPECT_EQ(CKR_OK, session_->Login(CKU_USER, fresh));
}

TEST_F(SimTokenPins, InitPinNeedsTheSo) {
    ASSERT_EQ(CKR_OK, session_->Login(CKU_USER, kUserPin));
    std::string p = "581302";
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN,
              fn()->C_InitPIN(session_->handle(), reinterpret_cast<CK_UTF8CHAR_PTR>(&p[0]), p.size()));
}

TEST_F(SimTokenPins, TriesAreConfigurablePerToken) {
    // A token with 3 user tries and 5 SO tries.
    ASSERT_NO_FATAL_FAILURE(Insert(2, {"--user-tries", "3", "--so-tries", "5"}));
    EXPECT_EQ(std::make_pair(5, 3), PinTries(2));
    P11Session s(module(), 2);
    std::string pin = kWrongPin;
    for (int k = 1; k <= 3; ++k) {
        ASSERT_EQ(3 - k + 1, PinTries(2).second) << "not sending another wrong PIN";
        fn()->C_Login(s.handle(), CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size());
    }
    EXPECT_NE(0u, TokenFlags(2) & CKF_USER_PIN_LOCKED);
}

TEST_F(SimTokenPins, PinPaddedWith0xFFIsAccepted) {
    // As a card's PIN block carries it: the PIN, then 0xFF bytes up to 8.
    std::string padded = kUserPin + std::string(8 - kUserPin.size(), '\xFF');
    ASSERT_EQ(CKR_OK, fn()->C_Login(session_->handle(), CKU_USER,
                                    reinterpret_cast<CK_UTF8CHAR_PTR>(&padded[0]), padded.size()));
    EXPECT_EQ(CKR_OK, session_->Logout());
    // The padding is not a wildcard: a wrong PIN padded the same way is wrong.
    std::string wrongPadded = kWrongPin + std::string(2, '\xFF');
    ASSERT_EQ(kDefaultTries, TriesLeft(CKU_USER));
    EXPECT_EQ(CKR_PIN_INCORRECT,
              fn()->C_Login(session_->handle(), CKU_USER,
                            reinterpret_cast<CK_UTF8CHAR_PTR>(&wrongPadded[0]), wrongPadded.size()));
    // Nor is a prefix of the PIN followed by padding.
    std::string prefix = kUserPin.substr(0, 4) + std::string(4, '\xFF');
    ASSERT_EQ(kDefaultTries - 1, TriesLeft(CKU_USER));
    EXPECT_NE(CKR_OK, fn()->C_Login(session_->handle(), CKU_USER,
                                    reinterpret_cast<CK_UTF8CHAR_PTR>(&prefix[0]), prefix.size()));
    ASSERT_EQ(CKR_OK, session_->Login(CKU_USER, kUserPin));
}

TEST_F(SimTokenPins, PaddingDoesNotCountTowardsTheLengthLimit) {
    // A 6-digit PIN in a 12-byte PIN block, on a token whose longest PIN is 8.
    ASSERT_NO_FATAL_FAILURE(Insert(2, {"--min-pin", "6", "--max-pin", "8"}));
    P11Session s(module(), 2);
    std::string padded = kUserPin + std::string(6, '\xFF');
    EXPECT_EQ(CKR_OK, fn()->C_Login(s.handle(), CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&padded[0]), padded.size()));
}

}  // namespace
}  // namespace keydesk::test
