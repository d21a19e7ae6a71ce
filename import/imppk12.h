// PKCS#12 import (".pfx", ".p12"): the reader with its bag rules, the RSA
// key pair import (private key, certificate, public key) and the EC key pair
// import (P-256). All or nothing: a failed write destroys what this import
// wrote. Model code: OpenSSL and PKCS#11 only, no windows.
#pragma once

#include <openssl/pkcs12.h>

#include <string>
#include <vector>

#include "import_common.h"

// Results of the last ReadP12File: the private key and its certificate. The
// next read replaces them; FreeP12Globals wipes and frees them.
extern PKCS12* p12;
extern EVP_PKEY* prikey;
extern X509* cert;
// The last duplicate check found the certificate on the token.
extern bool g_bNoSaveCert;
// The EC point encoding (04, length, point) between the public-key and the
// private-key steps of one EC import.
extern std::vector<unsigned char> ecPointvalueAsn1Der;
extern std::size_t ecPointLength;

// The most iterations a PKCS#12 file may ask for, for its MAC or for any of
// its key derivations. The file is read up to four times per import and a
// count is work the file's author chooses: above the bound the file is
// refused (4) instead of holding the window for minutes. Exporters use 2048
// to a few hundred thousand.
constexpr long kMaxP12Iterations = 1000000;

// 0, 1 (wrong password), 3 (file cannot be opened) or 4 (not a usable file:
// not PKCS#12, no key with a matching certificate, a key neither RSA nor EC,
// more iterations than kMaxP12Iterations).
unsigned long ReadP12File(const char* path, const char* password);
// The same from bytes in memory (the fuzz target and ReadP12File use it).
unsigned long ReadP12Bytes(const unsigned char* data, std::size_t length, const char* password);
void FreeP12Globals();

// 1 on success, 0 on failure. ca receives the certificates that are not the
// key's (created when null).
int PKCS12_parse_halden(PKCS12* p12File, const char* pass, EVP_PKEY** pkey, X509** certOut,
                        STACK_OF(X509) * *ca);
// Match flags of the bag rules.
enum { P12_MATCH_KEY = 1, P12_MATCH_CERT = 2 };
int parse_bag_halden_key(PKCS12_SAFEBAG* bag, const char* pass, int passlen, EVP_PKEY** pkey, X509** certOut,
                         STACK_OF(X509) * ocerts, ASN1_OCTET_STRING** keyid, int* keymatch);
int parse_bag_halden_cer(PKCS12_SAFEBAG* bag, const char* pass, int passlen, EVP_PKEY** pkey, X509** certOut,
                         STACK_OF(X509) * ocerts, ASN1_OCTET_STRING** keyid, int* keymatch);

// The RSA import. reserved is not used.
unsigned long ImportP12(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, const char* path, void* reserved,
                        const char* password, CertValueList certs, ImportNotify* notify);
bool SavePriKey(const std::string& id, std::string label, CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session,
                CK_OBJECT_HANDLE* handle, CK_RV* rv);
bool SaveCert(const std::string& id, std::string label, CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session,
              CK_OBJECT_HANDLE* handle, CK_RV* rv);
bool SavePubKey(const std::string& id, std::string label, CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session,
                CK_OBJECT_HANDLE* handle, CK_RV* rv);
bool SaveSameCert2Token(const CertValueList& certs, const unsigned char* der, std::size_t length,
                        ImportNotify* notify);

// 0 when the file's private key is an EC key, 1 for another (RSA) key, else
// ReadP12File's result. Frees what it read.
unsigned long IsECCPfx(const char* path, const char* password);
// The EC import: 0, 1, 3, 4 from reading, 8 for a curve other than P-256,
// 2 when a write failed (after clean-up).
unsigned long ImportEC(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, const char* path, void* reserved,
                       const char* password, CertValueList certs, ImportNotify* notify);
CK_RV ImportECPublicKey(const std::string& id, std::string label, CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session,
                        CK_OBJECT_HANDLE* handle);
CK_RV ImportECPrivateKey(const std::string& id, std::string label, CK_FUNCTION_LIST* fn,
                         CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* handle);
CK_RV ImportECCert(const std::string& id, std::string label, CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session,
                   CK_OBJECT_HANDLE* handle, const CertValueList& certs);
