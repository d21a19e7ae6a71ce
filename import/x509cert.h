// X.509 certificate reader: the DER pieces a PKCS#11 certificate object
// needs, and the label rule for imported objects and certificate groups.
// Model code: OpenSSL only, no windows.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <string>

// Result codes of CX509Cert (0 is success).
enum : std::uint32_t {
    X509CERT_OK = 0,
    X509CERT_NO_INPUT = 4694,
    X509CERT_NOT_DER = 4695,
    X509CERT_NO_SUBJECT = 4696,
    X509CERT_NO_ISSUER = 4697,
    X509CERT_NO_SERIAL = 4698,
    X509CERT_NO_CN = 4699,
    X509CERT_NO_PUBKEY = 4700,
    X509CERT_NO_MEMORY = 4701,
};

// One decoded certificate. Every buffer is owned by the object and stays
// valid until the next Parse, DestroyAllInfo or destruction.
class CX509Cert {
public:
    CX509Cert() = default;
    virtual ~CX509Cert();
    CX509Cert(const CX509Cert&) = delete;
    CX509Cert& operator=(const CX509Cert&) = delete;

    // A DER certificate. Null or empty input returns 4694 and leaves the
    // object as it was. The public key is read as an RSA modulus; a
    // certificate with another key type fails with 4700.
    std::uint32_t Parse(const unsigned char* data, std::uint32_t length);
    // An OpenSSL certificate (not consumed). The public key is not read.
    std::uint32_t Parse(X509* cert);

    std::uint32_t GetX509SubjectName(X509* cert);
    std::uint32_t GetX509IssuerName(X509* cert);
    std::uint32_t GetX509SerialNumber(X509* cert);
    std::uint32_t GetX509PublicKey(X509* cert);

    // Value, common name, subject, issuer and serial number present.
    bool Valid() const;

    const char* GetCnName() const { return m_cnName; }
    const unsigned char* GetSubjectName() const { return m_subject; }
    std::uint32_t GetSubjectNameLength() const { return m_subjectLen; }
    const unsigned char* GetIssuerName() const { return m_issuer; }
    std::uint32_t GetIssuerNameLength() const { return m_issuerLen; }
    const unsigned char* GetSerialNumber() const { return m_serial; }
    std::uint32_t GetSerialNumberLength() const { return m_serialLen; }
    const unsigned char* GetPublicKey() const { return m_pubKey; }
    std::uint32_t GetPublicKeyLength() const { return m_pubKeyLen; }
    const unsigned char* GetCertValue() const { return m_value; }
    std::uint32_t GetCertValueLength() const { return m_valueLen; }

    void DestroyAllInfo();

private:
    std::uint32_t _ParseDecoded(X509* cert, bool withPublicKey);

    char* m_cnName = nullptr;
    unsigned char* m_value = nullptr;
    std::uint32_t m_valueLen = 0;
    unsigned char* m_subject = nullptr;
    std::uint32_t m_subjectLen = 0;
    unsigned char* m_issuer = nullptr;
    std::uint32_t m_issuerLen = 0;
    unsigned char* m_serial = nullptr;
    std::uint32_t m_serialLen = 0;
    unsigned char* m_pubKey = nullptr;
    std::uint32_t m_pubKeyLen = 0;
};

// The certificate label: "<subject>'s <issuer> ID", the subject taken from
// the first of CN, O, emailAddress, C, ST, L, OU and the issuer from O, else
// CN. Returns 0 on success, 1 on failure; on failure the label keeps what was
// built so far (empty when the subject part failed). Texts are UTF-8.
int GetCertLabel(X509* cert, std::string& label);
