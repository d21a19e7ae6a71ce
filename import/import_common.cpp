/*
 * Gives the importers their common tools: loading OpenSSL providers, encoding certificate parts,
 * making identifiers, reading files and creating token objects. A certificate passes through the
 * DER helpers into FillCertTemplate, whose P11Template keeps its own copies of the values until
 * CreateObject hands them to the token. Failures come back as empty values, false or a PKCS#11
 * code. The provider handles are the only state shared across calls.
 */
#include "import_common.h"

#include <openssl/bn.h>
#include <openssl/provider.h>
#include <uuid/uuid.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

namespace keydesk::import {

namespace {
OSSL_PROVIDER* g_defaultProvider = nullptr;
OSSL_PROVIDER* g_legacyProvider = nullptr;
void UnloadImportProviders() {
    if (g_legacyProvider != nullptr) OSSL_PROVIDER_unload(g_legacyProvider);
    if (g_defaultProvider != nullptr) OSSL_PROVIDER_unload(g_defaultProvider);
    g_legacyProvider = g_defaultProvider = nullptr;
}
}  // namespace

bool LoadImportProviders() {
    // The static initialiser runs once, even with several threads calling. A failed load is
    // remembered as well and not tried again.
    static bool ok = [] {
        // Loading one provider turns the implicit default off: load both.
        g_defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
        g_legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
        // Registered even if one load failed; the null checks in the handler cover that.
        std::atexit(UnloadImportProviders);
        return g_defaultProvider != nullptr && g_legacyProvider != nullptr;
    }();
    return ok;
}

namespace {
// Runs an OpenSSL i2d function twice: with a null target for the length, then to write. A null
// object, an error or a differing second length gives an empty vector.
template <typename T, typename Enc>
std::vector<unsigned char> Encode(T* object, Enc encode) {
    std::vector<unsigned char> out;
    if (object == nullptr) return out;
    int len = encode(object, nullptr);
    if (len <= 0) return out;
    out.resize(static_cast<std::size_t>(len));
    // The encoder moves this pointer past what it wrote, so it must be a separate variable.
    unsigned char* p = out.data();
    if (encode(object, &p) != len) out.clear();
    return out;
}
}  // namespace

std::vector<unsigned char> CertDer(X509* cert) { return Encode(cert, i2d_X509); }
std::vector<unsigned char> SubjectDer(X509* cert) {
    return Encode(cert ? X509_get_subject_name(cert) : nullptr, i2d_X509_NAME);
}
std::vector<unsigned char> IssuerDer(X509* cert) {
    return Encode(cert ? X509_get_issuer_name(cert) : nullptr, i2d_X509_NAME);
}
// Keeps the DER tag and length, as CKA_SERIAL_NUMBER wants them: serial 5 gives 02 01 05.
std::vector<unsigned char> SerialDer(X509* cert) {
    return Encode(cert ? X509_get_serialNumber(cert) : nullptr, i2d_ASN1_INTEGER);
}

// The number 65537 gives 01 00 01. Zero has no bytes and gives an empty buffer, just as null does.
SecureBytes BnBytes(const BIGNUM* bn) {
    SecureBytes out;
    if (bn == nullptr) return out;
    out.resize(static_cast<std::size_t>(BN_num_bytes(bn)));
    if (!out.empty()) BN_bn2bin(bn, out.data());
    return out;
}

bool CertInList(const CertValueList& list, const unsigned char* der, std::size_t length) {
    for (const auto& entry : list)
        if (entry.size() == length && (length == 0 || std::memcmp(entry.data(), der, length) == 0)) return true;
    return false;
}

void MakeTimeUuid(unsigned char out[16]) {
    uuid_t u;
    uuid_generate_time(u);
    std::memcpy(out, u, 16);
}

std::string FormatUuidText(const unsigned char u[16]) {
    // 32 hex digits, 4 hyphens and the closing zero byte make 37.
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
                  u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
    return std::string(text, 36);
}

std::string NewKeyPairId() {
    unsigned char uuid[16];
    MakeTimeUuid(uuid);
    return FormatUuidText(uuid);
}

std::string CertUuidId(const unsigned char uuid[16]) {
    std::string id = "A22BC348-28EF-4AA9-A7CF-4B56651FBC7E";
    // The bytes are added raw, not as hex digits, so the identifier is 36 to 52 bytes long and may
    // not be printable. With the first zero at index 6 it has 42.
    for (int i = 0; i < 16 && uuid[i] != 0; ++i) id += static_cast<char>(uuid[i]);
    return id;
}

// An empty file counts as read and leaves out empty.
bool ReadWholeFile(const std::string& path, std::vector<unsigned char>& out) {
    out.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

P11Template::~P11Template() = default;

// Passing the address of a parameter works because Bytes copies the value before returning.
P11Template& P11Template::ULong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    return Bytes(type, &value, sizeof value);
}

P11Template& P11Template::Bool(CK_ATTRIBUTE_TYPE type, bool value) {
    CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
    return Bytes(type, &b, sizeof b);
}

// types_ and values_ grow together, and entry i of one belongs to entry i of the other. An
// existing entry of the same type is not replaced.
P11Template& P11Template::Bytes(CK_ATTRIBUTE_TYPE type, const void* data, std::size_t length) {
    types_.push_back(type);
    const auto* p = static_cast<const unsigned char*>(data);
    values_.emplace_back(p, p + length);
    return *this;
}

bool P11Template::Remove(CK_ATTRIBUTE_TYPE type) {
    bool found = false;
    // Going backwards, an erase shifts only entries already visited.
    for (std::size_t i = types_.size(); i-- > 0;) {
        if (types_[i] != type) continue;
        types_.erase(types_.begin() + static_cast<std::ptrdiff_t>(i));
        values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(i));
        found = true;
    }
    return found;
}

// Rebuilds the array on each call, so it follows earlier additions and removals. Its pointers lead
// into values_ and must not be used after the template changes. size() counts values_, not this
// array, so a call may evaluate data() and size() in either order.
CK_ATTRIBUTE_PTR P11Template::data() {
    attrs_.clear();
    for (std::size_t i = 0; i < types_.size(); ++i)
        attrs_.push_back({types_[i], values_[i].empty() ? nullptr : values_[i].data(),
                          static_cast<CK_ULONG>(values_[i].size())});
    return attrs_.data();
}

// Adds to t without clearing it, so t should be new. cert and der must be the same certificate, as
// the names and serial come from one and CKA_VALUE from the other.
void FillCertTemplate(P11Template& t, X509* cert, const std::vector<unsigned char>& der, const std::string& label,
                      const std::string& id) {
    t.ULong(CKA_CLASS, CKO_CERTIFICATE)
        .Bool(CKA_TOKEN, true)
        .Bool(CKA_PRIVATE, false)
        .Text(CKA_LABEL, label)
        .ULong(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .Bytes(CKA_SUBJECT, SubjectDer(cert))
        .Bytes(CKA_ISSUER, IssuerDer(cert))
        .Bytes(CKA_SERIAL_NUMBER, SerialDer(cert))
        .Bytes(CKA_VALUE, der)
        .Text(CKA_ID, id);
}

CK_RV CreateObject(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, P11Template& tmpl,
                   CK_OBJECT_HANDLE* handle) {
    *handle = 0;
    if (fn == nullptr) return CKR_GENERAL_ERROR;
    // A local handle keeps whatever a failing call may have written away from the caller.
    CK_OBJECT_HANDLE h = 0;
    CK_RV rv = fn->C_CreateObject(session, tmpl.data(), tmpl.size(), &h);
    if (rv == CKR_OK) *handle = h;
    return rv;
}

CK_RV CreateObjectWithout(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, P11Template& tmpl,
                          CK_OBJECT_HANDLE* handle, CK_ATTRIBUTE_TYPE optional, CK_RV refusal) {
    CK_RV rv = CreateObject(fn, session, tmpl, handle);
    // Without such an entry Remove returns false, and the refusal is returned with no second try.
    // After a retry the caller's template stays without the attribute.
    if (rv == refusal && tmpl.Remove(optional)) rv = CreateObject(fn, session, tmpl, handle);
    return rv;
}

}  // namespace keydesk::import
