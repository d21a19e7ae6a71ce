/*
 * Turns a token object into named rows for display and formats raw bytes as a hex dump.
 * ReadViewRows runs the sequence: it maps the class to a kind, finds out whether a key is EC,
 * picks the attribute list, reads all values in one request, and has MakeRows join them with names
 * from the constant tables. The token calls take the slot manager's lock and use the slot's own
 * session. A failure at any step gives an empty result, so a partly read object is never listed.
 */
#include "object_attributes.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>

#include "mgr_pkcs.h"
#include "slotmgr.h"

namespace keydesk {

int ViewKindOf(CK_OBJECT_CLASS objClass) {
    switch (objClass) {
        case CKO_CERTIFICATE: return kViewCertificate;
        case CKO_PUBLIC_KEY: return kViewPublicKey;
        case CKO_PRIVATE_KEY: return kViewPrivateKey;
        default: return -1;
    }
}

namespace {

struct NamedType {
    CK_ATTRIBUTE_TYPE type;
    const char* name;
    bool isBool;
};

// Rows every class shares, then those of each class.
constexpr NamedType kCommon[] = {
    {CKA_CLASS, "CKA_CLASS", false},         {CKA_TOKEN, "CKA_TOKEN", true},
    {CKA_PRIVATE, "CKA_PRIVATE", true},      {CKA_MODIFIABLE, "CKA_MODIFIABLE", true},
    {CKA_LABEL, "CKA_LABEL", false},         {CKA_ID, "CKA_ID", false},
    {CKA_SUBJECT, "CKA_SUBJECT", false},
};
// CKA_MODULUS_BITS is not read from a certificate. Its entry here names the row that ReadViewRows
// appends with the key description, so removing it would drop that row in MakeRows.
constexpr NamedType kCertOnly[] = {
    {CKA_CERTIFICATE_TYPE, "CKA_CERTIFICATE_TYPE", false},
    {CKA_ISSUER, "CKA_ISSUER", false},
    {CKA_SERIAL_NUMBER, "CKA_SERIAL_NUMBER", false},
    {CKA_VALUE, "CKA_VALUE", false},
    {CKA_VENDOR_CONTAINER_NAME, "CKA_CONTAINER_NAME", false},
    {CKA_MODULUS_BITS, "PUBLIC KEY", false},
};
// RSA and EC names share one table because a name is only looked up for a value that was read;
// ViewAttributes decides which of the two sets that is.
constexpr NamedType kKeyCommon[] = {
    {CKA_KEY_TYPE, "CKA_KEY_TYPE", false},       {CKA_DERIVE, "CKA_DERIVE", true},
    {CKA_LOCAL, "CKA_LOCAL", true},              {CKA_MODULUS, "CKA_MODULUS", false},
    {CKA_PUBLIC_EXPONENT, "CKA_PUBLIC_EXPONENT", false},
    {CKA_EC_PARAMS, "CKA_ECDSA_PARAMS", false},  {CKA_EC_POINT, "CKA_EC_POINT", false},
    {CKA_START_DATE, "CKA_START_DATE", false},   {CKA_END_DATE, "CKA_END_DATE", false},
};
constexpr NamedType kPubOnly[] = {
    {CKA_ENCRYPT, "CKA_ENCRYPT", true},
    {CKA_VERIFY, "CKA_VERIFY", true},
    {CKA_VERIFY_RECOVER, "CKA_VERIFY_RECOVER", true},
    {CKA_WRAP, "CKA_WRAP", true},
    {CKA_MODULUS_BITS, "CKA_MODULUS_BITS", false},
};
constexpr NamedType kPriOnly[] = {
    {CKA_SENSITIVE, "CKA_SENSITIVE", true},
    {CKA_DECRYPT, "CKA_DECRYPT", true},
    {CKA_SIGN, "CKA_SIGN", true},
    {CKA_SIGN_RECOVER, "CKA_SIGN_RECOVER", true},
    {CKA_UNWRAP, "CKA_UNWRAP", true},
    {CKA_EXTRACTABLE, "CKA_EXTRACTABLE", true},
    {CKA_ALWAYS_SENSITIVE, "CKA_ALWAYS_SENSITIVE", true},
    {CKA_NEVER_EXTRACTABLE, "CKA_NEVER_EXTRACTABLE", true},
};

template <std::size_t N>
bool Find(const NamedType (&table)[N], CK_ATTRIBUTE_TYPE type, RowName& out) {
    // The scan is linear and stops at the first match. On a miss, out is left untouched, which
    // lets callers chain several tables with || on the same variable.
    for (const NamedType& t : table) {
        if (t.type == type) {
            out = RowName{t.name, true, t.isBool};
            return true;
        }
    }
    return false;
}

}  // namespace

RowName CreateX509CertItemText(CK_ATTRIBUTE_TYPE type) {
    RowName r;
    if (Find(kCommon, type, r) || Find(kCertOnly, type, r)) return r;
    // The default RowName has shown set to false, which tells MakeRows to leave the attribute out.
    return RowName();
}

RowName CreatePubKeyItemText(CK_ATTRIBUTE_TYPE type) {
    RowName r;
    if (Find(kCommon, type, r) || Find(kKeyCommon, type, r) || Find(kPubOnly, type, r)) return r;
    return RowName();
}

RowName CreatePriKeyItemText(CK_ATTRIBUTE_TYPE type) {
    RowName r;
    if (Find(kCommon, type, r) || Find(kKeyCommon, type, r) || Find(kPriOnly, type, r)) return r;
    return RowName();
}

RowName RowNameOf(int kind, CK_ATTRIBUTE_TYPE type) {
    switch (kind) {
        case kViewCertificate: return CreateX509CertItemText(type);
        case kViewPublicKey: return CreatePubKeyItemText(type);
        case kViewPrivateKey: return CreatePriKeyItemText(type);
        default: return RowName();
    }
}

// Each list must hold only attributes the object really has, since ReadAttributes fails as a whole
// when one is missing. The order fixes the row order too.
std::vector<CK_ATTRIBUTE_TYPE> ViewAttributes(int kind, bool ec) {
    switch (kind) {
        case kViewCertificate: {
            std::vector<CK_ATTRIBUTE_TYPE> t = {CKA_CLASS,  CKA_TOKEN, CKA_PRIVATE,       CKA_MODIFIABLE, CKA_LABEL,
                                                CKA_CERTIFICATE_TYPE,  CKA_SUBJECT,       CKA_ID,         CKA_ISSUER,
                                                CKA_SERIAL_NUMBER,     CKA_VALUE};
            // The container name is the maker's attribute: a library without
            // the vendor table does not know it and would refuse the whole read.
            if (!IsStandardMode()) t.push_back(CKA_VENDOR_CONTAINER_NAME);
            return t;
        }
        case kViewPublicKey: {
            std::vector<CK_ATTRIBUTE_TYPE> t = {CKA_CLASS,   CKA_TOKEN,   CKA_PRIVATE, CKA_MODIFIABLE,
                                                CKA_LABEL,   CKA_KEY_TYPE, CKA_ID,     CKA_DERIVE,
                                                CKA_LOCAL,   CKA_SUBJECT, CKA_ENCRYPT, CKA_VERIFY,
                                                CKA_VERIFY_RECOVER, CKA_WRAP};
            if (ec) {
                t.insert(t.end(), {CKA_EC_PARAMS, CKA_EC_POINT});
            } else {
                t.insert(t.end(), {CKA_MODULUS, CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT});
            }
            return t;
        }
        case kViewPrivateKey: {
            std::vector<CK_ATTRIBUTE_TYPE> t = {
                CKA_CLASS,   CKA_TOKEN,          CKA_PRIVATE,  CKA_MODIFIABLE,      CKA_LABEL,
                CKA_KEY_TYPE, CKA_ID,            CKA_DERIVE,   CKA_LOCAL,           CKA_SUBJECT,
                CKA_SENSITIVE, CKA_DECRYPT,      CKA_SIGN,     CKA_SIGN_RECOVER,    CKA_UNWRAP,
                CKA_EXTRACTABLE, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE};
            if (ec) {
                t.insert(t.end(), {CKA_EC_PARAMS, CKA_EC_POINT});
            } else {
                // CKA_MODULUS_BITS is asked of public keys only; PKCS #11 does not define it for
                // RSA private keys, so adding it here could refuse the whole read.
                t.insert(t.end(), {CKA_MODULUS, CKA_PUBLIC_EXPONENT});
            }
            return t;
        }
        default: return {};
    }
}

std::string AttributeRow::ValueText() const {
    if (!isBool) return std::string();
    // A flag that came back with no bytes counts as FALSE; the emptiness test must stay first, as
    // it guards the access to value[0].
    return !value.empty() && value[0] != 0 ? "TRUE" : "FALSE";
}

std::vector<AttributeRow> MakeRows(int kind, const std::vector<AttributeValue>& attributes) {
    std::vector<AttributeRow> rows;
    for (const AttributeValue& a : attributes) {
        const RowName name = RowNameOf(kind, a.type);
        if (!name.shown) continue;
        rows.push_back(AttributeRow{a.type, name.name, name.isBool, a.value});
    }
    return rows;
}

std::string CertKeyDescription(const ByteVector& der) {
    if (der.empty()) return "UnKnown";
    // d2i_X509 advances the pointer it is given, so it works on a copy of the data pointer.
    const unsigned char* p = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())),
                                                     &X509_free);
    if (!cert) return "UnKnown";
    // This key is borrowed from the certificate: it must not be freed and is valid only while cert
    // lives.
    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    if (key == nullptr) return "UnKnown";
    const int id = EVP_PKEY_get_base_id(key);
    if (id != EVP_PKEY_RSA && id != EVP_PKEY_RSA_PSS) return "UnKnown";
    const int bits = EVP_PKEY_get_bits(key);
    if (bits <= 0) return "UnKnown";
    // The longest result has 21 characters (ten digits for the largest int) plus the terminator,
    // so 32 bytes are enough.
    char text[32];
    std::snprintf(text, sizeof text, "RSA (%d bits)", bits);
    return text;
}

// True means only that the attributes were read, so callers must test the result before they use
// ec. An RSA key gives true with ec false.
bool IsECCObj(CMgr_Slot* slot, CK_OBJECT_HANDLE handle, bool& ec) {
    ec = false;
    if (slot == nullptr) return false;
    auto guard = GetMgr_SlotMgr()->Lock();
    CK_SESSION_HANDLE session = 0;
    if (p11Func == nullptr || slot->GetSessionHandle(&session) != CKR_OK || session == 0) return false;
    CK_OBJECT_CLASS objClass = 0;
    CK_BBOOL token = CK_FALSE, priv = CK_FALSE;
    CK_KEY_TYPE keyType = 0;
    CK_ATTRIBUTE attrs[] = {{CKA_CLASS, &objClass, sizeof objClass},
                            {CKA_TOKEN, &token, sizeof token},
                            {CKA_PRIVATE, &priv, sizeof priv},
                            {CKA_KEY_TYPE, &keyType, sizeof keyType}};
    // The four values land directly in the locals above. A single call is enough because their
    // sizes are fixed and known beforehand.
    if (p11Func->C_GetAttributeValue(session, handle, attrs, 4) != CKR_OK) return false;
    ec = keyType == CKK_EC;
    return true;
}

bool ReadAttributes(CMgr_Slot* slot, CK_OBJECT_HANDLE handle, const std::vector<CK_ATTRIBUTE_TYPE>& types,
                    std::vector<AttributeValue>& out) {
    out.clear();
    if (slot == nullptr || types.empty()) return false;
    // The lock is held across both calls, so the lengths and the values are read through the same
    // session without another holder of the lock coming between.
    auto guard = GetMgr_SlotMgr()->Lock();
    CK_SESSION_HANDLE session = 0;
    if (p11Func == nullptr || slot->GetSessionHandle(&session) != CKR_OK || session == 0) return false;
    std::vector<CK_ATTRIBUTE> attrs(types.size());
    // A null pValue asks the library for the length alone.
    for (std::size_t i = 0; i < types.size(); ++i) attrs[i] = CK_ATTRIBUTE{types[i], nullptr, 0};
    const CK_ULONG count = static_cast<CK_ULONG>(attrs.size());
    if (p11Func->C_GetAttributeValue(session, handle, attrs.data(), count) != CKR_OK) return false;
    std::vector<ByteVector> buffers(types.size());
    for (std::size_t i = 0; i < attrs.size(); ++i) {
        // CK_UNAVAILABLE_INFORMATION marks an attribute the library cannot give. It is the largest
        // CK_ULONG, so it must never reach resize.
        if (attrs[i].ulValueLen == CK_UNAVAILABLE_INFORMATION || attrs[i].ulValueLen > kMaxAttributeBytes)
            return false;
        buffers[i].resize(attrs[i].ulValueLen);
        // An empty value keeps a null pointer and length 0, and ends up as an empty byte vector in
        // the result.
        attrs[i].pValue = buffers[i].empty() ? nullptr : buffers[i].data();
    }
    if (p11Func->C_GetAttributeValue(session, handle, attrs.data(), count) != CKR_OK) return false;
    for (std::size_t i = 0; i < attrs.size(); ++i) {
        // The second call may report fewer bytes than the first; the buffer is cut so that no
        // padding zeros show up as data.
        if (attrs[i].ulValueLen < buffers[i].size()) buffers[i].resize(attrs[i].ulValueLen);
        // Results are added only after both calls succeeded, so out stays empty on failure. The
        // attributes keep the order of types.
        out.push_back(AttributeValue{types[i], std::move(buffers[i])});
    }
    return true;
}

std::vector<AttributeRow> ReadViewRows(CMgr_Slot* slot, const MGR_P11_OBJ& object) {
    const int kind = ViewKindOf(object.objClass);
    if (kind < 0 || slot == nullptr) return {};
    bool ec = false;
    // Certificates have no CKA_KEY_TYPE, so the EC test is skipped for them and ec stays false.
    if (kind != kViewCertificate && !IsECCObj(slot, object.handle, ec)) return {};
    std::vector<AttributeValue> values;
    if (!ReadAttributes(slot, object.handle, ViewAttributes(kind, ec), values)) return {};
    if (kind == kViewCertificate) {
        ByteVector der;
        for (const AttributeValue& v : values)
            if (v.type == CKA_VALUE) der = v.value;
        const std::string text = CertKeyDescription(der);
        // The text is stored as plain bytes, so the dump of this row spells it out in its
        // character column. Being last in the array, it becomes the top row of the dialog.
        values.push_back(AttributeValue{CKA_MODULUS_BITS, ByteVector(text.begin(), text.end())});
    }
    return MakeRows(kind, values);
}

std::string nByteToStr(std::size_t n, const unsigned char* bytes, std::size_t g, std::size_t w) {
    std::string out;
    if (n == 0 || bytes == nullptr) return out;
    if (g == 0) g = 1;
    const std::size_t lineBytes = w == 0 ? n : w;
    // Width of the hex part of a full line, spaces included. With g = 1 and w = 16 it is 3 * 16 =
    // 48; with g = 4 and w = 10 it is 9 * 2 + 2 * 2 = 22.
    const std::size_t hexWidth = (2 * g + 1) * (lineBytes / g) + 2 * (lineBytes % g);
    auto line = [&](const unsigned char* p, std::size_t count) {
        std::string hex;
        char pair[3];
        for (std::size_t i = 0; i < count; ++i) {
            std::snprintf(pair, sizeof pair, "%02X", p[i]);
            hex += pair;
            // A space after each full group; the incomplete last group has none.
            if ((i + 1) % g == 0) hex += ' ';
        }
        // Only a short last line needs this: with 16 bytes per line, 4 remaining bytes fill 12
        // characters and get 36 spaces.
        if (hex.size() < hexWidth) hex.append(hexWidth - hex.size(), ' ');
        out += hex;
        out += "  |  ";
        for (std::size_t i = 0; i < count; ++i)
            out += (p[i] >= 0x20 && p[i] <= 0x7E) ? static_cast<char>(p[i]) : '.';
        if (w != 0) out += "\r\n";
    };
    std::size_t done = 0;
    // lineBytes is at least 1 here because n is not 0, so the loop advances. With w = 0 it runs
    // once and leaves no remainder; 20 bytes at w = 16 leave 4 for the call below.
    while (n - done >= lineBytes) {
        line(bytes + done, lineBytes);
        done += lineBytes;
    }
    if (done < n) line(bytes + done, n - done);
    return out;
}

}  // namespace keydesk
