// A certificate's details in readable form: subject, issuer, serial number,
// validity, key, key usages, alternative names and fingerprints. The texts of
// names, dates and extensions are OpenSSL's own printing, so they read as
// `openssl x509 -text` shows them. Model code: OpenSSL only, no windows.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace keydesk {

struct CertDetails {
    std::string subject;     // "CN = Alice, O = Example CA"
    std::string issuer;
    std::string serial;      // upper-case hex bytes joined by ':'
    std::string notBefore;   // "Dec 16 18:23:01 2026 GMT"
    std::string notAfter;
    bool validNow = false;   // notBefore <= now <= notAfter
    std::string keyType;     // "RSA", "EC", or the algorithm's short name
    int keyBits = 0;
    std::string curve;       // EC: "P-256" (NIST name) or the curve's short name
    std::string keyUsage;            // "Digital Signature, Key Encipherment"; "" without the extension
    std::string extendedKeyUsage;    // "TLS Web Server Authentication, ..."
    std::string subjectAltNames;     // "DNS:host, email:a@b"
    std::string sha1;        // upper-case hex bytes joined by ':'
    std::string sha256;
};

// Reads the details of a DER certificate; `now` decides validNow. False
// when the bytes are not a certificate.
bool ReadCertDetails(const std::vector<unsigned char>& der, CertDetails& out, std::time_t now);

// The key as one text: "RSA (2048 bits)", "EC P-256 (256 bits)".
std::string KeyText(const CertDetails& d);

// The rows the details dialog and `keydesk --show-cert` show, in order:
// the row's text number and English name, and its value. Values of absent
// extensions are empty (the caller shows its "none" text).
struct DetailRow {
    unsigned long number;
    const char* name;
    std::string value;
    bool yesNo = false;  // value is "1" or "0"
};
std::vector<DetailRow> DetailRows(const CertDetails& d);

}  // namespace keydesk
