/*
 * Wraps OpenSSL for hashing, key derivation, sealing, RSA and EC keys, signatures and
 * certificates, with results in byte buffers and failures as false, null or an empty buffer. Keys
 * come in as big-endian parts or DER, become a Pkey through FromData, and are then used through
 * short-lived contexts; SignContexts alone keeps contexts between calls. Signing and verifying run
 * through DoSign and DoVerify, except for PSS and the cached path. SealTo and OpenSealedTo build
 * on Seal and Open, with a key that SealingKey derives from an X25519 exchange. Output buffers
 * count only when the call succeeded.
 */
#include "crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

namespace simtoken::crypto {
namespace {

// These deleters let unique_ptr release OpenSSL objects on each early return, so the functions
// below need no cleanup code on their failure paths.
struct CtxFree { void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); } };
struct CipherCtxFree { void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); } };
// Wipes the number before freeing it, since the same type also holds private exponents and primes.
struct BnFree { void operator()(BIGNUM* b) const { BN_clear_free(b); } };
struct BldFree { void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); } };
struct ParamFree { void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); } };
struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct SigFree { void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); } };
struct ObjFree { void operator()(ASN1_OBJECT* o) const { ASN1_OBJECT_free(o); } };
struct OctFree { void operator()(ASN1_OCTET_STRING* o) const { ASN1_OCTET_STRING_free(o); } };
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Reads the bytes as an unsigned big-endian number. The result is null if OpenSSL cannot allocate
// it.
Bn ToBn(const unsigned char* p, std::size_t n) {
    return Bn(BN_bin2bn(p, static_cast<int>(n), nullptr));
}

// A template so that a caller picks the buffer type, Bytes for public values or SecureBytes for
// private ones. The output is big-endian without leading zeros, and the number 0 gives an empty
// buffer. If the key lacks the parameter, out stays as it was.
template <typename Buf>
bool GetBn(EVP_PKEY* key, const char* name, Buf& out) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return false;
    Bn bn(raw);
    out.assign(static_cast<std::size_t>(BN_num_bytes(bn.get())), 0);
    if (!out.empty()) BN_bn2bin(bn.get(), out.data());
    return true;
}

// Expects the DER of an object identifier, the named-curve form of EC parameters. Anything that
// does not parse as one, or that OpenSSL has no entry for, gives an empty string, which callers
// treat as failure.
std::string CurveNameOf(const Bytes& paramsDer) {
    // The d2i functions move the pointer they are given, so a local copy is passed.
    const unsigned char* p = paramsDer.data();
    std::unique_ptr<ASN1_OBJECT, ObjFree> obj(
        d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(paramsDer.size())));
    if (!obj) return {};
    int nid = OBJ_obj2nid(obj.get());
    if (nid == NID_undef) return {};
    const char* sn = OBJ_nid2sn(nid);
    return sn ? sn : "";
}

// Takes the point out of its DER OCTET STRING. For P-256 the wrapped form has 67 bytes: one for
// the tag, one for the length and 65 for the point, which is what raw receives.
bool RawPointOf(const Bytes& pointDer, Bytes& raw) {
    const unsigned char* p = pointDer.data();
    std::unique_ptr<ASN1_OCTET_STRING, OctFree> oct(
        d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(pointDer.size())));
    if (oct) {
        raw.assign(oct->data, oct->data + oct->length);
        return true;
    }
    // Some writers give the bare point; accept an uncompressed one.
    if (!pointDer.empty() && pointDer[0] == 0x04) {
        raw = pointDer;
        return true;
    }
    return false;
}

// The selection must name the parts that were pushed: public key or key pair. The caller keeps the
// builder, and whatever it pushed by reference has to stay alive until the conversion in the first
// line here. Any failure gives null.
Pkey FromData(const char* type, OSSL_PARAM_BLD* bld, int selection) {
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
    if (!params) return nullptr;
    Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1) return nullptr;
    return Pkey(key);
}

// Signs with a context whose padding and digest are set.
bool SignWith(EVP_PKEY_CTX* ctx, const unsigned char* data, std::size_t len, Bytes& sig) {
    // The first call, without a buffer, asks for the largest size. The second signs and reports
    // the real length, which can be smaller for a DER-coded ECDSA signature, hence the final
    // resize.
    std::size_t sigLen = 0;
    if (EVP_PKEY_sign(ctx, nullptr, &sigLen, data, len) != 1) return false;
    sig.assign(sigLen, 0);
    if (EVP_PKEY_sign(ctx, sig.data(), &sigLen, data, len) != 1) return false;
    sig.resize(sigLen);
    return true;
}

// A padding of 0 leaves the padding alone, as EC keys need, and a null md signs the data as given.
// With a digest set the data must be the finished hash, since nothing is hashed here.
bool DoSign(EVP_PKEY* key, const EVP_MD* md, int padding, const unsigned char* data,
            std::size_t len, Bytes& sig) {
    Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) return false;
    if (padding && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1) return false;
    if (md && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1) return false;
    return SignWith(ctx.get(), data, len, sig);
}

// The mirror of DoSign: padding and digest must match those used for signing. A wrong signature
// and a failed set-up both give false.
bool DoVerify(EVP_PKEY* key, const EVP_MD* md, int padding, const unsigned char* data,
              std::size_t len, const unsigned char* sig, std::size_t sigLen) {
    Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return false;
    if (padding && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1) return false;
    if (md && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1) return false;
    return EVP_PKEY_verify(ctx.get(), sig, sigLen, data, len) == 1;
}

// Digests fetched once: a fetch on every call costs more than hashing a
// short message. Names other than the five are fetched each time.
struct MdFree { void operator()(EVP_MD* m) const { EVP_MD_free(m); } };
using Md = std::unique_ptr<EVP_MD, MdFree>;
// FetchedMd uses the position in this list as the index into its table, so the 5 in the table and
// in both loops must follow its length.
const char* const kDigestNames[] = {"SHA1", "SHA224", "SHA256", "SHA384", "SHA512"};
const EVP_MD* FetchedMd(const char* name) {
    // Built on the first call, and C++ guarantees that this happens once even if several threads
    // arrive together. The table keeps ownership, so callers must not free what they get.
    static const struct Table {
        Md md[5];
        Table() {
            for (int i = 0; i < 5; ++i) md[i].reset(EVP_MD_fetch(nullptr, kDigestNames[i], nullptr));
        }
    } table;
    // Names must match exactly, including case. An entry whose fetch failed returns null here,
    // just like an unknown name, and MdByName then tries again.
    for (int i = 0; name && i < 5; ++i)
        if (std::strcmp(name, kDigestNames[i]) == 0) return table.md[i].get();
    return nullptr;
}
// A digest by name: the fetched one, or a fresh fetch (owned by `holder`).
const EVP_MD* MdByName(const char* name, Md& holder) {
    if (const EVP_MD* md = FetchedMd(name)) return md;
    holder.reset(EVP_MD_fetch(nullptr, name, nullptr));
    return holder.get();
}
// Never null: if the fetched digest is missing, the built-in one is used.
const EVP_MD* Sha256Md() {
    const EVP_MD* md = FetchedMd("SHA256");
    return md ? md : EVP_sha256();
}

// Rounds the bit length up to whole bytes: 256 bits give 32, and 521 bits give (521 + 7) / 8 = 66.
// ECDSA signatures and private values are padded to this width.
std::size_t EcOrderBytes(EVP_PKEY* key) {
    return static_cast<std::size_t>((EVP_PKEY_get_bits(key) + 7) / 8);
}

}  // namespace

void PkeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

void Digest::CtxFree::operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }

// Drops any digest in progress first. The new context is stored only once it is fully set up, so
// after a failure Update and Finish return false. The context holds its own reference to the
// digest, so the holder may end with this function.
bool Digest::Start(const char* algorithm) {
    ctx_.reset();
    Md holder;
    const EVP_MD* md = MdByName(algorithm, holder);
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    if (!md || !ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1) return false;
    size_ = static_cast<std::size_t>(EVP_MD_get_size(md));
    ctx_ = std::move(ctx);
    return true;
}

// An empty piece succeeds without reaching OpenSSL, so its data pointer may be null.
bool Digest::Update(const unsigned char* data, std::size_t len) {
    return ctx_ && (len == 0 || EVP_DigestUpdate(ctx_.get(), data, len) == 1);
}

// Ends the digest whether or not it worked. Another message needs a new Start.
bool Digest::Finish(Bytes& out) {
    if (!ctx_) return false;
    out.assign(size_, 0);
    unsigned int n = 0;
    // The length must equal what Start recorded, otherwise the output is cleared.
    bool ok = EVP_DigestFinal_ex(ctx_.get(), out.data(), &n) == 1 && n == size_;
    ctx_.reset();
    if (!ok) out.clear();
    return ok;
}

bool Random(unsigned char* out, std::size_t n) {
    return RAND_bytes(out, static_cast<int>(n)) == 1;
}

// Derives outLen bytes with HMAC-SHA-256 as the underlying function. Lengths and the iteration
// count are passed on as int and must fit one.
bool Pbkdf2(const unsigned char* secret, std::size_t secretLen, const unsigned char* salt,
            std::size_t saltLen, unsigned iterations, unsigned char* out, std::size_t outLen) {
    static const unsigned char empty = 0;
    // An empty secret may come with a null pointer, so a static byte with length 0 stands in for
    // it.
    return PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(secretLen ? secret : &empty),
                             static_cast<int>(secretLen), salt, static_cast<int>(saltLen),
                             static_cast<int>(iterations), EVP_sha256(),
                             static_cast<int>(outLen), out) == 1;
}

// Returns 32 bytes, or an empty buffer on failure, which is what callers test for.
Bytes Sha256(const unsigned char* data, std::size_t len) {
    Bytes out(32);
    unsigned int n = 0;
    if (EVP_Digest(data, len, out.data(), &n, Sha256Md(), nullptr) != 1) return {};
    return out;
}

// The cost is given as a power of two. With log2N 14, r 8 and p 1, N is 16384 and the memory limit
// comes to 128 * 8 * (16384 + 1 + 2) + 1048576 = 17828864 bytes.
bool Scrypt(const unsigned char* secret, std::size_t secretLen, const unsigned char* salt,
            std::size_t saltLen, unsigned log2N, unsigned r, unsigned p, unsigned char* out,
            std::size_t outLen) {
    // scrypt needs N above 1, which rules out 0. The upper bound of 30 caps N at 1073741824.
    if (log2N == 0 || log2N > 30) return false;
    struct KdfFree { void operator()(EVP_KDF* k) const { EVP_KDF_free(k); } };
    struct KdfCtxFree { void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); } };
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "SCRYPT", nullptr));
    if (!kdf) return false;
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) return false;
    static unsigned char empty = 0;
    std::uint64_t n = std::uint64_t{1} << log2N;
    // The parameter list below stores addresses and fixed widths, so r and p get 32-bit copies.
    // These locals must stay in scope until the derivation has run.
    std::uint32_t rr = r, pp = p;
    // Room for the V array and the p blocks, so the memory the parameters
    // ask for is what OpenSSL allows, not its smaller default.
    std::uint64_t maxmem = 128 * std::uint64_t{r} * (n + p + 2) + (1u << 20);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, secretLen ? const_cast<unsigned char*>(secret) : &empty,
                                          secretLen),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt), saltLen),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &rr),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &pp),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
        OSSL_PARAM_construct_end()};
    return EVP_KDF_derive(ctx.get(), out, outLen, params) == 1;
}

Bytes HmacSha256(const unsigned char* key, std::size_t keyLen, const unsigned char* data,
                 std::size_t len) {
    Bytes out(32);
    unsigned int n = 0;
    static const unsigned char empty = 0;
    // The data pointer is replaced for an empty message, so HMAC gets a valid address even when
    // the caller passes null.
    if (HMAC(EVP_sha256(), key, static_cast<int>(keyLen), len ? data : &empty, len, out.data(), &n) == nullptr ||
        n != out.size())
        return {};
    return out;
}

// Encrypts with AES-256-GCM and lays out 12 bytes of nonce, the ciphertext and 16 bytes of tag, so
// 100 bytes of data become 128. The additional data is authenticated but not stored; Open has to
// be given the same bytes.
bool Seal(const unsigned char key[32], const unsigned char* data, std::size_t len, Bytes& out,
          const unsigned char* aad, std::size_t aadLen) {
    out.assign(12 + len + 16, 0);
    // A fresh nonce for each call. Using one twice under the same key would break GCM's
    // protection.
    if (!Random(out.data(), 12)) return false;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, out.data()) != 1)
        return false;
    int aadOut = 0;
    // A null output buffer marks the input as additional data. It has to go in before the message
    // itself.
    if (aadLen && EVP_EncryptUpdate(ctx.get(), nullptr, &aadOut, aad, static_cast<int>(aadLen)) != 1)
        return false;
    if (len && EVP_EncryptUpdate(ctx.get(), out.data() + 12, &n, data, static_cast<int>(len)) != 1)
        return false;
    // GCM adds no padding, so this writes no bytes, but it completes the tag that the next line
    // reads.
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + 12 + n, &n) != 1) return false;
    return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + len) == 1;
}

bool Open(const unsigned char key[32], const unsigned char* sealed, std::size_t len,
          SecureBytes& out, const unsigned char* aad, std::size_t aadLen) {
    // The nonce and tag alone take 12 + 16 = 28 bytes. The check also keeps the subtraction below
    // from wrapping; exactly 28 is a sealed empty message.
    if (len < 28) return false;
    std::size_t ctLen = len - 28;
    out.assign(ctLen, 0);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, sealed) != 1)
        return false;
    int aadOut = 0;
    if (aadLen && EVP_DecryptUpdate(ctx.get(), nullptr, &aadOut, aad, static_cast<int>(aadLen)) != 1)
        return false;
    // The plaintext written here is not yet verified. It may be used only after the final step has
    // accepted the tag.
    if (ctLen && EVP_DecryptUpdate(ctx.get(), out.data(), &n, sealed + 12,
                                   static_cast<int>(ctLen)) != 1)
        return false;
    // The expected tag has to be in place before the final step, which does the comparison.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16,
                            const_cast<unsigned char*>(sealed + 12 + ctLen)) != 1)
        return false;
    int fin = 0;
    // Fails if the key, nonce, ciphertext, additional data or tag do not fit together. The
    // plaintext already decrypted is dropped, so the caller does not see unverified data.
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &fin) != 1) {
        out.clear();
        return false;
    }
    return true;
}

namespace {

constexpr std::size_t kX25519 = 32;

// Gives null for any size other than 32 bytes, which callers check before using the key.
Pkey X25519Private(const SecureBytes& priv) {
    if (priv.size() != kX25519) return nullptr;
    return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
}

bool X25519PublicOf(EVP_PKEY* key, Bytes& pub) {
    // On input n is the room in the buffer, on output the length written.
    std::size_t n = kX25519;
    pub.assign(n, 0);
    return EVP_PKEY_get_raw_public_key(key, pub.data(), &n) == 1 && n == kX25519;
}

// The AES key of a sealing: SHA-256 over a label, the shared secret and both
// public keys, so a sealing is bound to the keys it was made for.
bool SealingKey(EVP_PKEY* own, const Bytes& peerPublic, const Bytes& ephemeralPublic,
                const Bytes& recipientPublic, SecureBytes& key) {
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(),
                                          peerPublic.size()));
    Ctx ctx(EVP_PKEY_CTX_new(own, nullptr));
    // Both ends reach the same shared secret: the sealer combines its ephemeral private key with
    // the recipient's public key, the opener its own private key with the ephemeral public key.
    if (!peer || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
        return false;
    SecureBytes shared(kX25519);
    std::size_t n = shared.size();
    if (EVP_PKEY_derive(ctx.get(), shared.data(), &n) != 1 || n != kX25519) return false;
    static const char kLabel[] = "simtoken sealed to a key";
    // The label goes in without its closing zero byte. Hash input is 24 label bytes plus three
    // times 32, 120 in all. Label and order must stay as they are, or data sealed earlier no
    // longer opens.
    SecureBytes in(kLabel, kLabel + sizeof kLabel - 1);
    in.insert(in.end(), shared.begin(), shared.end());
    in.insert(in.end(), ephemeralPublic.begin(), ephemeralPublic.end());
    in.insert(in.end(), recipientPublic.begin(), recipientPublic.end());
    Bytes h = Sha256(in.data(), in.size());
    key.assign(h.begin(), h.end());
    // The hash sits in an ordinary buffer and is the key itself, so it is wiped once copied.
    OPENSSL_cleanse(h.data(), h.size());
    // A failed hash comes back empty, so this test catches it too.
    return key.size() == 32;
}

}  // namespace

// Any 32 random bytes serve as a private key, because X25519 adjusts the fixed bits itself when it
// uses them. The public key is computed from them.
bool X25519Pair(SecureBytes& privateKey, Bytes& publicKey) {
    privateKey.assign(kX25519, 0);
    if (!Random(privateKey.data(), privateKey.size())) return false;
    Pkey key = X25519Private(privateKey);
    return key && X25519PublicOf(key.get(), publicKey);
}

// Recomputes the public half, so storing the private key alone is enough.
bool X25519Public(const SecureBytes& privateKey, Bytes& publicKey) {
    Pkey key = X25519Private(privateKey);
    return key && X25519PublicOf(key.get(), publicKey);
}

// Anyone with the public key can seal; opening takes the private one. Output is the 32-byte
// ephemeral public key followed by the Seal result, so 100 bytes become 32 + 128 = 160. A new
// ephemeral pair per call gives each sealing its own AES key. The output is touched only after
// everything has succeeded.
bool SealTo(const Bytes& publicKey, const unsigned char* data, std::size_t len, Bytes& out) {
    if (publicKey.size() != kX25519) return false;
    SecureBytes ephemeral;
    Bytes ephemeralPublic;
    if (!X25519Pair(ephemeral, ephemeralPublic)) return false;
    Pkey own = X25519Private(ephemeral);
    SecureBytes key;
    if (!own || !SealingKey(own.get(), publicKey, ephemeralPublic, publicKey, key)) return false;
    Bytes sealed;
    if (!Seal(key.data(), data, len, sealed)) return false;
    out = ephemeralPublic;
    out.insert(out.end(), sealed.begin(), sealed.end());
    return true;
}

bool OpenSealedTo(const SecureBytes& privateKey, const unsigned char* sealed, std::size_t len,
                  SecureBytes& out) {
    // There must be something after the ephemeral key. Open then asks for at least 28 bytes of
    // that rest, so the shortest valid input has 60 bytes.
    if (len <= kX25519) return false;
    Pkey own = X25519Private(privateKey);
    Bytes ownPublic;
    // The recipient's public key is part of the hashed key material, so it is worked out again
    // from the private key.
    if (!own || !X25519PublicOf(own.get(), ownPublic)) return false;
    Bytes ephemeralPublic(sealed, sealed + kX25519);
    SecureBytes key;
    if (!SealingKey(own.get(), ephemeralPublic, ephemeralPublic, ownPublic, key)) return false;
    return Open(key.data(), sealed + kX25519, len - kX25519, out);
}

// Needs the modulus and public exponent. Without d the result is a public key, which verifying and
// encrypting can use; with d it is a key pair.
Pkey RsaPrivateFromParts(const RsaParts& parts) {
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld || parts.n.empty() || parts.e.empty()) return nullptr;
    Bn n = ToBn(parts.n.data(), parts.n.size()), e = ToBn(parts.e.data(), parts.e.size());
    Bn d = ToBn(parts.d.data(), parts.d.size());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
    int selection = EVP_PKEY_PUBLIC_KEY;
    // Declared outside the branch because the builder keeps references to pushed numbers until
    // FromData converts them. Inside the block they would be freed too early.
    Bn p, q, dp, dq, qi;
    if (!parts.d.empty()) {
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get());
        selection = EVP_PKEY_KEYPAIR;
        // The five CRT values go in together or not at all. With one missing, the key is built
        // from n, e and d alone.
        if (!parts.p.empty() && !parts.q.empty() && !parts.dp.empty() && !parts.dq.empty() &&
            !parts.qinv.empty()) {
            p = ToBn(parts.p.data(), parts.p.size());
            q = ToBn(parts.q.data(), parts.q.size());
            dp = ToBn(parts.dp.data(), parts.dp.size());
            dq = ToBn(parts.dq.data(), parts.dq.size());
            qi = ToBn(parts.qinv.data(), parts.qinv.size());
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get());
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get());
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get());
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get());
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qi.get());
        }
    }
    return FromData("RSA", bld.get(), selection);
}

// Builds a public key from a point, or a private key when d is given. The curve must be one
// CurveNameOf can name. An unreadable point is left out, and if there is no d either, nothing is
// selected and the result is null.
Pkey EcPrivateFromParts(const EcParts& parts) {
    std::string curve = CurveNameOf(parts.params);
    if (curve.empty()) return nullptr;
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld) return nullptr;
    // A length of 0 tells the builder to measure the string itself.
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.c_str(), 0);
    // Like the curve name and d, this buffer is pushed by reference and has to outlive the call to
    // FromData.
    Bytes raw;
    int selection = 0;
    if (!parts.point.empty() && RawPointOf(parts.point, raw)) {
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, raw.data(), raw.size());
        selection |= EVP_PKEY_PUBLIC_KEY;
    }
    Bn d;
    if (!parts.d.empty()) {
        d = ToBn(parts.d.data(), parts.d.size());
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get());
        selection |= EVP_PKEY_KEYPAIR;
    }
    if (selection == 0) return nullptr;
    return FromData("EC", bld.get(), selection);
}

bool IsRsa(EVP_PKEY* key) { return key && EVP_PKEY_is_a(key, "RSA"); }
bool IsEc(EVP_PKEY* key) { return key && EVP_PKEY_is_a(key, "EC"); }
unsigned RsaBits(EVP_PKEY* key) { return IsRsa(key) ? static_cast<unsigned>(EVP_PKEY_get_bits(key)) : 0; }

// The reverse of RsaPrivateFromParts. Numbers come out without leading zeros, so a part can be
// shorter than the modulus. Asking for the private half of a public key fails at d, with n and e
// already filled in.
bool RsaPartsOf(EVP_PKEY* key, RsaParts& out, bool withPrivate) {
    if (!IsRsa(key)) return false;
    if (!GetBn(key, OSSL_PKEY_PARAM_RSA_N, out.n) || !GetBn(key, OSSL_PKEY_PARAM_RSA_E, out.e))
        return false;
    if (!withPrivate) return true;
    if (!GetBn(key, OSSL_PKEY_PARAM_RSA_D, out.d)) return false;
    // The CRT parts are optional in PKCS#11; take them when present.
    GetBn(key, OSSL_PKEY_PARAM_RSA_FACTOR1, out.p);
    GetBn(key, OSSL_PKEY_PARAM_RSA_FACTOR2, out.q);
    GetBn(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, out.dp);
    GetBn(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, out.dq);
    GetBn(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, out.qinv);
    return true;
}

// Writes the forms that EcPrivateFromParts reads: the curve as a DER object identifier, the point
// inside a DER OCTET STRING, and d at full width.
bool EcPartsOf(EVP_PKEY* key, EcParts& out, bool withPrivate) {
    if (!IsEc(key)) return false;
    char name[80] = {0};
    std::size_t nameLen = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name,
                                       &nameLen) != 1)
        return false;
    // The key may report its curve as a short name, another text form or a NIST name such as
    // P-256, so three lookups are tried in turn.
    int nid = OBJ_sn2nid(name);
    if (nid == NID_undef) nid = OBJ_txt2nid(name);
    if (nid == NID_undef) nid = EC_curve_nist2nid(name);
    ASN1_OBJECT* obj = OBJ_nid2obj(nid);
    if (!obj) return false;
    // The i2d functions are called twice: with null for the length, then with a pointer that they
    // move past what they write. That is why a separate pointer is used and not the buffer's own.
    int derLen = i2d_ASN1_OBJECT(obj, nullptr);
    if (derLen <= 0) return false;
    out.params.assign(static_cast<std::size_t>(derLen), 0);
    unsigned char* w = out.params.data();
    i2d_ASN1_OBJECT(obj, &w);

    std::size_t ptLen = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &ptLen) != 1)
        return false;
    Bytes raw(ptLen);
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, raw.data(), raw.size(),
                                        &ptLen) != 1)
        return false;
    std::unique_ptr<ASN1_OCTET_STRING, OctFree> oct(ASN1_OCTET_STRING_new());
    if (!oct || ASN1_OCTET_STRING_set(oct.get(), raw.data(), static_cast<int>(ptLen)) != 1)
        return false;
    derLen = i2d_ASN1_OCTET_STRING(oct.get(), nullptr);
    out.point.assign(static_cast<std::size_t>(derLen), 0);
    w = out.point.data();
    i2d_ASN1_OCTET_STRING(oct.get(), &w);
    if (!withPrivate) return true;
    SecureBytes d;
    if (!GetBn(key, OSSL_PKEY_PARAM_PRIV_KEY, d)) return false;
    std::size_t order = EcOrderBytes(key);
    // GetBn drops leading zeros, so they are put back. On P-256 a d of 31 bytes gets one zero in
    // front and comes out as 32.
    out.d.assign(order > d.size() ? order - d.size() : 0, 0);
    out.d.insert(out.d.end(), d.begin(), d.end());
    return true;
}

// Bit length and exponent are left to OpenSSL to accept or refuse. A refusal shows up as null,
// either from a setter or from the generation.
Pkey GenerateRsa(unsigned bits, unsigned long publicExponent) {
    Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return nullptr;
    if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1) return nullptr;
    Bn e(BN_new());
    if (!e || BN_set_word(e.get(), publicExponent) != 1) return nullptr;
    // The set1 form copies the number, so the local one may be freed on return.
    if (EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1) return nullptr;
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &key) != 1) return nullptr;
    return Pkey(key);
}

// Says yes to P-256 and P-384 only. GenerateEc does not ask this function; it takes any curve
// CurveNameOf can name.
bool OfferedCurve(const Bytes& ecParamsDer) {
    std::string curve = CurveNameOf(ecParamsDer);
    return curve == SN_X9_62_prime256v1 || curve == SN_secp384r1;
}

Pkey GenerateEc(const Bytes& ecParamsDer) {
    std::string curve = CurveNameOf(ecParamsDer);
    if (curve.empty()) return nullptr;
    return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve.c_str()));
}

// Applies PKCS#1 v1.5 padding to the bytes as they are, without a DigestInfo, so the caller
// supplies one if it is wanted. The padding takes 11 bytes: a 2048-bit key has room for 256 - 11 =
// 245.
bool SignRsaPkcs1Raw(EVP_PKEY* key, const unsigned char* data, std::size_t len, Bytes& sig) {
    return DoSign(key, nullptr, RSA_PKCS1_PADDING, data, len, sig);
}

// The input is a finished hash, and its length must be that of the named digest. OpenSSL puts the
// matching DigestInfo in front. An unknown digest name gives false.
bool SignRsaPkcs1Hash(EVP_PKEY* key, const char* digest, const unsigned char* hash, std::size_t len,
                      Bytes& sig) {
    Md holder;
    const EVP_MD* md = MdByName(digest, holder);
    return md && DoSign(key, md, RSA_PKCS1_PADDING, hash, len, sig);
}

void SignContexts::CtxFree::operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }

// Keeps one ready context per key and digest, so repeated signatures skip the set-up. Nothing here
// locks, so one object must not be used by two threads at once.
bool SignContexts::SignRsaPkcs1Hash(EVP_PKEY* key, const char* digest, const unsigned char* hash,
                                    std::size_t len, Bytes& sig) {
    const EVP_MD* md = FetchedMd(digest);
    // A digest outside the fetched five is signed through the free function, with a context used
    // once.
    if (md == nullptr) return crypto::SignRsaPkcs1Hash(key, digest, hash, len, sig);
    Entry* entry = nullptr;
    // Comparing addresses is enough: a stored context holds a reference to its key, so that
    // address cannot pass to another key while the entry exists.
    for (Entry& e : contexts_)
        if (e.key == key && std::strcmp(e.digest, digest) == 0) entry = &e;
    if (entry == nullptr) {
        // The context is set up completely before it is stored, so a failure leaves no half-made
        // entry for the next call to find.
        Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
        if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
            EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1)
            return false;
        // Ownership moves by release because the two smart pointers have different deleter types.
        contexts_.push_back(Entry{digest, key, std::unique_ptr<EVP_PKEY_CTX, CtxFree>(ctx.release())});
        entry = &contexts_.back();
    }
    return SignWith(entry->ctx.get(), hash, len, sig);
}

namespace {
// RSA-PSS over a finished hash: digest names the hash, mgf the MGF1 hash.
bool PssContext(EVP_PKEY_CTX* ctx, const char* digest, const char* mgf, std::size_t salt) {
    std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, digest, nullptr));
    std::unique_ptr<EVP_MD, MdFree> mgfMd(EVP_MD_fetch(nullptr, mgf, nullptr));
    // The padding mode must come first, because the MGF1 hash and salt length are accepted only
    // for a padding that uses them. The context must already be initialised for signing or
    // verifying.
    return md && mgfMd && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
           EVP_PKEY_CTX_set_signature_md(ctx, md.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, mgfMd.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, static_cast<int>(salt)) == 1;
}
}  // namespace

// The hash is already finished. Digest, MGF1 hash and salt length are not stored in the signature,
// so VerifyRsaPss must be given the same three.
bool SignRsaPss(EVP_PKEY* key, const char* digest, const char* mgf, std::size_t salt,
                const unsigned char* hash, std::size_t len, Bytes& sig) {
    Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
    return ctx && EVP_PKEY_sign_init(ctx.get()) == 1 && PssContext(ctx.get(), digest, mgf, salt) &&
           SignWith(ctx.get(), hash, len, sig);
}

bool VerifyRsaPss(EVP_PKEY* key, const char* digest, const char* mgf, std::size_t salt,
                  const unsigned char* hash, std::size_t len, const unsigned char* sig, std::size_t sigLen) {
    Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 || !PssContext(ctx.get(), digest, mgf, salt)) return false;
    return EVP_PKEY_verify(ctx.get(), sig, sigLen, hash, len) == 1;
}

// Hashes the whole message here and signs the result, unlike the Hash variants, which expect the
// hash from the caller.
bool SignRsaSha256(EVP_PKEY* key, const unsigned char* data, std::size_t len, Bytes& sig) {
    Bytes hash = Sha256(data, len);
    return !hash.empty() && SignRsaPkcs1Hash(key, "SHA256", hash.data(), hash.size(), sig);
}

// OpenSSL returns a DER sequence of r and s. This turns it into the two numbers side by side, each
// padded with leading zeros to the width of the order, so a P-256 signature has 64 bytes whatever
// the values are. The input is signed as given and should already be a hash.
bool SignEcdsa(EVP_PKEY* key, const unsigned char* data, std::size_t len, Bytes& sig) {
    Bytes der;
    if (!DoSign(key, nullptr, 0, data, len, der)) return false;
    const unsigned char* p = der.data();
    std::unique_ptr<ECDSA_SIG, SigFree> s(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    if (!s) return false;
    std::size_t half = EcOrderBytes(key);
    sig.assign(2 * half, 0);
    const BIGNUM* r = ECDSA_SIG_get0_r(s.get());
    const BIGNUM* sv = ECDSA_SIG_get0_s(s.get());
    // The padded conversion reports an error if a number does not fit its half, which makes the
    // whole call fail.
    return BN_bn2binpad(r, sig.data(), static_cast<int>(half)) > 0 &&
           BN_bn2binpad(sv, sig.data() + half, static_cast<int>(half)) > 0;
}

// Matches the lengths the signing functions produce: 256 for a 2048-bit RSA key, 64 for P-256, 96
// for P-384. Other key types give 0.
std::size_t SignatureSize(EVP_PKEY* key) {
    if (IsRsa(key)) return static_cast<std::size_t>(EVP_PKEY_get_size(key));
    if (IsEc(key)) return 2 * EcOrderBytes(key);
    return 0;
}

bool VerifyRsaPkcs1Raw(EVP_PKEY* key, const unsigned char* data, std::size_t len,
                       const unsigned char* sig, std::size_t sigLen) {
    return DoVerify(key, nullptr, RSA_PKCS1_PADDING, data, len, sig, sigLen);
}

bool VerifyRsaPkcs1Hash(EVP_PKEY* key, const char* digest, const unsigned char* hash, std::size_t len,
                        const unsigned char* sig, std::size_t sigLen) {
    Md holder;
    const EVP_MD* md = MdByName(digest, holder);
    return md && DoVerify(key, md, RSA_PKCS1_PADDING, hash, len, sig, sigLen);
}

bool VerifyRsaSha256(EVP_PKEY* key, const unsigned char* data, std::size_t len,
                     const unsigned char* sig, std::size_t sigLen) {
    Bytes hash = Sha256(data, len);
    return !hash.empty() && VerifyRsaPkcs1Hash(key, "SHA256", hash.data(), hash.size(), sig, sigLen);
}

// The reverse of SignEcdsa: splits the signature into r and s and codes them as DER for OpenSSL.
bool VerifyEcdsa(EVP_PKEY* key, const unsigned char* data, std::size_t len,
                 const unsigned char* sig, std::size_t sigLen) {
    std::size_t half = EcOrderBytes(key);
    // The length must be exact, since the middle is the only thing that separates r from s.
    if (sigLen != 2 * half) return false;
    std::unique_ptr<ECDSA_SIG, SigFree> s(ECDSA_SIG_new());
    // Plain pointers, because ECDSA_SIG_set0 takes both numbers over when it succeeds. Until then
    // they belong to this function, so the failure branch frees them; freeing null is harmless.
    BIGNUM* r = BN_bin2bn(sig, static_cast<int>(half), nullptr);
    BIGNUM* sv = BN_bin2bn(sig + half, static_cast<int>(half), nullptr);
    if (!s || !r || !sv || ECDSA_SIG_set0(s.get(), r, sv) != 1) {
        BN_free(r);
        BN_free(sv);
        return false;
    }
    int derLen = i2d_ECDSA_SIG(s.get(), nullptr);
    if (derLen <= 0) return false;
    Bytes der(static_cast<std::size_t>(derLen));
    unsigned char* w = der.data();
    i2d_ECDSA_SIG(s.get(), &w);
    return DoVerify(key, nullptr, 0, data, len, der.data(), der.size());
}

namespace {
// An encryption or decryption context with the padding set.
Ctx CipherContext(EVP_PKEY* key, const RsaPadding& padding, bool encrypt) {
    Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1)
        return nullptr;
    // The hash, MGF1 hash and label are not looked at for PKCS#1 v1.5.
    if (!padding.oaep) {
        if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) return nullptr;
#ifdef OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION
        // A token answers a bad padding with an error, not with made-up plaintext.
        unsigned int implicit = 0;
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_uint(OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION, &implicit), OSSL_PARAM_END};
        if (!encrypt && EVP_PKEY_CTX_set_params(ctx.get(), params) != 1) return nullptr;
#endif
        return ctx;
    }
    std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, padding.hash, nullptr));
    std::unique_ptr<EVP_MD, MdFree> mgf(EVP_MD_fetch(nullptr, padding.mgf, nullptr));
    // OAEP has to be selected before its hash, MGF1 hash and label can be set. The two hashes are
    // chosen separately and may differ.
    if (!md || !mgf || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), mgf.get()) != 1)
        return nullptr;
    if (!padding.label.empty()) {
        // The context takes the label's memory.
        void* label = OPENSSL_memdup(padding.label.data(), padding.label.size());
        if (label == nullptr) return nullptr;
        // The context becomes the owner only on success, so after a failure the copy still has to
        // be freed here.
        if (EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), label, static_cast<int>(padding.label.size())) != 1) {
            OPENSSL_free(label);
            return nullptr;
        }
    }
    return ctx;
}
}  // namespace

// The longest message one encryption can take. For a 2048-bit key, PKCS#1 v1.5 leaves 256 - 11 =
// 245 bytes, and OAEP with SHA-256 leaves 256 - (2 * 32 + 2) = 190. A key too small for the
// overhead, an unknown hash or a key that is not RSA gives 0.
std::size_t RsaMaxPlaintext(EVP_PKEY* key, const RsaPadding& padding) {
    if (!IsRsa(key)) return 0;
    std::size_t k = static_cast<std::size_t>(EVP_PKEY_get_size(key)), overhead = 11;
    if (padding.oaep) {
        std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, padding.hash, nullptr));
        if (!md) return 0;
        overhead = 2 * static_cast<std::size_t>(EVP_MD_get_size(md.get())) + 2;
    }
    return k > overhead ? k - overhead : 0;
}

bool RsaEncrypt(EVP_PKEY* key, const RsaPadding& padding, const unsigned char* data, std::size_t len,
                Bytes& out) {
    Ctx ctx = CipherContext(key, padding, true);
    std::size_t outLen = 0;
    // The first call reports the size needed, the second encrypts. A message over the limit of
    // RsaMaxPlaintext fails.
    if (!ctx || EVP_PKEY_encrypt(ctx.get(), nullptr, &outLen, data, len) != 1) return false;
    out.assign(outLen, 0);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &outLen, data, len) != 1) return false;
    out.resize(outLen);
    return true;
}

bool RsaDecrypt(EVP_PKEY* key, const RsaPadding& padding, const unsigned char* data, std::size_t len,
                SecureBytes& out) {
    Ctx ctx = CipherContext(key, padding, false);
    std::size_t outLen = 0;
    if (!ctx || EVP_PKEY_decrypt(ctx.get(), nullptr, &outLen, data, len) != 1) return false;
    // The first call gives an upper bound, since the real length is known only after the padding
    // has been removed. The buffer is cut to that length at the end.
    out.assign(outLen, 0);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &outLen, data, len) != 1) {
        out.clear();
        return false;
    }
    out.resize(outLen);
    return true;
}

// Subject, issuer and serial are returned as complete DER, tag and length included. If there is no
// common name, that field keeps its earlier value.
bool ParseCertificate(const unsigned char* der, std::size_t len, CertFields& out) {
    const unsigned char* p = der;
    std::unique_ptr<X509, X509Free> x(d2i_X509(nullptr, &p, static_cast<long>(len)));
    if (!x) return false;
    // Measures, allocates and writes with whichever i2d function it is given. An encoding of
    // length 0 or an error counts as failure.
    auto dump = [](auto* obj, auto fn, Bytes& to) {
        int n = fn(obj, nullptr);
        if (n <= 0) return false;
        to.assign(static_cast<std::size_t>(n), 0);
        unsigned char* w = to.data();
        fn(obj, &w);
        return true;
    };
    if (!dump(X509_get_subject_name(x.get()), i2d_X509_NAME, out.subject)) return false;
    if (!dump(X509_get_issuer_name(x.get()), i2d_X509_NAME, out.issuer)) return false;
    if (!dump(X509_get0_serialNumber(x.get()), i2d_ASN1_INTEGER, out.serial)) return false;
    // Holds up to 255 bytes and the closing zero; a longer name is cut.
    char cn[256] = {0};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(x.get()), NID_commonName, cn,
                                  sizeof cn) > 0)
        out.commonName = cn;
    // The pointer is null when OpenSSL cannot read the key, and the call still returns true, so
    // callers must test it.
    out.publicKey.reset(X509_get_pubkey(x.get()));
    return true;
}

// The validity runs from now for the given number of days: 365 days are 31536000 seconds. The key
// must include its private half, since it signs the certificate that carries its public half.
bool SelfSignedCertificate(EVP_PKEY* key, const std::string& commonName, int days, Bytes& der) {
    std::unique_ptr<X509, X509Free> x(X509_new());
    if (!x) return false;
    // Version numbers start at zero in the encoding, so 2 means version 3.
    X509_set_version(x.get(), 2);
    unsigned char serial[8];
    if (!Random(serial, sizeof serial)) return false;
    // Clears the top bit, which leaves 63 random bits.
    serial[0] &= 0x7F;
    Bn sn = ToBn(serial, sizeof serial);
    BN_to_ASN1_INTEGER(sn.get(), X509_get_serialNumber(x.get()));
    X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 60L * 60 * 24 * days);
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    // The name is copied, so the common name has to be added before this line. Equal issuer and
    // subject are what mark the certificate as self-signed.
    X509_set_issuer_name(x.get(), name);
    if (X509_set_pubkey(x.get(), key) != 1) return false;
    // Signing comes last because the signature covers the fields set above.
    if (X509_sign(x.get(), key, EVP_sha256()) <= 0) return false;
    int n = i2d_X509(x.get(), nullptr);
    if (n <= 0) return false;
    der.assign(static_cast<std::size_t>(n), 0);
    unsigned char* w = der.data();
    i2d_X509(x.get(), &w);
    return true;
}

// Reads the public key structure that certificates also carry, for RSA, EC and other types OpenSSL
// knows. Null means it did not parse.
Pkey PublicKeyFromSpki(const unsigned char* der, std::size_t len) {
    const unsigned char* p = der;
    return Pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(len)));
}

}  // namespace simtoken::crypto
