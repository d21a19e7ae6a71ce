// Certificate-file import (".cer", ".crt"): one X.509 certificate, DER or
// Base64 text with or without PEM armour, written as one certificate object.
// CImportCertFamily holds what it shares with the PKCS#7 importer.
#pragma once

#include <openssl/pem.h>

#include <string>

#include "import_common.h"

// The shared half of the certificate and PKCS#7 importers.
class CImportCertFamily {
public:
    explicit CImportCertFamily(CertValueList certs) : m_certs(std::move(certs)) {}
    virtual ~CImportCertFamily() = default;

    // Duplicate check: clears the duplicate flag; when der is in the list,
    // tells notify, sets the flag and returns false (do not save).
    bool SaveSameCert2Token(const CertValueList& certs, const unsigned char* der, std::size_t length,
                            ImportNotify* notify);
    bool IsNoSaveSameCert() const { return m_noSaveSameCert; }
    // The PKCS#11 value with which the token refused the last certificate
    // object (0 when it did not); the result code then carries the same
    // value, which may look like one of the importer's own small codes.
    CK_RV TokenValue() const { return m_tokenValue; }

    // The Base64 text of a certificate file rebuilt as a PEM text under the
    // label "CERTIFICATE": armour lines and line ends removed, 64-character
    // lines. The text ends at the first zero byte.
    static std::string RebuildPemText(const std::vector<unsigned char>& fileBytes);

protected:
    // The PEM readers' password callback: never a password, so a text
    // that claims to be encrypted fails instead of prompting on the terminal.
    static int _NoPassphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*u*/) { return 0; }

    // Decodes a file's bytes as DER, or as Base64 text rebuilt as PEM; the
    // result codes of the readers (2 too large, 4 not decodable).
    template <typename T, typename Ptr>
    static unsigned long _Decode(const std::vector<unsigned char>& bytes, bool der, unsigned long spaceLimit,
                                 T* (*fromDer)(T**, const unsigned char**, long),
                                 T* (*fromPem)(BIO*, T**, pem_password_cb*, void*), Ptr& out) {
        Ptr decoded;
        if (der) {
            if (bytes.size() > spaceLimit) return IMPORT_NO_SPACE;
            const unsigned char* p = bytes.data();
            decoded.reset(fromDer(nullptr, &p, static_cast<long>(bytes.size())));
        } else {
            std::string pem = RebuildPemText(bytes);
            if (pem.size() > spaceLimit) return IMPORT_NO_SPACE;
            keydesk::import::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
            if (!bio) return IMPORT_NO_SPACE;
            decoded.reset(fromPem(bio.get(), nullptr, &_NoPassphrase, nullptr));
        }
        if (!decoded) return IMPORT_UNSUPPORTED;
        out = std::move(decoded);
        return IMPORT_OK;
    }

    // Writes one certificate object. With keyLookup the CKA_ID of an RSA
    // public key on the token with the certificate's modulus is used when
    // there is one; else the fixed text and the UUID bytes.
    unsigned long _SaveCertObject(X509* cert, bool keyLookup, const unsigned char uuid[16], std::string& label,
                                  CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* handle,
                                  ImportNotify* notify, std::string* idOut = nullptr);

    CertValueList m_certs;
    bool m_noSaveSameCert = false;
    CK_RV m_tokenValue = 0;
};

class CImportCer : public CImportCertFamily {
public:
    explicit CImportCer(CertValueList certs) : CImportCertFamily(std::move(certs)) {}

    // Reads the file at path (UTF-8) and writes its certificate; spaceLimit
    // is the token's free public memory. Returns an importer result code.
    unsigned long ImportCer(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, unsigned long spaceLimit,
                            const std::string& path, ImportNotify* notify);
    unsigned long ReadCertFile_DER(const std::string& path, unsigned long spaceLimit);
    unsigned long ReadCertFile_B64(const std::string& path, unsigned long spaceLimit);
    // The two readers on a file's bytes already read.
    unsigned long ReadCertBytes(const std::vector<unsigned char>& bytes, bool der, unsigned long spaceLimit);
    unsigned long SaveCert(const unsigned char uuid[16], std::string& label, CK_FUNCTION_LIST* fn,
                           CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* handle, ImportNotify* notify);
    // The whole CKA_ID of a public key object with pubKey's RSA modulus or EC
    // point; false when there is none.
    static bool CheckCertImport(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, std::string& id, EVP_PKEY* pubKey);

    X509* Cert() const { return m_cert.get(); }

private:
    keydesk::import::X509Ptr m_cert;
};

// The first three bytes of a file say DER (30 82) or text; 3 when the file
// cannot be opened or has fewer than three bytes, else 0 with *isDer set.
unsigned long DetectCertEncoding(const std::string& path, bool* isDer);
