/*
 * Decodes a DER certificate with OpenSSL and turns its parts into display texts. ReadCertDetails
 * fills a CertDetails through small helpers, most of which print into a memory BIO and copy the
 * text out. A part that is absent or cannot be printed becomes an empty string, so one odd field
 * does not spoil the rest. DetailRows then puts the texts into display order, with the key's parts
 * joined by KeyText.
 */
#include "cert_details.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace keydesk {

namespace {

struct X509Free { void operator()(X509* p) const { X509_free(p); } };
struct BioFree { void operator()(BIO* p) const { BIO_free(p); } };
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::string BioText(BIO* bio) {
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, so the text is copied before the BIO is freed.
    const long len = BIO_get_mem_data(bio, &data);
    return len > 0 && data != nullptr ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

std::string HexColons(const unsigned char* bytes, std::size_t n) {
    std::string out;
    // Two digits and the terminating NUL need three bytes. The bytes 0A FF come out as "0A:FF",
    // and no bytes as an empty string.
    char two[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02X", bytes[i]);
        if (i != 0) out += ':';
        out += two;
    }
    return out;
}

// A name as `openssl x509 -text` prints it ("CN = Alice, O = Example CA"),
// with texts in UTF-8.
std::string NameText(const X509_NAME* name) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || name == nullptr) return "";
    // With ESC_MSB cleared, a letter outside ASCII stays readable UTF-8 instead of turning into an
    // escape such as \C3\A9.
    const unsigned long flags = (XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) | ASN1_STRFLGS_UTF8_CONVERT;
    if (X509_NAME_print_ex(bio.get(), name, 0, flags) < 0) return "";
    return BioText(bio.get());
}

std::string TimeText(const ASN1_TIME* t) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || t == nullptr || ASN1_TIME_print(bio.get(), t) != 1) return "";
    return BioText(bio.get());
}

// An extension's value as OpenSSL prints it, on one line; "" without it.
std::string ExtensionText(X509* cert, int nid) {
    // -1 starts the search at the first extension. The extension found still belongs to the
    // certificate and is not freed here.
    const int at = X509_get_ext_by_NID(cert, nid, -1);
    if (at < 0) return "";
    X509_EXTENSION* ext = X509_get_ext(cert, at);
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || X509V3_EXT_print(bio.get(), ext, 0, 0) != 1) return "";
    std::string text = BioText(bio.get());
    // Multi-line values (rare) become one line.
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

std::string Fingerprint(X509* cert, const EVP_MD* md) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (X509_digest(cert, md, digest, &n) != 1) return "";
    return HexColons(digest, n);
}

void ReadKey(X509* cert, CertDetails& d) {
    // Borrowed from the certificate, so not freed. Without a readable key the type stays empty and
    // the bits stay 0.
    EVP_PKEY* key = X509_get0_pubkey(cert);
    if (key == nullptr) return;
    d.keyBits = EVP_PKEY_get_bits(key);
    const int id = EVP_PKEY_get_base_id(key);
    if (id == EVP_PKEY_RSA) {
        d.keyType = "RSA";
    } else if (id == EVP_PKEY_EC) {
        d.keyType = "EC";
        char group[80] = {0};
        std::size_t len = 0;
        if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) == 1) {
            // The group name prime256v1 becomes "P-256", while secp256k1 has no NIST name and is
            // kept as it is.
            const int nid = OBJ_sn2nid(group);
            const char* nist = nid != NID_undef ? EC_curve_nid2nist(nid) : nullptr;
            d.curve = nist != nullptr ? nist : group;
        }
    } else {
        const char* sn = OBJ_nid2sn(id);
        d.keyType = sn != nullptr ? sn : "?";
    }
}

}  // namespace

bool ReadCertDetails(const std::vector<unsigned char>& der, CertDetails& out, std::time_t now) {
    // Cleared first, so that details of an earlier certificate do not survive a failure.
    out = CertDetails();
    if (der.empty()) return false;
    // d2i_X509 advances the pointer it is given, hence the separate variable.
    const unsigned char* p = der.data();
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return false;
    out.subject = NameText(X509_get_subject_name(cert.get()));
    out.issuer = NameText(X509_get_issuer_name(cert.get()));
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
    if (serial != nullptr)
        out.serial = HexColons(ASN1_STRING_get0_data(serial), static_cast<std::size_t>(ASN1_STRING_length(serial)));
    const ASN1_TIME* from = X509_get0_notBefore(cert.get());
    const ASN1_TIME* to = X509_get0_notAfter(cert.get());
    out.notBefore = TimeText(from);
    out.notAfter = TimeText(to);
    std::time_t at = now;
    // X509_cmp_time returns 0 for a time it cannot read. That passes neither comparison, so such a
    // certificate counts as not valid now.
    out.validNow = from != nullptr && to != nullptr && X509_cmp_time(from, &at) < 0 && X509_cmp_time(to, &at) > 0;
    ReadKey(cert.get(), out);
    out.keyUsage = ExtensionText(cert.get(), NID_key_usage);
    out.extendedKeyUsage = ExtensionText(cert.get(), NID_ext_key_usage);
    out.subjectAltNames = ExtensionText(cert.get(), NID_subject_alt_name);
    out.sha1 = Fingerprint(cert.get(), EVP_sha1());
    out.sha256 = Fingerprint(cert.get(), EVP_sha256());
    return true;
}

std::string KeyText(const CertDetails& d) {
    // Type "EC", curve "P-256" and 256 bits join to "EC P-256 (256 bits)". An empty curve or a
    // size of 0 is left out together with its space or brackets.
    std::string text = d.keyType;
    if (!d.curve.empty()) text += " " + d.curve;
    if (d.keyBits > 0) text += " (" + std::to_string(d.keyBits) + " bits)";
    return text;
}

std::vector<DetailRow> DetailRows(const CertDetails& d) {
    // The validity row alone sets yesNo, so a caller can translate its "1" or "0" and show the
    // other values as they are.
    return {
        {42300, "Subject", d.subject},
        {42301, "Issuer", d.issuer},
        {42302, "Serial number", d.serial},
        {42303, "Valid from", d.notBefore},
        {42304, "Valid to", d.notAfter},
        {42305, "Valid now", d.validNow ? "1" : "0", true},
        {42306, "Key", KeyText(d)},
        {42307, "Key usage", d.keyUsage},
        {42308, "Extended key usage", d.extendedKeyUsage},
        {42309, "Subject alternative names", d.subjectAltNames},
        {42310, "SHA-1 fingerprint", d.sha1},
        {42311, "SHA-256 fingerprint", d.sha256},
    };
}

}  // namespace keydesk
