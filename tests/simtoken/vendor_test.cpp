// The vendor table: label, PIN tries record, login time-out and its expiry,
// the fingerprint sensor, and the fingerprint token's model field.
#include <chrono>
#include <cstring>
#include <thread>

#include "simtoken_fixture.h"

namespace keydesk::test {
namespace {

// Checks the vendor function table together with the standard PKCS#11 calls, so that a change made
// through one shows through the other: a new label in C_GetTokenInfo, an expired login in the
// session state. Slots 1 and 2 hold plain tokens, slot 3 a fingerprint token. Ctl supplies what
// happens outside the calling program, such as a touch or an expiry, and a later vendor call or
// login picks it up. Touches and expiry reports are used up when answered, so the order of calls
// within a test matters.
class SimTokenVendor : public SimTokenTest {
protected:
    // A fatal assertion inside a helper leaves only that helper. The wrapper makes SetUp return
    // too, and GoogleTest then skips the test body, so no test runs with a null vendor table.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Setup(3, {1, 2}));
        ASSERT_NO_FATAL_FAILURE(Insert(3, {"--fingerprint"}));
        ASSERT_NO_FATAL_FAILURE(Load());
        ASSERT_NE(nullptr, aux());
    }

    // Asking is not a pure read: an expiry is answered with 1 once, and the next call gives 0
    // again, so call it exactly as often as the test means to. The start value 0xAA is neither
    // answer, so a call that leaves value unwritten cannot pass for 0 or 1.
    CK_ULONG Expired(CK_SLOT_ID slot, CK_RV* rvOut = nullptr) {
        CK_ULONG value = 0xAA, length = 8;
        CK_RV rv = aux()->AuxQueryLoginExpired(slot, AUX_QUERY_LOGIN_EXPIRED, &value, &length);
        if (rvOut) *rvOut = rv;
        EXPECT_EQ(CKR_OK, rv) << RvName(rv);
        return value;
    }

    CK_STATE State(const P11Session& s) {
        // Zeroed so that a failed call gives state 0, the read-only public state, which matches
        // none of the read-write states the tests expect.
        CK_SESSION_INFO info{};
        EXPECT_EQ(CKR_OK, fn()->C_GetSessionInfo(s.handle(), &info));
        return info.state;
    }

    // The buffer starts as 0xEE, so bytes the call counts in len but does not write show up as
    // enrolled fingers and break the comparisons with an all-zero list. The result is cut to the
    // length the call reports.
    Bytes Fingers(CK_SLOT_ID slot) {
        Bytes bits(AUX_FINGER_LIST_SIZE, 0xEE);
        CK_ULONG len = AUX_FINGER_LIST_SIZE;
        CK_RV rv = aux()->AuxGetFingerList(slot, bits.data(), &len);
        EXPECT_EQ(CKR_OK, rv) << RvName(rv);
        EXPECT_LE(len, AUX_FINGER_LIST_SIZE);
        bits.resize(len);
        return bits;
    }
    // Bits count from the lowest of each byte: finger 10 is byte 10 / 8 = 1, bit 10 % 8 = 2, mask
    // 0x04. A finger beyond the end of a shortened list counts as not enrolled.
    static bool Has(const Bytes& bits, int finger) {
        return static_cast<size_t>(finger / 8) < bits.size() && (bits[finger / 8] >> (finger % 8)) & 1;
    }

    // One enrolment step after a touch of the sensor.
    CK_RV TouchAndStep(CK_SLOT_ID slot, CK_BYTE finger, CK_BYTE step) {
        // The touch has to come first, because a step without a waiting touch is refused.
        Ctl({"touch", std::to_string(slot)});
        return aux()->AuxEnrollFinger(slot, finger, step);
    }
    // Stops at the first failing step, but only leaves this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE. The int casts make the message show numbers, as a CK_BYTE would
    // print as a character.
    void Enroll(CK_SLOT_ID slot, CK_BYTE finger) {
        for (CK_BYTE step = 1; step <= 4; ++step)
            ASSERT_EQ(CKR_OK, TouchAndStep(slot, finger, step)) << "finger " << int(finger) << " step " << int(step);
    }
};

TEST_F(SimTokenVendor, TableEntriesArePresent) {
    // The table is packed: each entry is read as a value, never bound by reference.
    EXPECT_NE(nullptr, reinterpret_cast<void*>(aux()->AuxSetTokenInfo));
    EXPECT_NE(nullptr, reinterpret_cast<void*>(aux()->AuxGetPinInfo));
    EXPECT_NE(nullptr, reinterpret_cast<void*>(aux()->AuxSetLoginTimeout));
    EXPECT_NE(nullptr, reinterpret_cast<void*>(aux()->AuxGetLoginTimeout));
    EXPECT_NE(nullptr, reinterpret_cast<void*>(aux()->AuxQueryLoginExpired));
    EXPECT_NE(nullptr, reinterpret_cast<void*>(aux()->AuxGetFingerList));
    EXPECT_NE(nullptr, reinterpret_cast<void*>(aux()->AuxEnrollFinger));
    EXPECT_NE(nullptr, reinterpret_cast<void*>(aux()->AuxDeleteFinger));
    EXPECT_NE(nullptr, reinterpret_cast<void*>(aux()->AuxFormatFingers));
    EXPECT_NE(nullptr, reinterpret_cast<void*>(aux()->AuxHasFingerprint));
}

TEST_F(SimTokenVendor, SetTokenInfoChangesTheLabel) {
    struct Case {
        std::string value;
        CK_RV expected;
        std::string label;  // what C_GetTokenInfo shows afterwards
    } cases[] = {
        {"Renamed", CKR_OK, "Renamed"},
        {"A & B", CKR_OK, "A & B"},
        {std::string(32, 'L'), CKR_OK, std::string(32, 'L')},
    };
    // The order of the cases matters: the last label, 32 characters that fill the whole field
    // without a terminator, stays on the token and is what the status search below looks for.
    for (const auto& c : cases) {
        EXPECT_EQ(RvName(c.expected),
                  RvName(aux()->AuxSetTokenInfo(1, AUX_TOKEN_INFO_LABEL, nullptr, 0, c.value.c_str())));
        EXPECT_EQ(c.label, Trim(TokenInfo(1).label, 32));
    }
    EXPECT_EQ("token2", Trim(TokenInfo(2).label, 32));  // other tokens keep theirs
    // Another process sees the new label.
    EXPECT_NE(std::string::npos, Ctl({"status"}).out.find(std::string(32, 'L')));
    EXPECT_NE(CKR_OK, aux()->AuxSetTokenInfo(9, AUX_TOKEN_INFO_LABEL, nullptr, 0, "x"));
}

TEST_F(SimTokenVendor, LoginTimeOutIsKeptPerToken) {
    // Starts at a value other than 0, so the check below proves that the call wrote its answer.
    CK_ULONG ms = 123;
    ASSERT_EQ(CKR_OK, aux()->AuxGetLoginTimeout(1, &ms));
    EXPECT_EQ(0u, ms);  // none until set
    struct Case {
        CK_SLOT_ID slot;
        CK_ULONG set;
    } cases[] = {{1, 300000}, {2, 5000}, {1, 0}, {2, 60000}};
    // The slots alternate, so each value read back follows a change on the other token. Setting 0
    // after 300000 also shows that a time-out can be taken away again.
    for (const auto& c : cases) {
        ASSERT_EQ(CKR_OK, aux()->AuxSetLoginTimeout(c.slot, c.set));
        ASSERT_EQ(CKR_OK, aux()->AuxGetLoginTimeout(c.slot, &ms));
        EXPECT_EQ(c.set, ms) << "slot " << c.slot;
    }
    // A setting shared by both tokens would read 60000 here, the last value set.
    ASSERT_EQ(CKR_OK, aux()->AuxGetLoginTimeout(1, &ms));
    EXPECT_EQ(0u, ms);
    ASSERT_EQ(CKR_OK, aux()->AuxGetLoginTimeout(2, &ms));
    EXPECT_EQ(60000u, ms);
}

TEST_F(SimTokenVendor, ExpiryThroughTheToolIsReportedOnceAndEndsTheLogin) {
    P11Session s(module(), 1);
    // Ten minutes, far longer than the test runs, so only the tool can cause the expiry.
    ASSERT_EQ(CKR_OK, aux()->AuxSetLoginTimeout(1, 600000));
    EXPECT_EQ(0u, Expired(1));  // nobody logged in
    ASSERT_EQ(CKR_OK, s.Login(CKU_USER, kUserPin));
    EXPECT_EQ(0u, Expired(1));  // logged in, time left
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, State(s));
    Ctl({"expire", "1"});
    EXPECT_EQ(1u, Expired(1));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(s));
    EXPECT_EQ(0u, Expired(1));  // only once
    // The expiry has already ended the login, so there is nothing left to log out from.
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, s.Logout());
    // The user can log in again.
    EXPECT_EQ(CKR_OK, s.Login(CKU_USER, kUserPin));
    EXPECT_EQ(0u, Expired(1));
}

TEST_F(SimTokenVendor, ExpiryBeforeTheLoginDoesNotEndALaterLogin) {
    ASSERT_EQ(CKR_OK, aux()->AuxSetLoginTimeout(1, 600000));
    // This expiry must leave nothing pending; otherwise the first query after the login below
    // would report 1 and the session would fall back to public.
    Ctl({"expire", "1"});  // nobody is logged in
    P11Session s(module(), 1);
    EXPECT_EQ(0u, Expired(1));
    ASSERT_EQ(CKR_OK, s.Login(CKU_USER, kUserPin));
    EXPECT_EQ(0u, Expired(1));
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, State(s));
}

TEST_F(SimTokenVendor, ExpiryAfterTheTimeOutRunsOut) {
    P11Session s(module(), 2);
    ASSERT_EQ(CKR_OK, aux()->AuxSetLoginTimeout(2, 200));
    ASSERT_EQ(CKR_OK, s.Login(CKU_USER, kUserPin));
    // Poll, guarded: the login must be reported expired once 200 ms have passed.
    auto start = std::chrono::steady_clock::now();
    CK_ULONG v = 0;
    // Each round sleeps before it asks, so 200 ms takes about four rounds. After 10 seconds the
    // loop gives up with v still 0, and the check below fails instead of the test hanging.
    while (v == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        v = Expired(2);
    }
    EXPECT_EQ(1u, v);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(s));
    // A token without a time-out never expires.
    P11Session other(module(), 1);
    ASSERT_EQ(CKR_OK, other.Login(CKU_USER, kUserPin));
    // Longer than the 200 ms set on slot 2, so a time-out applied to the wrong token would show
    // here.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(0u, Expired(1));
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, State(other));
}

TEST_F(SimTokenVendor, ExpiryHidesPrivateObjectsAgain) {
    ImportRsa(1, "exp", "e1");
    P11Session s(module(), 1);
    ASSERT_EQ(CKR_OK, s.Login(CKU_USER, kUserPin));
    // One of the three objects is private and disappears with the login, which leaves two.
    EXPECT_EQ(3u, s.FindObjects().size());
    Ctl({"expire", "1"});
    ASSERT_EQ(1u, Expired(1));
    EXPECT_EQ(2u, s.FindObjects().size());
}

TEST_F(SimTokenVendor, FingerprintModelFieldPadding) {
    struct Case {
        std::vector<std::string> args;
        char pad;
    } cases[] = {
        {{"--fingerprint"}, '\0'},
        {{"--fingerprint", "--model-pad", "zero"}, '\0'},
        {{"--fingerprint", "--model-pad", "blank"}, ' '},
    };
    for (const auto& c : cases) {
        // Each case inserts the token anew, since the padding is chosen by the insert arguments.
        ASSERT_NO_FATAL_FAILURE(Insert(3, c.args));
        CK_TOKEN_INFO info = TokenInfo(3);
        // Built with an explicit length: the field has no terminator, and zero padding would
        // otherwise cut the string short. The 11 characters of the name and 5 of padding make up
        // the 16 bytes.
        std::string model(reinterpret_cast<char*>(info.model), sizeof info.model);
        EXPECT_EQ(std::string("Fendrel5500") + std::string(5, c.pad), model) << c.args.back();
    }
    // A token that is not a fingerprint token pads with blanks as PKCS#11 says.
    CK_TOKEN_INFO plain = TokenInfo(1);
    EXPECT_EQ(' ', plain.model[15]);
    EXPECT_FALSE(aux()->AuxHasFingerprint(1));
}

TEST_F(SimTokenVendor, EnrolmentStepsNeedATouchAndFourStepsEnrol) {
    // Formatting first gives a known empty list, whatever the inserted token starts with.
    ASSERT_EQ(CKR_OK, aux()->AuxFormatFingers(3));
    EXPECT_FALSE(aux()->AuxHasFingerprint(3));
    EXPECT_EQ(Bytes(AUX_FINGER_LIST_SIZE, 0), Fingers(3));
    // No touch waiting.
    EXPECT_EQ(CKR_VENDOR_FINGER_WAITING, aux()->AuxEnrollFinger(3, 5, 1));
    // Asked twice to show that a refused step changes nothing: step 1 still succeeds in the loop
    // below.
    EXPECT_EQ(CKR_VENDOR_FINGER_WAITING, aux()->AuxEnrollFinger(3, 5, 1));
    for (CK_BYTE step = 1; step <= 4; ++step) {
        EXPECT_FALSE(Has(Fingers(3), 5)) << "before step " << int(step);
        EXPECT_EQ(CKR_OK, TouchAndStep(3, 5, step)) << int(step);
        // The touch was used up.
        if (step < 4) {
            EXPECT_EQ(CKR_VENDOR_FINGER_WAITING, aux()->AuxEnrollFinger(3, 5, step + 1));
        }
    }
    Bytes bits = Fingers(3);
    EXPECT_TRUE(Has(bits, 5));
    // Counts the set bits over the whole list, byte 0 here and the rest in the lambda, so a stray
    // bit for any other finger fails the test.
    EXPECT_EQ(1, __builtin_popcount(bits[0]) + [&] {
        int n = 0;
        for (size_t i = 1; i < bits.size(); ++i) n += __builtin_popcount(bits[i]);
        return n;
    }());
    EXPECT_TRUE(aux()->AuxHasFingerprint(3));
    EXPECT_EQ(CKR_OK, TouchAndStep(3, 5, 5));  // a fifth step also answers 0
    EXPECT_TRUE(Has(Fingers(3), 5));
    // Finger IDs beyond the first byte map to their own bits.
    ASSERT_NO_FATAL_FAILURE(Enroll(3, 17));
    bits = Fingers(3);
    EXPECT_TRUE(Has(bits, 17));
    // Comparing the whole byte also rules out the neighbours 16 and 18 to 23.
    EXPECT_EQ(0x02, bits[2]);
}

TEST_F(SimTokenVendor, TouchesQueueOneEachAndTheHighestFingerMapsToTheLastBit) {
    ASSERT_EQ(CKR_OK, aux()->AuxFormatFingers(3));
    // Both touches arrive before any step and must be kept separately: steps 1 and 2 use one each,
    // and step 3 finds none.
    Ctl({"touch", "3"});
    Ctl({"touch", "3"});
    EXPECT_EQ(CKR_OK, aux()->AuxEnrollFinger(3, 255, 1));
    EXPECT_EQ(CKR_OK, aux()->AuxEnrollFinger(3, 255, 2));
    EXPECT_EQ(CKR_VENDOR_FINGER_WAITING, aux()->AuxEnrollFinger(3, 255, 3));
    // The refused step is repeated under the same number, as waiting does not advance the
    // enrolment.
    EXPECT_EQ(CKR_OK, TouchAndStep(3, 255, 3));
    EXPECT_EQ(CKR_OK, TouchAndStep(3, 255, 4));
    Bytes bits = Fingers(3);
    // Fatal, because bits[31] below needs the full length. Finger 255 is byte 31, bit 7, hence
    // 0x80.
    ASSERT_EQ(AUX_FINGER_LIST_SIZE, bits.size());
    EXPECT_EQ(0x80, bits[31]);
    for (size_t i = 0; i < 31; ++i) EXPECT_EQ(0, bits[i]) << i;
}

TEST_F(SimTokenVendor, DeletingRefusesTheLastFingerAndFormatClearsAll) {
    ASSERT_EQ(CKR_OK, aux()->AuxFormatFingers(3));
    ASSERT_NO_FATAL_FAILURE(Enroll(3, 1));
    // Fingers 1 and 9 share bit 1 in neighbouring bytes, so a deletion that picked the wrong byte
    // would be noticed.
    ASSERT_NO_FATAL_FAILURE(Enroll(3, 9));
    EXPECT_EQ(CKR_OK, aux()->AuxDeleteFinger(3, 1));
    EXPECT_FALSE(Has(Fingers(3), 1));
    // Deleting cannot empty the list; only formatting does, as the end of the test shows.
    EXPECT_EQ(CKR_VENDOR_LAST_FINGER, aux()->AuxDeleteFinger(3, 9));
    EXPECT_TRUE(Has(Fingers(3), 9));
    EXPECT_TRUE(aux()->AuxHasFingerprint(3));
    EXPECT_EQ(CKR_OK, aux()->AuxFormatFingers(3));
    EXPECT_EQ(Bytes(AUX_FINGER_LIST_SIZE, 0), Fingers(3));
    EXPECT_FALSE(aux()->AuxHasFingerprint(3));
}

TEST_F(SimTokenVendor, PinlessLoginNeedsATouchOfAnEnrolledFinger) {
    ASSERT_EQ(CKR_OK, aux()->AuxFormatFingers(3));
    ASSERT_NO_FATAL_FAILURE(Enroll(3, 2));
    P11Session s(module(), 3);
    ASSERT_TRUE(s.ok());
    // A null PIN asks for a login by finger. With no touch waiting the answer is a request to
    // wait, distinct from the wrong-finger answer below.
    EXPECT_EQ(CKR_VENDOR_LOGIN_FINGER_WAITING, fn()->C_Login(s.handle(), CKU_USER, nullptr, 0));
    Ctl({"touch", "3", "wrong"});
    EXPECT_EQ(CKR_PIN_INCORRECT, fn()->C_Login(s.handle(), CKU_USER, nullptr, 0));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(s));
    // The wrong touch was used up.
    EXPECT_EQ(CKR_VENDOR_LOGIN_FINGER_WAITING, fn()->C_Login(s.handle(), CKU_USER, nullptr, 0));
    Ctl({"touch", "3", "2"});
    EXPECT_EQ(CKR_OK, fn()->C_Login(s.handle(), CKU_USER, nullptr, 0));
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, State(s));
    // Needed before the next attempt, since PKCS#11 refuses a login while the user is already
    // logged in.
    ASSERT_EQ(CKR_OK, s.Logout());
    // A touch of a finger that is not enrolled is a wrong finger.
    Ctl({"touch", "3", "7"});
    EXPECT_EQ(CKR_PIN_INCORRECT, fn()->C_Login(s.handle(), CKU_USER, nullptr, 0));
    // The PIN still works on a fingerprint token.
    EXPECT_EQ(CKR_OK, s.Login(CKU_USER, kUserPin));
}

// The exact error is left open; it just must not be the waiting code, which would tell a caller to
// expect a touch on a token without a sensor.
TEST_F(SimTokenVendor, PinlessLoginOnAPlainTokenIsNoFingerWait) {
    P11Session s(module(), 1);
    CK_RV rv = fn()->C_Login(s.handle(), CKU_USER, nullptr, 0);
    EXPECT_NE(CKR_OK, rv);
    EXPECT_NE(CKR_VENDOR_LOGIN_FINGER_WAITING, rv);
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(s));
}

TEST_F(SimTokenVendor, VendorCallsOnEmptyOrUnknownSlotsFail) {
    CK_BYTE rec[AUX_PIN_INFO_SIZE];
    CK_ULONG ms;
    for (CK_SLOT_ID slot : {CK_SLOT_ID(0), CK_SLOT_ID(42)}) {
        EXPECT_NE(CKR_OK, aux()->AuxGetPinInfo(slot, rec)) << slot;
        EXPECT_NE(CKR_OK, aux()->AuxSetLoginTimeout(slot, 1000)) << slot;
        EXPECT_NE(CKR_OK, aux()->AuxGetLoginTimeout(slot, &ms)) << slot;
        EXPECT_NE(CKR_OK, aux()->AuxFormatFingers(slot)) << slot;
        // This entry returns a plain yes or no rather than an error code, so a slot without a
        // token can only answer no.
        EXPECT_FALSE(aux()->AuxHasFingerprint(slot)) << slot;
    }
    // Slot 3 does hold a token, so here the null buffer alone must cause the refusal.
    EXPECT_NE(CKR_OK, aux()->AuxGetPinInfo(3, nullptr));
}

}  // namespace
}  // namespace keydesk::test
