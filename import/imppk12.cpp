/*
 * Imports a PKCS#12 file with an RSA or P-256 key into a PKCS#11 token as private key, public key
 * and certificate under one identifier. ReadP12File loads the file, PKCS12_parse_halden proves the
 * password and walks the bags, keys first, and ReadP12Bytes accepts only a key and certificate
 * that belong together. Both then sit in the globals prikey and cert, which the save functions
 * read and ImportP12 and ImportEC free on every way out. ImportEC writes the public key first
 * because the private key's template reuses its encoded point. After a failed write, RollBack gets
 * the created handles and the journal data.
 */
#include "imppk12.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "import_journal.h"
#include "x509cert.h"

using namespace keydesk::import;
using keydesk::SecureBytes;

// These hold one file at a time: each pointer is null or owns its object, and reading another file
// frees what was there. p12 is set only while ReadP12Bytes is parsing.
PKCS12* p12 = nullptr;
EVP_PKEY* prikey = nullptr;
X509* cert = nullptr;
// Set when the certificate is already on the token. The importers return IMPORT_OK in that case,
// so only this flag tells that nothing was written.
bool g_bNoSaveCert = false;
// The public point wrapped as a DER OCTET STRING: filled by ImportECPublicKey, used and then wiped
// by ImportECPrivateKey.
std::vector<unsigned char> ecPointvalueAsn1Der;
std::size_t ecPointLength = 0;

namespace {

// The 10-byte DER of the P-256 curve identifier 1.2.840.10045.3.1.7.
const unsigned char kP256Params[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// Why the last parse failed: the password was proved right (a MAC or a
// decryption succeeded), so a later failure is a broken file, not a wrong
// password.
bool g_passwordProved = false;

// The last parse stopped at an iteration count above the bound.
bool g_tooManyIterations = false;

// A missing count means 1, the default in the format. ASN1_INTEGER_get answers -1 for a number
// that does not fit a long, so the test for n >= 0 turns away huge counts as well as negative
// ones.
bool IterationsAllowed(const ASN1_INTEGER* iter) {
    long n = iter != nullptr ? ASN1_INTEGER_get(iter) : 1;
    return n >= 0 && n <= kMaxP12Iterations;
}

// Whether a password-based encryption algorithm (PKCS#12 PBE or PBES2 with
// PBKDF2) asks for no more than the bound; other schemes are left to OpenSSL.
bool PbeWithinBound(const X509_ALGOR* alg) {
    if (alg == nullptr) return true;
    const ASN1_OBJECT* oid = nullptr;
    int ptype = 0;
    const void* pval = nullptr;
    X509_ALGOR_get0(&oid, &ptype, &pval, alg);
    // Without a parameter sequence there is no count to compare, so the algorithm passes here and
    // OpenSSL decides about it.
    if (ptype != V_ASN1_SEQUENCE || pval == nullptr) return true;
    const ASN1_TYPE* param = alg->parameter;
    bool ok = true;
    // PBES2 keeps the count one level deeper, in the parameters of its key derivation function, so
    // two structures are unpacked. The older schemes hold salt and count directly in a PBEPARAM.
    if (OBJ_obj2nid(oid) == NID_pbes2) {
        PBE2PARAM* pbe2 = static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), param));
        if (pbe2 == nullptr) return true;  // OpenSSL refuses it itself
        if (pbe2->keyfunc != nullptr && OBJ_obj2nid(pbe2->keyfunc->algorithm) == NID_id_pbkdf2) {
            PBKDF2PARAM* kdf = static_cast<PBKDF2PARAM*>(
                ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter));
            if (kdf != nullptr) ok = IterationsAllowed(kdf->iter);
            PBKDF2PARAM_free(kdf);
        }
        PBE2PARAM_free(pbe2);
    } else {
        // Parameters that do not decode as a PBEPARAM give null and leave ok true; the decryption
        // call then deals with them.
        PBEPARAM* pbe = static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), param));
        if (pbe != nullptr) ok = IterationsAllowed(pbe->iter);
        PBEPARAM_free(pbe);
    }
    if (!ok) g_tooManyIterations = true;
    return ok;
}

// Has to run before PKCS12_verify_mac, because that call already performs the whole derivation
// with the count from the file. A file without a MAC passes, and its encrypted parts are checked
// one by one later.
bool MacWithinBound(const PKCS12* file) {
    if (PKCS12_mac_present(file) != 1) return true;
    const ASN1_INTEGER* iter = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &iter, file);
    if (IterationsAllowed(iter)) return true;
    g_tooManyIterations = true;
    return false;
}

// A shrouded key bag decrypted only when its key derivation is bounded.
PKCS8_PRIV_KEY_INFO* DecryptKeyBag(const PKCS12_SAFEBAG* bag, const char* pass, int passlen) {
    // The caller owns the returned structure and must free it. Null means either a count above the
    // bound or a failed decryption; g_tooManyIterations tells the two apart.
    const X509_SIG* sig = PKCS12_SAFEBAG_get0_pkcs8(bag);
    const X509_ALGOR* alg = nullptr;
    if (sig != nullptr) X509_SIG_get0(sig, &alg, nullptr);
    if (!PbeWithinBound(alg)) return nullptr;
    return PKCS12_decrypt_skey(bag, pass, passlen);
}

// The bytes are wiped before clear(), which only sets the size to zero and leaves the contents in
// memory.
void FreeEcPoint() {
    keydesk::SecureWipe(ecPointvalueAsn1Der.data(), ecPointvalueAsn1Der.size());
    ecPointvalueAsn1Der.clear();
    ecPointLength = 0;
}

// Calls visit for every bag of every safe in order (plain data directly,
// encrypted data decrypted with the password; other safes skipped). False
// when a safe cannot be unpacked or visit returns false.
bool ForEachBag(PKCS12* file, const char* pass, int passlen, const std::function<bool(PKCS12_SAFEBAG*)>& visit) {
    // The bags live only until the end of their safe's turn, so visit must copy or take a
    // reference to whatever it wants to keep.
    STACK_OF(PKCS7)* asafes = PKCS12_unpack_authsafes(file);
    if (asafes == nullptr) return false;
    bool ok = true;
    for (int i = 0; ok && i < sk_PKCS7_num(asafes); ++i) {
        PKCS7* p7 = sk_PKCS7_value(asafes, i);
        STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
        // An encrypted safe whose count is above the bound leaves bags null, just like one that
        // fails to decrypt, and so ends the walk with false.
        int nid = OBJ_obj2nid(p7->type);
        if (nid == NID_pkcs7_data)
            bags = PKCS12_unpack_p7data(p7);
        else if (nid == NID_pkcs7_encrypted)
            bags = p7->d.encrypted != nullptr && p7->d.encrypted->enc_data != nullptr &&
                           PbeWithinBound(p7->d.encrypted->enc_data->algorithm)
                       ? PKCS12_unpack_p7encdata(p7, pass, passlen)
                       : nullptr;
        else
            continue;
        if (bags == nullptr) {
            ok = false;
            break;
        }
        for (int j = 0; ok && j < sk_PKCS12_SAFEBAG_num(bags); ++j) ok = visit(sk_PKCS12_SAFEBAG_value(bags, j));
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(asafes, PKCS7_free);
    return ok;
}

// Whether every encrypted part of the file decrypts with this password:
// the check for files without a MAC.
bool BagsDecrypt(PKCS12* file, const char* pass, int passlen) {
    // Reaching a bag means its encrypted safe already opened with this password, so only shrouded
    // keys need a trial of their own. The decrypted key is freed at once; just its existence
    // matters.
    return ForEachBag(file, pass, passlen, [&](PKCS12_SAFEBAG* bag) {
        if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) return true;
        PKCS8_PRIV_KEY_INFO* p8 = DecryptKeyBag(bag, pass, passlen);
        PKCS8_PRIV_KEY_INFO_free(p8);
        return p8 != nullptr;
    });
}

// The password form the file accepts (none, empty, or the text given): its
// MAC verifies, or, without a MAC, its encrypted parts decrypt.
bool AcceptedPassword(PKCS12* file, const char* pass, const char** used, int* usedLen) {
    const bool mac = PKCS12_mac_present(file) == 1;
    struct Form {
        const char* text;
        int length;
    };
    const bool empty = pass == nullptr || pass[0] == '\0';
    // PKCS#12 derives different keys from no password and from an empty one, and files of both
    // kinds exist, so an empty input is tried as both. Length -1 makes OpenSSL measure the text
    // itself.
    const std::vector<Form> forms = empty ? std::vector<Form>{{nullptr, 0}, {"", 0}} : std::vector<Form>{{pass, -1}};
    for (const Form& f : forms) {
        // The form that worked is handed back because the later decryption must use the same one.
        // For a file with a MAC, the MAC alone decides.
        if (mac ? PKCS12_verify_mac(file, f.text, f.length) == 1 : BagsDecrypt(file, f.text, f.length)) {
            *used = f.text;
            *usedLen = f.length;
            g_passwordProved = true;
            return true;
        }
    }
    return false;
}

// The reference key id rule. Returns false when the copy fails; sets
// *lkid to null when the bag's localKeyID is not the reference.
bool ApplyReference(PKCS12_SAFEBAG* bag, ASN1_OCTET_STRING** keyid, const ASN1_OCTET_STRING** lkid) {
    // The first localKeyID met becomes the reference for the whole parse. With keys carrying ids
    // 01 and 02 in that order, 01 is the reference, the second key gets a null lkid and is passed
    // over, and a certificate with id 01 is taken as the match.
    const ASN1_TYPE* attr = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
    *lkid = attr != nullptr && attr->type == V_ASN1_OCTET_STRING ? attr->value.octet_string : nullptr;
    if (*lkid == nullptr) return true;
    if (*keyid != nullptr) {
        if (ASN1_STRING_cmp(*keyid, *lkid) != 0) *lkid = nullptr;
    } else {
        *keyid = ASN1_OCTET_STRING_dup(*lkid);
        if (*keyid == nullptr) return false;
    }
    return true;
}

using BagRule = int (*)(PKCS12_SAFEBAG*, const char*, int, EVP_PKEY**, X509**, STACK_OF(X509)*,
                        ASN1_OCTET_STRING**, int*);

// Handles a bag that itself contains bags. An id on the outer bag takes part in the reference rule
// before the inner ones are looked at.
int NestedBags(PKCS12_SAFEBAG* bag, const char* pass, int passlen, EVP_PKEY** pkey, X509** certOut,
               STACK_OF(X509) * ocerts, ASN1_OCTET_STRING** keyid, int* keymatch) {
    const ASN1_OCTET_STRING* lkid = nullptr;
    if (!ApplyReference(bag, keyid, &lkid)) return 0;
    const STACK_OF(PKCS12_SAFEBAG)* inner = PKCS12_SAFEBAG_get0_safes(bag);
    // Keys come before certificates here as well, so that the reference id is taken from a key
    // when one carries an id. An empty or absent inner stack runs no rounds.
    for (BagRule rule : {parse_bag_halden_key, parse_bag_halden_cer})
        for (int i = 0; i < sk_PKCS12_SAFEBAG_num(inner); ++i)
            if (!rule(sk_PKCS12_SAFEBAG_value(inner, i), pass, passlen, pkey, certOut, ocerts, keyid, keymatch))
                return 0;
    return 1;
}

// One pass over the authenticated safes with one bag rule.
bool ParseSafes(PKCS12* file, const char* pass, int passlen, BagRule rule, EVP_PKEY** pkey, X509** certOut,
                STACK_OF(X509) * ocerts, ASN1_OCTET_STRING** keyid, int* keymatch) {
    // A rule answers 0 only for a failure, which ends the pass; bags it has no use for answer 1.
    return ForEachBag(file, pass, passlen, [&](PKCS12_SAFEBAG* bag) {
        return rule(bag, pass, passlen, pkey, certOut, ocerts, keyid, keymatch) != 0;
    });
}

EVP_PKEY* KeyOfBag(PKCS12_SAFEBAG* bag, const char* pass, int passlen) {
    // A plain key bag lends its structure, which must not be freed here, while the decrypted one
    // belongs to this function. In both cases the returned key is new and the caller owns it.
    if (PKCS12_SAFEBAG_get_nid(bag) == NID_keyBag) {
        const PKCS8_PRIV_KEY_INFO* p8 = PKCS12_SAFEBAG_get0_p8inf(bag);
        return p8 != nullptr ? EVP_PKCS82PKEY(p8) : nullptr;
    }
    PKCS8_PRIV_KEY_INFO* p8 = DecryptKeyBag(bag, pass, passlen);
    if (p8 == nullptr) return nullptr;
    EVP_PKEY* key = EVP_PKCS82PKEY(p8);
    PKCS8_PRIV_KEY_INFO_free(p8);  // wipes the decrypted key
    return key;
}

// A key without localKeyID, kept for files whose one key carries none.
EVP_PKEY* g_unnamedKey = nullptr;

}  // namespace

// The rule of the first pass: fills *pkey with the key of the reference id. It returns 1 to go on,
// also for skipped bags, and 0 to fail the whole parse.
int parse_bag_halden_key(PKCS12_SAFEBAG* bag, const char* pass, int passlen, EVP_PKEY** pkey, X509** certOut,
                         STACK_OF(X509) * ocerts, ASN1_OCTET_STRING** keyid, int* keymatch) {
    int nid = PKCS12_SAFEBAG_get_nid(bag);
    if (nid == NID_safeContentsBag) return NestedBags(bag, pass, passlen, pkey, certOut, ocerts, keyid, keymatch);
    // Other bags leave before ApplyReference, so a certificate standing ahead of the key in the
    // file cannot set the reference during this pass.
    if (nid != NID_keyBag && nid != NID_pkcs8ShroudedKeyBag) return 1;
    const ASN1_OCTET_STRING* lkid = nullptr;
    if (!ApplyReference(bag, keyid, &lkid)) return 0;
    if (pkey == nullptr) return 1;
    if (lkid == nullptr || *pkey != nullptr) {
        // Not the key of the reference id (or a second one): remembered only
        // when it is the first key without any localKeyID.
        if (lkid == nullptr && PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID) == nullptr &&
            g_unnamedKey == nullptr) {
            // The key is decoded now because the bag is gone when the walk ends.
            // PKCS12_parse_halden later takes it over or frees it.
            g_unnamedKey = KeyOfBag(bag, pass, passlen);
            if (g_unnamedKey == nullptr) return 0;
        }
        return 1;
    }
    *pkey = KeyOfBag(bag, pass, passlen);
    if (*pkey == nullptr) return 0;
    *keymatch |= P12_MATCH_KEY;
    return 1;
}

// The rule of the second pass: finds the certificate for the reference id left by the key pass.
// When no key carried an id, the first certificate with one sets the reference.
int parse_bag_halden_cer(PKCS12_SAFEBAG* bag, const char* pass, int passlen, EVP_PKEY** pkey, X509** certOut,
                         STACK_OF(X509) * ocerts, ASN1_OCTET_STRING** keyid, int* keymatch) {
    int nid = PKCS12_SAFEBAG_get_nid(bag);
    if (nid == NID_safeContentsBag) return NestedBags(bag, pass, passlen, pkey, certOut, ocerts, keyid, keymatch);
    if (nid != NID_certBag || PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) return 1;
    const ASN1_OCTET_STRING* lkid = nullptr;
    if (!ApplyReference(bag, keyid, &lkid)) return 0;
    // This gives a reference of its own, which outlives the bag. Until x is handed to certOut or
    // ocerts, each failing exit has to free it.
    X509* x = PKCS12_SAFEBAG_get1_cert(bag);
    if (x == nullptr) return 0;
    if (lkid != nullptr && !X509_keyid_set1(x, lkid->data, lkid->length)) {
        X509_free(x);
        return 0;
    }
    const ASN1_TYPE* fname = PKCS12_SAFEBAG_get0_attr(bag, NID_friendlyName);
    if (fname != nullptr && fname->type == V_ASN1_BMPSTRING) {
        unsigned char* data = nullptr;
        // A negative length means the name could not be converted; the certificate is then kept
        // without an alias. Failing to store a converted name, however, fails the parse.
        int len = ASN1_STRING_to_UTF8(&data, fname->value.bmpstring);
        if (len >= 0) {
            int ok = X509_alias_set1(x, data, len);
            // X509_alias_set1 made its own copy, so the converted text is freed before the result
            // is tested.
            OPENSSL_free(data);
            if (!ok) {
                X509_free(x);
                return 0;
            }
        }
    }
    // The matching certificate goes to the output once; any other to the list.
    if (lkid != nullptr && *certOut == nullptr) {
        *keymatch |= P12_MATCH_CERT;
        *certOut = x;
    } else if (!sk_X509_push(ocerts, x)) {
        // A failed push did not take ownership, so x is still this function's to free.
        X509_free(x);
        return 0;
    }
    return 1;
}

// On success the caller owns *pkey, *certOut and the list in *ca, and either of the first two may
// still be null. Once the outputs have been reset, a failure frees all three and sets them to
// null, including a list the caller passed in.
int PKCS12_parse_halden(PKCS12* file, const char* pass, EVP_PKEY** pkey, X509** certOut, STACK_OF(X509) * *ca) {
    g_passwordProved = false;
    g_tooManyIterations = false;
    if (file == nullptr || pkey == nullptr || certOut == nullptr || ca == nullptr) return 0;
    if (!MacWithinBound(file)) return 0;
    if (*ca == nullptr) {
        *ca = sk_X509_new_null();
        if (*ca == nullptr) return 0;
    }
    *pkey = nullptr;
    *certOut = nullptr;

    const char* used = nullptr;
    int usedLen = 0;
    ASN1_OCTET_STRING* keyid = nullptr;
    int keymatch = 0;
    // The order matters: the accepted password form is needed by both passes, and the key pass
    // must leave its reference id for the certificate pass. The first failure skips the rest.
    bool ok = AcceptedPassword(file, pass, &used, &usedLen) &&
              ParseSafes(file, used, usedLen, parse_bag_halden_key, pkey, certOut, *ca, &keyid, &keymatch) &&
              ParseSafes(file, used, usedLen, parse_bag_halden_cer, pkey, certOut, *ca, &keyid, &keymatch);
    ASN1_OCTET_STRING_free(keyid);

    // A file whose one key has no localKeyID: that key, with the certificate
    // among the others that belongs to it.
    if (ok && *pkey == nullptr && g_unnamedKey != nullptr) {
        *pkey = g_unnamedKey;
        g_unnamedKey = nullptr;
    }
    // Frees an unnamed key that was not needed, either because a key with the reference id was
    // found or because the parse failed. Null is fine here.
    EVP_PKEY_free(g_unnamedKey);
    g_unnamedKey = nullptr;
    if (ok && *pkey != nullptr && *certOut == nullptr) {
        // Also reached when the key has an id that no certificate carries. The match is removed
        // from the list, so freeing the list later does not free the certificate that is returned.
        for (int i = 0; i < sk_X509_num(*ca); ++i) {
            X509* x = sk_X509_value(*ca, i);
            if (X509_check_private_key(x, *pkey) == 1) {
                *certOut = sk_X509_delete(*ca, i);
                break;
            }
        }
        // Each certificate that did not fit left an error in OpenSSL's queue; these are expected
        // and must not be read later as a failure.
        ERR_clear_error();
    }
    if (ok) return 1;

    EVP_PKEY_free(*pkey);
    *pkey = nullptr;
    X509_free(*certOut);
    *certOut = nullptr;
    sk_X509_pop_free(*ca, X509_free);
    *ca = nullptr;
    return 0;
}

// May be called at any time and repeatedly, since each pointer is set to null after it is freed
// and the free functions accept null.
void FreeP12Globals() {
    EVP_PKEY_free(prikey);  // clears the private numbers before freeing
    prikey = nullptr;
    X509_free(cert);
    cert = nullptr;
    PKCS12_free(p12);
    p12 = nullptr;
    FreeEcPoint();
}

unsigned long ReadP12Bytes(const unsigned char* data, std::size_t length, const char* password) {
    LoadImportProviders();
    FreeP12Globals();
    const unsigned char* p = data;
    // d2i_PKCS12 moves the pointer it is given, hence the copy in p.
    p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(length));
    if (p12 == nullptr) {
        ERR_clear_error();
        return IMPORT_UNSUPPORTED;
    }
    STACK_OF(X509)* ca = nullptr;
    int parsed = PKCS12_parse_halden(p12, password, &prikey, &cert, &ca);
    // A certificate picked out of this list was already removed from it, so cert stays valid.
    sk_X509_pop_free(ca, X509_free);  // certificate authorities are not used
    PKCS12_free(p12);
    p12 = nullptr;
    ERR_clear_error();
    // If the MAC verifies but a bag then fails to decode, the password was right and the file is
    // reported as unsupported. If no password form is accepted and no count was over the bound,
    // the password is reported as wrong.
    if (!parsed) return g_passwordProved || g_tooManyIterations ? IMPORT_UNSUPPORTED : IMPORT_WRONG_PASSWORD;
    // A parse can succeed without finding both parts, for example in a file that holds only
    // certificates.
    if (prikey == nullptr || cert == nullptr) {
        FreeP12Globals();
        return IMPORT_UNSUPPORTED;
    }
    int type = EVP_PKEY_get_base_id(prikey);
    // A certificate that is not the key's would make a broken key pair.
    if ((type != EVP_PKEY_RSA && type != EVP_PKEY_EC) || X509_check_private_key(cert, prikey) != 1) {
        ERR_clear_error();
        FreeP12Globals();
        return IMPORT_UNSUPPORTED;
    }
    return IMPORT_OK;
}

// The old key and certificate go before the file is opened, so after any failure, an unreadable
// file included, prikey and cert are null.
unsigned long ReadP12File(const char* path, const char* password) {
    FreeP12Globals();
    std::vector<unsigned char> bytes;
    if (path == nullptr || !ReadWholeFile(path, bytes)) return IMPORT_FILE_UNREADABLE;
    unsigned long rc = ReadP12Bytes(bytes.data(), bytes.size(), password);
    return rc;
}

// True means the import may go on. False means the certificate is already on the token: notify has
// been told and g_bNoSaveCert is set for the caller to read.
bool SaveSameCert2Token(const CertValueList& certs, const unsigned char* der, std::size_t length,
                        ImportNotify* notify) {
    g_bNoSaveCert = false;
    if (certs.empty() || !CertInList(certs, der, length)) return true;
    if (notify != nullptr) notify->OnDuplicateCert();
    g_bNoSaveCert = true;
    return false;
}

namespace {

// The RSA key templates carry CKA_LOCAL = false, which PKCS#11 lets only the
// token set (a conforming token refuses it with CKR_ATTRIBUTE_READ_ONLY), and
// the EC private key carries CKA_EC_POINT, which PKCS#11 does not define for
// private keys (CKR_ATTRIBUTE_TYPE_INVALID). Both are sent as the token
// maker's library expects them and dropped only when a token refuses them.

SecureBytes KeyParam(EVP_PKEY* key, const char* name) {
    // Starting from null makes OpenSSL allocate the number, which bn then owns. A parameter the
    // key does not have gives empty bytes, and callers test for that where they cannot do without
    // the value.
    BIGNUM* raw = nullptr;
    if (key == nullptr || EVP_PKEY_get_bn_param(key, name, &raw) != 1) return SecureBytes();
    BnPtr bn(raw);
    return BnBytes(bn.get());
}

// Turns the token's answer into the save functions' true or false. Full memory is stored as the
// importer's own code, and a failed create resets the handle so that RollBack skips it.
bool Created(CK_RV r, CK_OBJECT_HANDLE* handle, CK_RV* rv) {
    *rv = r == CKR_DEVICE_MEMORY ? IMPORT_NO_SPACE : r;
    if (r != CKR_OK) *handle = 0;
    return r == CKR_OK;
}

}  // namespace

// False with *rv still 0 means the save stopped before the token was asked to create anything;
// otherwise *rv holds the answer. The subject is taken from cert, so both globals must be loaded.
bool SavePriKey(const std::string& id, std::string label, CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session,
                CK_OBJECT_HANDLE* handle, CK_RV* rv) {
    *handle = 0;
    *rv = 0;
    if (prikey == nullptr || EVP_PKEY_get_base_id(prikey) != EVP_PKEY_RSA) return false;
    SecureBytes d = KeyParam(prikey, OSSL_PKEY_PARAM_RSA_D);
    // The private exponent is tested before the template is built, so a key without one creates no
    // object.
    if (d.empty()) return false;
    P11Template t;
    t.ULong(CKA_CLASS, CKO_PRIVATE_KEY)
        .Bool(CKA_TOKEN, true)
        .Bool(CKA_PRIVATE, true)
        .Text(CKA_LABEL, label)
        .ULong(CKA_KEY_TYPE, CKK_RSA)
        .Text(CKA_ID, id)
        .Bool(CKA_LOCAL, false)
        .Bytes(CKA_SUBJECT, SubjectDer(cert))
        .Bytes(CKA_MODULUS, KeyParam(prikey, OSSL_PKEY_PARAM_RSA_N))
        .Bytes(CKA_PUBLIC_EXPONENT, KeyParam(prikey, OSSL_PKEY_PARAM_RSA_E))
        .Bytes(CKA_PRIVATE_EXPONENT, d)
        .Bytes(CKA_PRIME_1, KeyParam(prikey, OSSL_PKEY_PARAM_RSA_FACTOR1))
        .Bytes(CKA_PRIME_2, KeyParam(prikey, OSSL_PKEY_PARAM_RSA_FACTOR2))
        .Bytes(CKA_EXPONENT_1, KeyParam(prikey, OSSL_PKEY_PARAM_RSA_EXPONENT1))
        .Bytes(CKA_EXPONENT_2, KeyParam(prikey, OSSL_PKEY_PARAM_RSA_EXPONENT2))
        .Bytes(CKA_COEFFICIENT, KeyParam(prikey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
    return Created(CreateObjectWithout(fn, session, t, handle, CKA_LOCAL, CKR_ATTRIBUTE_READ_ONLY), handle, rv);
}

// Writes the certificate under the same id and label as the keys, which is how applications find
// the key belonging to it.
bool SaveCert(const std::string& id, std::string label, CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session,
              CK_OBJECT_HANDLE* handle, CK_RV* rv) {
    *handle = 0;
    *rv = 0;
    std::vector<unsigned char> der = CertDer(cert);
    if (der.empty()) return false;
    P11Template t;
    FillCertTemplate(t, cert, der, label, id);
    return Created(CreateObject(fn, session, t, handle), handle, rv);
}

bool SavePubKey(const std::string& id, std::string label, CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session,
                CK_OBJECT_HANDLE* handle, CK_RV* rv) {
    *handle = 0;
    *rv = 0;
    // Modulus and exponent come from the certificate, not from prikey. They are the same numbers,
    // since ReadP12Bytes has already checked that the two match. The key is borrowed from cert and
    // not freed here.
    EVP_PKEY* pub = cert != nullptr ? X509_get0_pubkey(cert) : nullptr;
    SecureBytes n = KeyParam(pub, OSSL_PKEY_PARAM_RSA_N), e = KeyParam(pub, OSSL_PKEY_PARAM_RSA_E);
    if (n.empty() || e.empty()) return false;
    P11Template t;
    t.ULong(CKA_CLASS, CKO_PUBLIC_KEY)
        .Bool(CKA_TOKEN, true)
        .Bool(CKA_PRIVATE, false)
        .Text(CKA_LABEL, label)
        .ULong(CKA_KEY_TYPE, CKK_RSA)
        .Text(CKA_ID, id)
        .Bool(CKA_LOCAL, false)
        .Bytes(CKA_SUBJECT, SubjectDer(cert))
        .Bytes(CKA_MODULUS, n)
        .Bytes(CKA_PUBLIC_EXPONENT, e);
    return Created(CreateObjectWithout(fn, session, t, handle, CKA_LOCAL, CKR_ATTRIBUTE_READ_ONLY), handle, rv);
}

namespace {

// Translates the first failed write into a code that has a message. Answers not listed end as
// IMPORT_NO_SPACE, including the 0 of a save that stopped before reaching the token.
unsigned long MapP12Failure(CK_RV rv) {
    switch (rv) {
        case CKR_GENERAL_ERROR:
        case CKR_DEVICE_ERROR:
        case CKR_TEMPLATE_INCONSISTENT:
            return IMPORT_UNSUPPORTED;
        case CKR_KEY_SIZE_RANGE:
        case CKR_MECHANISM_PARAM_INVALID:
            return IMPORT_RSA_SIZE;
        case CKR_KEY_TYPE_INCONSISTENT:
            return IMPORT_KEY_TYPE;
        case CKR_PIN_INCORRECT:
            return IMPORT_WRONG_PASSWORD;
        case CKR_USER_NOT_LOGGED_IN:
            return IMPORT_NOT_LOGGED_IN;
        default:
            return IMPORT_NO_SPACE;
    }
}

// Frees the key and certificate when an import ends, whatever the outcome.
struct P12GlobalsRelease {
    ~P12GlobalsRelease() { FreeP12Globals(); }
};

}  // namespace

unsigned long ImportP12(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, const char* path, void*,
                        const char* password, CertValueList certs, ImportNotify* notify) {
    // The flag tells about this import only, whatever the last one found.
    g_bNoSaveCert = false;
    // Declared before the file is read, so each return below frees the private key.
    P12GlobalsRelease release;
    const std::string id = NewKeyPairId();
    unsigned long rc = ReadP12File(path, password);
    if (rc != IMPORT_OK) return rc;
    std::vector<unsigned char> der = CertDer(cert);
    // A duplicate ends here with IMPORT_OK before anything has been written, so there is nothing
    // to roll back.
    if (!SaveSameCert2Token(certs, der.data(), der.size(), notify)) return IMPORT_OK;
    std::string label;
    if (GetCertLabel(cert, label) != 0) return IMPORT_UNSUPPORTED;

    // Read before the first write, while the token still answers: if it is pulled midway, the
    // journal needs the serial number to know which token the leftovers are on.
    const std::string serial = TokenSerial(fn, session);
    CK_OBJECT_HANDLE hPri = 0, hCert = 0, hPub = 0;
    CK_RV rv = 0;
    // The chain stops at the first failure and later handles stay 0. If SaveCert fails, only hPri
    // is set, and the private key is the one object RollBack has to destroy.
    if (SavePriKey(id, label, fn, session, &hPri, &rv) && SaveCert(id, label, fn, session, &hCert, &rv) &&
        SavePubKey(id, label, fn, session, &hPub, &rv))
        return IMPORT_OK;
    // The last argument of PendingCert is true because id was made for this import alone, so keys
    // found under it later can be removed too.
    if (!RollBack(fn, session, serial, {hPri, hPub, hCert}, {PendingCert(id, der, true)}, rv) && notify != nullptr)
        notify->OnJournalUnwritable();
    return MapP12Failure(rv);
}

// Returns 0 for an EC key, 1 for another key type, or the read error. Nothing stays loaded
// afterwards, so the importer needs the password again.
unsigned long IsECCPfx(const char* path, const char* password) {
    unsigned long rc = ReadP12File(path, password);
    if (rc != IMPORT_OK) return rc;
    bool ec = EVP_PKEY_get_base_id(prikey) == EVP_PKEY_EC;
    FreeP12Globals();  // the importer reads the file again
    return ec ? 0 : 1;
}

// Writes the public key from the certificate and leaves its encoded point for ImportECPrivateKey.
// CKR_OK with *handle still 0 means no usable EC point was found; ImportEC notices this by the
// handle.
CK_RV ImportECPublicKey(const std::string& id, std::string label, CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session,
                        CK_OBJECT_HANDLE* handle) {
    *handle = 0;
    if (cert == nullptr) return CKR_OK;
    EVP_PKEY* pub = X509_get0_pubkey(cert);
    if (pub == nullptr || EVP_PKEY_get_base_id(pub) != EVP_PKEY_EC) return CKR_OK;
    std::size_t len = 0;
    // The first call has no buffer and only asks for the size; the second one below fetches the
    // point.
    if (EVP_PKEY_get_octet_string_param(pub, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &len) != 1 || len == 0)
        return CKR_OK;
    std::vector<unsigned char> point(len + 1, 0);
    if (EVP_PKEY_get_octet_string_param(pub, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), len, &len) != 1 ||
        len == 0)
        return CKR_OK;
    // OCTET STRING: tag, DER length (one byte up to 127), the point.
    FreeEcPoint();
    ecPointvalueAsn1Der.push_back(0x04);
    // Lengths from 128 to 255 need the extra byte 0x81 in front, and longer points are not
    // written. An uncompressed P-256 point has 65 bytes, giving 0x04, 0x41 and the point: 67 bytes
    // in all.
    if (len > 127) {
        if (len > 255) return CKR_OK;
        ecPointvalueAsn1Der.push_back(0x81);
    }
    ecPointvalueAsn1Der.push_back(static_cast<unsigned char>(len));
    // The buffer is one byte larger than the point, so the copy ends at len and not at the end of
    // the buffer.
    ecPointvalueAsn1Der.insert(ecPointvalueAsn1Der.end(), point.begin(), point.begin() + len);
    ecPointLength = ecPointvalueAsn1Der.size();

    P11Template t;
    t.ULong(CKA_CLASS, CKO_PUBLIC_KEY)
        .Bool(CKA_TOKEN, true)
        .Bool(CKA_PRIVATE, false)
        .Text(CKA_LABEL, label)
        .ULong(CKA_KEY_TYPE, CKK_EC)
        .Text(CKA_ID, id)
        .Bytes(CKA_SUBJECT, SubjectDer(cert))
        .Bytes(CKA_EC_PARAMS, kP256Params, sizeof kP256Params)
        .Bytes(CKA_EC_POINT, ecPointvalueAsn1Der)
        .Bool(CKA_ENCRYPT, true)
        .Bool(CKA_VERIFY, true);
    return CreateObject(fn, session, t, handle);
}

// Must follow ImportECPublicKey, whose encoded point goes into this template. Without an EC
// private value nothing is created, and CKR_OK comes back with *handle at 0.
CK_RV ImportECPrivateKey(const std::string& id, std::string label, CK_FUNCTION_LIST* fn,
                         CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* handle) {
    *handle = 0;
    CK_RV rv = CKR_OK;
    SecureBytes scalar = prikey != nullptr && EVP_PKEY_get_base_id(prikey) == EVP_PKEY_EC
                             ? KeyParam(prikey, OSSL_PKEY_PARAM_PRIV_KEY)
                             : SecureBytes();
    if (!scalar.empty()) {
        P11Template t;
        t.ULong(CKA_CLASS, CKO_PRIVATE_KEY)
            .Bool(CKA_TOKEN, true)
            .Bool(CKA_PRIVATE, true)
            .Text(CKA_LABEL, label)
            .ULong(CKA_KEY_TYPE, CKK_EC)
            .Text(CKA_ID, id)
            .Bytes(CKA_SUBJECT, SubjectDer(cert))
            .Bool(CKA_DERIVE, true)
            .Bytes(CKA_EC_POINT, ecPointvalueAsn1Der)
            .Bool(CKA_DECRYPT, true)
            .Bool(CKA_SIGN, true)
            .Bytes(CKA_EC_PARAMS, kP256Params, sizeof kP256Params)
            .Bytes(CKA_VALUE, scalar);
        // Should the token refuse CKA_EC_POINT on a private key with this answer, the object is
        // created without that attribute.
        rv = CreateObjectWithout(fn, session, t, handle, CKA_EC_POINT, CKR_ATTRIBUTE_TYPE_INVALID);
    }
    // The point has served both keys by now and is wiped whether or not the create succeeded.
    FreeEcPoint();
    return rv;
}

// Creates the certificate object after checking how many certificates already carry this id. Any
// nonzero return makes ImportEC roll back.
CK_RV ImportECCert(const std::string& id, std::string label, CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session,
                   CK_OBJECT_HANDLE* handle, const CertValueList&) {
    *handle = 0;
    if (cert == nullptr) return 1401;
    // Read as the RSA import reads it: a certificate whose subject has no
    // commonName (labelled by another name entry) is as good as any.
    const std::vector<unsigned char> der = CertDer(cert), subject = SubjectDer(cert), issuer = IssuerDer(cert),
                                     serial = SerialDer(cert);
    if (der.empty() || subject.empty() || issuer.empty() || serial.empty()) return 0xFFFFFFFF;
    // Only an empty label from the caller is replaced, by the name read from the certificate; a
    // given label is kept.
    if (label.empty()) {
        CX509Cert x;
        if (x.Parse(cert) == 0 && x.Valid()) label = x.GetCnName();
    }

    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_BBOOL tokenTrue = CK_TRUE;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &cls, sizeof cls},
                             {CKA_TOKEN, &tokenTrue, sizeof tokenTrue},
                             {CKA_ID, const_cast<char*>(id.data()), static_cast<CK_ULONG>(id.size())}};
    CK_RV rv = fn->C_FindObjectsInit(session, search, 3);
    if (rv != CKR_OK) return rv;
    // Room for two handles is enough, since the code only has to tell more than one match from one
    // or none.
    CK_OBJECT_HANDLE found[2];
    CK_ULONG count = 0;
    rv = fn->C_FindObjects(session, found, 2, &count);
    // Closed even when the search failed, because an open search would block the next one in this
    // session.
    fn->C_FindObjectsFinal(session);
    if (rv != CKR_OK) return rv;
    if (count > 1) return 1;

    P11Template t;
    t.ULong(CKA_CLASS, CKO_CERTIFICATE)
        .Bool(CKA_TOKEN, true)
        .Text(CKA_LABEL, label)
        .ULong(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .Bytes(CKA_SUBJECT, subject)
        .Bytes(CKA_ISSUER, issuer)
        .Bytes(CKA_SERIAL_NUMBER, serial)
        .Bytes(CKA_VALUE, der)
        .Text(CKA_ID, id);
    return CreateObject(fn, session, t, handle);
}

// Works like ImportP12 but accepts only P-256 and writes in the order public key, private key,
// certificate.
unsigned long ImportEC(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, const char* path, void*,
                       const char* password, CertValueList certs, ImportNotify* notify) {
    g_bNoSaveCert = false;
    P12GlobalsRelease release;
    const std::string id = NewKeyPairId();
    unsigned long rc = ReadP12File(path, password);
    if (rc != IMPORT_OK) return rc;
    // Only P-256 keys: the objects carry the P-256 curve identifier.
    char curve[64] = {0};
    // OpenSSL names this curve "prime256v1", which OBJ_sn2nid turns into the expected number. A
    // key on another curve, or one whose group has no name, stops here before the token is
    // touched.
    if (EVP_PKEY_get_base_id(prikey) != EVP_PKEY_EC ||
        EVP_PKEY_get_utf8_string_param(prikey, OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve, nullptr) != 1 ||
        OBJ_sn2nid(curve) != NID_X9_62_prime256v1)
        return IMPORT_KEY_TYPE;
    std::vector<unsigned char> der = CertDer(cert);
    if (!SaveSameCert2Token(certs, der.data(), der.size(), notify)) return IMPORT_OK;
    std::string label;
    if (GetCertLabel(cert, label) != 0) return IMPORT_UNSUPPORTED;

    const std::string serial = TokenSerial(fn, session);
    CK_OBJECT_HANDLE hPub = 0, hPri = 0, hCert = 0;
    CK_RV rv = ImportECPublicKey(id, label, fn, session, &hPub);
    if (rv == CKR_OK) {
        std::printf("\n=====================================okokr===================================\n");
        rv = ImportECPrivateKey(id, label, fn, session, &hPri);
    }
    if (rv == CKR_OK) {
        std::printf("\n=====================================okokr===================================\n");
        rv = ImportECCert(id, label, fn, session, &hCert, certs);
    }
    if (rv == CKR_OK) std::printf("\n=====================================okokr===================================\n");
    // The handles decide, not rv, because the key functions can return CKR_OK without creating an
    // object. With an empty private value, for example, hPri stays 0 while the other two are set,
    // and both are then rolled back.
    if (hPub != 0 && hPri != 0 && hCert != 0) return IMPORT_OK;
    std::printf("\n=====================================error===================================\n");
    std::fflush(stdout);
    // The private key is listed first, so it is the first to be destroyed. Handles still at 0 are
    // skipped.
    if (!RollBack(fn, session, serial, {hPri, hPub, hCert}, {PendingCert(id, der, true)}, rv) && notify != nullptr)
        notify->OnJournalUnwritable();
    // Unlike ImportP12, the token's answer is not translated: rv goes only to RollBack, and each
    // failed write gets this one code.
    return IMPORT_NO_SPACE;
}
