// Several threads of one process at once, as keydesk calls the module from
// three: each thread has its own session and does its own kind of work.
#include <atomic>
#include <thread>

#include "simtoken_fixture.h"
#include "verify.h"

namespace keydesk::test {
namespace {

// Runs four threads against one loaded module: two sign on token 1, one creates objects on token
// 2, and one reads slot data and searches token 1. Each thread opens sessions of its own and
// reports trouble only by raising a shared atomic counter, which is checked after all four have
// been joined. The signers never log in themselves; they rely on the login made before the threads
// start.
class SimTokenThreads : public SimTokenTest {};

TEST_F(SimTokenThreads, SignFindCreateAndTokenInfoInParallel) {
    ASSERT_NO_FATAL_FAILURE(Setup(2, {1, 2}));
    ImportRsa(1, "par", "31");
    ASSERT_NO_FATAL_FAILURE(Load());
    // Must stay open until the threads end: PKCS#11 shares the login among a process's sessions on
    // one token, and closing the last one ends it.
    P11Session login(module(), 1);
    ASSERT_EQ(CKR_OK, login.Login(CKU_USER, kUserPin));
    // Empty if no certificate is found; each verification then fails and is counted.
    const Bytes cert = [&] {
        auto h = login.FindObjects(AttributeTemplate().AddULong(CKA_CLASS, CKO_CERTIFICATE));
        return h.empty() ? Bytes() : GetAttribute(login, h[0], CKA_VALUE).value;
    }();
    std::atomic<int> failures{0};
    constexpr int kRounds = 40;
    auto signer = [&] {
        P11Session s(module(), 1);
        auto keys = s.FindObjects(AttributeTemplate().AddULong(CKA_CLASS, CKO_PRIVATE_KEY));
        if (keys.size() != 1) {
            ++failures;
            return;
        }
        for (int i = 0; i < kRounds; ++i) {
            Bytes data = {static_cast<uint8_t>(i), 1, 2}, sig;
            if (s.Sign(CKM_SHA256_RSA_PKCS, keys[0], data, &sig) != CKR_OK || !VerifyRsaSha256(cert, data, sig))
                ++failures;
        }
    };
    auto creator = [&] {
        P11Session s(module(), 2);
        for (int i = 0; i < kRounds; ++i) {
            CK_OBJECT_HANDLE h;
            if (s.CreateObject(AttributeTemplate()
                                   .AddULong(CKA_CLASS, CKO_DATA)
                                   .AddBool(CKA_TOKEN, true)
                                   .AddString(CKA_LABEL, "t" + std::to_string(i)),
                               &h) != CKR_OK)
                ++failures;
        }
    };
    auto reader = [&] {
        for (int i = 0; i < kRounds; ++i) {
            CK_TOKEN_INFO info;
            CK_SLOT_INFO slot;
            if (fn()->C_GetTokenInfo(1, &info) != CKR_OK || fn()->C_GetSlotInfo(2, &slot) != CKR_OK) ++failures;
            P11Session s(module(), 1);
            if (s.FindObjects(AttributeTemplate().AddULong(CKA_CLASS, CKO_CERTIFICATE)).size() != 1) ++failures;
            // The answer is ignored because having no event is a normal outcome of a non-blocking
            // wait.
            CK_SLOT_ID ev;
            fn()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &ev, nullptr);
        }
    };
    std::thread a(signer), b(creator), c(reader), d(signer);
    a.join();
    b.join();
    c.join();
    d.join();
    EXPECT_EQ(0, failures.load());
    P11Session s(module(), 2);
    // Forty visible objects means that no creation was lost or doubled.
    EXPECT_EQ(static_cast<size_t>(kRounds), s.FindObjects().size());
}

}  // namespace
}  // namespace keydesk::test
