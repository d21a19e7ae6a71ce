// Signing with imported keys (checked by OpenSSL against the certificate),
// mechanism information and RSA key generation limits.
#include <algorithm>

#include "simtoken_fixture.h"
#include "verify.h"

namespace keydesk::test {
namespace {

class SimTokenSigning : public SimTokenTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Setup(1, {1}));
        rsa_ = ImportRsa(1, "rsa", "11");
        ec_ = ImportEc(1, "ec", "22");
        ASSERT_NO_FATAL_FAILURE(Load());
        session_ = std::make_unique<P11Session>(module(), 1);
        ASSERT_TRUE(session_->ok());
        ASSERT_EQ(CKR_OK, session_->Login(CKU_USER, kUserPin));
    }
    void TearDown() override { session_.reset(); }

    CK_OBJECT_HANDLE Find(CK_OBJECT_CLASS cls, CK_BYTE id) {
        auto h = session_->FindObjects(AttributeTemplate().AddULong(CKA_CLASS, cls).AddBytes(CKA_ID, Bytes{id}));
        EXPECT_EQ(1u, h.size()) << "class " << cls << " id " << int(id);
        return h.empty() ? CK_INVALID_HANDLE : h[0];
    }
    // The certificate as the token holds it.
    Bytes CertOf(CK_BYTE id) { return GetAttribute(*session_, Find(CKO_CERTIFICATE, id), CKA_VALUE).value; }

    KeyFiles rsa_, ec_;
    std::unique_ptr<P11Session> session_;
};

TEST_F(SimTokenSigning, SignaturesVerifyWithTheCertificatesPublicKey) {
    const Bytes message = {'k', 'e', 'y', 'd', 'e', 's', 'k', ' ', 's', 'i', 'g', 'n', 's'};
    const Bytes digest = Sha256(message);
    const Bytes rsaCert = CertOf(0x11), ecCert = CertOf(0x22);
    ASSERT_EQ(TestCerts::ReadFile(rsa_.certDer), rsaCert);
    ASSERT_EQ(TestCerts::ReadFile(ec_.certDer), ecCert);
    struct Case {
        const char* what;
        CK_MECHANISM_TYPE mech;
        CK_BYTE id;
        Bytes input;
        size_t sigSize;
        bool (*verify)(const Bytes& cert, const Bytes& input, const Bytes& sig);
    } cases[] = {
        {"CKM_SHA256_RSA_PKCS", CKM_SHA256_RSA_PKCS, 0x11, message, 256, VerifyRsaSha256},
        {"CKM_RSA_PKCS over a DigestInfo", CKM_RSA_PKCS, 0x11, Sha256DigestInfo(digest), 256, VerifyRsaRaw},
        {"CKM_RSA_PKCS over short raw data", CKM_RSA_PKCS, 0x11, Bytes{1, 2, 3}, 256, VerifyRsaRaw},
        {"CKM_ECDSA over a SHA-256 hash", CKM_ECDSA, 0x22, digest, 64, VerifyEcdsaRaw},
    };
    for (const auto& c : cases) {
        Bytes sig;
        ASSERT_EQ(CKR_OK, session_->Sign(c.mech, Find(CKO_PRIVATE_KEY, c.id), c.input, &sig)) << c.what;
        EXPECT_EQ(c.sigSize, sig.size()) << c.what;
        const Bytes& cert = c.id == 0x11 ? rsaCert : ecCert;
        EXPECT_TRUE(c.verify(cert, c.input, sig)) << c.what;
        // A signature of other data does not verify: the check can fail.
        Bytes other = c.input;
        other[0] ^= 1;
        EXPECT_FALSE(c.verify(cert, other, sig)) << c.what;
    }
}

TEST_F(SimTokenSigning, SignRefusalsTable) {
    CK_OBJECT_HANDLE rsaKey = Find(CKO_PRIVATE_KEY, 0x11), ecKey = Find(CKO_PRIVATE_KEY, 0x22);
    CK_OBJECT_HANDLE rsaCert = Find(CKO_CERTIFICATE, 0x11);
    struct Case {
        const char* what;
        CK_MECHANISM_TYPE mech;
        CK_OBJECT_HANDLE key;
        Bytes input;
        CK_RV initRv;  // C_SignInit
        CK_RV signRv;  // C_Sign, when the init succeeded
    } cases[] = {
        {"ECDSA with an RSA key", CKM_ECDSA, rsaKey, Bytes(32, 1), CKR_KEY_TYPE_INCONSISTENT, CKR_OK},
        {"RSA with an EC key", CKM_SHA256_RSA_PKCS, ecKey, Bytes(32, 1), CKR_KEY_TYPE_INCONSISTENT, CKR_OK},
        {"unknown mechanism", 0x7FFF0001UL, rsaKey, Bytes(32, 1), CKR_MECHANISM_INVALID, CKR_OK},
        {"a certificate is no key", CKM_RSA_PKCS, rsaCert, Bytes(32, 1), CKR_KEY_HANDLE_INVALID, CKR_OK},
        {"bad handle", CKM_RSA_PKCS, 0xBADBAD, Bytes(32, 1), CKR_KEY_HANDLE_INVALID, CKR_OK},
        {"raw RSA input longer than k-11", CKM_RSA_PKCS, rsaKey, Bytes(246, 1), CKR_OK, CKR_DATA_LEN_RANGE},
    };
    for (const auto& c : cases) {
        CK_MECHANISM m{c.mech, nullptr, 0};
        CK_RV rv = fn()->C_SignInit(session_->handle(), &m, c.key);
        EXPECT_EQ(RvName(c.initRv), RvName(rv)) << c.what;
        if (rv != CKR_OK) continue;
        Bytes in = c.input, sig(512);
        CK_ULONG len = sig.size();
        EXPECT_EQ(RvName(c.signRv), RvName(fn()->C_Sign(session_->handle(), in.data(), in.size(), sig.data(), &len)))
            << c.what;
        // A failed C_Sign ends the operation.
        EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED,
                  fn()->C_Sign(session_->handle(), in.data(), in.size(), sig.data(), &len))
            << c.what;
    }
    Bytes in(32, 1), sig(256);
    CK_ULONG len = sig.size();
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, fn()->C_Sign(session_->handle(), in.data(), in.size(), sig.data(), &len));
}

TEST_F(SimTokenSigning, ShortBufferKeepsTheOperationAndSignsAfterwards) {
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(CKR_OK, fn()->C_SignInit(session_->handle(), &m, Find(CKO_PRIVATE_KEY, 0x11)));
    Bytes in = {1, 2, 3}, sig(10);
    CK_ULONG len = sig.size();
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, fn()->C_Sign(session_->handle(), in.data(), in.size(), sig.data(), &len));
    EXPECT_EQ(256u, len);
    sig.resize(len);
    ASSERT_EQ(CKR_OK, fn()->C_Sign(session_->handle(), in.data(), in.size(), sig.data(), &len));
    EXPECT_TRUE(VerifyRsaSha256(CertOf(0x11), in, sig));
}

TEST_F(SimTokenSigning, MultiPartSigningMatchesSinglePart) {
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_OBJECT_HANDLE key = Find(CKO_PRIVATE_KEY, 0x11);
    Bytes a = {'a', 'b', 'c'}, b = {'d', 'e', 'f'};
    ASSERT_EQ(CKR_OK, fn()->C_SignInit(session_->handle(), &m, key));
    ASSERT_EQ(CKR_OK, fn()->C_SignUpdate(session_->handle(), a.data(), a.size()));
    ASSERT_EQ(CKR_OK, fn()->C_SignUpdate(session_->handle(), b.data(), b.size()));
    Bytes sig(256);
    CK_ULONG len = sig.size();
    ASSERT_EQ(CKR_OK, fn()->C_SignFinal(session_->handle(), sig.data(), &len));
    Bytes all = {'a', 'b', 'c', 'd', 'e', 'f'};
    EXPECT_TRUE(VerifyRsaSha256(CertOf(0x11), all, sig));
}

TEST_F(SimTokenSigning, SigningNeedsLogin) {
    CK_OBJECT_HANDLE key = Find(CKO_PRIVATE_KEY, 0x11);
    ASSERT_EQ(CKR_OK, session_->Logout());
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_RV rv = fn()->C_SignInit(session_->handle(), &m, key);
    EXPECT_TRUE(rv == CKR_USER_NOT_LOGGED_IN || rv == CKR_KEY_HANDLE_INVALID || rv == CKR_OBJECT_HANDLE_INVALID)
        << RvName(rv);
}

TEST_F(SimTokenSigning, MechanismListAndKeyGenerationInfo) {
    CK_ULONG n = 0;
    ASSERT_EQ(CKR_OK, fn()->C_GetMechanismList(1, nullptr, &n));
    std::vector<CK_MECHANISM_TYPE> mechs(n);
    ASSERT_EQ(CKR_OK, fn()->C_GetMechanismList(1, mechs.data(), &n));
    for (CK_MECHANISM_TYPE want : {CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS, CKM_ECDSA, CKM_RSA_PKCS_KEY_PAIR_GEN})
        EXPECT_NE(mechs.end(), std::find(mechs.begin(), mechs.end(), want)) << std::hex << want;
    struct Case {
        CK_MECHANISM_TYPE mech;
        CK_FLAGS mustHave;
    } cases[] = {
        {CKM_RSA_PKCS_KEY_PAIR_GEN, CKF_GENERATE_KEY_PAIR},
        {CKM_RSA_PKCS, CKF_SIGN},
        {CKM_SHA256_RSA_PKCS, CKF_SIGN},
        {CKM_ECDSA, CKF_SIGN},
    };
    for (const auto& c : cases) {
        CK_MECHANISM_INFO info{};
        ASSERT_EQ(CKR_OK, fn()->C_GetMechanismInfo(1, c.mech, &info)) << std::hex << c.mech;
        EXPECT_EQ(c.mustHave, info.flags & c.mustHave) << std::hex << c.mech;
        EXPECT_NE(0u, info.flags & CKF_HW);
    }
    CK_MECHANISM_INFO gen{};
    ASSERT_EQ(CKR_OK, fn()->C_GetMechanismInfo(1, CKM_RSA_PKCS_KEY_PAIR_GEN, &gen));
    EXPECT_EQ(1024u, gen.ulMinKeySize);
    EXPECT_EQ(2048u, gen.ulMaxKeySize);
    CK_MECHANISM_INFO none{};
    EXPECT_EQ(CKR_MECHANISM_INVALID, fn()->C_GetMechanismInfo(1, 0x7FFF0001UL, &none));
}

TEST_F(SimTokenSigning, RsaKeyGenerationHonoursTheAdvertisedSizes) {
    struct Case {
        CK_ULONG bits;
        CK_RV expected;
    } cases[] = {{512, CKR_KEY_SIZE_RANGE}, {1023, CKR_KEY_SIZE_RANGE}, {4096, CKR_KEY_SIZE_RANGE}, {1024, CKR_OK}};
    for (const auto& c : cases) {
        CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        AttributeTemplate pub, priv;
        pub.AddBool(CKA_TOKEN, true).AddULong(CKA_MODULUS_BITS, c.bits).AddBytes(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1})
            .AddBool(CKA_VERIFY, true).AddBytes(CKA_ID, Bytes{0x77});
        priv.AddBool(CKA_TOKEN, true).AddBool(CKA_PRIVATE, true).AddBool(CKA_SIGN, true).AddBool(CKA_SENSITIVE, true)
            .AddBytes(CKA_ID, Bytes{0x77});
        CK_OBJECT_HANDLE hPub = CK_INVALID_HANDLE, hPriv = CK_INVALID_HANDLE;
        CK_RV rv = fn()->C_GenerateKeyPair(session_->handle(), &m, pub.data(), pub.size(), priv.data(), priv.size(),
                                           &hPub, &hPriv);
        EXPECT_EQ(RvName(c.expected), RvName(rv)) << c.bits;
        if (rv != CKR_OK) continue;
        // The new key signs, and its public half verifies it.
        Bytes data = {'g', 'e', 'n'}, sig;
        ASSERT_EQ(CKR_OK, session_->Sign(CKM_SHA256_RSA_PKCS, hPriv, data, &sig));
        EXPECT_EQ(c.bits / 8, sig.size());
        Bytes n = GetAttribute(*session_, hPub, CKA_MODULUS).value, e = GetAttribute(*session_, hPub, CKA_PUBLIC_EXPONENT).value;
        EXPECT_EQ(c.bits / 8, n.size());
        EXPECT_TRUE(VerifyRsaSha256WithKey(n, e, data, sig));
        EXPECT_EQ(c.bits, GetAttribute(*session_, hPub, CKA_MODULUS_BITS).AsULong());
    }
    // The refused sizes left nothing behind.
    EXPECT_EQ(2u, session_->FindObjects(AttributeTemplate().AddBytes(CKA_ID, Bytes{0x77})).size());
}

TEST_F(SimTokenSigning, ImportedKeysCarryTheirLabelsAndIds) {
    for (CK_BYTE id : {0x11, 0x22})
        for (CK_ULONG cls : {CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
            CK_OBJECT_HANDLE h = Find(cls, id);
            EXPECT_EQ(id == 0x11 ? "rsa" : "ec", GetAttribute(*session_, h, CKA_LABEL).AsString());
            if (cls == CKO_CERTIFICATE) continue;
            EXPECT_EQ(id == 0x11 ? CKK_RSA : CKK_EC, GetAttribute(*session_, h, CKA_KEY_TYPE).AsULong());
        }
    EXPECT_TRUE(GetAttribute(*session_, Find(CKO_PRIVATE_KEY, 0x11), CKA_SIGN).AsBool());
    EXPECT_TRUE(GetAttribute(*session_, Find(CKO_PRIVATE_KEY, 0x11), CKA_PRIVATE).AsBool());
}

}  // namespace
}  // namespace keydesk::test
