/*
 * Brings one X.509 certificate from a file onto a PKCS#11 token. The first bytes of the file
 * choose between DER and text, the reader leaves the decoded certificate in m_cert, and
 * _SaveCertObject turns it into a token object. That object takes over the CKA_ID of a matching
 * public key on the token, so that programs can pair the two, or gets an identifier made from a
 * UUID. SaveCert uses what the last successful read left, so a read must come first. The duplicate
 * flag and m_tokenValue describe the latest save and tell apart results that share a code.
 */
#include "impcer.h"

#include <openssl/pem.h>
#include <openssl/core_names.h>

#include <cstdio>

#include "import_journal.h"
#include "x509cert.h"

using namespace keydesk::import;
using keydesk::SecureBytes;

bool CImportCertFamily::SaveSameCert2Token(const CertValueList& certs, const unsigned char* der,
                                           std::size_t length, ImportNotify* notify) {
    // Reset on each call, so a duplicate met earlier does not mark this certificate too.
    m_noSaveSameCert = false;
    if (certs.empty() || !CertInList(certs, der, length)) return true;
    if (notify != nullptr) notify->OnDuplicateCert();
    m_noSaveSameCert = true;
    return false;
}

std::string CImportCertFamily::RebuildPemText(const std::vector<unsigned char>& fileBytes) {
    std::string text(fileBytes.begin(), fileBytes.end());
    text = text.substr(0, text.find('\0'));
    // Skips to the dashes after "BEGIN" whatever the label between them says. Bare Base64 holds no
    // dashes, so a chance "BEGIN" in it removes nothing.
    std::size_t begin = text.find("BEGIN");
    if (begin != std::string::npos) {
        std::size_t dashes = text.find("-----", begin);
        if (dashes != std::string::npos) text.erase(0, dashes + 5);
    }
    // The search runs backwards from the last "END" to the dashes before it, which cuts the
    // closing line and anything after it.
    std::size_t end = text.rfind("END");
    if (end != std::string::npos) {
        std::size_t dashes = text.rfind("-----", end);
        if (dashes != std::string::npos) text.erase(dashes);
    }
    std::string body;
    for (char c : text)
        if (c != '\r' && c != '\n') body += c;
    // Line ends go between the pieces only: a body of 150 characters becomes lines of 64, 64 and
    // 22.
    std::string lines;
    for (std::size_t i = 0; i < body.size(); i += 64) {
        if (i != 0) lines += "\r\n";
        lines += body.substr(i, 64);
    }
    return "-----BEGIN CERTIFICATE-----\r\n" + lines + "\r\n-----END CERTIFICATE-----";
}

// 0x30 is the DER tag of a SEQUENCE, and 0x82 says that two length bytes follow, as for contents
// of 256 to 65535 bytes. The same start in Base64 reads "MI", so such a file counts as text. On
// failure *isDer is left untouched.
unsigned long DetectCertEncoding(const std::string& path, bool* isDer) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return IMPORT_FILE_UNREADABLE;
    unsigned char head[3];
    std::size_t n = std::fread(head, 1, 3, f);
    std::fclose(f);
    if (n != 3) return IMPORT_FILE_UNREADABLE;
    *isDer = head[0] == 0x30 && head[1] == 0x82;
    return IMPORT_OK;
}

namespace {

// The CKA_ID of the first public key object matching the search; false when
// there is none or it cannot be read.
bool FindKeyId(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, P11Template& search, std::string& id) {
    if (fn->C_FindObjectsInit(session, search.data(), search.size()) != CKR_OK) return false;
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG count = 0;
    CK_RV rv = fn->C_FindObjects(session, &key, 1, &count);
    // Ends the search before the result is looked at, on failure too: a session allows one active
    // search, and the EC lookup may start a second one right after this.
    fn->C_FindObjectsFinal(session);
    if (rv != CKR_OK || count == 0) return false;

    // The first call, with a null pointer, only asks for the length; the second fetches the value.
    CK_ATTRIBUTE idAttr = {CKA_ID, nullptr, 0};
    if (fn->C_GetAttributeValue(session, key, &idAttr, 1) != CKR_OK ||
        idAttr.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return false;
    // The spare byte keeps the buffer non-empty for a zero-length identifier. For 20 bytes the
    // buffer has 21, and a reported length of 21 or more is refused.
    std::vector<unsigned char> value(idAttr.ulValueLen + 1, 0);
    idAttr.pValue = value.data();
    if (fn->C_GetAttributeValue(session, key, &idAttr, 1) != CKR_OK || idAttr.ulValueLen >= value.size())
        return false;
    // The whole identifier: one taken from a public key's hash holds zero
    // bytes, and a shortened copy would part the certificate from its key for
    // every program that compares CKA_ID values in full.
    id.assign(reinterpret_cast<const char*>(value.data()), idAttr.ulValueLen);
    return true;
}

}  // namespace

bool CImportCer::CheckCertImport(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, std::string& id,
                                 EVP_PKEY* pubKey) {
    id.clear();
    if (fn == nullptr || pubKey == nullptr) return false;
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    if (EVP_PKEY_get_base_id(pubKey) == EVP_PKEY_RSA) {
        BIGNUM* raw = nullptr;
        if (EVP_PKEY_get_bn_param(pubKey, OSSL_PKEY_PARAM_RSA_N, &raw) != 1) return false;
        // OpenSSL allocated the number because raw was null, so it has to be freed here.
        BnPtr n(raw);
        SecureBytes modulus = BnBytes(n.get());
        if (modulus.empty()) return false;
        P11Template search;
        search.ULong(CKA_CLASS, cls).Bool(CKA_TOKEN, true).ULong(CKA_KEY_TYPE, CKK_RSA).Bytes(CKA_MODULUS, modulus);
        return FindKeyId(fn, session, search, id);
    }
    // For other key types the caller falls back to the UUID identifier.
    if (EVP_PKEY_get_base_id(pubKey) != EVP_PKEY_EC) return false;
    // An EC key pair is found by its point: CKA_EC_POINT as PKCS#11 has it (a
    // DER OCTET STRING), or bare as some modules keep it.
    unsigned char point[256];
    std::size_t pointLen = 0;
    if (EVP_PKEY_get_octet_string_param(pubKey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point,
                                        &pointLen) != 1 ||
        pointLen == 0 || pointLen > 127)
        return false;
    // 0x04 is the OCTET STRING tag. A single length byte reaches only to 127, hence the limit
    // above. An uncompressed P-256 point of 65 bytes becomes 04 41 followed by the point.
    std::vector<unsigned char> wrapped = {0x04, static_cast<unsigned char>(pointLen)};
    wrapped.insert(wrapped.end(), point, point + pointLen);
    for (const std::vector<unsigned char>& value : {wrapped, std::vector<unsigned char>(point, point + pointLen)}) {
        // A new template for each form, since Bytes adds entries and would otherwise leave two
        // CKA_EC_POINT values in the search.
        P11Template search;
        search.ULong(CKA_CLASS, cls).Bool(CKA_TOKEN, true).ULong(CKA_KEY_TYPE, CKK_EC).Bytes(CKA_EC_POINT, value);
        if (FindKeyId(fn, session, search, id)) return true;
    }
    return false;
}

// The steps run from cheap to lasting: encode, duplicate check, label, identifier, and only then
// the write, so an early return leaves the token unchanged. A null cert encodes to nothing and
// ends as IMPORT_UNSUPPORTED.
unsigned long CImportCertFamily::_SaveCertObject(X509* cert, bool keyLookup, const unsigned char uuid[16],
                                                 std::string& label, CK_FUNCTION_LIST* fn,
                                                 CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* handle,
                                                 ImportNotify* notify, std::string* idOut) {
    *handle = 0;
    m_tokenValue = 0;
    label.clear();
    std::vector<unsigned char> der = CertDer(cert);
    if (der.empty()) return IMPORT_UNSUPPORTED;
    // A duplicate counts as success, with *handle 0 and an empty label; IsNoSaveSameCert tells it
    // from a real write.
    if (!SaveSameCert2Token(m_certs, der.data(), der.size(), notify)) return IMPORT_OK;
    if (GetCertLabel(cert, label) != 0) return IMPORT_NO_LABEL;

    // The UUID identifier also steps in when a key is found but its CKA_ID is empty.
    std::string id;
    if (!keyLookup || !CImportCer::CheckCertImport(fn, session, id, X509_get0_pubkey(cert)) || id.empty())
        id = CertUuidId(uuid);
    // Set before the write, so the caller knows the identifier even when creating the object
    // fails.
    if (idOut != nullptr) *idOut = id;

    P11Template t;
    FillCertTemplate(t, cert, der, label, id);
    CK_RV rv = CreateObject(fn, session, t, handle);
    if (rv == CKR_DEVICE_MEMORY) return IMPORT_NO_SPACE;
    // The raw value goes out as the result, and CKR_GENERAL_ERROR is 5, just like IMPORT_NO_LABEL;
    // a non-zero m_tokenValue shows that it is the PKCS#11 one. Success stores 0.
    m_tokenValue = rv;
    return rv;
}

unsigned long CImportCer::ReadCertFile_DER(const std::string& path, unsigned long spaceLimit) {
    std::vector<unsigned char> bytes;
    if (!ReadWholeFile(path, bytes)) return IMPORT_FILE_UNREADABLE;
    return ReadCertBytes(bytes, true, spaceLimit);
}

unsigned long CImportCer::ReadCertFile_B64(const std::string& path, unsigned long spaceLimit) {
    std::vector<unsigned char> bytes;
    if (!ReadWholeFile(path, bytes)) return IMPORT_FILE_UNREADABLE;
    return ReadCertBytes(bytes, false, spaceLimit);
}

// m_cert is replaced only after a successful decode, so a failed read keeps the earlier
// certificate. spaceLimit is held against the DER size or, for text, the rebuilt PEM, which is
// longer: 900 DER bytes make 1200 Base64 characters before line ends and armour.
unsigned long CImportCer::ReadCertBytes(const std::vector<unsigned char>& bytes, bool der,
                                        unsigned long spaceLimit) {
    return _Decode(bytes, der, spaceLimit, d2i_X509, PEM_read_bio_X509, m_cert);
}

unsigned long CImportCer::SaveCert(const unsigned char uuid[16], std::string& label, CK_FUNCTION_LIST* fn,
                                   CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* handle, ImportNotify* notify) {
    return _SaveCertObject(m_cert.get(), true, uuid, label, fn, session, handle, notify);
}

unsigned long CImportCer::ImportCer(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, unsigned long spaceLimit,
                                    const std::string& path, ImportNotify* notify) {
    bool isDer = false;
    unsigned long rc = DetectCertEncoding(path, &isDer);
    if (rc != IMPORT_OK) return rc;
    rc = isDer ? ReadCertFile_DER(path, spaceLimit) : ReadCertFile_B64(path, spaceLimit);
    if (rc != IMPORT_OK) return rc;
    // Made for every import, though it is used only if no key on the token supplies an identifier.
    unsigned char uuid[16];
    MakeTimeUuid(uuid);
    std::string label;
    CK_OBJECT_HANDLE handle = 0;
    return SaveCert(uuid, label, fn, session, &handle, notify);
}
