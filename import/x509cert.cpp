/*
 * Copies the parts of a certificate into malloc'ed buffers owned by CX509Cert, and builds a
 * display label from a certificate's names. Both Parse forms store the whole DER value first and
 * then run _ParseDecoded, which calls the subject, issuer, serial number and, for byte input,
 * public key readers in turn and empties the object at the first failure. Each reader releases its
 * own old buffer before it fills a new one, so it can also be called alone. GetCertLabel uses none
 * of this state: it picks one entry from each name and turns it into UTF-8 text.
 */
#include "x509cert.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/objects.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

namespace {

struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct BnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};

// Pointer and length are reset together, so a getter pair can't report a length for a freed
// buffer. Calling it on an empty pair does nothing.
void FreeBuffer(unsigned char*& p, std::uint32_t& len) {
    std::free(p);
    p = nullptr;
    len = 0;
}

// DER-encodes an object into a malloc'ed buffer. Returns the length, 0 when
// nothing could be encoded, or -1 when the copy could not be allocated.
template <typename T, typename Enc>
long EncodeToBuffer(T* object, Enc encode, unsigned char** out) {
    *out = nullptr;
    if (object == nullptr) return 0;
    // With a null output the i2d functions only return the length needed.
    int len = encode(object, nullptr);
    if (len <= 0) return 0;
    // The C allocator is used because FreeBuffer releases the result with std::free.
    auto* buf = static_cast<unsigned char*>(std::calloc(static_cast<size_t>(len), 1));
    if (buf == nullptr) return -1;
    // The encoder moves the pointer past what it wrote, so it gets a copy and buf keeps the start.
    unsigned char* p = buf;
    if (encode(object, &p) != len) {
        std::free(buf);
        return 0;
    }
    *out = buf;
    return len;
}

// Writes one code unit of at most 0xFFFF as one to three bytes. U+00EB gives C3 AB; U+4E2D gives
// E4 B8 AD.
void AppendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;  // lone UCS-2 surrogate
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The text of a name entry for a label. Two-byte text (a BMPString, or any
// content starting with a zero byte) is big-endian UCS-2 and becomes UTF-8;
// other content is taken as it stands up to its first zero byte.
std::string EntryText(const ASN1_STRING* s) {
    std::string out;
    if (s == nullptr) return out;
    const unsigned char* d = ASN1_STRING_get0_data(s);
    int len = ASN1_STRING_length(s);
    if (d == nullptr || len <= 0) return out;
    // Must come before the zero-byte test below. This type has four bytes per character, so "A" is
    // 00 00 00 41 and would be read there as a zero unit, giving empty text.
    if (ASN1_STRING_type(s) == V_ASN1_UNIVERSALSTRING) {
        unsigned char* utf8 = nullptr;
        int n = ASN1_STRING_to_UTF8(&utf8, s);
        if (n > 0) out.assign(reinterpret_cast<char*>(utf8), strnlen(reinterpret_cast<char*>(utf8), n));
        OPENSSL_free(utf8);
        return out;
    }
    if (ASN1_STRING_type(s) == V_ASN1_BMPSTRING || d[0] == 0) {
        // The i + 1 bound ignores an odd last byte instead of reading past the end.
        for (int i = 0; i + 1 < len; i += 2) {
            unsigned code = (static_cast<unsigned>(d[i]) << 8) | d[i + 1];
            if (code == 0) break;
            AppendUtf8(out, code);
        }
        return out;
    }
    size_t n = strnlen(reinterpret_cast<const char*>(d), static_cast<size_t>(len));
    out.assign(reinterpret_cast<const char*>(d), n);
    return out;
}

// Tries the types in the order of nids, so the caller's preference wins over the order in the
// name. The result belongs to the name and must not be freed; it is null when no type matches.
const ASN1_STRING* FirstEntry(const X509_NAME* name, const int* nids, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        int idx = X509_NAME_get_index_by_NID(name, nids[i], -1);
        if (idx >= 0) return X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
    }
    return nullptr;
}

}  // namespace

CX509Cert::~CX509Cert() { DestroyAllInfo(); }

void CX509Cert::DestroyAllInfo() {
    std::free(m_cnName);
    m_cnName = nullptr;
    FreeBuffer(m_value, m_valueLen);
    FreeBuffer(m_subject, m_subjectLen);
    FreeBuffer(m_issuer, m_issuerLen);
    FreeBuffer(m_serial, m_serialLen);
    FreeBuffer(m_pubKey, m_pubKeyLen);
}

// The public key is left out on purpose of the test: Parse(X509*) never fills it, and its result
// still counts as valid.
bool CX509Cert::Valid() const {
    return m_value != nullptr && m_valueLen != 0 && m_cnName != nullptr && m_subject != nullptr &&
           m_subjectLen != 0 && m_issuer != nullptr && m_issuerLen != 0 && m_serial != nullptr &&
           m_serialLen != 0;
}

std::uint32_t CX509Cert::Parse(const unsigned char* data, std::uint32_t length) {
    if (data == nullptr || length == 0) return X509CERT_NO_INPUT;
    // The old buffers go before data is copied, so data must not point into this object, for
    // example at GetCertValue.
    DestroyAllInfo();
    m_value = static_cast<unsigned char*>(std::malloc(length));
    if (m_value == nullptr) return X509CERT_NO_MEMORY;
    std::memcpy(m_value, data, length);
    m_valueLen = length;

    // d2i_X509 advances the pointer it is given, so it works on a local one.
    const unsigned char* p = data;
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(length)));
    if (!cert) {
        DestroyAllInfo();
        return X509CERT_NOT_DER;
    }
    return _ParseDecoded(cert.get(), true);
}

std::uint32_t CX509Cert::Parse(X509* cert) {
    DestroyAllInfo();
    if (cert == nullptr) return X509CERT_NO_INPUT;
    // On failure m_value stays null, so the object is already empty and needs no further cleanup.
    long len = EncodeToBuffer(cert, i2d_X509, &m_value);
    if (len == 0) return X509CERT_NOT_DER;
    if (len < 0) return X509CERT_NO_MEMORY;
    m_valueLen = static_cast<std::uint32_t>(len);
    return _ParseDecoded(cert, false);
}

std::uint32_t CX509Cert::_ParseDecoded(X509* cert, bool withPublicKey) {
    std::uint32_t rc = GetX509SubjectName(cert);
    if (rc == 0) rc = GetX509IssuerName(cert);
    if (rc == 0) rc = GetX509SerialNumber(cert);
    if (rc == 0 && withPublicKey) rc = GetX509PublicKey(cert);
    // Also drops m_value, so a failed parse leaves no partial certificate.
    if (rc != 0) DestroyAllInfo();
    return rc;
}

std::uint32_t CX509Cert::GetX509SubjectName(X509* cert) {
    FreeBuffer(m_subject, m_subjectLen);
    std::free(m_cnName);
    m_cnName = nullptr;
    X509_NAME* name = cert != nullptr ? X509_get_subject_name(cert) : nullptr;
    long len = EncodeToBuffer(name, i2d_X509_NAME, &m_subject);
    if (len < 0) return X509CERT_NO_MEMORY;
    // Means there was no name to encode. An empty subject still encodes as 30 00, two bytes, so it
    // gets past here and fails below with X509CERT_NO_CN.
    if (len == 0) return X509CERT_NO_SUBJECT;
    m_subjectLen = static_cast<std::uint32_t>(len);

    // The first commonName entry's bytes as stored.
    int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    const ASN1_STRING* cn = idx >= 0 ? X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx)) : nullptr;
    int cnLen = cn != nullptr ? ASN1_STRING_length(cn) : 0;
    if (cnLen <= 0) {
        FreeBuffer(m_subject, m_subjectLen);
        return X509CERT_NO_CN;
    }
    // One extra zeroed byte ends the string: "Alice" takes 6 bytes. The bytes are not converted to
    // UTF-8, unlike the text of a label.
    m_cnName = static_cast<char*>(std::calloc(static_cast<size_t>(cnLen) + 1, 1));
    if (m_cnName == nullptr) {
        FreeBuffer(m_subject, m_subjectLen);
        return X509CERT_NO_MEMORY;
    }
    std::memcpy(m_cnName, ASN1_STRING_get0_data(cn), static_cast<size_t>(cnLen));
    return X509CERT_OK;
}

std::uint32_t CX509Cert::GetX509IssuerName(X509* cert) {
    FreeBuffer(m_issuer, m_issuerLen);
    X509_NAME* name = cert != nullptr ? X509_get_issuer_name(cert) : nullptr;
    long len = EncodeToBuffer(name, i2d_X509_NAME, &m_issuer);
    if (len < 0) return X509CERT_NO_MEMORY;
    if (len == 0) return X509CERT_NO_ISSUER;
    m_issuerLen = static_cast<std::uint32_t>(len);
    return X509CERT_OK;
}

std::uint32_t CX509Cert::GetX509SerialNumber(X509* cert) {
    FreeBuffer(m_serial, m_serialLen);
    ASN1_INTEGER* serial = cert != nullptr ? X509_get_serialNumber(cert) : nullptr;
    // The encoding includes tag and length, so serial number 7 is stored as 02 01 07.
    long len = EncodeToBuffer(serial, i2d_ASN1_INTEGER, &m_serial);
    if (len < 0) return X509CERT_NO_MEMORY;
    if (len == 0) return X509CERT_NO_SERIAL;
    m_serialLen = static_cast<std::uint32_t>(len);
    return X509CERT_OK;
}

std::uint32_t CX509Cert::GetX509PublicKey(X509* cert) {
    FreeBuffer(m_pubKey, m_pubKeyLen);
    // A borrowed key: the certificate keeps ownership, so it is not freed here.
    EVP_PKEY* key = cert != nullptr ? X509_get0_pubkey(cert) : nullptr;
    // Only an RSA key has a modulus; other key types have no value here.
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return X509CERT_NO_PUBKEY;
    // Starting from null makes OpenSSL allocate the number, which the unique_ptr below then frees
    // on each return path.
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &raw) != 1) return X509CERT_NO_PUBKEY;
    std::unique_ptr<BIGNUM, BnFree> n(raw);
    int bytes = BN_num_bytes(n.get());
    if (BN_num_bits(n.get()) == 0 || bytes <= 0) return X509CERT_NO_PUBKEY;
    m_pubKey = static_cast<unsigned char*>(std::calloc(static_cast<size_t>(bytes), 1));
    if (m_pubKey == nullptr) return X509CERT_NO_MEMORY;
    // Writes the number big-endian without a sign byte. The length member is set only after this
    // succeeds.
    if (BN_bn2bin(n.get(), m_pubKey) != bytes) {
        FreeBuffer(m_pubKey, m_pubKeyLen);
        return X509CERT_NO_PUBKEY;
    }
    m_pubKeyLen = static_cast<std::uint32_t>(bytes);
    return X509CERT_OK;
}

int GetCertLabel(X509* cert, std::string& label) {
    label.clear();
    const X509_NAME* subject = cert != nullptr ? X509_get_subject_name(cert) : nullptr;
    if (subject == nullptr) return 1;
    static const int kSubjectOrder[] = {NID_commonName,          NID_organizationName,
                                        NID_pkcs9_emailAddress,  NID_countryName,
                                        NID_stateOrProvinceName, NID_localityName,
                                        NID_organizationalUnitName};
    const ASN1_STRING* s = FirstEntry(subject, kSubjectOrder, std::size(kSubjectOrder));
    if (s == nullptr) return 1;
    // Added before the issuer is looked at, so a failure there still leaves the subject part in
    // the label.
    label += EntryText(s);
    label += "'s ";

    const X509_NAME* issuer = X509_get_issuer_name(cert);
    static const int kIssuerOrder[] = {NID_organizationName, NID_commonName};
    const ASN1_STRING* i = issuer != nullptr ? FirstEntry(issuer, kIssuerOrder, std::size(kIssuerOrder)) : nullptr;
    if (i == nullptr) return 1;
    label += EntryText(i);
    label += " ID";
    return 0;
}
