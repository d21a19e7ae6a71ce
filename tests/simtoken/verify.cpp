/*
 * Rebuilds public keys and signatures from plain bytes as OpenSSL objects and reduces each check
 * to a bool. Certificate checks begin in KeyOfCert; both SHA-256 checks end in VerifySha256, while
 * the raw ones use a key context directly. Unreadable input and a wrong signature both give false,
 * so a caller cannot tell them apart.
 */
#include "verify.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <iterator>
#include <memory>

namespace keydesk::test {

namespace {

// Carries the OpenSSL free function in the type, so the smart pointers below need no deleter
// argument. unique_ptr does not call it for null.
template <typename T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

PkeyPtr KeyOfCert(const Bytes& certDer) {
    // d2i_X509 moves the pointer it is given past what it parsed, so it gets a local copy.
    const unsigned char* p = certDer.data();
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(certDer.size())));
    if (!x) return nullptr;
    // The key comes with its own reference and outlives the certificate, which is freed on return.
    return PkeyPtr(X509_get_pubkey(x.get()));
}

bool VerifySha256(EVP_PKEY* key, const Bytes& data, const Bytes& signature) {
    if (key == nullptr) return false;
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
    // OpenSSL answers 1 for a match, 0 for a mismatch and possibly a negative value for an error,
    // so only 1 may count as success.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

}  // namespace

Bytes Sha256(const Bytes& data) {
    Bytes md(SHA256_DIGEST_LENGTH);
    SHA256(data.data(), data.size(), md.data());
    return md;
}

// The fixed prefix suits a 32-byte digest only, and the length is not checked here. The result is
// 19 + 32 = 51 bytes.
Bytes Sha256DigestInfo(const Bytes& digest) {
    static const std::uint8_t prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                          0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    // Sized first: GCC 12 warns wrongly about inserting into a short vector.
    Bytes info(sizeof prefix + digest.size());
    std::copy(std::begin(prefix), std::end(prefix), info.begin());
    std::copy(digest.begin(), digest.end(), info.begin() + sizeof prefix);
    return info;
}

bool VerifyRsaSha256(const Bytes& certDer, const Bytes& data, const Bytes& signature) {
    PkeyPtr key = KeyOfCert(certDer);
    return VerifySha256(key.get(), data, signature);
}

bool VerifyRsaRaw(const Bytes& certDer, const Bytes& input, const Bytes& signature) {
    PkeyPtr key = KeyOfCert(certDer);
    if (!key) return false;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    // No digest is set on the context, so recovery strips the padding and returns the signed bytes
    // as they are, whatever they hold.
    if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
        return false;
    // The modulus size is the upper bound, 256 bytes for a 2048-bit key. The call then sets outLen
    // to the real length, and the buffer is cut to it so that the comparison covers length and
    // content.
    Bytes out(static_cast<size_t>(EVP_PKEY_get_size(key.get())));
    size_t outLen = out.size();
    if (EVP_PKEY_verify_recover(ctx.get(), out.data(), &outLen, signature.data(), signature.size()) != 1)
        return false;
    out.resize(outLen);
    return out == input;
}

bool VerifyEcdsaRaw(const Bytes& certDer, const Bytes& hash, const Bytes& signature) {
    PkeyPtr key = KeyOfCert(certDer);
    if (!key || signature.empty() || signature.size() % 2 != 0) return false;
    // Both numbers have equal width: a 64-byte P-256 signature splits into 32 and 32. Empty or odd
    // lengths were refused above.
    const size_t half = signature.size() / 2;
    SigPtr sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(signature.data(), static_cast<int>(half), nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + half, static_cast<int>(half), nullptr);
    // On success sig owns r and s, and freeing them here too would be a double free. Only the
    // failure path frees them, and BN_free accepts null.
    if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    unsigned char* der = nullptr;
    // EVP_PKEY_verify expects an ECDSA signature in DER, not as two joined numbers. With der null,
    // OpenSSL allocates the buffer, which is copied and freed below.
    int derLen = i2d_ECDSA_SIG(sig.get(), &der);
    if (derLen <= 0) return false;
    Bytes derSig(der, der + derLen);
    OPENSSL_free(der);
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return false;
    return EVP_PKEY_verify(ctx.get(), derSig.data(), derSig.size(), hash.data(), hash.size()) == 1;
}

bool VerifyRsaSha256WithKey(const Bytes& modulus, const Bytes& exponent, const Bytes& data,
                            const Bytes& signature) {
    // Both values are read as unsigned big-endian numbers, the form PKCS#11 uses for them.
    BnPtr n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
    BnPtr e(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
    if (!n || !e) return false;
    std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>> bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
        return false;
    // The builder keeps only pointers to n and e until this call, so both must still be alive
    // here.
    std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>> params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return false;
    // EVP_PKEY_fromdata hands the new key to the caller, so it is owned from here on.
    PkeyPtr key(raw);
    return VerifySha256(key.get(), data, signature);
}

}  // namespace keydesk::test
