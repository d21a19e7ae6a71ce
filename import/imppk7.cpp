/*
 * Turns a PKCS#7 container into certificate objects on a token, all or none. ImportP7 finds out
 * the encoding, one of the readers decodes the bytes into m_p7, and the certificates of that
 * structure go to the token one at a time through m_current, which SaveCert reads. Handles and IDs
 * are gathered along the way so that the first failure can undo the earlier writes.
 */
#include "imppk7.h"

#include <openssl/pem.h>

#include "import_journal.h"

using namespace keydesk::import;

unsigned long CImportP7::ReadP7File_DER(const std::string& path, unsigned long spaceLimit) {
    std::vector<unsigned char> bytes;
    if (!ReadWholeFile(path, bytes)) return IMPORT_FILE_UNREADABLE;
    return ReadP7Bytes(bytes, true, spaceLimit);
}

unsigned long CImportP7::ReadP7File_B64(const std::string& path, unsigned long spaceLimit) {
    std::vector<unsigned char> bytes;
    if (!ReadWholeFile(path, bytes)) return IMPORT_FILE_UNREADABLE;
    return ReadP7Bytes(bytes, false, spaceLimit);
}

unsigned long CImportP7::ReadP7Bytes(const std::vector<unsigned char>& bytes, bool der, unsigned long spaceLimit) {
    // The PEM reader takes a PKCS#7 structure under the "CERTIFICATE" label.
    return _Decode(bytes, der, spaceLimit, d2i_PKCS7, PEM_read_bio_PKCS7, m_p7);
}

// The set belongs to m_p7: callers must not free it or use it once m_p7 lets go of the structure.
// d is a union, so the type has to be checked before one of its members is touched.
STACK_OF(X509) * CImportP7::Certificates() const {
    if (!m_p7) return nullptr;
    int type = OBJ_obj2nid(m_p7->type);
    if (type == NID_pkcs7_signed && m_p7->d.sign != nullptr) return m_p7->d.sign->cert;
    if (type == NID_pkcs7_signedAndEnveloped && m_p7->d.signed_and_enveloped != nullptr)
        return m_p7->d.signed_and_enveloped->cert;
    return nullptr;
}

// Needs m_current, which is set only while ImportP7's loop runs.
unsigned long CImportP7::SaveCert(const unsigned char uuid[16], std::string& label, CK_FUNCTION_LIST* fn,
                                  CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* handle, ImportNotify* notify,
                                  std::string* idOut) {
    return _SaveCertObject(m_current, false, uuid, label, fn, session, handle, notify, idOut);
}

unsigned long CImportP7::ImportP7(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, unsigned long spaceLimit,
                                  const std::string& path, ImportNotify* notify) {
    bool isDer = false;
    unsigned long rc = DetectCertEncoding(path, &isDer);
    if (rc != IMPORT_OK) return rc;
    rc = isDer ? ReadP7File_DER(path, spaceLimit) : ReadP7File_B64(path, spaceLimit);
    if (rc != IMPORT_OK) return rc;
    STACK_OF(X509)* certs = Certificates();
    // An empty set would write nothing and still be a success.
    if (certs == nullptr || sk_X509_num(certs) <= 0) return IMPORT_UNSUPPORTED;

    const std::string serial = TokenSerial(fn, session);
    std::vector<CK_OBJECT_HANDLE> created;
    std::vector<PendingImport> pending;
    for (int i = 0; i < sk_X509_num(certs); ++i) {
        m_current = sk_X509_value(certs, i);
        unsigned char uuid[16];
        MakeTimeUuid(uuid);
        std::string label, id;
        CK_OBJECT_HANDLE handle = 0;
        rc = SaveCert(uuid, label, fn, session, &handle, notify, &id);
        // A success with handle 0 enters neither list, so a rollback gets no record of it. If the
        // third of three certificates fails after two new objects, created holds two handles and
        // pending three entries, provided the failed write gave back an ID.
        if (rc == IMPORT_OK && handle != 0) {
            created.push_back(handle);
            pending.push_back(PendingCert(id, CertDer(m_current), false));
        } else if (rc != IMPORT_OK) {
            // The failed write may have landed.
            if (!id.empty()) pending.push_back(PendingCert(id, CertDer(m_current), false));
            if (!RollBack(fn, session, serial, created, pending, rc) && notify != nullptr)
                notify->OnJournalUnwritable();
            m_current = nullptr;
            return rc;
        }
    }
    m_current = nullptr;
    return IMPORT_OK;
}
