// Slots, sessions and login through the module's C entry points.
#include "simtoken_fixture.h"

namespace keydesk::test {
namespace {

// Checks slots, sessions and logins against the rules of PKCS#11, through the module's function
// list and the P11Session helper. Each test starts with three slots of which only slot 2 holds a
// token; a test that needs a second token inserts it itself. A login belongs to the token within
// the process and not to one session, so several tests log in through one session and read the
// state of another with State. Other tests remove and insert tokens with Ctl between calls, then
// check which sessions, logins and objects are still there.
class SimTokenSessions : public SimTokenTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Setup(3, {2}));
        ASSERT_NO_FATAL_FAILURE(Load());
    }
};

TEST_F(SimTokenSessions, SlotIdsStartAtOneAndOnlyInsertedSlotsHoldTokens) {
    EXPECT_EQ(std::vector<CK_SLOT_ID>({1, 2, 3}), module().Slots(false));
    EXPECT_EQ(std::vector<CK_SLOT_ID>({2}), module().Slots(true));
    for (CK_SLOT_ID slot : {1, 2, 3}) {
        CK_SLOT_INFO info{};
        ASSERT_EQ(CKR_OK, fn()->C_GetSlotInfo(slot, &info));
        // Only slot 2 may report a token, while all three slots count as removable even when
        // empty.
        EXPECT_EQ(slot == 2, (info.flags & CKF_TOKEN_PRESENT) != 0) << "slot " << slot;
        EXPECT_NE(0u, info.flags & CKF_REMOVABLE_DEVICE);
    }
    CK_SLOT_INFO info{};
    // 0 and 4 lie just outside the valid range of 1 to 3. A slot that does not exist is told apart
    // from an empty one: slot 1 below gives CKR_TOKEN_NOT_PRESENT instead.
    EXPECT_EQ(CKR_SLOT_ID_INVALID, fn()->C_GetSlotInfo(0, &info));
    EXPECT_EQ(CKR_SLOT_ID_INVALID, fn()->C_GetSlotInfo(4, &info));
    CK_TOKEN_INFO tinfo{};
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, fn()->C_GetTokenInfo(1, &tinfo));
    ASSERT_EQ(CKR_OK, fn()->C_GetTokenInfo(2, &tinfo));
    EXPECT_EQ("token2", Trim(tinfo.label, sizeof tinfo.label));
    // Fixed-size text fields are blank padded, never zero terminated early.
    EXPECT_EQ(' ', tinfo.label[sizeof tinfo.label - 1]);
    EXPECT_NE(0u, tinfo.flags & CKF_TOKEN_INITIALIZED);
    EXPECT_NE(0u, tinfo.flags & CKF_USER_PIN_INITIALIZED);
    EXPECT_NE(0u, tinfo.flags & CKF_LOGIN_REQUIRED);
}

TEST_F(SimTokenSessions, OpenSessionRefusals) {
    // CKF_SERIAL_SESSION is required, with or without CKF_RW_SESSION; both rows that lack it are
    // refused although slot 2 holds a token. Slot 1 exists but is empty, and slot 9 does not
    // exist, so the same flags give two different errors.
    struct Case {
        CK_SLOT_ID slot;
        CK_FLAGS flags;
        CK_RV expected;
    } cases[] = {
        {2, CKF_SERIAL_SESSION, CKR_OK},
        {2, CKF_SERIAL_SESSION | CKF_RW_SESSION, CKR_OK},
        {2, CKF_RW_SESSION, CKR_SESSION_PARALLEL_NOT_SUPPORTED},
        {2, 0, CKR_SESSION_PARALLEL_NOT_SUPPORTED},
        {1, CKF_SERIAL_SESSION, CKR_TOKEN_NOT_PRESENT},
        {9, CKF_SERIAL_SESSION, CKR_SLOT_ID_INVALID},
    };
    for (const auto& c : cases) {
        CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
        CK_RV rv = fn()->C_OpenSession(c.slot, c.flags, nullptr, nullptr, &h);
        EXPECT_EQ(RvName(c.expected), RvName(rv)) << "slot " << c.slot << " flags " << c.flags;
        if (rv == CKR_OK) {
            EXPECT_EQ(CKR_OK, fn()->C_CloseSession(h));
        }
    }
    // Slot and flags are good here, which leaves the missing place for the handle as the error.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, fn()->C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, fn()->C_CloseSession(0xDEAD));
}

// EXPECT is used because the ASSERT macros need a function that returns void. If the call fails
// and leaves info zeroed, the state returned is 0, which is also CKS_RO_PUBLIC_SESSION, so it is
// the EXPECT that shows the failure.
CK_STATE State(CK_FUNCTION_LIST_PTR fn, const P11Session& s) {
    CK_SESSION_INFO info{};
    CK_RV rv = fn->C_GetSessionInfo(s.handle(), &info);
    EXPECT_EQ(CKR_OK, rv) << RvName(rv);
    return info.state;
}

TEST_F(SimTokenSessions, SessionStatesFollowLoginInEverySessionOfTheProcess) {
    P11Session ro(module(), 2, CKF_SERIAL_SESSION);
    P11Session rw(module(), 2);
    ASSERT_TRUE(ro.ok() && rw.ok());
    EXPECT_EQ(CKS_RO_PUBLIC_SESSION, State(fn(), ro));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(fn(), rw));
    // The login goes through rw alone, yet ro must change too; each keeps its own read-only or
    // read-write kind.
    ASSERT_EQ(CKR_OK, rw.Login(CKU_USER, kUserPin));
    EXPECT_EQ(CKS_RO_USER_FUNCTIONS, State(fn(), ro));
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, State(fn(), rw));
    {
        // A session opened after the login starts logged in.
        P11Session later(module(), 2);
        EXPECT_EQ(CKS_RW_USER_FUNCTIONS, State(fn(), later));
    }
    // The logout goes through the other session than the login did, and must end the login for rw
    // as well.
    EXPECT_EQ(CKR_OK, ro.Logout());
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(fn(), rw));
}

TEST_F(SimTokenSessions, LoginRulesTable) {
    struct Step {
        const char* what;
        CK_USER_TYPE user;
        CK_RV expected;
    };
    // Each row runs after the rows before it, with the right PIN.
    const Step steps[] = {
        {"user logs in", CKU_USER, CKR_OK},
        {"user again", CKU_USER, CKR_USER_ALREADY_LOGGED_IN},
        {"SO while user is in", CKU_SO, CKR_USER_ANOTHER_ALREADY_LOGGED_IN},
    };
    P11Session s(module(), 2);
    ASSERT_TRUE(s.ok());
    for (const auto& st : steps) {
        CK_RV rv = s.Login(st.user, st.user == CKU_SO ? kSoPin : kUserPin);
        EXPECT_EQ(RvName(st.expected), RvName(rv)) << st.what;
    }
    // The two refusals in the table did not end the user's login, so the first logout works and
    // the second finds nobody logged in.
    EXPECT_EQ(CKR_OK, s.Logout());
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, s.Logout());
    std::string pin = kUserPin;
    // 7 is not a user type of PKCS#11. The PIN is the right one, so the type is the reason for the
    // refusal.
    EXPECT_EQ(CKR_USER_TYPE_INVALID,
              fn()->C_Login(s.handle(), 7, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size()));
    {
        // SO login needs every session of the token to be read-write.
        P11Session ro(module(), 2, CKF_SERIAL_SESSION);
        EXPECT_EQ(CKR_SESSION_READ_ONLY_EXISTS, s.Login(CKU_SO, kSoPin));
    }
    ASSERT_EQ(CKR_OK, s.Login(CKU_SO, kSoPin));
    EXPECT_EQ(CKS_RW_SO_FUNCTIONS, State(fn(), s));
    {
        CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
        // The same rule from the other side: while the SO is logged in, no read-only session can
        // be opened.
        EXPECT_EQ(CKR_SESSION_READ_WRITE_SO_EXISTS,
                  fn()->C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    }
    EXPECT_EQ(CKR_USER_ANOTHER_ALREADY_LOGGED_IN, s.Login(CKU_USER, kUserPin));
    EXPECT_EQ(CKR_OK, s.Logout());
}

TEST_F(SimTokenSessions, PinLengthOutsideTheTokenLimitsIsRefused) {
    // Inserted with --min-pin 6 --max-pin 10.
    ASSERT_NO_FATAL_FAILURE(Insert(3, {"--min-pin", "6", "--max-pin", "10"}));
    CK_TOKEN_INFO info = TokenInfo(3);
    EXPECT_EQ(6u, info.ulMinPinLen);
    EXPECT_EQ(10u, info.ulMaxPinLen);
    P11Session s(module(), 3);
    ASSERT_TRUE(s.ok());
    // 5 and 11 characters, one below the minimum of 6 and one above the maximum of 10. The strings
    // are copies because C_Login takes a pointer to non-const characters.
    for (std::string pin : {std::string("12345"), std::string("12345678901")}) {
        EXPECT_EQ(CKR_PIN_LEN_RANGE,
                  fn()->C_Login(s.handle(), CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size()))
            << pin.size();
    }
    // A PIN outside the limits is no try: the counter is untouched.
    EXPECT_EQ(10, PinTries(3).second);
    EXPECT_EQ(CKR_OK, s.Login(CKU_USER, kUserPin));
}

TEST_F(SimTokenSessions, SetPinChangesTheUserPin) {
    const std::string newPin = "246813";
    {
        P11Session s(module(), 2);
        ASSERT_EQ(CKR_OK, s.Login(CKU_USER, kUserPin));
        // Writable copies, because C_SetPIN takes pointers to non-const characters.
        std::string o = kUserPin, n = newPin;
        ASSERT_EQ(CKR_OK, fn()->C_SetPIN(s.handle(), reinterpret_cast<CK_UTF8CHAR_PTR>(&o[0]), o.size(),
                                         reinterpret_cast<CK_UTF8CHAR_PTR>(&n[0]), n.size()));
        EXPECT_EQ(CKR_OK, s.Logout());
    }
    // The session that changed the PIN is logged out and closed by now, so both logins below are
    // judged against the PIN kept by the token.
    P11Session s(module(), 2);
    std::string old = kUserPin;
    EXPECT_EQ(CKR_PIN_INCORRECT,
              fn()->C_Login(s.handle(), CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&old[0]), old.size()));
    EXPECT_EQ(CKR_OK, s.Login(CKU_USER, newPin));
    // The refused old PIN above cost a try; the good login gave it back.
    EXPECT_EQ(10, PinTries(2).second);
}

TEST_F(SimTokenSessions, CloseAllSessionsEndsTheLogin) {
    {
        P11Session s(module(), 2);
        ASSERT_EQ(CKR_OK, s.Login(CKU_USER, kUserPin));
        EXPECT_EQ(CKR_OK, fn()->C_CloseAllSessions(2));
        CK_SESSION_INFO info{};
        EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, fn()->C_GetSessionInfo(s.handle(), &info));
    }
    // A new session starts public, so the login did not outlast the sessions that were closed.
    P11Session s(module(), 2);
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(fn(), s));
}

TEST_F(SimTokenSessions, RemovedTokenEndsItsSessionsAndKeepsItsDataWhenPutBack) {
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    {
        // The object is written and its session closed before the removal, so only the token
        // itself can bring it back later.
        P11Session s(module(), 2);
        ASSERT_EQ(CKR_OK, s.CreateObject(AttributeTemplate()
                                             .AddULong(CKA_CLASS, CKO_DATA)
                                             .AddBool(CKA_TOKEN, true)
                                             .AddString(CKA_LABEL, "kept")
                                             .AddString(CKA_VALUE, "data"),
                                         &h));
    }
    P11Session s(module(), 2);
    ASSERT_TRUE(s.ok());
    ASSERT_EQ(CKR_OK, s.Login(CKU_USER, kUserPin));
    Ctl({"remove", "2"});
    CK_SESSION_INFO info{};
    // The removal is noticed by a plain query too. Either code is accepted, as the session may be
    // reported as cut off from its token or as already gone.
    CK_RV rv = fn()->C_GetSessionInfo(s.handle(), &info);
    EXPECT_TRUE(rv == CKR_DEVICE_REMOVED || rv == CKR_SESSION_HANDLE_INVALID) << RvName(rv);
    CK_SLOT_INFO slot{};
    // The slot stays when its token goes: the call succeeds and only the flag is cleared.
    ASSERT_EQ(CKR_OK, fn()->C_GetSlotInfo(2, &slot));
    EXPECT_EQ(0u, slot.flags & CKF_TOKEN_PRESENT);
    CK_TOKEN_INFO tinfo{};
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, fn()->C_GetTokenInfo(2, &tinfo));
    CK_SESSION_HANDLE h2 = CK_INVALID_HANDLE;
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, fn()->C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &h2));

    Ctl({"insert", "2"});  // the same token back
    // The old session does not come back with it.
    rv = fn()->C_GetSessionInfo(s.handle(), &info);
    EXPECT_TRUE(rv == CKR_DEVICE_REMOVED || rv == CKR_SESSION_HANDLE_INVALID) << RvName(rv);
    P11Session again(module(), 2);
    ASSERT_TRUE(again.ok()) << RvName(again.openResult());
    // Put back, the token is not logged in: the login ended with the removal.
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(fn(), again));
    // Found without a login, since the object was created in a public session.
    EXPECT_EQ(1u, again.FindObjects(AttributeTemplate().AddString(CKA_LABEL, "kept")).size());
    EXPECT_EQ("token2", Trim(TokenInfo(2).label, 32));
}

TEST_F(SimTokenSessions, AStaleSessionLeavesTheSessionsOfTheReinsertedTokenAlone) {
    P11Session old(module(), 2);
    ASSERT_EQ(CKR_OK, old.Login(CKU_USER, kUserPin));
    // Out and back while this process is idle: the login still ends.
    Ctl({"remove", "2"});
    // No module call comes between the two commands, so slot 2 looks as full as before at the next
    // one. The module still has to tell that the token was away and drop the old login.
    Ctl({"insert", "2"});
    P11Session fresh(module(), 2);
    ASSERT_TRUE(fresh.ok()) << RvName(fresh.openResult());
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(fn(), fresh));
    ASSERT_EQ(CKR_OK, fresh.Login(CKU_USER, kUserPin));
    // The old handle learns once that its token left, then is unknown; neither
    // call touches the session opened on the token that came back.
    EXPECT_EQ(CKR_DEVICE_REMOVED, fn()->C_CloseSession(old.handle()));
    CK_SESSION_INFO info{};
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, fn()->C_GetSessionInfo(old.handle(), &info));
    ASSERT_EQ(CKR_OK, fn()->C_GetSessionInfo(fresh.handle(), &info));
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, info.state);
    // Only fresh counts; the session from before the removal must not be included.
    EXPECT_EQ(1u, TokenInfo(2).ulSessionCount);
}

TEST_F(SimTokenSessions, ToolCommandsOnOtherThingsLeaveSessionsAndLoginAlone) {
    // A second token for the commands that name slot 3, so that the one in slot 2 never has to be
    // taken out.
    ASSERT_NO_FATAL_FAILURE(Insert(3, {"--fingerprint", "--fingers", "0"}));
    P11Session s(module(), 2);
    ASSERT_EQ(CKR_OK, s.Login(CKU_USER, kUserPin));
    KeyFiles f = certs_.MakeRsa("side", "Side");
    // The rows run in order and some depend on it: slot 3 is emptied before its token is put back.
    // Slot 1 has been empty since SetUp and gets a new token. The callback and import rows name
    // slot 2 itself, and even these must not disturb its session or login.
    const std::vector<std::vector<std::string>> commands = {
        {"status"},
        {"callback", "2", "7"},
        {"touch", "3"},
        {"fail", "3", "C_Login", "CKR_DEVICE_ERROR"},
        {"import", "2", "--pin", kUserPin, "--cert", f.certPem},
        {"remove", "3"},
        {"insert", "3"},
        {"insert", "1", "--new", "--label", "other"},
    };
    for (const auto& c : commands) {
        Ctl(c);
        // Zeroed anew for each command, so a state left from the row before cannot pass for this
        // one.
        CK_SESSION_INFO info{};
        CK_RV rv = fn()->C_GetSessionInfo(s.handle(), &info);
        // The status row has a single word, so c[1] is read only when it exists.
        EXPECT_EQ(CKR_OK, rv) << c[0] << " " << (c.size() > 1 ? c[1] : "") << ": " << RvName(rv);
        EXPECT_EQ(CKS_RW_USER_FUNCTIONS, info.state) << c[0];
    }
}

TEST_F(SimTokenSessions, ReinitialisingTheLibraryEndsTheLogin) {
    {
        P11Session s(module(), 2);
        ASSERT_EQ(CKR_OK, s.Login(CKU_USER, kUserPin));
        // The library is finalised while the session is still open and logged in, without a logout
        // before it.
        ASSERT_EQ(CKR_OK, module().Finalize());
    }
    ASSERT_EQ(CKR_OK, fn()->C_Initialize(nullptr));
    {
        P11Session s(module(), 2);
        ASSERT_TRUE(s.ok());
        EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(fn(), s));
    }
    // The library was initialised again by a direct call, so the test ends that itself.
    EXPECT_EQ(CKR_OK, fn()->C_Finalize(nullptr));
}

TEST_F(SimTokenSessions, InsertNewReplacesTheTokenOfASlot) {
    {
        P11Session s(module(), 2);
        CK_OBJECT_HANDLE h;
        ASSERT_EQ(CKR_OK, s.CreateObject(AttributeTemplate()
                                             .AddULong(CKA_CLASS, CKO_DATA)
                                             .AddBool(CKA_TOKEN, true)
                                             .AddString(CKA_LABEL, "old"),
                                         &h));
    }
    Ctl({"remove", "2"});
    // With --new the slot gets another token with its own label and PINs, and the object stored
    // before must be gone. A plain insert would bring the old token back with its objects.
    Ctl({"insert", "2", "--new", "--label", "fresh", "--user-pin", kUserPin, "--so-pin", kSoPin});
    P11Session s(module(), 2);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ("fresh", Trim(TokenInfo(2).label, 32));
    EXPECT_TRUE(s.FindObjects(AttributeTemplate().AddString(CKA_LABEL, "old")).empty());
}

TEST_F(SimTokenSessions, CallsBeforeInitializeAndAfterFinalizeAreRefused) {
    CK_INFO info{};
    ASSERT_EQ(CKR_OK, fn()->C_GetInfo(&info));
    EXPECT_EQ(2, info.cryptokiVersion.major);
    // A second C_Initialize is refused, and the Finalize after it still finds the library
    // initialised.
    EXPECT_EQ(CKR_CRYPTOKI_ALREADY_INITIALIZED, fn()->C_Initialize(nullptr));
    ASSERT_EQ(CKR_OK, module().Finalize());
    // The same call worked a few lines above, so the only thing that has changed is the state of
    // the library.
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, fn()->C_GetInfo(&info));
    CK_ULONG n = 0;
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, fn()->C_GetSlotList(CK_FALSE, nullptr, &n));
    // Initialising again works (keydesk does this per slot object).
    ASSERT_EQ(CKR_OK, fn()->C_Initialize(nullptr));
    EXPECT_EQ(CKR_OK, fn()->C_GetSlotList(CK_FALSE, nullptr, &n));
    EXPECT_EQ(3u, n);
    // C_Finalize takes no argument but NULL.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, fn()->C_Finalize(reinterpret_cast<void*>(1)));
    EXPECT_EQ(CKR_OK, fn()->C_GetSlotList(CK_FALSE, nullptr, &n));  // still initialised
}

TEST_F(SimTokenSessions, SlotListLengthQueryAndShortBuffer) {
    CK_ULONG n = 0;
    ASSERT_EQ(CKR_OK, fn()->C_GetSlotList(CK_FALSE, nullptr, &n));
    EXPECT_EQ(3u, n);
    CK_SLOT_ID one[1];
    // n goes in as the number of entries that fit and comes back as the number needed: 1 goes in,
    // the call is refused and 3 comes out, so a caller can make room and ask again.
    n = 1;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, fn()->C_GetSlotList(CK_FALSE, one, &n));
    EXPECT_EQ(3u, n);
}

}  // namespace
}  // namespace keydesk::test
