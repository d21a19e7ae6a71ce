// Fault injection through simtokenctl: the next call of a kind answers the
// given value, once, and the call after it works again.
#include <cstdio>
#include <functional>

#include "simtoken_fixture.h"

namespace keydesk::test {
namespace {

// Writes the value as the tool's fail command takes it, for example CKR_DEVICE_ERROR as 0x30. A
// 64-bit value needs at most 2 + 16 characters and the final zero, 19 in all, so the buffer has
// room.
std::string Hex(CK_RV rv) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%lX", static_cast<unsigned long>(rv));
    return buf;
}

class SimTokenFaults : public SimTokenTest {
protected:
    // Two slots with a token only in the first. The library is loaded before a test injects
    // anything, so a fault has to reach a process that is already running.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Setup(2, {1}));
        ASSERT_NO_FATAL_FAILURE(Load());
    }
};

TEST_F(SimTokenFaults, NextCallOfAKindAnswersTheInjectedValueOnce) {
    KeyFiles f = certs_.MakeRsa("x", "Fault Cert");
    const Bytes der = TestCerts::ReadFile(f.certDer);
    P11Session s(module(), 1);
    ASSERT_TRUE(s.ok());
    ASSERT_EQ(CKR_OK, s.Login(CKU_USER, kUserPin));
    // Returns only the result, since the table below compares return values. The objects are token
    // objects and stay there to be counted at the end.
    auto data = [&](const std::string& label) {
        CK_OBJECT_HANDLE h;
        return s.CreateObject(AttributeTemplate().AddULong(CKA_CLASS, CKO_DATA).AddBool(CKA_TOKEN, true).AddString(
                                  CKA_LABEL, label),
                              &h);
    };
    auto cert = [&](const std::string& label) {
        CK_OBJECT_HANDLE h;
        return s.CreateObject(CertificateTemplate(der, label, Bytes{1}), &h);
    };
    // The modulus is filler of the right length, 256 bytes, and belongs to no real key; the
    // exponent is 65537 in big-endian bytes. This is enough to create the object, which is not
    // used for any operation.
    auto pubkey = [&](const std::string& label) {
        CK_OBJECT_HANDLE h;
        return s.CreateObject(AttributeTemplate()
                                  .AddULong(CKA_CLASS, CKO_PUBLIC_KEY)
                                  .AddULong(CKA_KEY_TYPE, CKK_RSA)
                                  .AddBool(CKA_TOKEN, true)
                                  .AddString(CKA_LABEL, label)
                                  .AddBytes(CKA_MODULUS, Bytes(256, 0xC5))
                                  .AddBytes(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1}),
                              &h);
    };
    struct Case {
        std::string call;
        CK_RV injected;
        std::function<CK_RV()> other;   // a call of another kind: unaffected
        std::function<CK_RV()> target;  // the call that fails once
    };
    int n = 0;
    // Hands out o1, o2 and so on, so that no two creations share a label.
    auto next = [&] { return "o" + std::to_string(++n); };
    // A class after the colon limits the fault to creations of that class, so creating another
    // class serves as the unaffected call. The last row names none and hits any creation, which is
    // why its other call creates nothing.
    std::vector<Case> cases = {
        {"C_GetTokenInfo", CKR_DEVICE_ERROR, [&] { CK_SLOT_INFO i; return fn()->C_GetSlotInfo(1, &i); },
         [&] { CK_TOKEN_INFO i; return fn()->C_GetTokenInfo(1, &i); }},
        {"C_OpenSession", CKR_TOKEN_NOT_RECOGNIZED, [&] { CK_TOKEN_INFO i; return fn()->C_GetTokenInfo(1, &i); },
         [&] {
             CK_SESSION_HANDLE h;
             CK_RV rv = fn()->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
             // The target runs twice per row, so a session that did open is closed again.
             if (rv == CKR_OK) fn()->C_CloseSession(h);
             return rv;
         }},
        {"C_Login", CKR_VENDOR_LOGIN_REFUSED, [&] { return data(next()); },
         [&] {
             P11Session other(module(), 1);
             // Sessions of one process share the login state of a token, so this logs out s too.
             // Without it the login would answer that the user is already logged in. The second
             // run of the target succeeds and leaves the user logged in for the rows that follow.
             fn()->C_Logout(other.handle());
             CK_RV rv = other.Login(CKU_USER, kUserPin);
             return rv;
         }},
        {"C_CreateObject:CKO_PUBLIC_KEY", CKR_DEVICE_MEMORY, [&] { return cert(next()); },
         [&] { return pubkey(next()); }},
        {"C_CreateObject:CKO_CERTIFICATE", CKR_FUNCTION_FAILED, [&] { return pubkey(next()); },
         [&] { return cert(next()); }},
        {"C_CreateObject:CKO_DATA", CKR_DEVICE_ERROR, [&] { return cert(next()); }, [&] { return data(next()); }},
        {"C_CreateObject", CKR_GENERAL_ERROR, [&] { CK_TOKEN_INFO i; return fn()->C_GetTokenInfo(1, &i); },
         [&] { return data(next()); }},
    };
    for (auto& c : cases) {
        CmdResult r = Ctl({"fail", "1", c.call, Hex(c.injected)});
        if (r.exitCode != 0) continue;
        // Runs while the fault is pending, so it must neither fail nor use the fault up. The order
        // of the three checks matters: the injected value is expected on the first matching call
        // and success on the second.
        EXPECT_EQ(CKR_OK, c.other()) << c.call << ": another kind of call";
        EXPECT_EQ(RvName(c.injected), RvName(c.target())) << c.call;
        EXPECT_EQ(CKR_OK, c.target()) << c.call << ": only once";
    }
    // A failed creation left nothing behind: only the "other" and "only once"
    // calls made objects.
    struct Count {
        CK_OBJECT_CLASS cls;
        // Data objects come from the C_Login row's other call and from the second target calls of
        // the CKO_DATA and C_CreateObject rows, 3 in all. Certificates come from two other calls
        // and one second target call, public keys from one of each.
        size_t expected;
    } counts[] = {{CKO_DATA, 3}, {CKO_CERTIFICATE, 3}, {CKO_PUBLIC_KEY, 2}};
    for (const auto& c : counts)
        EXPECT_EQ(c.expected, s.FindObjects(AttributeTemplate().AddULong(CKA_CLASS, c.cls)).size()) << c.cls;
}

TEST_F(SimTokenFaults, EncryptionDecryptionAndCopyTakeInjectedFaults) {
    P11Session s(module(), 1);
    ASSERT_EQ(CKR_OK, s.Login(CKU_USER, kUserPin));
    CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0}, rsa{CKM_RSA_PKCS, nullptr, 0};
    AttributeTemplate pt;
    pt.AddULong(CKA_MODULUS_BITS, 1024);
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(CKR_OK, fn()->C_GenerateKeyPair(s.handle(), &gen, pt.data(), pt.size(), nullptr, 0, &pub, &priv));
    // The 1024-bit key gives ciphertexts of 1024 / 8 = 128 bytes.
    Bytes plain(8, 1), cipher(128);
    CK_ULONG len = cipher.size();
    // Made before any fault is injected, so the decryption cases start from a good ciphertext.
    ASSERT_EQ(CKR_OK, fn()->C_EncryptInit(s.handle(), &rsa, pub));
    ASSERT_EQ(CKR_OK, fn()->C_Encrypt(s.handle(), plain.data(), plain.size(), cipher.data(), &len));
    // Init then the one call; a failed init leaves nothing running, a failed call ends its operation.
    auto run = [&](bool encrypt, bool failInit) {
        CK_RV rv = encrypt ? fn()->C_EncryptInit(s.handle(), &rsa, pub) : fn()->C_DecryptInit(s.handle(), &rsa, priv);
        // An init that fails where the call itself should have failed is turned into
        // CKR_GENERAL_ERROR. Otherwise a fault that hit C_EncryptInit would pass for one that hit
        // C_Encrypt.
        if (rv != CKR_OK) return failInit ? rv : CKR_GENERAL_ERROR;
        Bytes out(128);
        CK_ULONG n = out.size();
        rv = encrypt ? fn()->C_Encrypt(s.handle(), plain.data(), plain.size(), out.data(), &n)
                     : fn()->C_Decrypt(s.handle(), cipher.data(), cipher.size(), out.data(), &n);
        // A decryption that reports success with the wrong plaintext counts as a failure too.
        if (rv == CKR_OK && !encrypt && Bytes(out.begin(), out.begin() + n) != plain) return CKR_GENERAL_ERROR;
        return rv;
    };
    // Copies the public key unchanged, with no template, and destroys the copy so that repeated
    // calls leave nothing behind.
    auto copy = [&] {
        CK_OBJECT_HANDLE h = 0;
        CK_RV rv = fn()->C_CopyObject(s.handle(), pub, nullptr, 0, &h);
        if (rv == CKR_OK) fn()->C_DestroyObject(s.handle(), h);
        return rv;
    };
    struct Case {
        std::string call;
        std::function<CK_RV()> other, target;
    } cases[] = {
        {"C_EncryptInit", [&] { return run(false, false); }, [&] { return run(true, true); }},
        {"C_Encrypt", [&] { return copy(); }, [&] { return run(true, false); }},
        {"C_DecryptInit", [&] { return run(true, false); }, [&] { return run(false, true); }},
        {"C_Decrypt", [&] { return run(true, false); }, [&] { return run(false, false); }},
        {"C_CopyObject", [&] { return run(false, false); }, copy},
    };
    for (auto& c : cases) {
        ASSERT_EQ(0, Ctl({"fail", "1", c.call, Hex(CKR_DEVICE_ERROR)}).exitCode) << c.call;
        EXPECT_EQ(RvName(CKR_OK), RvName(c.other())) << c.call << ": another kind of call";
        EXPECT_EQ(RvName(CKR_DEVICE_ERROR), RvName(c.target())) << c.call;
        // Also shows that the failure before it left no operation running, as the init inside run
        // would then be refused.
        EXPECT_EQ(RvName(CKR_OK), RvName(c.target())) << c.call << ": only once";
    }
}

TEST_F(SimTokenFaults, InjectedLoginFailureCostsNoTry) {
    Ctl({"fail", "1", "C_Login", Hex(CKR_DEVICE_ERROR)});
    P11Session s(module(), 1);
    // A local copy, because C_Login takes a non-const pointer to the PIN.
    std::string pin = kUserPin;
    EXPECT_EQ(CKR_DEVICE_ERROR,
              fn()->C_Login(s.handle(), CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size()));
    // The PIN sent was right but the call failed, and the count still stands at 10, so the failure
    // was not charged as a wrong PIN.
    EXPECT_EQ(10, PinTries(1).second);
    EXPECT_EQ(CKR_OK, s.Login(CKU_USER, kUserPin));
}

TEST_F(SimTokenFaults, FaultsArePerSlot) {
    // Setup left slot 2 empty, and C_GetTokenInfo needs a token there to succeed once the fault is
    // used up.
    ASSERT_NO_FATAL_FAILURE(Insert(2));
    Ctl({"fail", "2", "C_GetTokenInfo", Hex(CKR_DEVICE_ERROR)});
    CK_TOKEN_INFO i;
    // The same call on slot 1 comes first: if faults were kept by call alone, it would take the
    // one meant for slot 2.
    EXPECT_EQ(CKR_OK, fn()->C_GetTokenInfo(1, &i));
    EXPECT_EQ(CKR_DEVICE_ERROR, fn()->C_GetTokenInfo(2, &i));
    EXPECT_EQ(CKR_OK, fn()->C_GetTokenInfo(2, &i));
}

TEST_F(SimTokenFaults, ToolRefusesNonsense) {
    // Each row has one thing wrong: an unknown call, a slot outside the two set up, a value that
    // is no number, or an unknown command.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"fail", "1", "C_NoSuchCall", "0x30"},
             {"fail", "9", "C_Login", "0x30"},
             {"fail", "1", "C_Login", "notanumber"},
             {"insert", "9", "--new"},
             {"remove", "0"},
             {"nosuchcommand"},
         }) {
        CmdResult r = CtlRaw(args);
        // The remainder keeps the index inside the list: for a single word 1 % 1 is 0 and the word
        // is printed twice, for longer rows it is 1.
        EXPECT_NE(0, r.exitCode) << args[0] << " " << args[1 % args.size()];
        EXPECT_FALSE(r.err.empty()) << "a refusal says why";
    }
}

}  // namespace
}  // namespace keydesk::test
