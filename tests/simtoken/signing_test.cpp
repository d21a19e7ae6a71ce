// Signing with imported keys (checked by OpenSSL against the certificate),
// mechanism information and RSA key generation limits.
#include <algorithm>

#include "simtoken_fixture.h"
#include "verify.h"

namespace keydesk::test {
namespace {

// Drives the PKCS#11 module through a logged-in session and judges its return codes and output
// against results computed outside it, from the certificates, the openssl tool or known sizes.
// Before a test runs, the fixture imports an RSA key under id 0x11 and an EC key under id 0x22,
// loads the module and logs in as the user. Tests look keys up by class and id with Find, then
// mostly call the raw function table on that one session. Because the steps of a test share the
// session, an operation that one step leaves open is met by the next, and many checks rely on
// this.
class SimTokenSigning : public SimTokenTest {
protected:
    // The order matters: keys are imported first, then the module is loaded, then the session
    // opens and logs in. A fatal failure inside a helper only returns from that helper, so
    // ASSERT_NO_FATAL_FAILURE is needed to stop SetUp as well.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Setup(1, {1}));
        // The id is given as text here, and the tests look it up as the byte 0x11; the EC key
        // pairs "22" with 0x22 in the same way.
        rsa_ = ImportRsa(1, "rsa", "11");
        ec_ = ImportEc(1, "ec", "22");
        ASSERT_NO_FATAL_FAILURE(Load());
        session_ = std::make_unique<P11Session>(module(), 1);
        ASSERT_TRUE(session_->ok());
        ASSERT_EQ(CKR_OK, session_->Login(CKU_USER, kUserPin));
    }
    // Ends the session while the rest of the fixture, which supplied the module, still exists.
    void TearDown() override { session_.reset(); }

    // Searches by class and id together, because a certificate, public key and private key share
    // one id. It expects exactly one match but does not stop the test: with none it returns
    // CK_INVALID_HANDLE, so the caller's next call fails too, and with several it returns the
    // first. An ASSERT cannot be used in a function that returns a value.
    CK_OBJECT_HANDLE Find(CK_OBJECT_CLASS cls, CK_BYTE id) {
        auto h = session_->FindObjects(AttributeTemplate().AddULong(CKA_CLASS, cls).AddBytes(CKA_ID, Bytes{id}));
        EXPECT_EQ(1u, h.size()) << "class " << cls << " id " << int(id);
        return h.empty() ? CK_INVALID_HANDLE : h[0];
    }
    // The certificate as the token holds it.
    Bytes CertOf(CK_BYTE id) { return GetAttribute(*session_, Find(CKO_CERTIFICATE, id), CKA_VALUE).value; }

    // Kept from the import so that a test can compare the certificate files with what the token
    // returns.
    KeyFiles rsa_, ec_;
    std::unique_ptr<P11Session> session_;
};

// Signs through the session helper and verifies outside the module, so an error that the module
// made consistently in both signing and verifying would still show.
TEST_F(SimTokenSigning, SignaturesVerifyWithTheCertificatesPublicKey) {
    const Bytes message = {'k', 'e', 'y', 'd', 'e', 's', 'k', ' ', 's', 'i', 'g', 'n', 's'};
    const Bytes digest = Sha256(message);
    const Bytes rsaCert = CertOf(0x11), ecCert = CertOf(0x22);
    // The verifiers take the public key from these certificates, so the test first proves that the
    // token returns the imported bytes unchanged.
    ASSERT_EQ(TestCerts::ReadFile(rsa_.certDer), rsaCert);
    ASSERT_EQ(TestCerts::ReadFile(ec_.certDer), ecCert);
    // The sizes follow from the keys: a 2048-bit modulus gives 256 bytes, and the raw ECDSA
    // signature is r and s at 32 bytes each, 64 in all.
    struct Case {
        const char* what;
        CK_MECHANISM_TYPE mech;
        CK_BYTE id;
        Bytes input;
        size_t sigSize;
        // Receives the same input that was given to Sign, so the raw verifiers get the DigestInfo,
        // the short data or the hash and not the message behind it.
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
        // Follows the id of the row: a signature checked against the other key's certificate would
        // fail for the wrong reason.
        const Bytes& cert = c.id == 0x11 ? rsaCert : ecCert;
        EXPECT_TRUE(c.verify(cert, c.input, sig)) << c.what;
        // A signature of other data does not verify: the check can fail.
        Bytes other = c.input;
        // Flips one bit of the first byte, for example 'k' (0x6B) becomes 0x6A, and leaves the
        // length alone. The input must not be empty for this.
        other[0] ^= 1;
        EXPECT_FALSE(c.verify(cert, other, sig)) << c.what;
    }
}

// Each row names the call that has to refuse: a wrong key or mechanism is caught by C_SignInit,
// while too much data can only be noticed by C_Sign. Where the init is refused, signRv is a filler
// that is not compared. The last row uses 246 bytes, one more than the 256 - 11 = 245 that a
// 2048-bit key takes.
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
        // A refused init started no operation, so there is nothing to sign or to end.
        if (rv != CKR_OK) continue;
        // The input is copied because the row is const and C_Sign takes a non-const pointer. The
        // 512-byte buffer is larger than the signature, so its size cannot be the cause of the
        // refusal.
        Bytes in = c.input, sig(512);
        CK_ULONG len = sig.size();
        EXPECT_EQ(RvName(c.signRv), RvName(fn()->C_Sign(session_->handle(), in.data(), in.size(), sig.data(), &len)))
            << c.what;
        // A failed C_Sign ends the operation.
        EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED,
                  fn()->C_Sign(session_->handle(), in.data(), in.size(), sig.data(), &len))
            << c.what;
    }
    // The same answer is expected here with input and buffer sizes that would suit a real
    // signature, since no C_SignInit precedes this call.
    Bytes in(32, 1), sig(256);
    CK_ULONG len = sig.size();
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, fn()->C_Sign(session_->handle(), in.data(), in.size(), sig.data(), &len));
}

// A buffer that is too small is the refusal that must not end the operation: the second C_Sign
// runs without a new C_SignInit.
TEST_F(SimTokenSigning, ShortBufferKeepsTheOperationAndSignsAfterwards) {
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(CKR_OK, fn()->C_SignInit(session_->handle(), &m, Find(CKO_PRIVATE_KEY, 0x11)));
    Bytes in = {1, 2, 3}, sig(10);
    CK_ULONG len = sig.size();
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, fn()->C_Sign(session_->handle(), in.data(), in.size(), sig.data(), &len));
    // The refused call has replaced the 10 passed in with the size needed, and the resize below
    // relies on that value.
    EXPECT_EQ(256u, len);
    sig.resize(len);
    ASSERT_EQ(CKR_OK, fn()->C_Sign(session_->handle(), in.data(), in.size(), sig.data(), &len));
    EXPECT_TRUE(VerifyRsaSha256(CertOf(0x11), in, sig));
}

// Signs "abc" and "def" as two parts and verifies the result over "abcdef". The match is shown by
// verification, not by comparing the bytes with a single-part signature.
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

TEST_F(SimTokenSigning, MultiPartVerifyChecksAMultiPartSignature) {
    // The empty part in the middle checks that an update of length 0 is accepted and changes
    // nothing; data() of an empty vector may be null.
    const Bytes parts[] = {{'k', 'e', 'y'}, {}, {'d', 'e', 's', 'k'}};
    const Bytes whole = {'k', 'e', 'y', 'd', 'e', 's', 'k'};
    CK_SESSION_HANDLE h = session_->handle();
    // SHA-384/512 signatures are checked by openssl in SimTokenPkcs11Tool.SignsWithSha384And512.
    for (CK_MECHANISM_TYPE mech : {CKM_SHA256_RSA_PKCS, CKM_RSA_PKCS, CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS}) {
        CK_MECHANISM m{mech, nullptr, 0};
        ASSERT_EQ(CKR_OK, fn()->C_SignInit(h, &m, Find(CKO_PRIVATE_KEY, 0x11)));
        // Iterates by value because C_SignUpdate takes a non-const pointer and the parts are
        // const.
        for (Bytes p : parts) ASSERT_EQ(CKR_OK, fn()->C_SignUpdate(h, p.data(), p.size()));
        Bytes sig(256);
        CK_ULONG len = sig.size();
        ASSERT_EQ(CKR_OK, fn()->C_SignFinal(h, sig.data(), &len));
        // These two mechanisms are also checked outside the module, which shows that the parts
        // were joined in order: "key", nothing, "desk" must verify as "keydesk".
        if (mech == CKM_RSA_PKCS) {
            EXPECT_TRUE(VerifyRsaRaw(CertOf(0x11), whole, sig));
        } else if (mech == CKM_SHA256_RSA_PKCS) {
            EXPECT_TRUE(VerifyRsaSha256(CertOf(0x11), whole, sig));
        }
        struct Case {
            const char* what;
            Bytes sig;
            CK_RV expected;
        } cases[] = {
            {"its own signature", sig, CKR_OK},
            {"a changed signature", sig, CKR_SIGNATURE_INVALID},
            {"a short signature", Bytes(sig.begin(), sig.end() - 1), CKR_SIGNATURE_LEN_RANGE},
        };
        // Done after the table is built, since each row holds its own copy of the signature. The
        // length stays 256, so the answer has to be CKR_SIGNATURE_INVALID and not the length error
        // of the third row.
        cases[1].sig[10] ^= 1;
        for (auto& c : cases) {
            // Needs a fresh init for each row, because the C_VerifyFinal of the row before has
            // ended the operation whatever it answered.
            ASSERT_EQ(CKR_OK, fn()->C_VerifyInit(h, &m, Find(CKO_PUBLIC_KEY, 0x11))) << c.what;
            for (Bytes p : parts) ASSERT_EQ(CKR_OK, fn()->C_VerifyUpdate(h, p.data(), p.size())) << c.what;
            EXPECT_EQ(RvName(c.expected), RvName(fn()->C_VerifyFinal(h, c.sig.data(), c.sig.size())))
                << mech << " " << c.what;
            // Every answer of C_VerifyFinal ends the operation.
            EXPECT_EQ(RvName(CKR_OPERATION_NOT_INITIALIZED), RvName(fn()->C_VerifyFinal(h, sig.data(), sig.size())))
                << c.what;
        }
        // The same data in one C_Verify agrees; other data does not verify.
        Bytes data = whole;
        ASSERT_EQ(CKR_OK, fn()->C_VerifyInit(h, &m, Find(CKO_PUBLIC_KEY, 0x11)));
        EXPECT_EQ(CKR_OK, fn()->C_Verify(h, data.data(), data.size(), sig.data(), sig.size()));
        // Changes the last byte, which falls into the second part below. The first part "key" is
        // still correct, so the refusal proves that later parts count too.
        data.back() ^= 1;
        ASSERT_EQ(CKR_OK, fn()->C_VerifyInit(h, &m, Find(CKO_PUBLIC_KEY, 0x11)));
        for (const Bytes& p : {Bytes(data.begin(), data.begin() + 3), Bytes(data.begin() + 3, data.end())})
            ASSERT_EQ(CKR_OK, fn()->C_VerifyUpdate(h, const_cast<CK_BYTE*>(p.data()), p.size()));
        EXPECT_EQ(RvName(CKR_SIGNATURE_INVALID), RvName(fn()->C_VerifyFinal(h, sig.data(), sig.size())));
    }
}

// Runs one failing call per row and then requires two things: the operation is gone, and the
// session can sign and verify again.
TEST_F(SimTokenSigning, AFailingUpdateOrFinalEndsItsOperation) {
    CK_SESSION_HANDLE h = session_->handle();
    CK_OBJECT_HANDLE rsaPriv = Find(CKO_PRIVATE_KEY, 0x11), rsaPub = Find(CKO_PUBLIC_KEY, 0x11);
    CK_OBJECT_HANDLE ecPriv = Find(CKO_PRIVATE_KEY, 0x22), ecPub = Find(CKO_PUBLIC_KEY, 0x22);
    // 245 bytes is the most that raw RSA takes with this 256-byte modulus (256 - 11), so after it
    // a single further byte is too much.
    Bytes data(32, 7), sig(256), most(245, 1);
    // Tells the switch below which failing call to make; the TooLong and FinalNull kinds need a
    // successful update first.
    enum Call { SignUpdate, SignUpdateNull, SignUpdateTooLong, VerifyUpdate, VerifyUpdateNull, VerifyFinalNull,
                VerifyUpdateTooLong };
    struct Case {
        const char* what;
        bool sign;
        CK_MECHANISM_TYPE mech;
        CK_OBJECT_HANDLE key;
        Call call;
        CK_RV expected;
    } cases[] = {
        {"C_SignUpdate with ECDSA", true, CKM_ECDSA, ecPriv, SignUpdate, CKR_FUNCTION_NOT_SUPPORTED},
        {"C_SignUpdate without data", true, CKM_SHA256_RSA_PKCS, rsaPriv, SignUpdateNull, CKR_ARGUMENTS_BAD},
        // Raw PKCS#1 input beyond the modulus less 11 bytes is refused as it comes, not kept.
        {"C_SignUpdate beyond what raw RSA signs", true, CKM_RSA_PKCS, rsaPriv, SignUpdateTooLong, CKR_DATA_LEN_RANGE},
        {"C_VerifyUpdate beyond what raw RSA signs", false, CKM_RSA_PKCS, rsaPub, VerifyUpdateTooLong,
         CKR_DATA_LEN_RANGE},
        {"C_VerifyUpdate with ECDSA", false, CKM_ECDSA, ecPub, VerifyUpdate, CKR_FUNCTION_NOT_SUPPORTED},
        {"C_VerifyUpdate without data", false, CKM_SHA256_RSA_PKCS, rsaPub, VerifyUpdateNull, CKR_ARGUMENTS_BAD},
        {"C_VerifyFinal without a signature", false, CKM_SHA256_RSA_PKCS, rsaPub, VerifyFinalNull, CKR_ARGUMENTS_BAD},
    };
    for (const auto& c : cases) {
        CK_MECHANISM m{c.mech, nullptr, 0};
        // The init has to succeed for all rows, also for ECDSA: there it is the update that is
        // refused, not the mechanism.
        ASSERT_EQ(CKR_OK, c.sign ? fn()->C_SignInit(h, &m, c.key) : fn()->C_VerifyInit(h, &m, c.key)) << c.what;
        CK_ULONG len = sig.size();
        CK_RV rv = CKR_OK;
        switch (c.call) {
        case SignUpdate: rv = fn()->C_SignUpdate(h, data.data(), data.size()); break;
        case SignUpdateNull: rv = fn()->C_SignUpdate(h, nullptr, 5); break;
        case SignUpdateTooLong:
            // Fills the allowance exactly and must be accepted, so the refusal of the next byte
            // shows that the limit applies to the sum of the parts, 245 + 1 = 246, and not to one
            // part.
            ASSERT_EQ(CKR_OK, fn()->C_SignUpdate(h, most.data(), most.size()));
            rv = fn()->C_SignUpdate(h, data.data(), 1);
            break;
        case VerifyUpdateTooLong:
            ASSERT_EQ(CKR_OK, fn()->C_VerifyUpdate(h, most.data(), most.size()));
            rv = fn()->C_VerifyUpdate(h, data.data(), 1);
            break;
        case VerifyUpdate: rv = fn()->C_VerifyUpdate(h, data.data(), data.size()); break;
        case VerifyUpdateNull: rv = fn()->C_VerifyUpdate(h, nullptr, 5); break;
        case VerifyFinalNull:
            // Gives the operation valid data first, so that the missing signature is the one thing
            // wrong with the final call.
            ASSERT_EQ(CKR_OK, fn()->C_VerifyUpdate(h, data.data(), data.size()));
            rv = fn()->C_VerifyFinal(h, nullptr, 256);
            break;
        }
        EXPECT_EQ(RvName(c.expected), RvName(rv)) << c.what;
        // The operation is over: nothing continues it, and new ones start.
        EXPECT_EQ(RvName(CKR_OPERATION_NOT_INITIALIZED),
                  RvName(c.sign ? fn()->C_SignUpdate(h, data.data(), data.size())
                                : fn()->C_VerifyUpdate(h, data.data(), data.size())))
            << c.what;
        // Uses the RSA keys whatever the row used. If the failed operation were still active,
        // these inits would not return CKR_OK.
        CK_MECHANISM sha{CKM_SHA256_RSA_PKCS, nullptr, 0};
        ASSERT_EQ(RvName(CKR_OK), RvName(fn()->C_SignInit(h, &sha, rsaPriv))) << c.what;
        // C_Sign reads len as the buffer size and writes the signature size back, so it is set
        // again before the call.
        len = sig.size();
        ASSERT_EQ(CKR_OK, fn()->C_Sign(h, data.data(), data.size(), sig.data(), &len)) << c.what;
        ASSERT_EQ(RvName(CKR_OK), RvName(fn()->C_VerifyInit(h, &sha, rsaPub))) << c.what;
        EXPECT_EQ(CKR_OK, fn()->C_Verify(h, data.data(), data.size(), sig.data(), len)) << c.what;
    }
}

// Takes the expected digest from the openssl command for each hash, then computes it through
// C_Digest and again through updates.
TEST_F(SimTokenSigning, DigestsSingleAndMultiPartMatchOpenssl) {
    CK_SESSION_HANDLE h = session_->handle();
    Bytes data(1000);
    // Fills the buffer with a fixed pattern that wraps at a byte: index 0 gives 3, index 36 gives
    // 255 and index 37 gives 262 - 256 = 6.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<CK_BYTE>(i * 7 + 3);
    const std::string file = certs_.dir() + "/digest.in", ref = certs_.dir() + "/digest.ref";
    TestCerts::WriteFile(file, data);
    struct Case {
        CK_MECHANISM_TYPE mech;
        const char* openssl;
        CK_ULONG size;
    } cases[] = {{CKM_SHA_1, "-sha1", 20},
                 {CKM_SHA224, "-sha224", 28},
                 {CKM_SHA256, "-sha256", 32},
                 {CKM_SHA384, "-sha384", 48},
                 {CKM_SHA512, "-sha512", 64}};
    for (const auto& c : cases) {
        CmdResult r = RunCommand({"openssl", "dgst", c.openssl, "-binary", "-out", ref, file});
        ASSERT_EQ(0, r.exitCode) << Describe(r);
        const Bytes expected = TestCerts::ReadFile(ref);
        // Guards the reference itself: an empty or short output file would otherwise be blamed on
        // the module.
        ASSERT_EQ(c.size, expected.size()) << c.openssl;
        CK_MECHANISM m{c.mech, nullptr, 0};
        // Single-part, with a length query and a short buffer first.
        ASSERT_EQ(CKR_OK, fn()->C_DigestInit(h, &m)) << c.openssl;
        CK_ULONG len = 0;
        // With a null buffer the call reports the size and leaves the operation active, so the
        // calls below need no new init.
        ASSERT_EQ(CKR_OK, fn()->C_Digest(h, data.data(), data.size(), nullptr, &len)) << c.openssl;
        EXPECT_EQ(c.size, len) << c.openssl;
        // One byte short, which is the smallest shortfall that must be refused.
        Bytes out(c.size - 1);
        len = out.size();
        EXPECT_EQ(CKR_BUFFER_TOO_SMALL, fn()->C_Digest(h, data.data(), data.size(), out.data(), &len));
        out.resize(c.size);
        len = out.size();
        // This is the third call to pass the whole data under one init. The digest matches only if
        // the length query and the refused call did not already hash it.
        ASSERT_EQ(CKR_OK, fn()->C_Digest(h, data.data(), data.size(), out.data(), &len)) << c.openssl;
        EXPECT_EQ(expected, out) << c.openssl;
        // Multi-part in uneven pieces.
        ASSERT_EQ(CKR_OK, fn()->C_DigestInit(h, &m)) << c.openssl;
        // Each piece is three times the last plus one, and the final piece is cut to what is left:
        // 1, 4, 13, 40, 121, 364 and 457 bytes add up to 1000. The pieces thus do not line up with
        // the block size of the hash.
        for (size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 + 1) {
            CK_ULONG n = static_cast<CK_ULONG>(std::min(step, data.size() - at));
            ASSERT_EQ(CKR_OK, fn()->C_DigestUpdate(h, data.data() + at, n)) << c.openssl;
        }
        // Clears the digest left by the single-part run, which would otherwise let the comparison
        // pass even if C_DigestFinal wrote nothing.
        std::fill(out.begin(), out.end(), 0);
        len = out.size();
        ASSERT_EQ(CKR_OK, fn()->C_DigestFinal(h, out.data(), &len)) << c.openssl;
        EXPECT_EQ(expected, out) << c.openssl;
        EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, fn()->C_DigestFinal(h, out.data(), &len)) << c.openssl;
        CK_MECHANISM_INFO info{};
        ASSERT_EQ(CKR_OK, fn()->C_GetMechanismInfo(1, c.mech, &info)) << c.openssl;
        // Masks just two flags: the mechanism must offer digesting and must not offer signing.
        // Other flags are not compared here.
        EXPECT_EQ(CKF_DIGEST, info.flags & (CKF_DIGEST | CKF_SIGN));
    }
}

TEST_F(SimTokenSigning, DigestRefusalsEndTheOperation) {
    CK_SESSION_HANDLE h = session_->handle();
    CK_MECHANISM sha{CKM_SHA256, nullptr, 0}, bad{CKM_MD5, nullptr, 0};
    CK_BYTE param = 0;
    // A valid mechanism with one byte of parameter, so the parameter alone is the reason for
    // refusal.
    CK_MECHANISM withParam{CKM_SHA256, &param, 1};
    EXPECT_EQ(CKR_MECHANISM_INVALID, fn()->C_DigestInit(h, &bad));
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, fn()->C_DigestInit(h, &withParam));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, fn()->C_DigestInit(h, nullptr));
    Bytes out(32);
    CK_ULONG len = out.size();
    // Shows that none of the three refused inits left an operation behind.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, fn()->C_DigestFinal(h, out.data(), &len));
    ASSERT_EQ(CKR_OK, fn()->C_DigestInit(h, &sha));
    // The second init is refused but the first digest stays active: the update below answers
    // CKR_ARGUMENTS_BAD, not that no operation exists.
    EXPECT_EQ(CKR_OPERATION_ACTIVE, fn()->C_DigestInit(h, &sha));
    // A failing update ends the digest: nothing continues it, a new one starts.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, fn()->C_DigestUpdate(h, nullptr, 5));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, fn()->C_DigestFinal(h, out.data(), &len));
    ASSERT_EQ(CKR_OK, fn()->C_DigestInit(h, &sha));
    // A missing length pointer is an error, not a size query, so it ends the digest; the update
    // that follows is there to prove it.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, fn()->C_DigestFinal(h, out.data(), nullptr));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, fn()->C_DigestUpdate(h, out.data(), 1));
    ASSERT_EQ(CKR_OK, fn()->C_DigestInit(h, &sha));
    // Null data with length 0 is a valid empty message, unlike the null with length 5 above.
    ASSERT_EQ(CKR_OK, fn()->C_Digest(h, nullptr, 0, out.data(), &len));
    EXPECT_EQ(Sha256(Bytes{}), out);
}

// C_Digest, C_Sign and C_Verify take the whole data in one call; they do not
// finish an operation that took parts, and refusing ends that operation.
TEST_F(SimTokenSigning, SingleCallsDoNotFinishMultiPartOperations) {
    CK_SESSION_HANDLE h = session_->handle();
    CK_OBJECT_HANDLE priv = Find(CKO_PRIVATE_KEY, 0x11), pub = Find(CKO_PUBLIC_KEY, 0x11);
    Bytes part = {'p', 'a', 'r', 't'}, out(256);
    enum Kind { Digest, Sign, Verify };
    for (Kind k : {Digest, Sign, Verify}) {
        for (CK_MECHANISM_TYPE mech : {CKM_SHA256_RSA_PKCS, CKM_RSA_PKCS}) {
            // The mechanism loop matters to signing and verifying alone; a digest uses CKM_SHA256
            // in either pass, so the second would repeat the first.
            if (k == Digest && mech == CKM_RSA_PKCS) continue;
            CK_MECHANISM m{k == Digest ? CKM_SHA256 : mech, nullptr, 0};
            CK_ULONG len = out.size();
            CK_RV rv = CKR_OK;
            switch (k) {
            case Digest:
                ASSERT_EQ(CKR_OK, fn()->C_DigestInit(h, &m));
                ASSERT_EQ(CKR_OK, fn()->C_DigestUpdate(h, part.data(), part.size()));
                rv = fn()->C_Digest(h, part.data(), part.size(), out.data(), &len);
                break;
            case Sign:
                ASSERT_EQ(CKR_OK, fn()->C_SignInit(h, &m, priv));
                ASSERT_EQ(CKR_OK, fn()->C_SignUpdate(h, part.data(), part.size()));
                rv = fn()->C_Sign(h, part.data(), part.size(), out.data(), &len);
                break;
            case Verify:
                ASSERT_EQ(CKR_OK, fn()->C_VerifyInit(h, &m, pub));
                ASSERT_EQ(CKR_OK, fn()->C_VerifyUpdate(h, part.data(), part.size()));
                // The buffer serves as the signature here. Its content does not matter, because
                // the call must be refused for the earlier part, and its 256 bytes suit the key.
                rv = fn()->C_Verify(h, part.data(), part.size(), out.data(), out.size());
                break;
            }
            EXPECT_EQ(RvName(CKR_OPERATION_ACTIVE), RvName(rv)) << k << " " << mech;
            len = out.size();
            // Calls the final function that would have been right before the refusal; it must now
            // find no operation to finish.
            CK_RV after = k == Digest ? fn()->C_DigestFinal(h, out.data(), &len)
                          : k == Sign ? fn()->C_SignFinal(h, out.data(), &len)
                                      : fn()->C_VerifyFinal(h, out.data(), out.size());
            EXPECT_EQ(RvName(CKR_OPERATION_NOT_INITIALIZED), RvName(after)) << k << " " << mech;
        }
    }
    // A length query of C_Sign is not a part: the signature comes in the next C_Sign.
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(CKR_OK, fn()->C_SignInit(h, &m, priv));
    // Starts at 0 and is filled in by the query, and the second call then passes that value as the
    // size of its buffer.
    CK_ULONG len = 0;
    ASSERT_EQ(CKR_OK, fn()->C_Sign(h, part.data(), part.size(), nullptr, &len));
    ASSERT_EQ(CKR_OK, fn()->C_Sign(h, part.data(), part.size(), out.data(), &len));
    EXPECT_TRUE(VerifyRsaSha256(CertOf(0x11), part, out));
}

// Checks a round trip with a 32-byte salt, then verifies that signature under altered parameters,
// and last tries the salt limit for signing.
TEST_F(SimTokenSigning, RsaPssSignsAndVerifiesAHash) {
    CK_SESSION_HANDLE h = session_->handle();
    CK_OBJECT_HANDLE priv = Find(CKO_PRIVATE_KEY, 0x11), pub = Find(CKO_PUBLIC_KEY, 0x11);
    Bytes hash = Sha256(Bytes{'p', 's', 's'}), sig(256);
    // Hash, mask function and salt length; the table below changes them one at a time against the
    // signature made with these.
    CK_RSA_PKCS_PSS_PARAMS params{CKM_SHA256, CKG_MGF1_SHA256, 32};
    CK_MECHANISM m{CKM_RSA_PKCS_PSS, &params, sizeof params};
    CK_ULONG len = sig.size();
    ASSERT_EQ(CKR_OK, fn()->C_SignInit(h, &m, priv));
    ASSERT_EQ(CKR_OK, fn()->C_Sign(h, hash.data(), hash.size(), sig.data(), &len));
    ASSERT_EQ(CKR_OK, fn()->C_VerifyInit(h, &m, pub));
    EXPECT_EQ(CKR_OK, fn()->C_Verify(h, hash.data(), hash.size(), sig.data(), len));
    // Randomised: signing again gives another signature that verifies as well.
    Bytes again(256);
    CK_ULONG len2 = again.size();
    ASSERT_EQ(CKR_OK, fn()->C_SignInit(h, &m, priv));
    ASSERT_EQ(CKR_OK, fn()->C_Sign(h, hash.data(), hash.size(), again.data(), &len2));
    // Each signature draws a new salt, so equal bytes would mean that the salt was not random.
    EXPECT_NE(sig, again);
    // initRv covers parameters refused before any data is seen. verifyRv covers parameters that
    // are valid but do not fit the signature, and is not compared when the init fails. The limit
    // moves with the hash: 256 - 32 - 2 = 222 for SHA-256 and 256 - 64 - 2 = 190 for SHA-512, so
    // 191 is one too many there.
    struct Case {
        const char* what;
        CK_RSA_PKCS_PSS_PARAMS params;
        CK_ULONG paramLen;
        Bytes input;
        CK_RV initRv, verifyRv;
    } cases[] = {
        {"other salt length", {CKM_SHA256, CKG_MGF1_SHA256, 20}, sizeof params, hash, CKR_OK, CKR_SIGNATURE_INVALID},
        {"other MGF", {CKM_SHA256, CKG_MGF1_SHA1, 32}, sizeof params, hash, CKR_OK, CKR_SIGNATURE_INVALID},
        {"input not a SHA-256 hash", params, sizeof params, Bytes(20, 1), CKR_OK, CKR_DATA_LEN_RANGE},
        {"unknown hash", {CKM_MD5, CKG_MGF1_SHA256, 32}, sizeof params, hash, CKR_MECHANISM_PARAM_INVALID, CKR_OK},
        {"unknown MGF", {CKM_SHA256, 0x77, 32}, sizeof params, hash, CKR_MECHANISM_PARAM_INVALID, CKR_OK},
        {"short parameter", params, sizeof params - 1, hash, CKR_MECHANISM_PARAM_INVALID, CKR_OK},
        // A 2048-bit key holds a salt of at most 256 - 32 - 2 bytes beside a SHA-256 hash.
        {"the longest salt", {CKM_SHA256, CKG_MGF1_SHA256, 222}, sizeof params, hash, CKR_OK, CKR_SIGNATURE_INVALID},
        {"a salt too long for the key", {CKM_SHA256, CKG_MGF1_SHA256, 223}, sizeof params, hash,
         CKR_MECHANISM_PARAM_INVALID, CKR_OK},
        {"a salt too long beside SHA-512", {CKM_SHA512, CKG_MGF1_SHA256, 191}, sizeof params, Bytes(64, 1),
         CKR_MECHANISM_PARAM_INVALID, CKR_OK},
    };
    for (auto& c : cases) {
        CK_MECHANISM cm{CKM_RSA_PKCS_PSS, &c.params, c.paramLen};
        CK_RV rv = fn()->C_VerifyInit(h, &cm, pub);
        EXPECT_EQ(RvName(c.initRv), RvName(rv)) << c.what;
        if (rv != CKR_OK) continue;
        EXPECT_EQ(RvName(c.verifyRv), RvName(fn()->C_Verify(h, c.input.data(), c.input.size(), sig.data(), len)))
            << c.what;
    }
    // Signing with the longest salt works; one byte more is refused at the init, for signing too.
    for (CK_ULONG salt : {222UL, 223UL}) {
        // Here 222 has to give a working signature, whereas in the table it is accepted at the
        // init and then fails against a signature made with a 32-byte salt.
        CK_RSA_PKCS_PSS_PARAMS p{CKM_SHA256, CKG_MGF1_SHA256, salt};
        CK_MECHANISM pm{CKM_RSA_PKCS_PSS, &p, sizeof p};
        CK_RV rv = fn()->C_SignInit(h, &pm, priv);
        EXPECT_EQ(RvName(salt == 222 ? CKR_OK : CKR_MECHANISM_PARAM_INVALID), RvName(rv)) << salt;
        if (rv != CKR_OK) continue;
        len = sig.size();
        ASSERT_EQ(CKR_OK, fn()->C_Sign(h, hash.data(), hash.size(), sig.data(), &len));
        ASSERT_EQ(CKR_OK, fn()->C_VerifyInit(h, &pm, pub));
        EXPECT_EQ(CKR_OK, fn()->C_Verify(h, hash.data(), hash.size(), sig.data(), len));
    }
    // One hash in one call: an update is refused and ends the operation.
    ASSERT_EQ(CKR_OK, fn()->C_SignInit(h, &m, priv));
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, fn()->C_SignUpdate(h, hash.data(), hash.size()));
    // Succeeds only because the refused update ended the operation; otherwise the init would find
    // one still active.
    EXPECT_EQ(CKR_OK, fn()->C_SignInit(h, &m, priv));
    len = sig.size();
    EXPECT_EQ(CKR_OK, fn()->C_Sign(h, hash.data(), hash.size(), sig.data(), &len));
}

TEST_F(SimTokenSigning, SigningNeedsLogin) {
    // Looked up before the logout, since a private object may no longer be found afterwards.
    CK_OBJECT_HANDLE key = Find(CKO_PRIVATE_KEY, 0x11);
    ASSERT_EQ(CKR_OK, session_->Logout());
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_RV rv = fn()->C_SignInit(session_->handle(), &m, key);
    // Accepts three codes: the module may report the missing login, or treat the handle of a
    // private key as unknown once nobody is logged in.
    EXPECT_TRUE(rv == CKR_USER_NOT_LOGGED_IN || rv == CKR_KEY_HANDLE_INVALID || rv == CKR_OBJECT_HANDLE_INVALID)
        << RvName(rv);
}

TEST_F(SimTokenSigning, MechanismListAndKeyGenerationInfo) {
    CK_ULONG n = 0;
    // The first call, with a null list, gives the count; the second fills a vector of that size.
    ASSERT_EQ(CKR_OK, fn()->C_GetMechanismList(1, nullptr, &n));
    std::vector<CK_MECHANISM_TYPE> mechs(n);
    ASSERT_EQ(CKR_OK, fn()->C_GetMechanismList(1, mechs.data(), &n));
    // Exactly what works: each is exercised in this suite or by pkcs11-tool.
    std::vector<CK_MECHANISM_TYPE> want = {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS,
                                           CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS, CKM_RSA_PKCS_PSS, CKM_RSA_PKCS_OAEP,
                                           CKM_EC_KEY_PAIR_GEN, CKM_ECDSA, CKM_SHA_1, CKM_SHA224, CKM_SHA256,
                                           CKM_SHA384, CKM_SHA512};
    // Both lists are sorted because the order in which the module reports mechanisms does not
    // matter here. The comparison is exact, so adding or removing a mechanism in the module means
    // changing this list too.
    std::sort(want.begin(), want.end());
    std::sort(mechs.begin(), mechs.end());
    EXPECT_EQ(want, mechs);
    struct Case {
        CK_MECHANISM_TYPE mech;
        // Compared for equality within the mask below, so an additional function fails the test
        // just as a missing one does.
        CK_FLAGS mustHave;
    } cases[] = {
        {CKM_RSA_PKCS_KEY_PAIR_GEN, CKF_GENERATE_KEY_PAIR},
        {CKM_RSA_PKCS, CKF_SIGN | CKF_VERIFY | CKF_ENCRYPT | CKF_DECRYPT},
        {CKM_RSA_PKCS_OAEP, CKF_ENCRYPT | CKF_DECRYPT},
        {CKM_SHA256_RSA_PKCS, CKF_SIGN | CKF_VERIFY},
        {CKM_RSA_PKCS_PSS, CKF_SIGN | CKF_VERIFY},
        {CKM_ECDSA, CKF_SIGN | CKF_VERIFY},
    };
    // Each has exactly the functions it offers.
    const CK_FLAGS functions = CKF_SIGN | CKF_VERIFY | CKF_ENCRYPT | CKF_DECRYPT | CKF_DIGEST | CKF_WRAP |
                               CKF_UNWRAP | CKF_DERIVE | CKF_SIGN_RECOVER | CKF_VERIFY_RECOVER | CKF_GENERATE_KEY_PAIR;
    for (const auto& c : cases) {
        CK_MECHANISM_INFO info{};
        ASSERT_EQ(CKR_OK, fn()->C_GetMechanismInfo(1, c.mech, &info)) << std::hex << c.mech;
        EXPECT_EQ(c.mustHave, info.flags & functions) << std::hex << c.mech;
        // Tested apart from the functions, because CKF_HW is not part of that mask.
        EXPECT_NE(0u, info.flags & CKF_HW);
    }
    CK_MECHANISM_INFO gen{};
    ASSERT_EQ(CKR_OK, fn()->C_GetMechanismInfo(1, CKM_RSA_PKCS_KEY_PAIR_GEN, &gen));
    // These limits are the ones the key generation test below holds the module to.
    EXPECT_EQ(1024u, gen.ulMinKeySize);
    EXPECT_EQ(2048u, gen.ulMaxKeySize);
    CK_MECHANISM_INFO none{};
    EXPECT_EQ(CKR_MECHANISM_INVALID, fn()->C_GetMechanismInfo(1, 0x7FFF0001UL, &none));
}

TEST_F(SimTokenSigning, RsaKeyGenerationHonoursTheAdvertisedSizes) {
    // Covers both sides of the advertised range of 1024 to 2048 bits: 1023 is just under the
    // minimum, 4096 is above the maximum, and 1024 is the minimum itself and must work.
    struct Case {
        CK_ULONG bits;
        CK_RV expected;
    } cases[] = {{512, CKR_KEY_SIZE_RANGE}, {1023, CKR_KEY_SIZE_RANGE}, {4096, CKR_KEY_SIZE_RANGE}, {1024, CKR_OK}};
    for (const auto& c : cases) {
        CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        AttributeTemplate pub, priv;
        // The exponent is a big-endian number: the bytes 1, 0, 1 make 65537. The id 0x77 is not
        // used by the fixture's keys, so the count at the end finds just what this test made.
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
        // A 1024-bit key gives 128 bytes, for the signature and for the modulus below, which must
        // therefore come without a leading zero byte.
        EXPECT_EQ(c.bits / 8, sig.size());
        Bytes n = GetAttribute(*session_, hPub, CKA_MODULUS).value, e = GetAttribute(*session_, hPub, CKA_PUBLIC_EXPONENT).value;
        EXPECT_EQ(c.bits / 8, n.size());
        // Verifies with the modulus and exponent read from the public key object, as no
        // certificate was made for this key.
        EXPECT_TRUE(VerifyRsaSha256WithKey(n, e, data, sig));
        EXPECT_EQ(c.bits, GetAttribute(*session_, hPub, CKA_MODULUS_BITS).AsULong());
    }
    // The refused sizes left nothing behind.
    EXPECT_EQ(2u, session_->FindObjects(AttributeTemplate().AddBytes(CKA_ID, Bytes{0x77})).size());
}

TEST_F(SimTokenSigning, ImportedKeysCarryTheirLabelsAndIds) {
    for (CK_BYTE id : {0x11, 0x22})
        for (CK_ULONG cls : {CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
            // Find also reports a failure unless there is exactly one object of this class for the
            // id, so the loop checks that both imports are complete.
            CK_OBJECT_HANDLE h = Find(cls, id);
            EXPECT_EQ(id == 0x11 ? "rsa" : "ec", GetAttribute(*session_, h, CKA_LABEL).AsString());
            // A certificate object has a label but no key type to compare.
            if (cls == CKO_CERTIFICATE) continue;
            EXPECT_EQ(id == 0x11 ? CKK_RSA : CKK_EC, GetAttribute(*session_, h, CKA_KEY_TYPE).AsULong());
        }
    EXPECT_TRUE(GetAttribute(*session_, Find(CKO_PRIVATE_KEY, 0x11), CKA_SIGN).AsBool());
    EXPECT_TRUE(GetAttribute(*session_, Find(CKO_PRIVATE_KEY, 0x11), CKA_PRIVATE).AsBool());
}

}  // namespace
}  // namespace keydesk::test
