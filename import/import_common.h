// Shared pieces of the importers: result codes, the certificate value list,
// owning OpenSSL pointers, owning PKCS#11 templates, identifiers, the
// duplicate check and the notice an importer gives about a duplicate.
// Model code: OpenSSL and PKCS#11 only, no windows.
#pragma once

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkcs11.h"
#include "secure_buffer.h"

// Importer result codes (any other non-zero value is a PKCS#11 value).
enum ImportResult : unsigned long {
    IMPORT_OK = 0,
    IMPORT_WRONG_PASSWORD = 1,
    IMPORT_NO_SPACE = 2,
    IMPORT_FILE_UNREADABLE = 3,
    IMPORT_UNSUPPORTED = 4,
    IMPORT_NO_LABEL = 5,
    IMPORT_TOKEN_REMOVED = 6,
    IMPORT_RSA_SIZE = 7,
    IMPORT_KEY_TYPE = 8,
    IMPORT_NOT_LOGGED_IN = 11,
};

// DER values of the certificates already on the token.
using CertValueList = std::vector<std::vector<unsigned char>>;

// How an importer tells its caller about a certificate already on the token
// (the dialog shows message 5033, the command line prints it).
class ImportNotify {
public:
    virtual ~ImportNotify() = default;
    virtual void OnDuplicateCert() = 0;
    // A failed import could not remove what it wrote (the token went away)
    // and the journal that clears it later cannot be written: objects of
    // the import may stay on the token. The dialog and the command line
    // say so.
    virtual void OnJournalUnwritable() {}
};

namespace keydesk::import {

struct X509Free { void operator()(X509* p) const { X509_free(p); } };
struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct P12Free { void operator()(PKCS12* p) const { PKCS12_free(p); } };
struct P7Free { void operator()(PKCS7* p) const { PKCS7_free(p); } };
struct BioFree { void operator()(BIO* p) const { BIO_free(p); } };
struct BnFree { void operator()(BIGNUM* p) const { BN_clear_free(p); } };
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using P12Ptr = std::unique_ptr<PKCS12, P12Free>;
using P7Ptr = std::unique_ptr<PKCS7, P7Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// Loads the "default" and "legacy" providers once per process, so that RC2
// and 3DES protected files read. True when both are available.
bool LoadImportProviders();

// The DER encoding of a certificate, or empty.
std::vector<unsigned char> CertDer(X509* cert);
// The DER encoding of a certificate's subject / issuer Name or serial number.
std::vector<unsigned char> SubjectDer(X509* cert);
std::vector<unsigned char> IssuerDer(X509* cert);
std::vector<unsigned char> SerialDer(X509* cert);

// A big number as unsigned big-endian bytes without leading zeros, in a
// buffer that wipes itself.
SecureBytes BnBytes(const BIGNUM* bn);

// Whether der equals an entry of the list (same length and bytes).
bool CertInList(const CertValueList& list, const unsigned char* der, std::size_t length);

// 16 bytes of a fresh time-based UUID.
void MakeTimeUuid(unsigned char out[16]);
// The 36-character identifier text of an imported key pair.
std::string FormatUuidText(const unsigned char uuid[16]);
// The identifier text of a key pair about to be imported (a fresh time-based UUID).
std::string NewKeyPairId();
// The identifier of an imported certificate without a key: the fixed text
// followed by the UUID bytes up to their first zero byte.
std::string CertUuidId(const unsigned char uuid[16]);

// Reads a whole file; false when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::vector<unsigned char>& out);

// An attribute template that owns its values; key values are wiped.
class P11Template {
public:
    P11Template() = default;
    P11Template(const P11Template&) = delete;
    P11Template& operator=(const P11Template&) = delete;
    ~P11Template();
    P11Template& ULong(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
    P11Template& Bool(CK_ATTRIBUTE_TYPE type, bool value);
    P11Template& Bytes(CK_ATTRIBUTE_TYPE type, const void* data, std::size_t length);
    P11Template& Bytes(CK_ATTRIBUTE_TYPE type, const std::vector<unsigned char>& v) {
        return Bytes(type, v.data(), v.size());
    }
    P11Template& Bytes(CK_ATTRIBUTE_TYPE type, const SecureBytes& v) { return Bytes(type, v.data(), v.size()); }
    P11Template& Text(CK_ATTRIBUTE_TYPE type, const std::string& s) { return Bytes(type, s.data(), s.size()); }
    // Drops every entry of this type; false when there was none.
    bool Remove(CK_ATTRIBUTE_TYPE type);
    CK_ATTRIBUTE_PTR data();
    CK_ULONG size() const { return static_cast<CK_ULONG>(values_.size()); }

private:
    std::vector<CK_ATTRIBUTE_TYPE> types_;
    std::vector<SecureBytes> values_;
    std::vector<CK_ATTRIBUTE> attrs_;
};

// The certificate object template (class, token, not private, label, X.509
// type, subject, issuer, serial number, value, identifier) of a certificate
// whose DER value is der.
void FillCertTemplate(P11Template& t, X509* cert, const std::vector<unsigned char>& der, const std::string& label,
                      const std::string& id);

// C_CreateObject with the template; *handle is 0 on failure.
CK_RV CreateObject(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, P11Template& tmpl,
                   CK_OBJECT_HANDLE* handle);
// The same, for a template carrying an attribute that PKCS#11 does not allow
// there (the token maker's library takes it): when the token refuses it with
// refusal, the object is created once more without it.
CK_RV CreateObjectWithout(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, P11Template& tmpl,
                          CK_OBJECT_HANDLE* handle, CK_ATTRIBUTE_TYPE optional, CK_RV refusal);

}  // namespace keydesk::import
