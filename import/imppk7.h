// PKCS#7 import (".p7b"): every certificate of a signedData (or
// signedAndEnvelopedData) certificate set, DER or Base64 text, all or none.
#pragma once

#include "impcer.h"

class CImportP7 : public CImportCertFamily {
public:
    explicit CImportP7(CertValueList certs) : CImportCertFamily(std::move(certs)) {}

    unsigned long ImportP7(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, unsigned long spaceLimit,
                           const std::string& path, ImportNotify* notify);
    unsigned long ReadP7File_DER(const std::string& path, unsigned long spaceLimit);
    unsigned long ReadP7File_B64(const std::string& path, unsigned long spaceLimit);
    // The two readers on a file's bytes already read.
    unsigned long ReadP7Bytes(const std::vector<unsigned char>& bytes, bool der, unsigned long spaceLimit);
    // Saves m_current (the fixed text and UUID bytes as CKA_ID).
    unsigned long SaveCert(const unsigned char uuid[16], std::string& label, CK_FUNCTION_LIST* fn,
                           CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* handle, ImportNotify* notify,
                           std::string* idOut = nullptr);

    // The certificate set of the structure read; null when there is none or
    // the content type carries none.
    STACK_OF(X509) * Certificates() const;

private:
    keydesk::import::P7Ptr m_p7;
    X509* m_current = nullptr;  // points into m_p7
};
