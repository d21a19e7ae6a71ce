// Security functions over OpenSSL.
#include "tokenkit/Security.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "algorithms.h"
#include "tokenkit/CryptoTokenKit.h"

namespace {
// These deleters let unique_ptr free OpenSSL objects, so the early returns below release what was
// made so far.
struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct PkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); } };
}  // namespace

class SecCertificate {
public:
    SecCertificate(std::unique_ptr<X509, X509Free> x, NSData der) : x509(std::move(x)), der(std::move(der)) {}
    std::unique_ptr<X509, X509Free> x509;
    NSData der;
};

class SecKey {
public:
    explicit SecKey(std::unique_ptr<EVP_PKEY, PkeyFree> k) : pkey(std::move(k)) {}
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey;
};

SecCertificateRef SecCertificateCreateWithData(const NSData& der) {
    if (der.empty()) return nullptr;
    const unsigned char* p = der.data();
    // d2i_X509 moves p past the bytes it parsed, and the end check that follows relies on this.
    std::unique_ptr<X509, X509Free> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // Exactly one certificate: bytes before or after it make no certificate.
    if (!x || p != der.data() + der.size()) return nullptr;
    return std::make_shared<SecCertificate>(std::move(x), der);
}

NSData SecCertificateCopyData(const SecCertificateRef& certificate) {
    return certificate ? certificate->der : NSData{};
}

std::string SecCertificateCopySubjectSummary(const SecCertificateRef& certificate) {
    if (!certificate) return {};
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio) return {};
    // XN_FLAG_ONELINE would escape bytes above 127. With that flag cleared and UTF-8 conversion
    // set, a ü stays readable instead of turning into \C3\BC.
    X509_NAME_print_ex(bio.get(), X509_get_subject_name(certificate->x509.get()), 0,
                       (XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) | ASN1_STRFLGS_UTF8_CONVERT);
    char* text = nullptr;
    // text points into the BIO's own buffer, so the string must be copied out before bio is freed.
    long n = BIO_get_mem_data(bio.get(), &text);
    return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

SecKeyRef SecCertificateCopyKey(const SecCertificateRef& certificate) {
    if (!certificate) return nullptr;
    // X509_get_pubkey gives a reference of its own, so the SecKey may outlive the certificate.
    std::unique_ptr<EVP_PKEY, PkeyFree> k(X509_get_pubkey(certificate->x509.get()));
    if (!k) return nullptr;
    return std::make_shared<SecKey>(std::move(k));
}

SecKeyType SecKeyGetKeyType(const SecKeyRef& key) {
    if (!key) return {};
    switch (EVP_PKEY_get_base_id(key->pkey.get())) {
    case EVP_PKEY_RSA:
        return kSecAttrKeyTypeRSA;
    case EVP_PKEY_EC:
        return kSecAttrKeyTypeECSECPrimeRandom;
    default:
        return {};
    }
}

long SecKeyGetKeySizeInBits(const SecKeyRef& key) { return key ? EVP_PKEY_get_bits(key->pkey.get()) : 0; }

// Gives the public key as DER SubjectPublicKeyInfo in two passes: the first call only asks for the
// length, the second writes.
NSData SecKeyCopyExternalRepresentation(const SecKeyRef& key) {
    if (!key) return {};
    int n = i2d_PUBKEY(key->pkey.get(), nullptr);
    if (n <= 0) return {};
    NSData out(static_cast<std::size_t>(n));
    // i2d_PUBKEY advances the pointer it writes through, hence the separate variable.
    unsigned char* w = out.data();
    i2d_PUBKEY(key->pkey.get(), &w);
    return out;
}

// Takes the whole message, not its digest: only the two message kinds are accepted, and OpenSSL
// hashes signedData itself. Other kinds end as a bad parameter before the key is dereferenced.
bool SecKeyVerifySignature(const SecKeyRef& key, SecKeyAlgorithm algorithm, const NSData& signedData,
                           const NSData& signature, NSError* error) {
    const tokenkit::AlgorithmInfo info = tokenkit::DescribeAlgorithm(algorithm);
    const SecKeyType type = SecKeyGetKeyType(key);
    const bool fits = (info.kind == tokenkit::AlgorithmKind::RsaMessage && type == kSecAttrKeyTypeRSA) ||
                      (info.kind == tokenkit::AlgorithmKind::EcMessage && type == kSecAttrKeyTypeECSECPrimeRandom);
    const EVP_MD* md = tokenkit::DigestByName(info.digest);
    if (!fits || md == nullptr) {
        TKErrorReport(error, TKErrorCodeBadParameter, "algorithm not usable with this key");
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // Only 1 means a valid signature. Zero and negative results both count as failure, so a
    // malformed signature and a mismatch give the same error.
    bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key->pkey.get()) == 1 &&
              EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), signedData.data(), signedData.size()) == 1;
    if (!ok) NSErrorReport(error, "NSOSStatusErrorDomain", -67808, "the signature does not verify");
    return ok;
}
