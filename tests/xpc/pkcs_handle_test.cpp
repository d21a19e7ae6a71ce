// PKCS_Handle in this process against the soft token, loaded the way the
// service loads it (KEYDESK_TOKEN_LIBRARY).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "PKCSHandle.h"
#include "bridge_support.h"
#include "support/env.h"
#include "support/paths.h"
#include "support/softhsm_token.h"

using namespace keydesk::test;
using namespace std::chrono_literals;

namespace {

Bytes RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(gen());
    return b;
}

// The function list of the module the handle has loaded (same instance).
CK_FUNCTION_LIST_PTR LoadedFunctionList() {
    void* h = dlopen(SimTokenLibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr) return nullptr;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR list = nullptr;
    if (get != nullptr) get(&list);
    dlclose(h);
    return list;
}

Bytes ReadList(PKCS_Handle& h, unsigned long* rc, unsigned long capacity = 20480) {
    Bytes buf(capacity);
    unsigned long len = capacity;
    *rc = h.readTokenCertificate(buf.data(), &len);
    buf.resize(*rc == 0 ? len : 0);
    return buf;
}

}  // namespace

TEST(PkcsHandle, CertificateListIsTheValuesInSearchOrderJoinedByTwoBars) {
    BridgeToken token;
    ASSERT_TRUE(token.ok()) << token.error();
    token.ImportRsa("first", "a1");
    token.ImportRsa("second", "b2");
    ASSERT_TRUE(token.ok()) << token.error();
    auto values = token.CertificateValues();
    ASSERT_EQ(values.size(), 2u);

    PKCS_Handle h;
    ASSERT_EQ(h.getTokenCount(), 0ul);
    unsigned long rc = 1;
    Bytes list = ReadList(h, &rc);
    EXPECT_EQ(rc, 0ul);
    EXPECT_EQ(list, BridgeToken::Joined(values));
    // A reader splits at every pair of 0x7C bytes, which only gives the values
    // back when none of them holds such a pair (about one DER in a hundred does).
    const Bytes bars = {0x7C, 0x7C};
    bool barsInside = false;
    for (const auto& v : values)
        barsInside = barsInside || std::search(v.begin(), v.end(), bars.begin(), bars.end()) != v.end();
    if (!barsInside) {
        EXPECT_EQ(SplitCertList(list), values);
    }
}

// Value sizes against the caller's capacity: the list must stay below the
// capacity minus 2, and nothing may be written past the capacity.
TEST(PkcsHandle, CertificateListStaysInsideTheBuffer) {
    struct Case {
        std::vector<std::size_t> sizes;
        unsigned long capacity;
        unsigned long rc;
    } cases[] = {
        {{20477}, 20480, 0},
        {{20478}, 20480, 1008},
        {{10000, 10475}, 20480, 0},
        {{10000, 10476}, 20480, 1008},
        {{100}, 1, 1008},
        {{100}, 0, 1008},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("first size " + std::to_string(c.sizes[0]) + ", capacity " + std::to_string(c.capacity));
        ForwardedSoftHsm token;
        ASSERT_TRUE(token.ok()) << token.error();
        std::vector<Bytes> values;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            values.push_back(RandomBytes(c.sizes[i], static_cast<unsigned>(i + 1)));
            ASSERT_EQ(token.CreateCertificate(values.back(), {static_cast<std::uint8_t>(i)}), CKR_OK);
        }
        const std::size_t guard = 256;
        Bytes buf(c.capacity + guard, 0xA5);
        unsigned long len = c.capacity;
        PKCS_Handle h;
        ASSERT_EQ(h.getTokenCount(), 0ul);
        EXPECT_EQ(h.readTokenCertificate(buf.data(), &len), c.rc);
        for (std::size_t i = c.capacity; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xA5) << "written at " << i;
        if (c.rc == 0) {
            // SoftHSM2's search order is not fixed: either order of the values.
            Bytes got(buf.begin(), buf.begin() + static_cast<long>(len));
            auto reversed = values;
            std::reverse(reversed.begin(), reversed.end());
            EXPECT_TRUE(got == BridgeToken::Joined(values) || got == BridgeToken::Joined(reversed));
            EXPECT_EQ(got.size(), len);
        }
    }
}

// The soft token holds no certificate without a value; SoftHSM2 does. SoftHSM2
// keeps no fixed search order, not even from one search to the next: an empty
// value found last leaves a trailing separator; found first, it adds nothing
// (each value but the last is followed by the separator).
TEST(PkcsHandle, EmptyValueLastLeavesATrailingSeparator) {
    ForwardedSoftHsm token;
    ASSERT_TRUE(token.ok()) << token.error();
    const Bytes value = RandomBytes(300, 9);
    ASSERT_EQ(token.CreateCertificate(value, {0x01}), CKR_OK);
    CK_RV rv = token.CreateCertificate({}, {0x02});
    ASSERT_EQ(rv, CKR_OK) << RvName(rv);
    ASSERT_EQ(token.CertificateValues().size(), 2u);

    PKCS_Handle h;
    ASSERT_EQ(h.getTokenCount(), 0ul);
    unsigned long rc = 1;
    Bytes list = ReadList(h, &rc);
    EXPECT_EQ(rc, 0ul);
    Bytes emptyLast = value;
    emptyLast.push_back(0x7C);
    emptyLast.push_back(0x7C);
    const Bytes& emptyFirst = value;
    EXPECT_TRUE(list == emptyLast || list == emptyFirst) << "list of " << list.size() << " bytes";
}

// SoftHSM2 returns its objects in no fixed order, so this checks the count
// and the values; the order is checked with the soft token over the bus.
TEST(PkcsHandle, TwelveCertificatesListOnlyTen) {
    ForwardedSoftHsm token;
    ASSERT_TRUE(token.ok()) << token.error();
    std::vector<Bytes> made;
    for (int i = 0; i < 12; ++i) {
        made.push_back(RandomBytes(40 + i, static_cast<unsigned>(100 + i)));
        ASSERT_EQ(token.CreateCertificate(made.back(), {static_cast<std::uint8_t>(i)}), CKR_OK);
    }
    PKCS_Handle h;
    ASSERT_EQ(h.getTokenCount(), 0ul);
    unsigned long rc = 1;
    auto listed = SplitCertList(ReadList(h, &rc));
    EXPECT_EQ(rc, 0ul);
    ASSERT_EQ(listed.size(), 10u);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(std::adjacent_find(listed.begin(), listed.end()), listed.end()) << "a value listed twice";
    for (const auto& v : listed) EXPECT_NE(std::find(made.begin(), made.end(), v), made.end());
}

TEST(PkcsHandle, NoCertificateIsAFailure) {
    BridgeToken token;
    ASSERT_TRUE(token.ok()) << token.error();
    PKCS_Handle h;
    ASSERT_EQ(h.getTokenCount(), 0ul);
    unsigned long rc = 0;
    ReadList(h, &rc);
    EXPECT_EQ(rc, 1002ul);
}

// The session of a command serves the next ones while it stands, so
// sessions do not pile up and the login stays; once the token was removed
// and put back, a new session is opened and the ended login is counted.
TEST(PkcsHandle, OneSessionServesWhileItStandsAndTheLoginStays) {
    BridgeToken token;
    ASSERT_TRUE(token.ok()) << token.error();
    PKCS_Handle h;
    ASSERT_EQ(h.getTokenCount(), 0ul);
    Bytes pin = DriverPin(kBridgeUserPin);
    ASSERT_EQ(h.loginToken(pin.data(), pin.size()), 0ul);
    ASSERT_TRUE(h.loggedIn());
    const unsigned long epoch = h.loginEpoch();
    CK_FUNCTION_LIST_PTR fn = LoadedFunctionList();
    ASSERT_NE(fn, nullptr);
    const CK_SESSION_HANDLE first = h.currentSession();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(h.getTokenCount(), 0ul);
        EXPECT_EQ(h.currentSession(), first);
        CK_SESSION_INFO info{};
        ASSERT_EQ(fn->C_GetSessionInfo(first, &info), CKR_OK);
        EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS)) << "login lost";
        EXPECT_TRUE(h.loggedIn());
        EXPECT_EQ(h.loginEpoch(), epoch);
    }
    for (const char* step : {"remove", "insert"}) {
        CmdResult r = token.dir().Ctl({step, "1"});
        ASSERT_EQ(r.exitCode, 0) << Describe(r);
    }
    ASSERT_EQ(h.getTokenCount(), 0ul);
    EXPECT_FALSE(h.loggedIn());
    EXPECT_NE(h.loginEpoch(), epoch);
    CK_SESSION_INFO info{};
    ASSERT_EQ(fn->C_GetSessionInfo(h.currentSession(), &info), CKR_OK);
    EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION));
}

TEST(PkcsHandle, LoginResultCodes) {
    BridgeToken token;
    ASSERT_TRUE(token.ok()) << token.error();
    PKCS_Handle h;
    ASSERT_EQ(h.getTokenCount(), 0ul);
    // Values the library answers (injected) and the service's codes for them.
    struct Case {
        const char* rv;
        unsigned long code;
    } cases[] = {{"0x80466F87", 1012}, {"0x1", 1013}, {"CKR_PIN_LOCKED", 1014}, {"CKR_DEVICE_ERROR", 1015}};
    Bytes pin = DriverPin(kBridgeUserPin);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rv);
        CmdResult r = token.dir().Ctl({"fail", "1", "C_Login", c.rv});
        ASSERT_EQ(r.exitCode, 0) << Describe(r);
        EXPECT_EQ(h.loginToken(pin.data(), pin.size()), c.code);
    }
    Bytes wrong = DriverPin("654321");
    EXPECT_EQ(h.loginToken(wrong.data(), wrong.size()), 1015ul);
    ASSERT_EQ(h.loginToken(pin.data(), pin.size()), 0ul);
    // Already logged in: still success.
    EXPECT_EQ(h.loginToken(pin.data(), pin.size()), 0ul);
}

TEST(PkcsHandle, NoTokenIs1003AfterAboutASecond) {
    BridgeToken token(/*withToken=*/false);
    ASSERT_TRUE(token.ok()) << token.error();
    PKCS_Handle h;
    int count = 7;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(h.getTokenCount(&count), 1003ul);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
    EXPECT_EQ(count, 0);
}

TEST(PkcsHandle, MissingLibraryIs1005AndIsRetriedNextTime) {
    BridgeToken token;
    ASSERT_TRUE(token.ok()) << token.error();
    PKCS_Handle h;
    {
        ScopedEnv missing("KEYDESK_TOKEN_LIBRARY", std::string("/nonexistent/libnothing.so"));
        EXPECT_EQ(h.getTokenCount(), 1005ul);
    }
    EXPECT_EQ(h.getTokenCount(), 0ul);
}

// Another maker's module (no vendor table) is taken in standard mode: the
// PIN as the driver pads it logs in, and keys sign.
TEST(PkcsHandle, LibraryWithoutVendorTableRunsInStandardMode) {
    SoftHsmToken softhsm("softhsm-bridge", "12345678", kBridgeUserPin);
    ASSERT_TRUE(softhsm.ok()) << softhsm.error();
    ScopedEnv lib("KEYDESK_TOKEN_LIBRARY", SoftHsmLibraryPath());
    PKCS_Handle h;
    ASSERT_EQ(h.getTokenCount(), 0ul);
    EXPECT_TRUE(h.standardMode());
    const Bytes wrong = DriverPin("654321");
    EXPECT_EQ(h.loginToken(wrong.data(), wrong.size()), static_cast<unsigned long>(PKCS_HANDLE_LOGIN_FAILED));
    const Bytes pin = DriverPin(kBridgeUserPin);
    EXPECT_EQ(h.loginToken(pin.data(), pin.size()), 0ul);
    EXPECT_TRUE(h.loggedIn());
}

TEST(PkcsHandle, FailedOpenSessionIs8888) {
    BridgeToken token;
    ASSERT_TRUE(token.ok()) << token.error();
    PKCS_Handle h;
    CmdResult r = token.dir().Ctl({"fail", "1", "C_OpenSession", "CKR_DEVICE_ERROR"});
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_EQ(h.getTokenCount(), 8888ul);
    EXPECT_EQ(h.getTokenCount(), 0ul);
}

TEST(PkcsHandle, SigningNamesKeysByPositionAndRefusesTheRest) {
    BridgeToken token;
    ASSERT_TRUE(token.ok()) << token.error();
    token.ImportRsa("k0", "10");
    token.ImportRsa("k1", "11");
    ASSERT_TRUE(token.ok()) << token.error();
    auto values = token.CertificateValues();
    ASSERT_EQ(values.size(), 2u);

    PKCS_Handle h;
    ASSERT_EQ(h.getTokenCount(), 0ul);
    Bytes data(35, 0x5A);
    Bytes sig(512);
    unsigned long len = sig.size();
    // Before login the private keys are not visible.
    EXPECT_EQ(h.generateSign(16, data.data(), data.size(), sig.data(), &len), 1002ul);
    Bytes pin = DriverPin(kBridgeUserPin);
    ASSERT_EQ(h.loginToken(pin.data(), pin.size()), 0ul);

    for (unsigned char kid : {16, 17}) {
        SCOPED_TRACE(static_cast<int>(kid));
        len = sig.size();
        ASSERT_EQ(h.generateSign(kid, data.data(), data.size(), sig.data(), &len), 0ul);
        EXPECT_EQ(len, 256ul);
        EXPECT_EQ(OpensslVerify(values[kid - 16], data, Bytes(sig.begin(), sig.begin() + static_cast<long>(len))), "");
    }
    for (unsigned char kid : {0, 15, 18, 26, 255}) {
        len = sig.size();
        EXPECT_EQ(h.generateSign(kid, data.data(), data.size(), sig.data(), &len), 1002ul) << static_cast<int>(kid);
    }
    // A signature buffer too small for the key.
    len = 100;
    EXPECT_EQ(h.generateSign(16, data.data(), data.size(), sig.data(), &len), 1002ul);
}

TEST(PkcsHandle, TwoPrivateKeysWithOneIdRefuseToSign) {
    BridgeToken token;
    ASSERT_TRUE(token.ok()) << token.error();
    token.ImportRsa("dup", "42");
    token.ImportRsa("dup2", "42");
    ASSERT_TRUE(token.ok()) << token.error();

    PKCS_Handle h;
    ASSERT_EQ(h.getTokenCount(), 0ul);
    Bytes pin = DriverPin(kBridgeUserPin);
    ASSERT_EQ(h.loginToken(pin.data(), pin.size()), 0ul);
    Bytes data(35, 1), sig(512);
    for (unsigned char kid : {16, 17}) {
        unsigned long len = sig.size();
        EXPECT_EQ(h.generateSign(kid, data.data(), data.size(), sig.data(), &len), 1002ul) << static_cast<int>(kid);
    }
}

// The handle lets the library use the system's locks, and gives the NULL
// argument only to a library that answers CKR_CANT_LOCK.
TEST(PkcsHandle, InitializeAsksForTheSystemsLocksFirst) {
    struct Case {
        const char* mode;
        std::vector<long> calls;  // flags of each C_Initialize, -1 for NULL
        bool ok;
    } cases[] = {
        {"", {static_cast<long>(CKF_OS_LOCKING_OK)}, true},
        {"cantlock", {static_cast<long>(CKF_OS_LOCKING_OK), -1}, true},
        {"badargs", {static_cast<long>(CKF_OS_LOCKING_OK)}, false},
    };
    ScopedEnv library("KEYDESK_TOKEN_LIBRARY", KEYDESK_TEST_INIT_PROBE);
    // Held loaded here so its record outlives the handle's dlclose.
    void* module = dlopen(KEYDESK_TEST_INIT_PROBE, RTLD_NOW);
    ASSERT_NE(module, nullptr) << dlerror();
    using CallsFn = std::size_t (*)(long*, std::size_t);
    auto calls = reinterpret_cast<CallsFn>(dlsym(module, "InitProbeCalls"));
    ASSERT_NE(calls, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("mode '") + c.mode + "'");
        ScopedEnv mode("INIT_PROBE_MODE", c.mode);
        long seen[8] = {};
        calls(seen, 8);  // forget earlier calls
        {
            PKCS_Handle h;
            EXPECT_EQ(h.Initialize(), c.ok);
            const std::size_t n = calls(seen, 8);
            EXPECT_EQ(std::vector<long>(seen, seen + std::min<std::size_t>(n, 8)), c.calls);
        }
    }
    dlclose(module);
}

// A login that the token already has proves nothing about the PIN given: a
// wrong PIN fails even then.
TEST(PkcsHandle, LoginWhenLoggedInStillProvesThePin) {
    BridgeToken token;
    ASSERT_TRUE(token.ok()) << token.error();
    PKCS_Handle h;
    ASSERT_EQ(h.getTokenCount(), 0ul);
    const Bytes right = DriverPin(kBridgeUserPin);
    const Bytes wrong = DriverPin("00000000");
    // Each step: the result, whether the token is logged in after it, and
    // whether the login epoch stays (it moves only when a login ends, and
    // whoever proved a PIN under an earlier epoch must prove it again).
    struct Step {
        const Bytes* pin;
        unsigned long rc;
        bool loggedIn;
        bool epochKept;
    } steps[] = {
        {&right, 0, true, true},   // a new login
        {&right, 0, true, true},   // proven again: the login goes on for everyone
        {&wrong, PKCS_HANDLE_LOGIN_FAILED, false, false},  // the login ended
        {&wrong, PKCS_HANDLE_LOGIN_FAILED, false, true},   // nothing more to end
        {&right, 0, true, true},
    };
    for (std::size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        SCOPED_TRACE(i);
        const unsigned long epoch = h.loginEpoch();
        EXPECT_EQ(h.loginToken(steps[i].pin->data(), steps[i].pin->size()), steps[i].rc);
        EXPECT_EQ(h.loggedIn(), steps[i].loggedIn);
        EXPECT_EQ(h.loginEpoch() == epoch, steps[i].epochKept);
    }
}

// With the list a caller published set, a key identifier signs with the key
// of the certificate published under it, whatever the search gives now.
TEST(PkcsHandle, SignRefusesAPositionPublishedForAnotherCertificate) {
    BridgeToken token;
    ASSERT_TRUE(token.ok()) << token.error();
    token.ImportRsa("first", "a1");
    token.ImportRsa("second", "b2");
    ASSERT_TRUE(token.ok()) << token.error();
    const auto values = token.CertificateValues();  // before the handle loads the library
    ASSERT_EQ(values.size(), 2u);
    PKCS_Handle h;
    ASSERT_EQ(h.getTokenCount(), 0ul);
    unsigned long rc = 1;
    ReadList(h, &rc);
    ASSERT_EQ(rc, 0ul);
    auto listed = h.listedIds();
    ASSERT_EQ(listed.size(), 2u);
    const Bytes pin = DriverPin(kBridgeUserPin);
    ASSERT_EQ(h.loginToken(pin.data(), pin.size()), 0ul);
    const Bytes data(35, 0x11);
    std::vector<std::vector<unsigned char>> swapped = {listed[1], listed[0]};
    std::vector<std::vector<unsigned char>> shorter = {listed[0]};
    std::vector<std::vector<unsigned char>> withoutId = {{}, listed[1]};
    struct Case {
        const char* what;
        const std::vector<std::vector<unsigned char>>* published;
        unsigned char kid;
        unsigned long rc;
        int signer;  // the certificate whose key signs
    } cases[] = {
        {"as listed, 16", &listed, 16, 0, 0},
        {"as listed, 17", &listed, 17, 0, 1},
        {"swapped, 16", &swapped, 16, 0, 1},
        {"swapped, 17", &swapped, 17, 0, 0},
        {"published before the second came, 17", &shorter, 17, PKCS_HANDLE_FAILED, -1},
        {"published without CKA_ID, 16", &withoutId, 16, PKCS_HANDLE_FAILED, -1},
        {"no list set, 17", nullptr, 17, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        h.setPublishedIds(c.published);
        Bytes sig(512);
        unsigned long len = sig.size();
        ASSERT_EQ(h.generateSign(c.kid, data.data(), data.size(), sig.data(), &len), c.rc);
        if (c.signer >= 0) {
            EXPECT_EQ(OpensslVerify(values[static_cast<std::size_t>(c.signer)], data,
                                    Bytes(sig.begin(), sig.begin() + static_cast<long>(len))),
                      "");
        }
    }
}
