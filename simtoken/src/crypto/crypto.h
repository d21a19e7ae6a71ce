// Thin layer over OpenSSL 3: the rest of the soft token never calls EVP_*
// itself. Every function reports failure by its result, never by throwing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "secure_buffer.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_pkey_ctx_st EVP_PKEY_CTX;

namespace simtoken::crypto {

using Bytes = std::vector<unsigned char>;
using keydesk::SecureBytes;

struct PkeyFree { void operator()(EVP_PKEY* k) const; };
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// An incremental message digest ("SHA1", "SHA224", "SHA256", "SHA384",
// "SHA512"); empty until Start succeeds, empty again after Finish.
class Digest {
public:
    bool Start(const char* algorithm);
    bool Update(const unsigned char* data, std::size_t len);
    bool Finish(Bytes& out);
    void Reset() { ctx_.reset(); }
    bool Active() const { return ctx_ != nullptr; }
    std::size_t Size() const { return size_; }

private:
    struct CtxFree { void operator()(EVP_MD_CTX* c) const; };
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
    std::size_t size_ = 0;
};

// Cryptographically strong random bytes; false when the generator fails.
bool Random(unsigned char* out, std::size_t n);

// PBKDF2-HMAC-SHA256 of a secret into outLen bytes.
bool Pbkdf2(const unsigned char* secret, std::size_t secretLen, const unsigned char* salt,
            std::size_t saltLen, unsigned iterations, unsigned char* out, std::size_t outLen);

// scrypt (memory-hard) of a secret into outLen bytes: cost 2^log2N, block
// size r, parallelism p. The caller bounds the parameters.
bool Scrypt(const unsigned char* secret, std::size_t secretLen, const unsigned char* salt,
            std::size_t saltLen, unsigned log2N, unsigned r, unsigned p, unsigned char* out,
            std::size_t outLen);

// SHA-256 of data.
Bytes Sha256(const unsigned char* data, std::size_t len);

// HMAC-SHA256 of data under key.
Bytes HmacSha256(const unsigned char* key, std::size_t keyLen, const unsigned char* data,
                 std::size_t len);

// AES-256-GCM with a fresh 12-byte nonce: nonce || ciphertext || tag. The
// associated data (aad, may be empty) is authenticated, not stored: it names
// where the value belongs, and Open succeeds only with the same.
bool Seal(const unsigned char key[32], const unsigned char* data, std::size_t len, Bytes& out,
          const unsigned char* aad = nullptr, std::size_t aadLen = 0);
// The opposite; false when the key is wrong or the data or the associated data was altered.
bool Open(const unsigned char key[32], const unsigned char* sealed, std::size_t len,
          SecureBytes& out, const unsigned char* aad = nullptr, std::size_t aadLen = 0);

// Sealing to a public key (X25519, then AES-256-GCM under a key hashed from
// the shared secret and both public keys): who holds the public key can seal,
// only the private key opens. Keys are raw 32-byte X25519 values.
bool X25519Pair(SecureBytes& privateKey, Bytes& publicKey);
// The public key of a private one.
bool X25519Public(const SecureBytes& privateKey, Bytes& publicKey);
// ephemeral public key || Seal(...)
bool SealTo(const Bytes& publicKey, const unsigned char* data, std::size_t len, Bytes& out);
bool OpenSealedTo(const SecureBytes& privateKey, const unsigned char* sealed, std::size_t len,
                  SecureBytes& out);

// The components of a key as PKCS#11 holds them (big-endian unsigned).
struct RsaParts {
    Bytes n, e;
    SecureBytes d, p, q, dp, dq, qinv;
};
struct EcParts {
    Bytes params;  // DER OID of the named curve (CKA_EC_PARAMS)
    Bytes point;   // DER OCTET STRING holding the uncompressed point (CKA_EC_POINT)
    SecureBytes d; // private scalar, empty for a public key
};

// Builds keys from PKCS#11 components.
Pkey RsaPrivateFromParts(const RsaParts& parts);
Pkey EcPrivateFromParts(const EcParts& parts);
// Reads components out of a key; the private parts only when it holds them.
bool RsaPartsOf(EVP_PKEY* key, RsaParts& out, bool withPrivate);
bool EcPartsOf(EVP_PKEY* key, EcParts& out, bool withPrivate);
// True for an RSA key, false for EC (or anything else).
bool IsRsa(EVP_PKEY* key);
bool IsEc(EVP_PKEY* key);
// Modulus size in bits of an RSA key, 0 otherwise.
unsigned RsaBits(EVP_PKEY* key);

// Whether CKA_EC_PARAMS names a curve the token offers (P-256, P-384: what
// the EC mechanisms advertise).
bool OfferedCurve(const Bytes& ecParamsDer);

// Fresh key pairs.
Pkey GenerateRsa(unsigned bits, unsigned long publicExponent);
Pkey GenerateEc(const Bytes& ecParamsDer);

// Signatures as PKCS#11 gives them.
// CKM_RSA_PKCS: PKCS#1 v1.5 type 1 padding of data (the caller's DigestInfo).
bool SignRsaPkcs1Raw(EVP_PKEY* key, const unsigned char* data, std::size_t len, Bytes& sig);
// CKM_SHA256_RSA_PKCS: hash then sign.
bool SignRsaSha256(EVP_PKEY* key, const unsigned char* data, std::size_t len, Bytes& sig);
// PKCS#1 v1.5 over a finished hash of the named digest ("SHA256", "SHA384", "SHA512").
bool SignRsaPkcs1Hash(EVP_PKEY* key, const char* digest, const unsigned char* hash, std::size_t len,
                      Bytes& sig);
// RSA-PSS over a finished hash of the named digest, MGF1 with mgf, salt bytes of salt.
bool SignRsaPss(EVP_PKEY* key, const char* digest, const char* mgf, std::size_t salt,
                const unsigned char* hash, std::size_t len, Bytes& sig);
bool VerifyRsaPss(EVP_PKEY* key, const char* digest, const char* mgf, std::size_t salt,
                  const unsigned char* hash, std::size_t len, const unsigned char* sig, std::size_t sigLen);
bool VerifyRsaPkcs1Hash(EVP_PKEY* key, const char* digest, const unsigned char* hash, std::size_t len,
                        const unsigned char* sig, std::size_t sigLen);
// CKM_ECDSA: data is the hash; the result is r || s, each the size of the order.
bool SignEcdsa(EVP_PKEY* key, const unsigned char* data, std::size_t len, Bytes& sig);
// Signing contexts of one private key, made once per digest and reused for
// every PKCS#1 v1.5 signature over a finished hash: preparing a context costs
// more than a short hash. They hold the key; Clear (or destruction) frees them.
class SignContexts {
public:
    bool SignRsaPkcs1Hash(EVP_PKEY* key, const char* digest, const unsigned char* hash, std::size_t len,
                          Bytes& sig);
    void Clear() { contexts_.clear(); }

private:
    struct CtxFree { void operator()(EVP_PKEY_CTX* c) const; };
    struct Entry {
        const char* digest;
        EVP_PKEY* key;
        std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx;
    };
    std::vector<Entry> contexts_;
};

// Signature length a key gives for a mechanism family.
std::size_t SignatureSize(EVP_PKEY* key);

// Verification of the same three forms (used by tests and C_Verify).
bool VerifyRsaPkcs1Raw(EVP_PKEY* key, const unsigned char* data, std::size_t len,
                       const unsigned char* sig, std::size_t sigLen);
bool VerifyRsaSha256(EVP_PKEY* key, const unsigned char* data, std::size_t len,
                     const unsigned char* sig, std::size_t sigLen);
bool VerifyEcdsa(EVP_PKEY* key, const unsigned char* data, std::size_t len,
                 const unsigned char* sig, std::size_t sigLen);

// RSA encryption as PKCS#11 gives it: padding either PKCS#1 v1.5 or OAEP,
// OAEP naming its hash, its MGF1 hash and an optional label.
struct RsaPadding {
    bool oaep = false;
    const char* hash = nullptr;  // OAEP only
    const char* mgf = nullptr;   // OAEP only
    Bytes label;                 // OAEP only
};
// The longest plaintext padding leaves room for in a key of this size; 0 when none.
std::size_t RsaMaxPlaintext(EVP_PKEY* key, const RsaPadding& padding);
// Encrypts with the public half; out is the size of the modulus.
bool RsaEncrypt(EVP_PKEY* key, const RsaPadding& padding, const unsigned char* data, std::size_t len,
                Bytes& out);
// Decrypts with the private key; false for any ciphertext that does not
// decrypt, without saying why.
bool RsaDecrypt(EVP_PKEY* key, const RsaPadding& padding, const unsigned char* data, std::size_t len,
                SecureBytes& out);

// Certificate fields that PKCS#11 keeps as attributes (all DER).
struct CertFields {
    Bytes subject, issuer, serial;  // serial as DER INTEGER
    std::string commonName;         // subject CN, empty when absent
    Pkey publicKey;
};
bool ParseCertificate(const unsigned char* der, std::size_t len, CertFields& out);

// Makes a self-signed certificate for key (SHA-256), valid for `days`.
bool SelfSignedCertificate(EVP_PKEY* key, const std::string& commonName, int days, Bytes& der);

// Key parameters of a public or private key from a DER SubjectPublicKeyInfo.
Pkey PublicKeyFromSpki(const unsigned char* der, std::size_t len);

}  // namespace simtoken::crypto
