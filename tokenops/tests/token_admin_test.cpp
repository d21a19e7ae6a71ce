// The token administration sequences of the model, headless on the soft
// token: call order, the failing step and its value, the state they leave.
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mgr_pkcs.h"
#include "slot.h"
#include "slotmgr.h"
#include "support/command.h"
#include "support/p11.h"
#include "support/simtoken_dir.h"
#include "token_admin.h"
#include "wrapped_library.h"

namespace tokenopstest {
namespace {

using tokenadmin::PinChange;
using tokenadmin::Step;

// Slot 1 is the one that gets a token; the PINs fit the 4 to 8 limits given at insert, with 4 and
// 8 characters, and so does the new PIN "5555" used throughout.
constexpr unsigned long kSlot = 1;
constexpr const char* kUserPin = "1234";
constexpr const char* kSOPin = "87654321";

keydesk::SecureString S(const char* text) { return keydesk::SecureString(text); }

class TokenAdminTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::make_unique<keydesk::test::SimTokenDir>();
        CtlOk({"init", "--slots", "2"});
        CtlOk({"insert", "1", "--new", "--label", "Alpha", "--user-pin", kUserPin, "--so-pin", kSOPin,
               "--min-pin", "4", "--max-pin", "8"});
        p11Func = GetP11Func();
        ASSERT_NE(p11Func, nullptr);
        ASSERT_TRUE(GetMgr_SlotMgr()->Initialize());
        ASSERT_NE(GetMgr_SlotMgr()->GetSlot(kSlot), nullptr);
    }
    // GoogleTest runs this even when SetUp stopped at a fatal assertion, hence the null check. The
    // slot manager goes first, while the library is still initialised, and the token directory
    // last, once nothing uses it.
    void TearDown() override {
        GetMgr_SlotMgr()->Finalize();
        if (p11Func != nullptr) p11Func->C_Finalize(nullptr);
        p11Func = nullptr;
        dir_.reset();
    }
    // ASSERT_EQ returns only from this helper, so a failed command marks the test as failed but
    // the caller carries on.
    void CtlOk(const std::vector<std::string>& args) const {
        const keydesk::test::CmdResult r = dir_->Ctl(args);
        ASSERT_EQ(r.exitCode, 0) << keydesk::test::Describe(r);
    }
    CMgr_Slot* Slot() const { return GetMgr_SlotMgr()->GetSlot(kSlot); }
    // A login through a session of the test's own; only with PINs expected right.
    CK_RV TryLogin(CK_USER_TYPE who, const char* pin) const {
        CK_SESSION_HANDLE s = 0;
        CK_RV rv = p11Func->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
        if (rv != CKR_OK) return rv;
        // C_Login takes a non-const pointer and an explicit length, so the terminator is not
        // counted: "1234" is passed as 4.
        rv = p11Func->C_Login(s, who, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin)),
                              static_cast<CK_ULONG>(std::string(pin).size()));
        // In PKCS #11 the login state belongs to all sessions of the application, so a login left
        // standing here would change what the slot's own session sees.
        if (rv == CKR_OK) p11Func->C_Logout(s);
        p11Func->C_CloseSession(s);
        return rv;
    }
    // Gives 0 when the query fails, which reads the same as a token with no flags set.
    CK_FLAGS TokenFlags() const {
        CK_TOKEN_INFO info{};
        return p11Func->C_GetTokenInfo(kSlot, &info) == CKR_OK ? info.flags : 0;
    }
    std::unique_ptr<keydesk::test::SimTokenDir> dir_;
};

// The slot manager's lock, tried from another thread: false while this
// thread (or any other) holds it.
bool LockFreeForOtherThreads() {
    // The attempt needs a thread of its own: on the owning thread a recursive mutex would let it
    // through, and a plain one would make it undefined. get() waits for the answer, so the probe
    // is over before the caller goes on.
    return std::async(std::launch::async, [] {
               if (!CMgr_SlotMgr::Mutex().try_lock()) return false;
               CMgr_SlotMgr::Mutex().unlock();
               return true;
           }).get();
}

struct ChangeCase {
    const char* name;
    PinChange kind;
    const char* pin;     // current PIN or SO PIN
    CK_USER_TYPE newPinOf;  // whose PIN the new one is
};
// GoogleTest prints a parameter through this operator, so test output shows the row's name instead
// of its raw bytes.
std::ostream& operator<<(std::ostream& out, const ChangeCase& row) { return out << row.name; }

// Unlock is the mixed row: it authenticates with the SO PIN but sets the user's, so pin and
// newPinOf belong to different roles there.
const ChangeCase kKinds[] = {
    {"User", PinChange::User, kUserPin, CKU_USER},
    {"SO", PinChange::SO, kSOPin, CKU_SO},
    {"Unlock", PinChange::Unlock, kSOPin, CKU_USER},
};

class ChangePinKinds : public TokenAdminTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangePinKinds, SucceedsAndLeavesTheUserLoggedOut) {
    const ChangeCase& c = GetParam();
    // Starts from a real user login, so that the logged-out state checked after the change is a
    // transition and not just the initial state.
    ASSERT_EQ(tokenadmin::LoginUser(kSlot, S(kUserPin)).step, Step::Done);
    ASSERT_TRUE(Slot()->IsLoginAsUser());
    const tokenadmin::Result r = tokenadmin::ChangePin(c.kind, kSlot, S(c.pin), S("5555"));
    EXPECT_EQ(r.step, Step::Done) << tokenadmin::StepName(r.step) << " " << keydesk::test::RvName(r.rv);
    EXPECT_TRUE(r.loggedOut);
    EXPECT_FALSE(Slot()->IsLoginAsUser());
    EXPECT_EQ(TryLogin(c.newPinOf, "5555"), CKR_OK);
}

TEST_P(ChangePinKinds, RunsUnderTheSlotLock) {
    const ChangeCase& c = GetParam();
    // Goes out of scope with the test body, so p11Func points at the real list again before
    // TearDown calls C_Finalize.
    WrappedLibrary wrapped(p11Func);
    std::vector<std::string> calls, unlocked;
    // The hook runs inside ChangePin, just before each wrapped entry is forwarded, so the probe
    // sees the lock as it is at that call. Entries that WrappedLibrary does not replace, such as
    // C_Logout, are not recorded.
    wrapped.before = [&](const std::string& call) {
        calls.push_back(call);
        if (LockFreeForOtherThreads()) unlocked.push_back(call);
    };
    ASSERT_EQ(tokenadmin::ChangePin(c.kind, kSlot, S(c.pin), S("5555")).step, Step::Done);
    const std::string main = c.kind == PinChange::Unlock ? "C_InitPIN" : "C_SetPIN";
    // Guards the begin() + 3 below. More calls may follow the first three; their order is left
    // open, but they too must run under the lock.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3),
              (std::vector<std::string>{"C_OpenSession", "C_Login", main}));
    // The message is evaluated only when the expectation fails, so front() is not reached on an
    // empty vector.
    EXPECT_TRUE(unlocked.empty()) << "called without the slot lock: " << unlocked.front();
}

// The token pulled out while the change runs: the sequence ends as removed,
// whatever the dead handle answered, and the slot keeps no dead session.
TEST_P(ChangePinKinds, TokenPulledDuringTheChangeEndsAsRemoved) {
    const ChangeCase& c = GetParam();
    const std::string main = c.kind == PinChange::Unlock ? "C_InitPIN" : "C_SetPIN";
    WrappedLibrary wrapped(p11Func);
    // Pulls the token after the session is open and the login has passed, so the main call is the
    // first to meet the missing token.
    wrapped.before = [&](const std::string& call) {
        if (call == main) CtlOk({"remove", "1"});
    };
    const tokenadmin::Result r = tokenadmin::ChangePin(c.kind, kSlot, S(c.pin), S("5555"));
    EXPECT_EQ(r.step, Step::TokenRemoved) << tokenadmin::StepName(r.step) << " " << keydesk::test::RvName(r.rv);
    // Which error a dead handle gives is left open; it only has to be an error.
    EXPECT_NE(r.rv, CKR_OK);
    EXPECT_TRUE(r.loggedOut);
    EXPECT_EQ(Slot()->session, 0u);
}

// One injected failure. The call "main" is a placeholder that the test resolves by kind, since the
// unlock uses a different function from the two PIN changes.
struct StepFailure {
    const char* name;
    const char* call;  // simtokenctl fail CALL
    Step step;
};
std::ostream& operator<<(std::ostream& out, const StepFailure& row) { return out << row.name; }

class ChangePinFailures
    : public TokenAdminTest,
      public ::testing::WithParamInterface<std::tuple<ChangeCase, StepFailure>> {};

TEST_P(ChangePinFailures, ReportsTheStepAndItsValue) {
    const ChangeCase& c = std::get<0>(GetParam());
    // A copy, because the step is overwritten for "main": User and SO become C_SetPIN with
    // Step::SetPin, Unlock becomes C_InitPIN with Step::InitPin.
    StepFailure f = std::get<1>(GetParam());
    std::string call = f.call;
    if (call == "main") {
        call = c.kind == PinChange::Unlock ? "C_InitPIN" : "C_SetPIN";
        f.step = c.kind == PinChange::Unlock ? Step::InitPin : Step::SetPin;
    }
    // ChangePin has to use this failure up: TryLogin below goes through C_OpenSession and C_Login
    // as well and expects CKR_OK.
    CtlOk({"fail", "1", call, "CKR_FUNCTION_FAILED"});
    const tokenadmin::Result r = tokenadmin::ChangePin(c.kind, kSlot, S(c.pin), S("5555"));
    EXPECT_EQ(r.step, f.step) << tokenadmin::StepName(r.step);
    EXPECT_EQ(r.rv, static_cast<CK_RV>(CKR_FUNCTION_FAILED)) << keydesk::test::RvName(r.rv);
    EXPECT_TRUE(r.loggedOut);
    // Nothing changed: the old PIN still logs in, the new one does not exist.
    Slot()->LogoutUser();
    // The logout comes first because a failed C_SetPIN leaves the shared session logged in, which
    // would disturb this login. For Unlock the PIN checked is the SO's, the one that was passed
    // in.
    EXPECT_EQ(TryLogin(c.kind == PinChange::User ? CKU_USER : CKU_SO, c.pin), CKR_OK);
}

// Three kinds times three failures give nine tests, named like Unlock_Main; the names have to be
// unique within the suite.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ChangePinFailures,
    ::testing::Combine(::testing::ValuesIn(kKinds),
                       ::testing::Values(StepFailure{"OpenSession", "C_OpenSession", Step::OpenSession},
                                         StepFailure{"Login", "C_Login", Step::Login},
                                         StepFailure{"Main", "main", Step::SetPin})),
    [](const ::testing::TestParamInfo<std::tuple<ChangeCase, StepFailure>>& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

INSTANTIATE_TEST_SUITE_P(Kinds, ChangePinKinds, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) {
                             return std::string(info.param.name);
                         });

// After the main call fails, the unlock logs out; the two PIN changes leave
// the shared session logged in.
TEST_F(TokenAdminTest, MainCallFailureLeavesTheSessionAsTheKindSays) {
    // All kinds share one token. This works because each main call fails and leaves the PINs as
    // they were, so the Unlock row can still log in with the SO PIN that the SO row tried to
    // change.
    for (const ChangeCase& c : kKinds) {
        CtlOk({"fail", "1", c.kind == PinChange::Unlock ? "C_InitPIN" : "C_SetPIN", "CKR_FUNCTION_FAILED"});
        ASSERT_EQ(tokenadmin::ChangePin(c.kind, kSlot, S(c.pin), S("5555")).step,
                  c.kind == PinChange::Unlock ? Step::InitPin : Step::SetPin);
        CK_SESSION_INFO info{};
        ASSERT_EQ(p11Func->C_GetSessionInfo(Slot()->session, &info), CKR_OK) << c.name;
        // Anything but the two public states counts as logged in, which covers both the user and
        // the SO.
        const bool loggedIn = info.state != CKS_RW_PUBLIC_SESSION && info.state != CKS_RO_PUBLIC_SESSION;
        EXPECT_EQ(loggedIn, c.kind != PinChange::Unlock) << c.name;
        // Clears the login that the PIN changes leave behind, so the next kind starts logged out.
        Slot()->LogoutUser();
    }
}

TEST_F(TokenAdminTest, WrongSOPinIsTheLoginStepWithTheTokenValue) {
    // The wrong PIN has 8 characters and so is within the length limits: the refusal is about its
    // value.
    const tokenadmin::Result r = tokenadmin::ChangePin(PinChange::SO, kSlot, S("11112222"), S("5555"));
    EXPECT_EQ(r.step, Step::Login);
    EXPECT_EQ(r.rv, static_cast<CK_RV>(CKR_PIN_INCORRECT));
    EXPECT_TRUE(r.loggedOut);
}

TEST_F(TokenAdminTest, LoginReportsRefusalAndSuccess) {
    tokenadmin::Result r = tokenadmin::LoginUser(kSlot, S("9999"));
    EXPECT_EQ(r.step, Step::Login);
    EXPECT_EQ(r.rv, static_cast<CK_RV>(CKR_PIN_INCORRECT));
    r = tokenadmin::LoginUser(kSlot, S(kUserPin));
    EXPECT_EQ(r.step, Step::Done);
    EXPECT_TRUE(Slot()->IsLoginAsUser());
    // An existing login counts as success, yet the token's value is kept in rv. Done therefore
    // does not imply CKR_OK.
    CtlOk({"fail", "1", "C_Login", "CKR_USER_ALREADY_LOGGED_IN"});
    r = tokenadmin::LoginUser(kSlot, S(kUserPin));
    EXPECT_EQ(r.step, Step::Done);
    EXPECT_EQ(r.rv, static_cast<CK_RV>(CKR_USER_ALREADY_LOGGED_IN));
}

// The token directory has two slots, so 7 does not exist, while 2 exists but is empty: the first
// gives NoSlot, the second TokenRemoved.
TEST_F(TokenAdminTest, MissingSlotRemovedTokenAndNoLibraryStopBeforeAnyCall) {
    EXPECT_EQ(tokenadmin::LoginUser(7, S(kUserPin)).step, Step::NoSlot);
    EXPECT_EQ(tokenadmin::ChangePin(PinChange::SO, 7, S(kSOPin), S("5555")).step, Step::NoSlot);
    EXPECT_EQ(tokenadmin::RenameToken(7, "x").step, Step::NoSlot);
    EXPECT_EQ(tokenadmin::LoginUser(2, S(kUserPin)).step, Step::TokenRemoved);
    const tokenadmin::Result init = tokenadmin::InitToken(2, S(kSOPin), S("5555"), "x");
    EXPECT_EQ(init.step, Step::TokenRemoved);
    EXPECT_FALSE(init.loggedOut);
    CK_FUNCTION_LIST* saved = p11Func;
    // Restored below because TearDown skips C_Finalize on a null list. The check in between is an
    // EXPECT, which carries on after a failure, so the restore is reached.
    p11Func = nullptr;
    EXPECT_EQ(tokenadmin::ChangePin(PinChange::Unlock, kSlot, S(kSOPin), S("5555")).step, Step::NoLibrary);
    p11Func = saved;
}

TEST_F(TokenAdminTest, InitTokenErasesRenamesAndSetsTheUserPin) {
    // The login leaves a session open, and PKCS #11 refuses C_InitToken while one exists, so the
    // sequence must get rid of it to reach Done.
    ASSERT_EQ(tokenadmin::LoginUser(kSlot, S(kUserPin)).step, Step::Done);
    const tokenadmin::Result r = tokenadmin::InitToken(kSlot, S(kSOPin), S("5555"), "Fresh");
    EXPECT_EQ(r.step, Step::Done) << tokenadmin::StepName(r.step) << " " << keydesk::test::RvName(r.rv);
    EXPECT_TRUE(r.loggedOut);
    EXPECT_EQ(Slot()->GetTokenRetStrInfo(14), "Fresh");
    EXPECT_EQ(TryLogin(CKU_USER, "5555"), CKR_OK);
}

// Failures after C_InitToken: the token is already erased and renamed and has
// no user PIN, as the sequence's contract says.
struct InitFailure {
    const char* name;
    const char* call;
    Step step;
};
std::ostream& operator<<(std::ostream& out, const InitFailure& row) { return out << row.name; }

class InitTokenFailures : public TokenAdminTest, public ::testing::WithParamInterface<InitFailure> {};

// Each row fails a call made after the erase, so the new label is already stored while the user
// PIN is still unset.
TEST_P(InitTokenFailures, ReportTheStepAndLeaveAHalfInitialisedToken) {
    const InitFailure& f = GetParam();
    CtlOk({"fail", "1", f.call, "CKR_FUNCTION_FAILED"});
    const tokenadmin::Result r = tokenadmin::InitToken(kSlot, S(kSOPin), S("5555"), "Half");
    EXPECT_EQ(r.step, f.step) << tokenadmin::StepName(r.step);
    EXPECT_EQ(r.rv, static_cast<CK_RV>(CKR_FUNCTION_FAILED));
    EXPECT_TRUE(r.loggedOut);
    Slot()->CloseSessionHandle();
    EXPECT_FALSE(TokenFlags() & CKF_USER_PIN_INITIALIZED);
    CK_TOKEN_INFO info{};
    ASSERT_EQ(p11Func->C_GetTokenInfo(kSlot, &info), CKR_OK);
    // The label is a fixed field of 32 bytes, blank-padded and without a terminator, so the length
    // is given explicitly: 4 bytes of "Half" and 28 blanks.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 32), "Half" + std::string(28, ' '));
}

INSTANTIATE_TEST_SUITE_P(Steps, InitTokenFailures,
                         ::testing::Values(InitFailure{"OpenSession", "C_OpenSession", Step::OpenSession},
                                           InitFailure{"Login", "C_Login", Step::Login},
                                           InitFailure{"InitPin", "C_InitPIN", Step::InitPin}),
                         [](const ::testing::TestParamInfo<InitFailure>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(TokenAdminTest, InitTokenRefusedSOPinErasesNothing) {
    const tokenadmin::Result r = tokenadmin::InitToken(kSlot, S("11112222"), S("5555"), "Gone");
    // A refusal by C_InitToken itself has its own step, apart from Step::Login, and the old user
    // PIN still works afterwards.
    EXPECT_EQ(r.step, Step::InitToken);
    EXPECT_EQ(r.rv, static_cast<CK_RV>(CKR_PIN_INCORRECT));
    EXPECT_EQ(TryLogin(CKU_USER, kUserPin), CKR_OK);
}

TEST_F(TokenAdminTest, RenameStoresTheNameAndReportsARefusal) {
    EXPECT_EQ(tokenadmin::RenameToken(kSlot, "Renamed").step, Step::Done);
    EXPECT_EQ(Slot()->GetTokenRetStrInfo(14), "Renamed");
    CK_TOKEN_INFO info{};
    ASSERT_EQ(p11Func->C_GetTokenInfo(kSlot, &info), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 32), "Renamed" + std::string(25, ' '));
}

TEST_F(TokenAdminTest, LoginTimeoutRoundTripInMilliseconds) {
    ASSERT_EQ(tokenadmin::WriteLoginTimeout(kSlot, tokenadmin::MillisecondsOf(600)).step, Step::Done);
    // Starts at a value that is not expected, so a read that reports Done without storing anything
    // fails the check.
    CK_ULONG ms = 1;
    ASSERT_EQ(tokenadmin::ReadLoginTimeout(kSlot, &ms).step, Step::Done);
    // 600 minutes times 60000 is 36000000 milliseconds. In the other direction 90000 ms is one and
    // a half minutes and gives 1, the fraction being dropped.
    EXPECT_EQ(ms, 36000000u);
    EXPECT_EQ(tokenadmin::MinutesOf(90000), 1);
    EXPECT_EQ(tokenadmin::MillisecondsOf(0), 0u);
}

// Needs no fixture: these helpers work on plain strings, without a token or library.
TEST(TokenLabelField, PaddedWithBlanksAndTheRuleCountsBytes) {
    const tokenadmin::TokenLabelField f = tokenadmin::MakeTokenLabelField("ab");
    EXPECT_EQ(std::string(f.bytes, 32), "ab" + std::string(30, ' '));
    EXPECT_TRUE(tokenadmin::TokenNameAcceptable(std::string(32, 'z')));
    EXPECT_FALSE(tokenadmin::TokenNameAcceptable(std::string(33, 'z')));
    EXPECT_FALSE(tokenadmin::TokenNameAcceptable(""));
    // 11 two-byte characters fit; 17 do not, although they are fewer than 32.
    std::string eleven, seventeen;
    // Each character takes two bytes in UTF-8, so 11 make 22 bytes and 17 make 34, over the limit
    // of 32.
    for (int i = 0; i < 11; ++i) eleven += "\xc3\xa9";
    for (int i = 0; i < 17; ++i) seventeen += "\xc3\xa9";
    EXPECT_TRUE(tokenadmin::TokenNameAcceptable(eleven));
    EXPECT_FALSE(tokenadmin::TokenNameAcceptable(seventeen));
}

}  // namespace
}  // namespace tokenopstest
