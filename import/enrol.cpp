/*
 * Creates key pairs on a PKCS#11 token and builds PKCS#10 certificate requests that the token
 * signs, with the private key used through its handle alone. GenerateKeyPair checks the mechanisms
 * and the CKA_ID before it generates. MakeRequest finds the pair by that identifier, rebuilds the
 * public key for OpenSSL, encodes the request and has the token sign it. The Slot functions wrap
 * this for a slot number and read p11Func and the slot object under the slot manager's lock.
 * Outcomes travel as a Result, a status with a PKCS#11 code beside it.
 */
#include "enrol.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>

#include "ecdsa_der.h"
#include "import_common.h"
#include "mgr_pkcs.h"
#include "slot.h"
#include "slotmgr.h"
#include "token_admin.h"

namespace keydesk::enrol {

namespace {

using keydesk::import::BioPtr;
using keydesk::import::PkeyPtr;
using keydesk::import::P11Template;

// These deleters let unique_ptr own OpenSSL objects, so that an early return frees them.
struct ReqFree { void operator()(X509_REQ* p) const { X509_REQ_free(p); } };
struct NameFree { void operator()(X509_NAME* p) const { X509_NAME_free(p); } };
struct AlgorFree { void operator()(X509_ALGOR* p) const { X509_ALGOR_free(p); } };
struct GensFree { void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); } };
// Frees the extensions along with the stack; freeing the stack alone would leak them.
struct ExtsFree {
    void operator()(STACK_OF(X509_EXTENSION)* p) const { sk_X509_EXTENSION_pop_free(p, X509_EXTENSION_free); }
};
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); } };
struct ParamBldFree { void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); } };
struct ParamFree { void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); } };
struct BnFree { void operator()(BIGNUM* p) const { BN_free(p); } };
struct ObjFree { void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); } };
struct OctetFree { void operator()(ASN1_OCTET_STRING* p) const { ASN1_OCTET_STRING_free(p); } };
struct BitsFree { void operator()(ASN1_BIT_STRING* p) const { ASN1_BIT_STRING_free(p); } };

// The code stays CKR_OK for outcomes that are not an error of the token, such as bad input or an
// identifier in use.
Result Make(Status status, CK_RV rv = CKR_OK) {
    Result r;
    r.status = status;
    r.rv = rv;
    return r;
}

// A failed token call as a result: a value that means the token or the
// login went away gets its own status.
Result TokenFailure(CK_RV rv) {
    if (rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT) return Make(Status::TokenRemoved, rv);
    if (rv == CKR_USER_NOT_LOGGED_IN) return Make(Status::NotLoggedIn, rv);
    // An error of a dead session handle lands here too. OnSlot then asks whether the token is
    // still there and may turn the status into TokenRemoved.
    return Make(Status::TokenFailed, rv);
}

bool HasMechanism(const std::vector<CK_MECHANISM_TYPE>& list, CK_MECHANISM_TYPE m) {
    return std::find(list.begin(), list.end(), m) != list.end();
}

// Asks for the count first, then fills a list of that size. A null function list, a failed call or
// a count of 0 gives an empty list, which callers read as a token that offers nothing.
std::vector<CK_MECHANISM_TYPE> MechanismList(CK_FUNCTION_LIST* fn, CK_SLOT_ID slot) {
    std::vector<CK_MECHANISM_TYPE> list;
    CK_ULONG count = 0;
    if (fn == nullptr || fn->C_GetMechanismList(slot, nullptr, &count) != CKR_OK || count == 0) return list;
    list.resize(count);
    if (fn->C_GetMechanismList(slot, list.data(), &count) != CKR_OK) return {};
    // The second call may report fewer entries than the first. The list is cut to that number but
    // not grown, as added entries would be zeros and no answer of the token.
    list.resize(std::min<CK_ULONG>(count, list.size()));
    return list;
}

// An empty result means that the digest failed; otherwise it has the digest's length, 20 bytes for
// SHA-1 and 32 for SHA-256.
Bytes Sha(const EVP_MD* md, const unsigned char* data, std::size_t length) {
    Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
    unsigned int n = 0;
    if (EVP_Digest(data, length, out.data(), &n, md, nullptr) != 1) return {};
    out.resize(n);
    return out;
}

// A two-call attribute read; false when the attribute cannot be read.
bool ReadAttribute(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                   CK_ATTRIBUTE_TYPE type, Bytes& out) {
    out.clear();
    CK_ATTRIBUTE a = {type, nullptr, 0};
    CK_RV rv = fn->C_GetAttributeValue(session, object, &a, 1);
    // The first call has no buffer and just reports the length. The cap of 64 * 1024 = 65536 bytes
    // keeps a wrong length from turning into a huge allocation.
    if (rv != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION || a.ulValueLen > 64 * 1024) return false;
    out.resize(a.ulValueLen);
    a.pValue = out.data();
    if (fn->C_GetAttributeValue(session, object, &a, 1) != CKR_OK) return false;
    // The value may be shorter than announced. A length of 0 still returns true with out empty, so
    // callers that need bytes test for that themselves.
    out.resize(a.ulValueLen);
    return true;
}

// Objects of the class with this CKA_ID; rv receives the first failure.
std::vector<CK_OBJECT_HANDLE> FindById(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls,
                                       const Bytes& id, CK_RV& rv) {
    // A failure midway leaves the handles found so far in the list, so callers look at rv before
    // they use it.
    std::vector<CK_OBJECT_HANDLE> found;
    P11Template t;
    t.ULong(CKA_CLASS, cls).Bytes(CKA_ID, id);
    rv = fn->C_FindObjectsInit(session, t.data(), t.size());
    if (rv != CKR_OK) return found;
    // The search ends at an empty batch, not at a short one: 20 matches can come as 16, 4 and 0.
    CK_OBJECT_HANDLE batch[16];
    CK_ULONG n = 0;
    while ((rv = fn->C_FindObjects(session, batch, 16, &n)) == CKR_OK && n > 0) found.insert(found.end(), batch, batch + n);
    // The search is closed even after C_FindObjects failed, because a session holds one active
    // search and would refuse the next C_FindObjectsInit. An earlier error is kept over one from
    // here.
    const CK_RV end = fn->C_FindObjectsFinal(session);
    if (rv == CKR_OK) rv = end;
    return found;
}

// The raw EC point inside CKA_EC_POINT: PKCS#11 wants it wrapped in a DER
// OCTET STRING, some modules give it bare.
Bytes RawEcPoint(const Bytes& attr) {
    const unsigned char* p = attr.data();
    std::unique_ptr<ASN1_OCTET_STRING, OctetFree> os(
        d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(attr.size())));
    // A bare uncompressed point also begins with 04, the tag of an OCTET STRING, so decoding alone
    // proves little. The wrapper must also span the whole attribute and hold an uncompressed
    // point. For P-256, 67 wrapped bytes give the inner 65: the 04 and two coordinates of 32
    // bytes.
    if (os && p == attr.data() + attr.size() && ASN1_STRING_length(os.get()) > 0) {
        const unsigned char* d = ASN1_STRING_get0_data(os.get());
        // An uncompressed point is odd in length and starts with 04.
        if (d[0] == 0x04 && (ASN1_STRING_length(os.get()) % 2) == 1)
            return Bytes(d, d + ASN1_STRING_length(os.get()));
    }
    return attr;
}

// The curve's short name ("prime256v1") from CKA_EC_PARAMS, or "".
std::string CurveName(const Bytes& params) {
    // Reads the named form, an OID. Explicit curve parameters are a SEQUENCE and do not decode
    // here, so PublicKeyOf returns null for them.
    const unsigned char* p = params.data();
    std::unique_ptr<ASN1_OBJECT, ObjFree> oid(d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(params.size())));
    if (!oid) return "";
    const int nid = OBJ_obj2nid(oid.get());
    const char* sn = nid == NID_undef ? nullptr : OBJ_nid2sn(nid);
    return sn != nullptr ? sn : "";
}

// Turns the collected parameters into a public key owned by the returned pointer, or null when a
// step fails. The type is OpenSSL's algorithm name, "RSA" or "EC".
PkeyPtr FromData(const char* type, OSSL_PARAM_BLD* bld) {
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return PkeyPtr(key);
}

// OpenSSL's form of the token's public key object.
PkeyPtr PublicKeyOf(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, const PublicKeyObject& key, CK_RV& rv) {
    // A null result with rv still CKR_OK means that OpenSSL could not build the key; with another
    // rv the attributes could not be read. Callers report the first as EncodeFailed and the second
    // as a token failure.
    rv = CKR_OK;
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld) return nullptr;
    if (!key.ec) {
        Bytes n, e;
        if (!ReadAttribute(fn, session, key.publicKey, CKA_MODULUS, n) ||
            !ReadAttribute(fn, session, key.publicKey, CKA_PUBLIC_EXPONENT, e) || n.empty() || e.empty()) {
            rv = CKR_ATTRIBUTE_TYPE_INVALID;
            return nullptr;
        }
        // PKCS#11 gives big integers as unsigned big-endian bytes, the form BN_bin2bn reads. The
        // builder keeps pointers to both numbers until FromData converts it, so they must outlive
        // that call.
        std::unique_ptr<BIGNUM, BnFree> bn(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
        std::unique_ptr<BIGNUM, BnFree> be(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
        if (!bn || !be || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1)
            return nullptr;
        return FromData("RSA", bld.get());
    }
    Bytes params, point;
    if (!ReadAttribute(fn, session, key.publicKey, CKA_EC_PARAMS, params) ||
        !ReadAttribute(fn, session, key.publicKey, CKA_EC_POINT, point)) {
        rv = CKR_ATTRIBUTE_TYPE_INVALID;
        return nullptr;
    }
    const std::string curve = CurveName(params);
    const Bytes raw = RawEcPoint(point);
    if (curve.empty() || raw.empty()) return nullptr;
    // The builder borrows the curve name and the point as well, so both have to live until
    // FromData returns. The length 0 makes OpenSSL measure the name itself.
    if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.c_str(), 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, raw.data(), raw.size()) != 1)
        return nullptr;
    return FromData("EC", bld.get());
}

// The bytes hashed for the "SHA-1 of the public key" identifier.
Bytes PublicKeyIdSource(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE pub, bool ec) {
    // RSA uses the modulus as the token gives it, and EC the point without its DER wrapper. A
    // module that wraps the point and one that does not therefore lead to the same identifier.
    Bytes v;
    if (!ReadAttribute(fn, session, pub, ec ? CKA_EC_POINT : CKA_MODULUS, v)) return {};
    return ec ? RawEcPoint(v) : v;
}

// A DigestInfo for SHA-256 (the prefix of RFC 8017, 9.2) around the hash.
Bytes Sha256DigestInfo(const Bytes& hash) {
    static const unsigned char kPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    // 19 prefix bytes and 32 hash bytes make the 51 bytes to be signed. CKM_RSA_PKCS pads but does
    // not hash, so the data itself has to name the hash algorithm.
    Bytes out(kPrefix, kPrefix + sizeof kPrefix);
    out.insert(out.end(), hash.begin(), hash.end());
    return out;
}

CK_RV TokenSign(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mech,
                const Bytes& data, Bytes& signature) {
    CK_MECHANISM m = {mech, nullptr, 0};
    CK_RV rv = fn->C_SignInit(session, &m, key);
    if (rv != CKR_OK) return rv;
    CK_ULONG length = 0;
    CK_BYTE_PTR in = const_cast<CK_BYTE_PTR>(data.data());
    // Without an output buffer C_Sign reports the length and leaves the operation active, so the
    // second call needs no new C_SignInit.
    rv = fn->C_Sign(session, in, static_cast<CK_ULONG>(data.size()), nullptr, &length);
    if (rv != CKR_OK) return rv;
    signature.assign(length, 0);
    rv = fn->C_Sign(session, in, static_cast<CK_ULONG>(data.size()), signature.data(), &length);
    // The length reported first may be an upper bound, so the signature is cut to what was
    // written.
    if (rv == CKR_OK) signature.resize(length);
    return rv;
}

bool AddNameEntry(X509_NAME* name, const char* field, const std::string& value) {
    // An empty field is left out and counts as success, which lets BuildName pass optional fields
    // without testing them.
    if (value.empty()) return true;
    // -1 appends the entry at the end and 0 opens a new RDN, so the order of the calls is the
    // order in the name.
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
}

bool AddGeneralName(GENERAL_NAMES* names, int type, const std::string& value) {
    GENERAL_NAME* gen = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (gen == nullptr || text == nullptr || ASN1_STRING_set(text, value.data(), static_cast<int>(value.size())) != 1) {
        GENERAL_NAME_free(gen);
        ASN1_IA5STRING_free(text);
        return false;
    }
    // From here gen owns text, and freeing gen frees both. Before this point each has to be freed
    // on its own.
    GENERAL_NAME_set0_value(gen, type, text);
    // After a successful push the list owns gen; after a failed one it is still ours to free.
    if (sk_GENERAL_NAME_push(names, gen) <= 0) {
        GENERAL_NAME_free(gen);
        return false;
    }
    return true;
}

// Only printable ASCII without separators in names and addresses.
bool PlainAscii(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s) {
        // Taken as unsigned, because bytes from 0x80 up would be negative where char is signed.
        // What passes is 0x21 to 0x7E except the comma, which separates items in ParseSanText.
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == ',') return false;
    }
    return true;
}

bool ValidSubject(const Subject& s) {
    // Alternative names alone are not enough: at least one of the five name fields has to be set.
    if (s.commonName.empty() && s.organization.empty() && s.organizationalUnit.empty() && s.country.empty() &&
        s.email.empty())
        return false;
    // OpenSSL limits C to two characters, so another length would fail in BuildName. Checked here,
    // it is reported as BadInput and not as EncodeFailed.
    if (!s.country.empty() && s.country.size() != 2) return false;
    // Alternative names are stored as IA5String, which holds ASCII, hence the strict test. CN, O
    // and OU may be UTF-8 and do not go through it.
    for (const std::string& v : s.sanEmails)
        if (!PlainAscii(v) || v.find('@') == std::string::npos) return false;
    for (const std::string& v : s.sanDns)
        if (!PlainAscii(v)) return false;
    if (!s.email.empty() && !PlainAscii(s.email)) return false;
    return true;
}

// The entries go in as C, O, OU, CN and emailAddress, whatever order the subject text had. The
// caller owns the returned name; null means that OpenSSL refused an entry.
X509_NAME* BuildName(const Subject& s) {
    std::unique_ptr<X509_NAME, NameFree> name(X509_NAME_new());
    if (!name || !AddNameEntry(name.get(), "C", s.country) || !AddNameEntry(name.get(), "O", s.organization) ||
        !AddNameEntry(name.get(), "OU", s.organizationalUnit) || !AddNameEntry(name.get(), "CN", s.commonName) ||
        !AddNameEntry(name.get(), "emailAddress", s.email))
        return nullptr;
    return name.release();
}

bool AddSanExtension(X509_REQ* req, const Subject& s) {
    if (s.sanEmails.empty() && s.sanDns.empty()) return true;
    std::unique_ptr<GENERAL_NAMES, GensFree> names(GENERAL_NAMES_new());
    if (!names) return false;
    for (const std::string& v : s.sanEmails)
        if (!AddGeneralName(names.get(), GEN_EMAIL, v)) return false;
    for (const std::string& v : s.sanDns)
        if (!AddGeneralName(names.get(), GEN_DNS, v)) return false;
    // X509V3_add1_i2d creates the stack because raw starts as null. It is wrapped before the
    // result is tested, so both outcomes free it; the request keeps its own encoded form.
    STACK_OF(X509_EXTENSION)* raw = nullptr;
    const int added = X509V3_add1_i2d(&raw, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT);
    std::unique_ptr<STACK_OF(X509_EXTENSION), ExtsFree> exts(raw);
    return added == 1 && exts && X509_REQ_add_extensions(req, exts.get()) == 1;
}

// Split "key=value" items separated by '/', with "\/" for a slash in a value.
bool SplitSubject(const std::string& text, std::vector<std::pair<std::string, std::string>>& items) {
    // The text /CN=A\/B/O=X gives CN with the value A/B and O with X. The leading slash is
    // required. A backslash takes the next character as it is, and one at the very end stays a
    // backslash.
    if (text.empty() || text[0] != '/') return false;
    std::string cur;
    std::vector<std::string> parts;
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            cur += text[++i];
        } else if (text[i] == '/') {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += text[i];
        }
    }
    // The last item has no slash behind it. A trailing slash, or a text of just "/", leaves an
    // empty item here, which the loop below refuses for lack of a '='.
    parts.push_back(cur);
    for (const std::string& p : parts) {
        // Splits at the first '=', so a value may contain more of them. An empty key or an empty
        // value fails the whole text.
        const std::size_t eq = p.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == p.size()) return false;
        items.emplace_back(p.substr(0, eq), p.substr(eq + 1));
    }
    return true;
}

}  // namespace

// Built on first use and kept until the program ends, so references returned by SpecOf stay valid.
// ReadKeyOffers lists its offers in this order.
const std::vector<KeySpec>& AllKeySpecs() {
    static const std::vector<KeySpec> specs = {
        {KeyType::Rsa2048, "rsa:2048", false, 2048}, {KeyType::Rsa3072, "rsa:3072", false, 3072},
        {KeyType::Rsa4096, "rsa:4096", false, 4096}, {KeyType::EcP256, "ec:p256", true, 256},
        {KeyType::EcP384, "ec:p384", true, 384},
    };
    return specs;
}

const KeySpec& SpecOf(KeyType type) {
    for (const KeySpec& s : AllKeySpecs())
        if (s.type == type) return s;
    // A type that is not in the table falls back to the first entry, rsa:2048.
    return AllKeySpecs().front();
}

// The name has to match exactly, case included; out is left alone when nothing matches.
bool ParseKeySpec(const std::string& name, KeySpec& out) {
    for (const KeySpec& s : AllKeySpecs()) {
        if (name == s.name) {
            out = s;
            return true;
        }
    }
    return false;
}

Bytes EcParamsOf(const KeySpec& spec) {
    if (!spec.ec) return {};
    // An EC size other than 256 is taken as P-384, so a further curve in AllKeySpecs needs its own
    // case here.
    const int nid = spec.bits == 256 ? NID_X9_62_prime256v1 : NID_secp384r1;
    ASN1_OBJECT* oid = OBJ_nid2obj(nid);
    // The first call measures and the second writes, advancing p. OBJ_nid2obj hands out a shared
    // object for a built-in curve, so it is not freed.
    const int len = i2d_ASN1_OBJECT(oid, nullptr);
    if (len <= 0) return {};
    Bytes out(static_cast<std::size_t>(len));
    unsigned char* p = out.data();
    i2d_ASN1_OBJECT(oid, &p);
    return out;
}

std::vector<KeyOffer> ReadKeyOffers(CK_FUNCTION_LIST* fn, CK_SLOT_ID slot) {
    std::vector<KeyOffer> offers;
    const std::vector<CK_MECHANISM_TYPE> list = MechanismList(fn, slot);
    // Either RSA mechanism will do, because MakeRequest can hash the data itself and sign with
    // CKM_RSA_PKCS. For EC it hashes here in every case and needs plain CKM_ECDSA.
    const bool rsaSign = HasMechanism(list, CKM_SHA256_RSA_PKCS) || HasMechanism(list, CKM_RSA_PKCS);
    const bool ecSign = HasMechanism(list, CKM_ECDSA);
    for (const KeySpec& spec : AllKeySpecs()) {
        KeyOffer offer;
        offer.spec = spec;
        const CK_MECHANISM_TYPE gen = spec.ec ? CKM_EC_KEY_PAIR_GEN : CKM_RSA_PKCS_KEY_PAIR_GEN;
        CK_MECHANISM_INFO info;
        std::memset(&info, 0, sizeof info);
        // With a null fn the mechanism list is empty, so HasMechanism ends the test before fn is
        // used.
        if (HasMechanism(list, gen) && fn->C_GetMechanismInfo(slot, gen, &info) == CKR_OK &&
            (info.flags & CKF_GENERATE_KEY_PAIR) != 0) {
            offer.mechanism = true;
            offer.minBits = info.ulMinKeySize;
            offer.maxBits = info.ulMaxKeySize;
            // With a reported range of 1024 to 2048 bits, rsa:2048 fits and rsa:3072 does not. The
            // refused one still carries the mechanism flag and the range, so a caller can tell why
            // it is not offered.
            const bool fits = spec.bits >= info.ulMinKeySize && spec.bits <= info.ulMaxKeySize;
            offer.offered = fits && (spec.ec ? ecSign : rsaSign);
        }
        offers.push_back(offer);
    }
    return offers;
}

bool Offers(const std::vector<KeyOffer>& offers, KeyType type) {
    for (const KeyOffer& o : offers)
        if (o.spec.type == type) return o.offered;
    return false;
}

const char* StatusName(Status status) {
    switch (status) {
        case Status::Done: return "Done";
        case Status::NoSlot: return "NoSlot";
        case Status::NoLibrary: return "NoLibrary";
        case Status::TokenRemoved: return "TokenRemoved";
        case Status::NotLoggedIn: return "NotLoggedIn";
        case Status::NotOffered: return "NotOffered";
        case Status::BadInput: return "BadInput";
        case Status::IdInUse: return "IdInUse";
        case Status::KeyNotFound: return "KeyNotFound";
        case Status::TokenFailed: return "TokenFailed";
        case Status::EncodeFailed: return "EncodeFailed";
    }
    return "?";
}

// Needs a read/write session with the user logged in, as both keys are stored on the token. The
// checks come before the slow generation, and out is filled on success alone.
Result GenerateKeyPair(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, CK_SLOT_ID slot,
                       const KeyPairRequest& request, GeneratedPair& out) {
    out = GeneratedPair();
    if (fn == nullptr) return Make(Status::NoLibrary, CKR_GENERAL_ERROR);
    if (request.label.empty() || (request.idChoice == IdChoice::Given && request.id.empty()))
        return Make(Status::BadInput);
    const KeySpec& spec = SpecOf(request.type);
    if (!Offers(ReadKeyOffers(fn, slot), request.type)) return Make(Status::NotOffered, CKR_KEY_SIZE_RANGE);

    // A fresh identifier first; the public key's hash replaces it afterwards.
    Bytes id;
    if (request.idChoice == IdChoice::Given) {
        id = request.id;
    } else {
        const std::string text = keydesk::import::NewKeyPairId();
        id.assign(text.begin(), text.end());
    }
    CK_RV rv = CKR_OK;
    // Both classes are searched, because FindKeyPair takes the first object of each class under an
    // identifier and could otherwise mix two pairs. A failed search ends here and does not count
    // as a free identifier.
    for (CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
        const auto found = FindById(fn, session, cls, id, rv);
        if (rv != CKR_OK) return TokenFailure(rv);
        if (!found.empty()) return Make(Status::IdInUse);
    }

    const CK_KEY_TYPE keyType = spec.ec ? CKK_EC : CKK_RSA;
    P11Template pub, priv;
    pub.ULong(CKA_CLASS, CKO_PUBLIC_KEY).ULong(CKA_KEY_TYPE, keyType).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, false)
        .Bool(CKA_VERIFY, true).Text(CKA_LABEL, request.label).Bytes(CKA_ID, id);
    if (spec.ec) {
        pub.Bytes(CKA_EC_PARAMS, EcParamsOf(spec));
    } else {
        // The public exponent 65537, 0x010001, as big-endian bytes.
        static const unsigned char kF4[] = {0x01, 0x00, 0x01};
        pub.ULong(CKA_MODULUS_BITS, spec.bits).Bytes(CKA_PUBLIC_EXPONENT, kF4, sizeof kF4);
    }
    // Sensitive hides the private value and not extractable forbids wrapping it out, so the key
    // cannot leave the token. The CKA_ID equals the public key's, which is what FindKeyPair joins
    // the two by.
    priv.ULong(CKA_CLASS, CKO_PRIVATE_KEY).ULong(CKA_KEY_TYPE, keyType).Bool(CKA_TOKEN, true)
        .Bool(CKA_PRIVATE, true).Bool(CKA_SENSITIVE, true).Bool(CKA_EXTRACTABLE, false).Bool(CKA_SIGN, true)
        .Text(CKA_LABEL, request.label).Bytes(CKA_ID, id);
    CK_MECHANISM mech = {spec.ec ? CKM_EC_KEY_PAIR_GEN : CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
    rv = fn->C_GenerateKeyPair(session, &mech, pub.data(), pub.size(), priv.data(), priv.size(), &hPub, &hPriv);
    // A token can list the mechanism and still refuse this size or curve. That is reported like a
    // missing offer and not as a token failure.
    if (rv == CKR_KEY_SIZE_RANGE || rv == CKR_CURVE_NOT_SUPPORTED || rv == CKR_MECHANISM_INVALID)
        return Make(Status::NotOffered, rv);
    if (rv != CKR_OK) return TokenFailure(rv);

    if (request.idChoice == IdChoice::PublicKeySha1) {
        const Bytes source = PublicKeyIdSource(fn, session, hPub, spec.ec);
        Bytes hash = source.empty() ? Bytes() : Sha(EVP_sha1(), source.data(), source.size());
        // A failed read or digest becomes an error code of its own, so no empty CKA_ID is written
        // and the cleanup below runs.
        rv = hash.empty() ? CKR_FUNCTION_FAILED : CKR_OK;
        // The attribute points into hash, which has to stay unchanged until both objects are
        // updated.
        CK_ATTRIBUTE attr = {CKA_ID, hash.data(), static_cast<CK_ULONG>(hash.size())};
        if (rv == CKR_OK) rv = fn->C_SetAttributeValue(session, hPriv, &attr, 1);
        if (rv == CKR_OK) rv = fn->C_SetAttributeValue(session, hPub, &attr, 1);
        if (rv != CKR_OK) {
            // Half a pair under two identifiers is of no use to anyone.
            fn->C_DestroyObject(session, hPriv);
            fn->C_DestroyObject(session, hPub);
            // rv still holds the error that led to the cleanup, not a result of the deletions.
            return TokenFailure(rv);
        }
        id = hash;
    }
    out.publicKey = hPub;
    out.privateKey = hPriv;
    out.id = id;
    return Make(Status::Done);
}

bool ParseSubjectText(const std::string& text, Subject& out) {
    std::vector<std::pair<std::string, std::string>> items;
    if (!SplitSubject(text, items)) return false;
    for (const auto& kv : items) {
        std::string* field = nullptr;
        if (kv.first == "CN") field = &out.commonName;
        else if (kv.first == "O") field = &out.organization;
        else if (kv.first == "OU") field = &out.organizationalUnit;
        else if (kv.first == "C") field = &out.country;
        else if (kv.first == "emailAddress" || kv.first == "E") field = &out.email;
        // An unknown key or a repeated field fails. A field counts as used when it is not empty,
        // so out should come in empty. E and emailAddress share one field, so giving both fails as
        // well. Fields set before the failure keep their values.
        if (field == nullptr || !field->empty()) return false;
        *field = kv.second;
    }
    return true;
}

bool ParseSanText(const std::string& text, Subject& out) {
    std::size_t start = 0;
    // The <= gives one round for an empty text and one more after a trailing comma; both yield an
    // empty item, which is refused. For "dns:a" end is 5 and start becomes 6, past the size, which
    // ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(start, end - start);
        // The size has to exceed the prefix, 6 characters for "email:" and 4 for "dns:", so that
        // something follows it. The prefixes match in lower case.
        if (item.rfind("email:", 0) == 0 && item.size() > 6) {
            out.sanEmails.push_back(item.substr(6));
        } else if (item.rfind("dns:", 0) == 0 && item.size() > 4) {
            out.sanDns.push_back(item.substr(4));
        } else {
            return false;
        }
        start = end + 1;
    }
    return true;
}

Result FindKeyPair(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, const Bytes& id, PublicKeyObject& out) {
    out = PublicKeyObject();
    if (fn == nullptr) return Make(Status::NoLibrary, CKR_GENERAL_ERROR);
    if (id.empty()) return Make(Status::BadInput);
    CK_RV rv = CKR_OK;
    const auto pubs = FindById(fn, session, CKO_PUBLIC_KEY, id, rv);
    if (rv != CKR_OK) return TokenFailure(rv);
    const auto privs = FindById(fn, session, CKO_PRIVATE_KEY, id, rv);
    if (rv != CKR_OK) return TokenFailure(rv);
    // Both halves are required. PKCS#11 hides private objects before login, so without one an
    // existing pair looks missing here.
    if (pubs.empty() || privs.empty()) return Make(Status::KeyNotFound);
    Bytes type;
    // The value arrives as the raw bytes of a CK_KEY_TYPE. Its size is checked first, so that the
    // copy below does not read past a short value.
    if (!ReadAttribute(fn, session, pubs.front(), CKA_KEY_TYPE, type) || type.size() != sizeof(CK_KEY_TYPE))
        return Make(Status::KeyNotFound);
    CK_KEY_TYPE kt = 0;
    std::memcpy(&kt, type.data(), sizeof kt);
    if (kt != CKK_RSA && kt != CKK_EC) return Make(Status::KeyNotFound);
    out.publicKey = pubs.front();
    out.privateKey = privs.front();
    out.ec = kt == CKK_EC;
    return Make(Status::Done);
}

Result ReadPublicKeyDer(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, const PublicKeyObject& key, Bytes& spki) {
    spki.clear();
    CK_RV rv = CKR_OK;
    PkeyPtr pkey = PublicKeyOf(fn, session, key, rv);
    if (!pkey) return rv != CKR_OK ? TokenFailure(rv) : Make(Status::EncodeFailed);
    // The first call measures the SubjectPublicKeyInfo and the second writes it. The encoder
    // advances the pointer it gets, hence the copy p.
    const int len = i2d_PUBKEY(pkey.get(), nullptr);
    if (len <= 0) return Make(Status::EncodeFailed);
    spki.resize(static_cast<std::size_t>(len));
    unsigned char* p = spki.data();
    i2d_PUBKEY(pkey.get(), &p);
    return Make(Status::Done);
}

Result MakeRequest(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, CK_SLOT_ID slot, const Bytes& id,
                   const Subject& subject, std::string& pem) {
    pem.clear();
    if (fn == nullptr) return Make(Status::NoLibrary, CKR_GENERAL_ERROR);
    // The subject is checked before the token is asked for anything, so bad input costs no token
    // call. pem stays empty unless all steps succeed.
    if (!ValidSubject(subject)) return Make(Status::BadInput);
    PublicKeyObject key;
    Result r = FindKeyPair(fn, session, id, key);
    if (!r.ok()) return r;
    CK_RV rv = CKR_OK;
    PkeyPtr pkey = PublicKeyOf(fn, session, key, rv);
    if (!pkey) return rv != CKR_OK ? TokenFailure(rv) : Make(Status::EncodeFailed);

    std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
    std::unique_ptr<X509_NAME, NameFree> name(BuildName(subject));
    // Version 1 of PKCS#10 is encoded as 0.
    if (!req || !name || X509_REQ_set_version(req.get(), 0) != 1 || X509_REQ_set_subject_name(req.get(), name.get()) != 1 ||
        X509_REQ_set_pubkey(req.get(), pkey.get()) != 1 || !AddSanExtension(req.get(), subject))
        return Make(Status::EncodeFailed);

    std::unique_ptr<X509_ALGOR, AlgorFree> alg(X509_ALGOR_new());
    if (!alg) return Make(Status::EncodeFailed);
    // The algorithm parameters differ by key type: ECDSA leaves them out, RSA needs an explicit
    // NULL. P-384 keys sign a SHA-256 hash as well, so one identifier serves both curves.
    if (key.ec) {
        X509_ALGOR_set0(alg.get(), OBJ_nid2obj(NID_ecdsa_with_SHA256), V_ASN1_UNDEF, nullptr);
    } else {
        X509_ALGOR_set0(alg.get(), OBJ_nid2obj(NID_sha256WithRSAEncryption), V_ASN1_NULL, nullptr);
    }
    if (X509_REQ_set1_signature_algo(req.get(), alg.get()) != 1) return Make(Status::EncodeFailed);

    // The part that is signed: CertificationRequestInfo, freshly encoded.
    unsigned char* tbsBytes = nullptr;
    const int tbsLen = i2d_re_X509_REQ_tbs(req.get(), &tbsBytes);
    if (tbsLen <= 0) return Make(Status::EncodeFailed);
    const Bytes tbs(tbsBytes, tbsBytes + tbsLen);
    OPENSSL_free(tbsBytes);

    Bytes signature;
    const std::vector<CK_MECHANISM_TYPE> mechs = MechanismList(fn, slot);
    if (key.ec) {
        Bytes raw;
        // CKM_ECDSA signs a finished hash and returns r and s side by side, 32 bytes each for
        // P-256. A request carries them as a DER SEQUENCE, hence the conversion.
        rv = TokenSign(fn, session, key.privateKey, CKM_ECDSA, Sha(EVP_sha256(), tbs.data(), tbs.size()), raw);
        if (rv != CKR_OK) return TokenFailure(rv);
        signature = keydesk::EcdsaRawToDer(raw);
        if (signature.empty()) return Make(Status::EncodeFailed);
    } else if (HasMechanism(mechs, CKM_SHA256_RSA_PKCS)) {
        // This mechanism hashes on the token, so it gets the whole encoding and not a digest.
        rv = TokenSign(fn, session, key.privateKey, CKM_SHA256_RSA_PKCS, tbs, signature);
        if (rv != CKR_OK) return TokenFailure(rv);
    } else {
        // The fallback hashes here and names the algorithm in a DigestInfo. PKCS#1 v1.5 padding
        // has no random part, so the signature equals the one from CKM_SHA256_RSA_PKCS.
        rv = TokenSign(fn, session, key.privateKey, CKM_RSA_PKCS,
                       Sha256DigestInfo(Sha(EVP_sha256(), tbs.data(), tbs.size())), signature);
        if (rv != CKR_OK) return TokenFailure(rv);
    }

    std::unique_ptr<ASN1_BIT_STRING, BitsFree> bits(ASN1_BIT_STRING_new());
    if (!bits || ASN1_BIT_STRING_set(bits.get(), signature.data(), static_cast<int>(signature.size())) != 1)
        return Make(Status::EncodeFailed);
    // A whole number of bytes: no unused bits.
    bits->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07L);
    // With this flag the encoder takes the count of unused bits from the low three flag bits,
    // which are 0. Without it, trailing zero bits would count as unused: a signature ending in
    // 0x80 would be encoded with 7 of them.
    bits->flags |= ASN1_STRING_FLAG_BITS_LEFT;
    X509_REQ_set0_signature(req.get(), bits.release());
    // The token's signature must verify with the pair's public key before
    // the request leaves this function.
    if (X509_REQ_verify(req.get(), pkey.get()) != 1) return Make(Status::TokenFailed, CKR_SIGNATURE_INVALID);

    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1) return Make(Status::EncodeFailed);
    char* data = nullptr;
    // data points into the BIO, so the text is copied before the BIO is freed.
    const long len = BIO_get_mem_data(bio.get(), &data);
    if (len <= 0 || data == nullptr) return Make(Status::EncodeFailed);
    pem.assign(data, static_cast<std::size_t>(len));
    return Make(Status::Done);
}

// ---- slot layer -------------------------------------------------------------------

namespace {

// Runs `work` on the slot's shared session with the user logged in. The
// checks and the session are taken under the slot manager's lock; the token's
// work runs without it, because a key generation or a signature takes many
// seconds on a card and the window and the watcher must not wait that long.
// A token pulled out meanwhile makes the work's calls fail, which is told
// afterwards under the lock again.
template <typename Work>
Result OnSlot(unsigned long slotId, Work work) {
    CK_FUNCTION_LIST* fn = nullptr;
    CK_SESSION_HANDLE session = 0;
    CK_SLOT_ID id = 0;
    CK_RV rv = CKR_OK;
    {
        auto guard = GetMgr_SlotMgr()->Lock();
        CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(slotId);
        if (slot == nullptr) return Make(Status::NoSlot, CKR_SLOT_ID_INVALID);
        if (p11Func == nullptr) return Make(Status::NoLibrary, CKR_GENERAL_ERROR);
        fn = p11Func;
        if (!slot->tokenPresent) return Make(Status::TokenRemoved, CKR_DEVICE_REMOVED);
        if (!slot->IsLoginAsUser()) {
            // A pulled token can also look like a missing login, so its presence is checked before
            // the user is told to log in.
            if (tokenadmin::TokenGone(fn, slot->slotId)) {
                slot->CloseSessionHandle();
                return Make(Status::TokenRemoved, CKR_DEVICE_REMOVED);
            }
            return Make(Status::NotLoggedIn, CKR_USER_NOT_LOGGED_IN);
        }
        // Copied while the lock is held, because slot must not be used once the guard ends and
        // other threads may change it.
        id = slot->slotId;
        rv = slot->GetSessionHandle(&session);
    }
    Result r = rv == CKR_OK ? work(fn, session, id) : TokenFailure(rv);
    // These outcomes come from the request or from what the token holds, not from a lost token, so
    // it is not asked again.
    if (r.ok() || r.status == Status::BadInput || r.status == Status::NotOffered || r.status == Status::IdInUse ||
        r.status == Status::KeyNotFound)
        return r;
    // A token pulled out half-way answers with errors of a dead handle.
    auto guard = GetMgr_SlotMgr()->Lock();
    if (r.status == Status::TokenRemoved || tokenadmin::TokenGone(fn, id)) {
        // The slot is looked up again, since the earlier pointer was obtained under a lock that
        // has been released, and it may be null by now. The result keeps the code of the call that
        // failed.
        CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(slotId);
        if (slot != nullptr) slot->CloseSessionHandle();
        return Make(Status::TokenRemoved, r.rv);
    }
    return r;
}

}  // namespace

// An empty list stands for a missing slot, library or token. No login is asked for, as PKCS#11
// answers mechanism queries without one.
std::vector<KeyOffer> SlotKeyOffers(unsigned long slotId) {
    auto guard = GetMgr_SlotMgr()->Lock();
    CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(slotId);
    if (slot == nullptr || p11Func == nullptr || !slot->tokenPresent) return {};
    return ReadKeyOffers(p11Func, slot->slotId);
}

Result SlotGenerateKeyPair(unsigned long slotId, const KeyPairRequest& request, GeneratedPair& out) {
    const Result r = OnSlot(slotId, [&](CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, CK_SLOT_ID slot) {
        return GenerateKeyPair(fn, session, slot, request, out);
    });
    if (r.ok()) {
        // OnSlot has released the lock by now, so it is taken again and the slot looked up anew.
        auto guard = GetMgr_SlotMgr()->Lock();
        CMgr_Slot* s = GetMgr_SlotMgr()->GetSlot(slotId);
        if (s != nullptr) s->RefreshTokenInfo();  // free memory changed
    }
    return r;
}

Result SlotMakeRequest(unsigned long slotId, const Bytes& id, const Subject& subject, std::string& pem) {
    return OnSlot(slotId, [&](CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, CK_SLOT_ID slot) {
        return MakeRequest(fn, session, slot, id, subject, pem);
    });
}

bool WriteTextFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f << text;
    // Closing writes out the buffer, so an error such as a full disk shows before the result is
    // taken.
    f.close();
    return !f.fail();
}

}  // namespace keydesk::enrol
