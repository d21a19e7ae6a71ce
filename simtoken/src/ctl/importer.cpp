/*
 * Turns certificate, key and PKCS#12 files into attribute maps for token objects, in two stages.
 * The Load functions read a whole file into memory, let OpenSSL parse it and hand back DER bytes
 * or an owned key. BuildImportObjects then checks that the key and certificate fit together and
 * fills in the attributes. OpenSSL objects sit in unique_ptr holders so that early returns free
 * them, and its error queue is cleared after parsing, because failed attempts are a normal part of
 * trying several formats. Output arguments count only when a function returns true, since some
 * failures leave them partly filled.
 */
#include "importer.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>

namespace simtoken::ctl {
namespace {

struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct P12Free { void operator()(PKCS12* p) const { PKCS12_free(p); } };
// Frees the certificates in the stack as well as the stack itself, so nothing else may own them.
struct StackFree { void operator()(STACK_OF(X509)* s) const { sk_X509_pop_free(s, X509_free); } };
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

bool ReadFile(const std::string& path, crypto::Bytes& out, std::string& err) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        err = "cannot read " + path;
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

// The BIO reads straight from data and makes no copy, so the vector must outlive it and must not
// be resized meanwhile. Callers declare the vector first, which makes it the last to be destroyed.
BioPtr MemBio(const crypto::Bytes& data) {
    return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// Encodes in two passes: the first call with a null target only returns the length, the second
// writes into the buffer. i2d_X509 moves the pointer it is given past the written bytes, hence the
// separate variable w.
bool CertToDer(X509* x, crypto::Bytes& der) {
    int n = i2d_X509(x, nullptr);
    if (n <= 0) return false;
    der.assign(static_cast<std::size_t>(n), 0);
    unsigned char* w = der.data();
    i2d_X509(x, &w);
    return true;
}

// The function-local statics load each provider once, on the first call, and unload it at process
// exit. A provider that fails to load is not reported here; files that need its ciphers then fail
// to open later.
void LoadProviders() {
    // The legacy ciphers (RC2, RC4) of older PKCS#12 files live in the
    // legacy provider; loading it alone would switch the default one off.
    struct Unload {
        void operator()(OSSL_PROVIDER* p) const { OSSL_PROVIDER_unload(p); }
    };
    static std::unique_ptr<OSSL_PROVIDER, Unload> def(OSSL_PROVIDER_load(nullptr, "default"));
    static std::unique_ptr<OSSL_PROVIDER, Unload> legacy(OSSL_PROVIDER_load(nullptr, "legacy"));
}

Value Bv(const crypto::Bytes& b) { return BytesValue(b.data(), b.size()); }

struct Pkcs7StackFree { void operator()(STACK_OF(PKCS7)* s) const { sk_PKCS7_pop_free(s, PKCS7_free); } };
struct BagStackFree {
    void operator()(STACK_OF(PKCS12_SAFEBAG)* s) const { sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free); }
};
struct P8Free { void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); } };

// A file without a MAC: PKCS12_parse refuses it, so unpack the bags by hand.
bool UnpackWithoutMac(PKCS12* p12, const std::string& password, ImportSet& out) {
    // With no MAC to verify, a wrong password shows only when something encrypted fails to
    // decrypt. If nothing in the file is encrypted, the password has no effect.
    std::unique_ptr<STACK_OF(PKCS7), Pkcs7StackFree> safes(PKCS12_unpack_authsafes(p12));
    if (!safes) return false;
    std::vector<X509Ptr> certs;
    const char* pw = password.c_str();
    int pwLen = static_cast<int>(password.size());
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
        int nid = OBJ_obj2nid(p7->type);
        // A plain data safe is unpacked directly and an encrypted one with the password. Any other
        // type yields null, which rejects the whole file rather than importing part of it.
        std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), BagStackFree> bags(
            nid == NID_pkcs7_data        ? PKCS12_unpack_p7data(p7)
            : nid == NID_pkcs7_encrypted ? PKCS12_unpack_p7encdata(p7, pw, pwLen)
                                         : nullptr);
        if (!bags) return false;
        for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags.get()); ++j) {
            PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags.get(), j);
            switch (PKCS12_SAFEBAG_get_nid(bag)) {
                case NID_keyBag:
                    // The first key found is kept and later ones are ignored. The get0 call lends
                    // its result, so it is not freed here, unlike the decrypted copy in the
                    // shrouded case below.
                    if (!out.key) out.key.reset(EVP_PKCS82PKEY(PKCS12_SAFEBAG_get0_p8inf(bag)));
                    break;
                case NID_pkcs8ShroudedKeyBag:
                    if (!out.key) {
                        std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(PKCS12_decrypt_skey(bag, pw, pwLen));
                        if (!p8) return false;
                        out.key.reset(EVP_PKCS82PKEY(p8.get()));
                    }
                    break;
                case NID_certBag:
                    // The get1 call returns a reference of our own, which the X509Ptr in certs
                    // releases.
                    if (PKCS12_SAFEBAG_get_bag_nid(bag) == NID_x509Certificate)
                        certs.emplace_back(PKCS12_SAFEBAG_get1_cert(bag));
                    break;
                default:
                    break;
            }
        }
    }
    // The certificate of the key, else the first one.
    X509* chosen = certs.empty() ? nullptr : certs.front().get();
    // For example, with an issuer certificate first and the key's own second, the second is
    // chosen. Without a key the loop changes nothing and the first stays.
    for (auto& c : certs)
        if (out.key && c && X509_check_private_key(c.get(), out.key.get()) == 1) chosen = c.get();
    if (chosen && !CertToDer(chosen, out.certDer)) return false;
    return out.key || chosen;
}

}  // namespace

bool LoadCertificateFile(const std::string& path, crypto::Bytes& der, std::string& err) {
    crypto::Bytes data;
    if (!ReadFile(path, data, err)) return false;
    BioPtr bio = MemBio(data);
    X509Ptr x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!x) {
        // Not PEM, so DER is tried from the start of the buffer; how far the BIO was read does not
        // matter. d2i_X509 advances the pointer it gets, so it works on a copy.
        const unsigned char* p = data.data();
        x.reset(d2i_X509(nullptr, &p, static_cast<long>(data.size())));
    }
    ERR_clear_error();
    if (!x || !CertToDer(x.get(), der)) {
        err = path + " holds no X.509 certificate (PEM or DER)";
        return false;
    }
    return true;
}

bool LoadKeyFile(const std::string& path, crypto::Pkey& key, std::string& err) {
    crypto::Bytes data;
    if (!ReadFile(path, data, err)) return false;
    BioPtr bio = MemBio(data);
    // An empty password callback result: encrypted keys are refused, never prompted for.
    auto noPrompt = [](char*, int, int, void*) -> int { return 0; };
    key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPrompt, nullptr));
    if (!key) {
        const unsigned char* p = data.data();
        key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(data.size())));
    }
    // The buffer may hold the private key in the clear. It is wiped only after both parse
    // attempts, which read from it, and before either return below.
    keydesk::SecureWipe(data.data(), data.size());
    ERR_clear_error();
    if (!key || !(crypto::IsRsa(key.get()) || crypto::IsEc(key.get()))) {
        err = path + " holds no unencrypted RSA or EC private key (PEM or DER)";
        key.reset();
        return false;
    }
    return true;
}

bool LoadPkcs12File(const std::string& path, const std::string& password, ImportSet& out,
                    std::string& err) {
    LoadProviders();
    crypto::Bytes data;
    if (!ReadFile(path, data, err)) return false;
    BioPtr bio = MemBio(data);
    std::unique_ptr<PKCS12, P12Free> p12(d2i_PKCS12_bio(bio.get(), nullptr));
    if (!p12) {
        ERR_clear_error();
        err = path + " is not a PKCS#12 file";
        return false;
    }
    if (PKCS12_mac_present(p12.get()) != 1) {
        bool ok = UnpackWithoutMac(p12.get(), password, out);
        ERR_clear_error();
        if (!ok) err = "cannot open " + path + " (wrong password or unsupported file)";
        return ok;
    }
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    bool ok = PKCS12_parse(p12.get(), password.c_str(), &key, &cert, &ca) == 1;
    // PKCS#12 treats an empty password and no password as different inputs to key derivation, so
    // an empty one is tried both ways.
    if (!ok && password.empty()) ok = PKCS12_parse(p12.get(), nullptr, &key, &cert, &ca) == 1;
    ERR_clear_error();
    // Ownership is taken before ok is checked, so the failure returns below leak nothing. The
    // extra certificates are freed, not imported.
    std::unique_ptr<STACK_OF(X509), StackFree> caHolder(ca);
    X509Ptr certHolder(cert);
    out.key.reset(key);
    if (!ok) {
        err = "cannot open " + path + " (wrong password or unsupported file)";
        return false;
    }
    if (cert && !CertToDer(cert, out.certDer)) {
        err = "cannot read the certificate in " + path;
        return false;
    }
    if (!cert && !key) {
        err = path + " holds neither a key nor a certificate";
        return false;
    }
    return true;
}

bool BuildImportObjects(const ImportSet& in, const std::string& label, const crypto::Bytes* id,
                        std::vector<AttrMap>& out, std::string& err) {
    out.clear();
    crypto::CertFields cf;
    bool haveCert = !in.certDer.empty();
    if (haveCert && !crypto::ParseCertificate(in.certDer.data(), in.certDer.size(), cf)) {
        err = "the certificate cannot be read";
        return false;
    }
    EVP_PKEY* key = in.key.get();
    // EVP_PKEY_eq returns 0 or a negative number for keys that differ or cannot be compared, so
    // only 1 counts as a match.
    if (key && haveCert && cf.publicKey && EVP_PKEY_eq(key, cf.publicKey.get()) != 1) {
        err = "the key does not belong to the certificate";
        return false;
    }
    // The key's own public half is used if there is a key, else the certificate's. Failing to take
    // it apart is an error only with a key; a certificate alone carries on.
    EVP_PKEY* pub = key ? key : cf.publicKey.get();
    crypto::RsaParts rsa;
    crypto::EcParts ec;
    bool isRsa = crypto::IsRsa(pub);
    if (isRsa ? !crypto::RsaPartsOf(pub, rsa, key != nullptr)
              : !crypto::EcPartsOf(pub, ec, key != nullptr)) {
        if (key) {
            err = "only RSA and EC keys can be imported";
            return false;
        }
    }
    if (key && !isRsa && !crypto::OfferedCurve(ec.params)) {
        err = "the token keeps EC keys on the curves P-256 and P-384 only";
        return false;
    }
    crypto::Bytes objId;
    if (id) {
        objId = *id;
    } else {
        // The ID is the first 20 of the 32 bytes of a SHA-256 over the RSA modulus or the EC
        // point. An RSA certificate and its key, imported separately, thus still get the same ID.
        const crypto::Bytes& basis = isRsa ? rsa.n : ec.point;
        auto d = crypto::Sha256(basis.data(), basis.size());
        objId.assign(d.begin(), d.begin() + 20);
    }
    // A given label wins, then the certificate's common name, then the fixed text.
    std::string name = !label.empty() ? label : !cf.commonName.empty() ? cf.commonName : "imported key";
    auto common = [&](CK_OBJECT_CLASS cls, bool priv) {
        AttrMap a;
        a[CKA_CLASS] = UlongValue(cls);
        a[CKA_TOKEN] = BoolValue(true);
        a[CKA_PRIVATE] = BoolValue(priv);
        a[CKA_LABEL] = TextValue(name);
        a[CKA_ID] = Bv(objId);
        return a;
    };
    if (haveCert) {
        AttrMap c = common(CKO_CERTIFICATE, false);
        c[CKA_CERTIFICATE_TYPE] = UlongValue(CKC_X_509);
        c[CKA_VALUE] = Bv(in.certDer);
        out.push_back(std::move(c));
    }
    if (key) {
        AttrMap k = common(CKO_PRIVATE_KEY, true);
        AttrMap p = common(CKO_PUBLIC_KEY, false);
        // The subject comes from the certificate, so a key imported alone has none.
        if (haveCert) k[CKA_SUBJECT] = p[CKA_SUBJECT] = Bv(cf.subject);
        if (isRsa) {
            k[CKA_KEY_TYPE] = p[CKA_KEY_TYPE] = UlongValue(CKK_RSA);
            k[CKA_MODULUS] = p[CKA_MODULUS] = Bv(rsa.n);
            k[CKA_PUBLIC_EXPONENT] = p[CKA_PUBLIC_EXPONENT] = Bv(rsa.e);
            k[CKA_PRIVATE_EXPONENT] = rsa.d;
            // The primes and the values derived from them are set together or not at all; a key
            // that has only n, e and d goes in without them.
            if (!rsa.p.empty()) {
                k[CKA_PRIME_1] = rsa.p;
                k[CKA_PRIME_2] = rsa.q;
                k[CKA_EXPONENT_1] = rsa.dp;
                k[CKA_EXPONENT_2] = rsa.dq;
                k[CKA_COEFFICIENT] = rsa.qinv;
            }
        } else {
            k[CKA_KEY_TYPE] = p[CKA_KEY_TYPE] = UlongValue(CKK_EC);
            k[CKA_EC_PARAMS] = p[CKA_EC_PARAMS] = Bv(ec.params);
            // The point goes on the public object only, and the secret value d on the private one
            // only.
            p[CKA_EC_POINT] = Bv(ec.point);
            k[CKA_VALUE] = ec.d;
        }
        out.push_back(std::move(k));
        out.push_back(std::move(p));
    }
    // Completion runs last, once each object has all its attributes from above. On failure out
    // still holds the objects, so callers must go by the return value.
    for (auto& o : out) {
        CK_RV rv = CompleteObject(o, false);
        if (rv != CKR_OK) {
            err = "the objects cannot be built";
            return false;
        }
    }
    return true;
}

}  // namespace simtoken::ctl
