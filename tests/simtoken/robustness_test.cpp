// Bad arguments, short buffers and changes behind a caller's back: the
// module answers with the PKCS#11 value and neither crashes nor writes past
// a buffer (run under the address sanitizer to see the latter).
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>

#include "simtoken_fixture.h"

namespace keydesk::test {
namespace {

// Calls the module's entry points with null pointers, wrong lengths, closed handles and a token
// that changes in the middle of an operation, and compares the return values with the PKCS#11
// codes. Each test starts with the module loaded, a plain token in slot 1 and one with a
// fingerprint sensor in slot 2, so the PIN, object and key tests work on slot 1 and the finger
// list is read from slot 2. The argument tests are tables whose rows run in order on state the
// test shares. Some tests change the token from outside, through Ctl or pkcs11-tool, while a
// session here is open.
class SimTokenRobustness : public SimTokenTest {
protected:
    void SetUp() override {
        // A fatal failure inside a helper leaves only that helper, so each call is wrapped to make
        // SetUp stop as well. The tokens are put in place before the module is loaded.
        ASSERT_NO_FATAL_FAILURE(Setup(2, {1}));
        ASSERT_NO_FATAL_FAILURE(Insert(2, {"--fingerprint", "--fingers", "0"}));
        ASSERT_NO_FATAL_FAILURE(Load());
    }
    // C_SetPIN takes pointers to non-const characters, so this hands over the string's own buffer.
    // The pointer holds only while that string lives and keeps its size; the length goes
    // separately, from size().
    CK_UTF8CHAR_PTR Pin(std::string& pin) { return reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]); }
};

TEST_F(SimTokenRobustness, NullArgumentsTable) {
    P11Session s(module(), 1);
    ASSERT_TRUE(s.ok());
    CK_OBJECT_HANDLE obj;
    // A session object (CKA_TOKEN false) needs no write to the token. It gives the rows below a
    // valid handle, so that the null pointer is what is wrong with their calls.
    ASSERT_EQ(CKR_OK, s.CreateObject(AttributeTemplate().AddULong(CKA_CLASS, CKO_DATA).AddBool(CKA_TOKEN, false), &obj));
    CK_ULONG n = 1;
    CK_SESSION_HANDLE h = s.handle();
    struct Case {
        const char* what;
        std::function<CK_RV()> call;
    };
    // The lambdas capture obj, h and n by reference and must run inside this test. In the
    // C_SignInit row obj is a data object and not a key, so CKR_ARGUMENTS_BAD there also shows
    // that the null mechanism is noticed before the key is judged.
    const Case cases[] = {
        {"C_GetInfo", [&] { return fn()->C_GetInfo(nullptr); }},
        {"C_GetSlotList count", [&] { return fn()->C_GetSlotList(CK_FALSE, nullptr, nullptr); }},
        {"C_GetSlotInfo", [&] { return fn()->C_GetSlotInfo(1, nullptr); }},
        {"C_GetTokenInfo", [&] { return fn()->C_GetTokenInfo(1, nullptr); }},
        {"C_GetMechanismList count", [&] { return fn()->C_GetMechanismList(1, nullptr, nullptr); }},
        {"C_GetMechanismInfo", [&] { return fn()->C_GetMechanismInfo(1, CKM_RSA_PKCS, nullptr); }},
        {"C_GetSessionInfo", [&] { return fn()->C_GetSessionInfo(h, nullptr); }},
        {"C_Login PIN null with length", [&] { return fn()->C_Login(h, CKU_USER, nullptr, 6); }},
        {"C_CreateObject template null", [&] { return fn()->C_CreateObject(h, nullptr, 2, &obj); }},
        {"C_CreateObject handle null", [&] {
             // The template is a good one, which leaves the missing place for the new handle as
             // the error.
             AttributeTemplate t;
             t.AddULong(CKA_CLASS, CKO_DATA);
             return fn()->C_CreateObject(h, t.data(), t.size(), nullptr);
         }},
        {"C_GetAttributeValue template null", [&] { return fn()->C_GetAttributeValue(h, obj, nullptr, 1); }},
        {"C_FindObjectsInit template null with count", [&] { return fn()->C_FindObjectsInit(h, nullptr, 1); }},
        {"C_FindObjects out null", [&] {
             // C_FindObjects needs an active search, or it would answer
             // CKR_OPERATION_NOT_INITIALIZED. A null template is fine with a count of 0. The
             // search is ended before the result is returned, so it does not stay active in the
             // session that the rows share.
             CK_RV rv = fn()->C_FindObjectsInit(h, nullptr, 0);
             if (rv != CKR_OK) return rv;
             rv = fn()->C_FindObjects(h, nullptr, 1, &n);
             fn()->C_FindObjectsFinal(h);
             return rv;
         }},
        {"C_SignInit mechanism null", [&] { return fn()->C_SignInit(h, nullptr, obj); }},
        {"C_WaitForSlotEvent slot null", [&] { return fn()->C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr); }},
    };
    for (const auto& c : cases) {
        CK_RV rv = c.call();
        // Names are compared instead of numbers, so a failure shows readable constants.
        EXPECT_EQ(RvName(CKR_ARGUMENTS_BAD), RvName(rv)) << c.what;
    }
    // Still working afterwards.
    EXPECT_EQ(CKR_OK, s.Login(CKU_USER, kUserPin));
}

TEST_F(SimTokenRobustness, SeedRandomChecksBeforeRefusingTheSeed) {
    P11Session s(module(), 1);
    ASSERT_TRUE(s.ok());
    CK_SESSION_HANDLE closed = CK_INVALID_HANDLE;
    {
        P11Session gone(module(), 1);
        ASSERT_TRUE(gone.ok());
        // Only the number is kept: the session behind it closes at the end of this block, which
        // makes it a handle that was once valid.
        closed = gone.handle();
    }
    CK_BYTE seed[16] = {1, 2, 3};
    // The rows fix the order of the checks: session, then arguments, then the refusal of the seed.
    // The last row is wrong in two ways, a bad session and a null seed of length 16, and must
    // report the session. A null seed is an argument error only with a length, so null with 0 gets
    // as far as CKR_RANDOM_SEED_NOT_SUPPORTED.
    struct Case {
        const char* what;
        CK_SESSION_HANDLE h;
        CK_BYTE_PTR seed;
        CK_ULONG len;
        CK_RV expected;
    } cases[] = {
        {"a seed", s.handle(), seed, sizeof seed, CKR_RANDOM_SEED_NOT_SUPPORTED},
        {"an empty seed", s.handle(), nullptr, 0, CKR_RANDOM_SEED_NOT_SUPPORTED},
        {"null seed with a length", s.handle(), nullptr, 16, CKR_ARGUMENTS_BAD},
        {"invalid session", 0xBADBAD, seed, sizeof seed, CKR_SESSION_HANDLE_INVALID},
        {"closed session", closed, seed, sizeof seed, CKR_SESSION_HANDLE_INVALID},
        {"invalid session and null seed", 0xBADBAD, nullptr, 16, CKR_SESSION_HANDLE_INVALID},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RvName(c.expected), RvName(fn()->C_SeedRandom(c.h, c.seed, c.len))) << c.what;
    // The handle is read while the session is still open. After Finalize the same number must give
    // CKR_CRYPTOKI_NOT_INITIALIZED and not an invalid session, so the library's own state is
    // checked first.
    CK_SESSION_HANDLE h = s.handle();
    ASSERT_EQ(CKR_OK, module().Finalize());
    EXPECT_EQ(RvName(CKR_CRYPTOKI_NOT_INITIALIZED), RvName(fn()->C_SeedRandom(h, seed, sizeof seed)));
}

TEST_F(SimTokenRobustness, InitializeArgumentsTable) {
    // SetUp has already initialised the module. It has to go first, so that the arguments of each
    // row reach a C_Initialize that does the real work.
    Unload();
    struct Case {
        const char* what;
        CK_C_INITIALIZE_ARGS args;
        CK_RV expected;
    };
    auto dummyCreate = [](CK_VOID_PTR_PTR) -> CK_RV { return CKR_OK; };
    auto dummy = [](CK_VOID_PTR) -> CK_RV { return CKR_OK; };
    CK_C_INITIALIZE_ARGS os{};
    os.flags = CKF_OS_LOCKING_OK;
    CK_C_INITIALIZE_ARGS reserved{};
    reserved.pReserved = reinterpret_cast<void*>(1);
    // PKCS#11 takes all four mutex functions or none. This one sets one of the four and is
    // refused; app below sets all four and is accepted.
    CK_C_INITIALIZE_ARGS partial{};
    partial.CreateMutex = dummyCreate;  // some but not all mutex functions
    CK_C_INITIALIZE_ARGS app{};
    app.CreateMutex = dummyCreate;
    app.DestroyMutex = dummy;
    app.LockMutex = dummy;
    app.UnlockMutex = dummy;
    app.flags = CKF_OS_LOCKING_OK;  // may use its own locks
    const Case cases[] = {
        {"zeroed", CK_C_INITIALIZE_ARGS{}, CKR_OK},
        {"OS locking", os, CKR_OK},
        {"pReserved set", reserved, CKR_ARGUMENTS_BAD},
        {"some mutex functions", partial, CKR_ARGUMENTS_BAD},
        {"application mutexes with OS locking allowed", app, CKR_OK},
    };
    for (const auto& c : cases) {
        // A fresh copy for each row, so whatever the call does to its arguments leaves the table
        // as it was.
        CK_C_INITIALIZE_ARGS args = c.args;
        // The module lives for one turn of the loop. The rows that expect CKR_OK depend on this,
        // because a library still initialised by the row before would refuse another C_Initialize.
        P11Module m(SimTokenLibraryPath(), &args);
        EXPECT_EQ(RvName(c.expected), RvName(m.initializeResult())) << c.what;
        if (m.ok()) {
            // Reading the slots shows that the module also works with these arguments, beyond
            // having accepted them.
            EXPECT_EQ(std::vector<CK_SLOT_ID>({1, 2}), m.Slots()) << c.what;
        }
    }
}

TEST_F(SimTokenRobustness, VendorTableBadArgumentsTable) {
    VendorExtensionTable* t = aux();
    ASSERT_NE(nullptr, t);
    // Exactly-sized heap buffers, so a write past the end shows under ASan.
    auto list31 = std::make_unique<CK_BYTE[]>(31);
    // The length goes in as the room available and comes back as the room needed: 31 goes in and
    // 32 must come out, because the list is a bitmap of 32 bytes, or 256 bits.
    CK_ULONG len31 = 31;
    // len4 is shorter than the length of 8 that the other login-expired rows pass.
    CK_ULONG v = 0, len4 = 4;
    struct Case {
        const char* what;
        std::function<CK_RV()> call;
    };
    const Case cases[] = {
        {"AuxGetPinInfo null", [&] { return t->AuxGetPinInfo(1, nullptr); }},
        {"AuxGetLoginTimeout null", [&] { return t->AuxGetLoginTimeout(1, nullptr); }},
        {"AuxQueryLoginExpired null value", [&] {
             // A good length, so that the null value is the error. The lengths declared inside the
             // lambdas also keep a value written back by one call out of the next row.
             CK_ULONG l = 8;
             return t->AuxQueryLoginExpired(1, AUX_QUERY_LOGIN_EXPIRED, nullptr, &l);
         }},
        {"AuxQueryLoginExpired null length", [&] { return t->AuxQueryLoginExpired(1, AUX_QUERY_LOGIN_EXPIRED, &v, nullptr); }},
        {"AuxQueryLoginExpired short length", [&] { return t->AuxQueryLoginExpired(1, AUX_QUERY_LOGIN_EXPIRED, &v, &len4); }},
        {"AuxQueryLoginExpired unknown query", [&] {
             CK_ULONG l = 8;
             return t->AuxQueryLoginExpired(1, 99, &v, &l);
         }},
        {"AuxGetFingerList null buffer", [&] {
             CK_ULONG l = 32;
             return t->AuxGetFingerList(2, nullptr, &l);
         }},
        {"AuxGetFingerList null length", [&] {
             CK_BYTE b[32];
             return t->AuxGetFingerList(2, b, nullptr);
         }},
        {"AuxGetFingerList 31-byte buffer", [&] { return t->AuxGetFingerList(2, list31.get(), &len31); }},
        {"AuxSetTokenInfo null value", [&] { return t->AuxSetTokenInfo(1, AUX_TOKEN_INFO_LABEL, nullptr, 0, nullptr); }},
        {"AuxSetTokenInfo unknown item", [&] { return t->AuxSetTokenInfo(1, 77, nullptr, 0, "x"); }},
        {"AuxEnrollFinger step 0", [&] { return t->AuxEnrollFinger(2, 4, 0); }},
        {"AuxEnrollFinger on a token without sensor", [&] { return t->AuxEnrollFinger(1, 4, 1); }},
        {"AuxDeleteFinger of a finger not enrolled", [&] { return t->AuxDeleteFinger(2, 200); }},
    };
    // Any code but CKR_OK will do, as these vendor calls must refuse but are not held to a
    // particular value. The enrol and delete rows must leave the finger list as it was, which the
    // check of bits below relies on.
    for (const auto& c : cases) EXPECT_NE(CKR_OK, c.call()) << c.what;
    // The 31-byte case reported the size it needs, and the list is intact.
    EXPECT_EQ(32u, len31);
    CK_BYTE bits[32] = {};
    CK_ULONG len = 32;
    ASSERT_EQ(CKR_OK, t->AuxGetFingerList(2, bits, &len));
    // SetUp enrolled finger 0 alone, and it shows as the lowest bit of the first byte. Another
    // value would mean that a refused call had changed this byte.
    EXPECT_EQ(0x01, bits[0]);
}

TEST_F(SimTokenRobustness, OverlongLabelIsRefusedOrCutToThirtyTwoBytes) {
    const std::string longLabel(40, 'Q');
    // Both answers are allowed, but each has one matching result: after CKR_OK the label is the
    // first 32 of the 40 letters, and after a refusal the old label is still there.
    CK_RV rv = aux()->AuxSetTokenInfo(1, AUX_TOKEN_INFO_LABEL, nullptr, 0, longLabel.c_str());
    std::string label = Trim(TokenInfo(1).label, 32);
    if (rv == CKR_OK)
        EXPECT_EQ(std::string(32, 'Q'), label);
    else
        EXPECT_EQ("token1", label);
    // The next field of the record is not overwritten.
    CK_TOKEN_INFO info = TokenInfo(1);
    EXPECT_EQ("SimToken", Trim(info.model, sizeof info.model));
}

TEST_F(SimTokenRobustness, PinChangeRulesTable) {
    P11Session s(module(), 1);
    ASSERT_EQ(CKR_OK, s.Login(CKU_USER, kUserPin));
    // The rows build on each other in one logged-in session. New PINs of 3 and 17 characters are
    // refused for their length and cost nothing, so the counter stays at 10. The wrong old PIN
    // takes it to 9, and the right one brings it back to 10.
    struct Case {
        const char* what;
        std::string oldPin, newPin;
        CK_RV expected;
        int triesAfter;
    } cases[] = {
        {"new PIN too short", kUserPin, "123", CKR_PIN_LEN_RANGE, 10},
        {"new PIN too long", kUserPin, std::string(17, '4'), CKR_PIN_LEN_RANGE, 10},
        {"wrong old PIN", kWrongPin, "135791", CKR_PIN_INCORRECT, 9},
        {"right old PIN", kUserPin, "135791", CKR_OK, 10},
    };
    int expectBefore = 10;
    for (auto& c : cases) {
        // This stops the test if an earlier row cost more tries than planned, before more wrong
        // PINs could lock the token. The rows expect to start at 10, 10, 10 and 9.
        ASSERT_EQ(expectBefore, PinTries(1).second) << "not going on: " << c.what;
        expectBefore = c.triesAfter;
        CK_RV rv = fn()->C_SetPIN(s.handle(), Pin(c.oldPin), c.oldPin.size(), Pin(c.newPin), c.newPin.size());
        EXPECT_EQ(RvName(c.expected), RvName(rv)) << c.what;
        EXPECT_EQ(c.triesAfter, PinTries(1).second) << c.what;
    }
    // Without the logout the next login would be refused as already logged in and would prove
    // nothing about the new PIN.
    ASSERT_EQ(CKR_OK, s.Logout());
    EXPECT_EQ(CKR_OK, s.Login(CKU_USER, "135791"));
}

TEST_F(SimTokenRobustness, ReadOnlySessionCannotChangeTokenObjects) {
    CK_OBJECT_HANDLE h;
    {
        // The object is made in a read-write session that is closed again. As a token object it
        // outlives that session, so the read-only one below can find it without a login.
        P11Session rw(module(), 1);
        ASSERT_EQ(CKR_OK, rw.CreateObject(AttributeTemplate().AddULong(CKA_CLASS, CKO_DATA).AddBool(CKA_TOKEN, true).AddString(
                                              CKA_LABEL, "keep"),
                                          &h));
    }
    P11Session ro(module(), 1, CKF_SERIAL_SESSION);
    auto found = ro.FindObjects(AttributeTemplate().AddString(CKA_LABEL, "keep"));
    ASSERT_EQ(1u, found.size());
    AttributeTemplate t;
    t.AddString(CKA_LABEL, "changed");
    // The handle is valid and the object visible, so the kind of session is the reason for both
    // refusals. Reading the label afterwards shows that neither call had an effect.
    EXPECT_EQ(CKR_SESSION_READ_ONLY, fn()->C_SetAttributeValue(ro.handle(), found[0], t.data(), t.size()));
    EXPECT_EQ(CKR_SESSION_READ_ONLY, fn()->C_DestroyObject(ro.handle(), found[0]));
    EXPECT_EQ("keep", GetAttribute(ro, found[0], CKA_LABEL).AsString());
}

TEST_F(SimTokenRobustness, SensitiveKeysCannotBeMadeReadable) {
    ImportRsa(1, "guarded", "0f");
    P11Session s(module(), 1);
    // With the user logged in, the refusals below come from the attribute and not from a missing
    // login.
    ASSERT_EQ(CKR_OK, s.Login(CKU_USER, kUserPin));
    auto keys = s.FindObjects(AttributeTemplate().AddULong(CKA_CLASS, CKO_PRIVATE_KEY));
    ASSERT_EQ(1u, keys.size());
    struct Case {
        const char* what;
        CK_ATTRIBUTE_TYPE type;
        bool value;
    } cases[] = {
        {"CKA_SENSITIVE to false", CKA_SENSITIVE, false},
        {"CKA_EXTRACTABLE to true", CKA_EXTRACTABLE, true},
    };
    for (const auto& c : cases) {
        // One attribute in each template, so a refusal belongs to exactly that change.
        AttributeTemplate t;
        t.AddBool(c.type, c.value);
        // PKCS#11: CKA_SENSITIVE cannot go back to false, CKA_EXTRACTABLE not to true.
        CK_RV rv = fn()->C_SetAttributeValue(s.handle(), keys[0], t.data(), t.size());
        EXPECT_EQ(RvName(CKR_ATTRIBUTE_READ_ONLY), RvName(rv)) << c.what;
    }
    // Above all, the private values stay unreadable (their bytes are never printed here).
    EXPECT_EQ(RvName(CKR_ATTRIBUTE_SENSITIVE), RvName(GetAttribute(s, keys[0], CKA_PRIVATE_EXPONENT).rv));
    EXPECT_EQ(RvName(CKR_ATTRIBUTE_SENSITIVE), RvName(GetAttribute(s, keys[0], CKA_PRIME_2).rv));
    EXPECT_TRUE(GetAttribute(s, keys[0], CKA_SENSITIVE).AsBool());
}

TEST_F(SimTokenRobustness, ObjectDeletedByAnotherProcessIsGoneHere) {
    ImportRsa(1, "shared", "0d");
    P11Session s(module(), 1);
    auto certs = s.FindObjects(AttributeTemplate().AddULong(CKA_CLASS, CKO_CERTIFICATE));
    ASSERT_EQ(1u, certs.size());
    if (access(kPkcs11Tool, X_OK) != 0) GTEST_SKIP() << "pkcs11-tool is not installed (Debian package opensc)";
    // The deletion runs in another process with its own login. The handle in certs was fetched
    // before it, so this process has to notice the change by itself at its next call.
    CmdResult del = RunPkcs11Tool({"--slot", "1", "--login", "--pin", kUserPin, "--delete-object", "--type", "cert",
                                   "--id", "0d"});
    ASSERT_EQ(0, del.exitCode) << Describe(del);
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, GetAttribute(s, certs[0], CKA_VALUE).rv);
    EXPECT_TRUE(s.FindObjects(AttributeTemplate().AddULong(CKA_CLASS, CKO_CERTIFICATE)).empty());
    // A new object never answers to the old handle with another object's data.
    CK_OBJECT_HANDLE h;
    ASSERT_EQ(CKR_OK, s.CreateObject(AttributeTemplate().AddULong(CKA_CLASS, CKO_DATA).AddBool(CKA_TOKEN, true).AddString(
                                         CKA_LABEL, "new"),
                                     &h));
    AttributeValue old = GetAttribute(s, certs[0], CKA_LABEL);
    // An old handle that is still invalid passes. If it answers, it must be the very handle the
    // new object was given, so the number was reused for that object.
    if (old.ok()) {
        EXPECT_EQ(h, certs[0]) << "the old handle shows another object";
    }
}

TEST_F(SimTokenRobustness, RemovalInTheMiddleOfOperations) {
    ImportRsa(1, "mid", "0e");
    // Two sessions keep the search and the signature apart, so both can be active when the token
    // is removed.
    P11Session find(module(), 1), sign(module(), 1);
    ASSERT_EQ(CKR_OK, sign.Login(CKU_USER, kUserPin));
    auto keys = sign.FindObjects(AttributeTemplate().AddULong(CKA_CLASS, CKO_PRIVATE_KEY));
    ASSERT_EQ(1u, keys.size());
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(CKR_OK, fn()->C_SignInit(sign.handle(), &m, keys[0]));
    ASSERT_EQ(CKR_OK, fn()->C_FindObjectsInit(find.handle(), nullptr, 0));
    Ctl({"remove", "1"});
    CK_OBJECT_HANDLE out[4];
    CK_ULONG n = 0;
    CK_RV rv = fn()->C_FindObjects(find.handle(), out, 4, &n);
    // Either code is right: the session may be reported as having lost its token or as already
    // gone.
    EXPECT_TRUE(rv == CKR_DEVICE_REMOVED || rv == CKR_SESSION_HANDLE_INVALID) << RvName(rv);
    // 256 bytes hold the signature of a 2048-bit RSA key, so a short buffer should not be what
    // makes C_Sign fail.
    Bytes data = {1, 2, 3}, sig(256);
    CK_ULONG len = sig.size();
    rv = fn()->C_Sign(sign.handle(), data.data(), data.size(), sig.data(), &len);
    EXPECT_TRUE(rv == CKR_DEVICE_REMOVED || rv == CKR_SESSION_HANDLE_INVALID) << RvName(rv);
}

}  // namespace
}  // namespace keydesk::test
