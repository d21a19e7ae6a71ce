/*
 * Decides which attributes an object may have and what they hold, driven by one rule table. An
 * object's class and key type give its family, and the family picks the rules that apply.
 * BuildObject runs the creation path: it finds the family, lets ReadTemplate check the caller's
 * values, then has CompleteObject add defaults and derived values. Values are kept as raw bytes in
 * the caller's own layout, which lets Matches compare them directly. The sealing and readability
 * helpers answer from the same table or from the finished attributes.
 */
#include "attributes.h"

#include <cstring>

#include "../crypto/crypto.h"
#include "vendor_table.h"

namespace simtoken {
namespace {

// In the table, S lets a template set an attribute at creation and SM also lets it change later.
// Rows with neither, such as CKA_LOCAL, are filled in by the module, and a template that names
// them is refused.
constexpr unsigned S = kSettable;
constexpr unsigned SM = kSettable | kModifiable;
constexpr CK_ULONG T = CK_TRUE;
constexpr CK_ULONG F = CK_FALSE;

// Defaults that depend on the class (CKA_PRIVATE) are filled in CompleteObject.
const AttrRule kRules[] = {
    {CKA_CLASS, Kind::Ulong, kAll, kRequired | S, false, 0, "CKA_CLASS"},
    {CKA_TOKEN, Kind::Bool, kAll, S, true, F, "CKA_TOKEN"},
    {CKA_PRIVATE, Kind::Bool, kAll, S, false, 0, "CKA_PRIVATE"},
    {CKA_MODIFIABLE, Kind::Bool, kAll, S, true, T, "CKA_MODIFIABLE"},
    {CKA_COPYABLE, Kind::Bool, kAll, S, true, T, "CKA_COPYABLE"},
    {CKA_DESTROYABLE, Kind::Bool, kAll, S, true, T, "CKA_DESTROYABLE"},
    {CKA_LABEL, Kind::Bytes, kAll, SM, true, 0, "CKA_LABEL"},
    // Data objects.
    {CKA_APPLICATION, Kind::Bytes, kData, SM, true, 0, "CKA_APPLICATION"},
    {CKA_OBJECT_ID, Kind::Bytes, kData, SM, true, 0, "CKA_OBJECT_ID"},
    {CKA_VALUE, Kind::Bytes, kData, SM | kSealed, true, 0, "CKA_VALUE"},
    // Certificates (X.509).
    {CKA_CERTIFICATE_TYPE, Kind::Ulong, kCert, kRequired | S, false, 0, "CKA_CERTIFICATE_TYPE"},
    {CKA_TRUSTED, Kind::Bool, kCert | kPub, S, true, F, "CKA_TRUSTED"},
    {CKA_CERTIFICATE_CATEGORY, Kind::Ulong, kCert, S, true, 0, "CKA_CERTIFICATE_CATEGORY"},
    {CKA_CHECK_VALUE, Kind::Bytes, kCert, S, false, 0, "CKA_CHECK_VALUE"},
    {CKA_VALUE, Kind::Bytes, kCert, kRequired | S | kSealed, false, 0, "CKA_VALUE"},
    {CKA_ISSUER, Kind::Bytes, kCert, SM, true, 0, "CKA_ISSUER"},
    {CKA_SERIAL_NUMBER, Kind::Bytes, kCert, SM, true, 0, "CKA_SERIAL_NUMBER"},
    {CKA_URL, Kind::Bytes, kCert, S, true, 0, "CKA_URL"},
    {CKA_HASH_OF_SUBJECT_PUBLIC_KEY, Kind::Bytes, kCert, S, true, 0, "CKA_HASH_OF_SUBJECT_PUBLIC_KEY"},
    {CKA_HASH_OF_ISSUER_PUBLIC_KEY, Kind::Bytes, kCert, S, true, 0, "CKA_HASH_OF_ISSUER_PUBLIC_KEY"},
    {CKA_JAVA_MIDP_SECURITY_DOMAIN, Kind::Ulong, kCert, S, true, 0, "CKA_JAVA_MIDP_SECURITY_DOMAIN"},
    // Shared by certificates and keys.
    {CKA_SUBJECT, Kind::Bytes, kCert | kKey, SM, true, 0, "CKA_SUBJECT"},
    {CKA_ID, Kind::Bytes, kCert | kKey, SM, true, 0, "CKA_ID"},
    {CKA_START_DATE, Kind::Bytes, kCert | kKey, SM, true, 0, "CKA_START_DATE"},
    {CKA_END_DATE, Kind::Bytes, kCert | kKey, SM, true, 0, "CKA_END_DATE"},
    {CKA_VENDOR_CONTAINER_NAME, Kind::Bytes, kCert | kKey, SM, false, 0, "CKA_CONTAINER_NAME"},
    // Keys.
    {CKA_KEY_TYPE, Kind::Ulong, kKey, kRequired | S, false, 0, "CKA_KEY_TYPE"},
    {CKA_DERIVE, Kind::Bool, kKey, SM, true, F, "CKA_DERIVE"},
    {CKA_LOCAL, Kind::Bool, kKey, 0, true, F, "CKA_LOCAL"},
    {CKA_KEY_GEN_MECHANISM, Kind::Ulong, kKey, 0, true, CK_UNAVAILABLE_INFORMATION, "CKA_KEY_GEN_MECHANISM"},
    {CKA_ALLOWED_MECHANISMS, Kind::MechanismList, kKey, S, false, 0, "CKA_ALLOWED_MECHANISMS"},
    // Public keys. Usage flags default on only for what a mechanism here does:
    // encryption and decryption only for RSA keys.
    {CKA_ENCRYPT, Kind::Bool, kPubRsa, SM, true, T, "CKA_ENCRYPT"},
    {CKA_ENCRYPT, Kind::Bool, kPubEc, SM, true, F, "CKA_ENCRYPT"},
    {CKA_VERIFY, Kind::Bool, kPub, SM, true, T, "CKA_VERIFY"},
    {CKA_VERIFY_RECOVER, Kind::Bool, kPub, SM, true, F, "CKA_VERIFY_RECOVER"},
    {CKA_WRAP, Kind::Bool, kPub, SM, true, F, "CKA_WRAP"},
    // Private keys.
    {CKA_SENSITIVE, Kind::Bool, kPriv, SM | kOnlyToTrue, true, T, "CKA_SENSITIVE"},
    {CKA_DECRYPT, Kind::Bool, kPrivRsa, SM, true, T, "CKA_DECRYPT"},
    {CKA_DECRYPT, Kind::Bool, kPrivEc, SM, true, F, "CKA_DECRYPT"},
    {CKA_SIGN, Kind::Bool, kPriv, SM, true, T, "CKA_SIGN"},
    {CKA_SIGN_RECOVER, Kind::Bool, kPriv, SM, true, F, "CKA_SIGN_RECOVER"},
    {CKA_UNWRAP, Kind::Bool, kPriv, SM, true, F, "CKA_UNWRAP"},
    {CKA_EXTRACTABLE, Kind::Bool, kPriv, SM | kOnlyToFalse, true, F, "CKA_EXTRACTABLE"},
    {CKA_ALWAYS_SENSITIVE, Kind::Bool, kPriv, 0, true, F, "CKA_ALWAYS_SENSITIVE"},
    {CKA_NEVER_EXTRACTABLE, Kind::Bool, kPriv, 0, true, F, "CKA_NEVER_EXTRACTABLE"},
    {CKA_WRAP_WITH_TRUSTED, Kind::Bool, kPriv, S, true, F, "CKA_WRAP_WITH_TRUSTED"},
    {CKA_ALWAYS_AUTHENTICATE, Kind::Bool, kPriv, S, true, F, "CKA_ALWAYS_AUTHENTICATE"},
    // RSA.
    {CKA_MODULUS, Kind::Bytes, kPubRsa | kPrivRsa, kRequired | S, false, 0, "CKA_MODULUS"},
    {CKA_MODULUS_BITS, Kind::Ulong, kPubRsa, 0, false, 0, "CKA_MODULUS_BITS"},
    {CKA_PUBLIC_EXPONENT, Kind::Bytes, kPubRsa, kRequired | S, false, 0, "CKA_PUBLIC_EXPONENT"},
    {CKA_PUBLIC_EXPONENT, Kind::Bytes, kPrivRsa, S, true, 0, "CKA_PUBLIC_EXPONENT"},
    {CKA_PRIVATE_EXPONENT, Kind::Bytes, kPrivRsa, kRequired | S | kSecret | kSealed, false, 0, "CKA_PRIVATE_EXPONENT"},
    {CKA_PRIME_1, Kind::Bytes, kPrivRsa, S | kSecret | kSealed, false, 0, "CKA_PRIME_1"},
    {CKA_PRIME_2, Kind::Bytes, kPrivRsa, S | kSecret | kSealed, false, 0, "CKA_PRIME_2"},
    {CKA_EXPONENT_1, Kind::Bytes, kPrivRsa, S | kSecret | kSealed, false, 0, "CKA_EXPONENT_1"},
    {CKA_EXPONENT_2, Kind::Bytes, kPrivRsa, S | kSecret | kSealed, false, 0, "CKA_EXPONENT_2"},
    {CKA_COEFFICIENT, Kind::Bytes, kPrivRsa, S | kSecret | kSealed, false, 0, "CKA_COEFFICIENT"},
    // EC.
    {CKA_EC_PARAMS, Kind::Bytes, kPubEc | kPrivEc, kRequired | S, false, 0, "CKA_EC_PARAMS"},
    {CKA_EC_POINT, Kind::Bytes, kPubEc, kRequired | S, false, 0, "CKA_EC_POINT"},
    {CKA_VALUE, Kind::Bytes, kPrivEc, kRequired | S | kSecret | kSealed, false, 0, "CKA_VALUE"},
};

bool WellFormed(Kind kind, const CK_ATTRIBUTE& a) {
    // A null pointer is accepted only with length 0, which stands for an empty value.
    if (a.pValue == nullptr && a.ulValueLen != 0) return false;
    switch (kind) {
        case Kind::Bool:
            // The length is tested first, so a null pointer with length 0 fails here and is never
            // read.
            return a.ulValueLen == sizeof(CK_BBOOL) &&
                   (*static_cast<const CK_BBOOL*>(a.pValue) == CK_TRUE ||
                    *static_cast<const CK_BBOOL*>(a.pValue) == CK_FALSE);
        case Kind::Ulong:
            return a.ulValueLen == sizeof(CK_ULONG);
        case Kind::MechanismList:
            // Whole entries only, and an empty list passes. With 8-byte mechanism types, 16 bytes
            // are two entries and 12 bytes are refused.
            return a.ulValueLen % sizeof(CK_MECHANISM_TYPE) == 0;
        case Kind::Bytes:
            return true;
    }
    return false;
}

// Two lower-case digits a byte, high half first: 0xA7 becomes "a7".
std::string Hex(const Value& v) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (unsigned char c : v) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

}  // namespace

// Some types have several rows, and the family picks the right one: CKA_VALUE has separate rows
// for data, certificates and private EC keys. An attribute that does not belong to the family
// gives nullptr, as does family 0.
const AttrRule* FindRule(CK_ATTRIBUTE_TYPE type, unsigned family) {
    for (const auto& r : kRules)
        if (r.type == type && (r.families & family) != 0) return &r;
    return nullptr;
}

// Returns the first row of the type, whatever the class. For CKA_VALUE that is the data object's
// row, so its flags and default need not fit the object at hand; the kind is the same in all rows
// of a type.
const AttrRule* AnyRule(CK_ATTRIBUTE_TYPE type) {
    for (const auto& r : kRules)
        if (r.type == type) return &r;
    return nullptr;
}

Value BoolValue(bool b) { return Value{static_cast<unsigned char>(b ? CK_TRUE : CK_FALSE)}; }
// Native size and byte order, the same bytes a caller passes for a CK_ULONG, as Matches relies on.
Value UlongValue(CK_ULONG v) {
    Value out(sizeof v);
    std::memcpy(out.data(), &v, sizeof v);
    return out;
}
Value BytesValue(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    // With length 0 the pointer is not used, so it may be null.
    return n ? Value(b, b + n) : Value();
}
Value TextValue(const std::string& s) { return BytesValue(s.data(), s.size()); }

bool AsBool(const AttrMap& m, CK_ATTRIBUTE_TYPE t, bool fallback) {
    auto it = m.find(t);
    // A value of the wrong size is treated like a missing one.
    if (it == m.end() || it->second.size() != 1) return fallback;
    return it->second[0] != CK_FALSE;
}

CK_ULONG AsUlong(const AttrMap& m, CK_ATTRIBUTE_TYPE t, CK_ULONG fallback) {
    auto it = m.find(t);
    if (it == m.end() || it->second.size() != sizeof(CK_ULONG)) return fallback;
    CK_ULONG v;
    // Copied rather than cast, because the byte vector's contents are not typed as CK_ULONG.
    std::memcpy(&v, it->second.data(), sizeof v);
    return v;
}

std::string AsText(const AttrMap& m, CK_ATTRIBUTE_TYPE t) {
    auto it = m.find(t);
    if (it == m.end()) return {};
    return std::string(it->second.begin(), it->second.end());
}

// Gives 0 for a class or key type that has no rules here, which callers treat as an error. The key
// type counts only for the two key classes.
unsigned FamilyOf(CK_OBJECT_CLASS cls, CK_KEY_TYPE keyType) {
    switch (cls) {
        case CKO_DATA: return kData;
        case CKO_CERTIFICATE: return kCert;
        case CKO_PUBLIC_KEY:
            return keyType == CKK_RSA ? unsigned{kPubRsa} : keyType == CKK_EC ? unsigned{kPubEc} : 0u;
        case CKO_PRIVATE_KEY:
            return keyType == CKK_RSA ? unsigned{kPrivRsa} : keyType == CKK_EC ? unsigned{kPrivEc} : 0u;
        default: return 0;
    }
}

unsigned FamilyOf(const AttrMap& attrs) {
    return FamilyOf(AsUlong(attrs, CKA_CLASS), AsUlong(attrs, CKA_KEY_TYPE));
}

// Checks the pointers only, without looking at types or values, so it needs no family.
CK_RV CheckTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    if (count != 0 && tmpl == nullptr) return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < count; ++i)
        if (tmpl[i].pValue == nullptr && tmpl[i].ulValueLen != 0) return CKR_ARGUMENTS_BAD;
    return CKR_OK;
}

// Checks each entry against the family's rules and adds it to out. On an error, out keeps the
// entries read before it, so callers must not use it then.
CK_RV ReadTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count, unsigned family, bool forCreate,
                   AttrMap& out) {
    if (count != 0 && tmpl == nullptr) return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& a = tmpl[i];
        const AttrRule* rule = FindRule(a.type, family);
        if (rule == nullptr) return CKR_ATTRIBUTE_TYPE_INVALID;
        // CKA_KEY_TYPE, for example, may be set at creation but not changed afterwards, while
        // CKA_MODULUS_BITS is refused in both cases.
        if (forCreate ? !(rule->flags & kSettable) : !(rule->flags & kModifiable))
            return CKR_ATTRIBUTE_READ_ONLY;
        if (!WellFormed(rule->kind, a)) return CKR_ATTRIBUTE_VALUE_INVALID;
        Value v = BytesValue(a.pValue, a.ulValueLen);
        auto it = out.find(a.type);
        // Naming an attribute twice is allowed when both values are equal. Values that were in out
        // before the call count as well.
        if (it != out.end() && it->second != v) return CKR_TEMPLATE_INCONSISTENT;
        out[a.type] = std::move(v);
    }
    return CKR_OK;
}

// Turns checked template values into a whole object: first defaults and the test for required
// attributes, then values derived from others. The order matters, since the later steps read
// attributes that the loop has made sure of. On an error attrs may be partly filled.
CK_RV CompleteObject(AttrMap& attrs, bool generated) {
    CK_OBJECT_CLASS cls = AsUlong(attrs, CKA_CLASS);
    unsigned family = FamilyOf(attrs);
    if (family == 0) return CKR_TEMPLATE_INCONSISTENT;
    for (const auto& r : kRules) {
        if (!(r.families & family)) continue;
        // A value from the template wins over the default.
        if (attrs.count(r.type)) continue;
        if (r.flags & kRequired) return CKR_TEMPLATE_INCOMPLETE;
        // The attribute stays absent, which can mean something else than empty: without
        // CKA_ALLOWED_MECHANISMS a key takes any mechanism, with an empty list none.
        if (!r.hasDefault) continue;
        switch (r.kind) {
            case Kind::Bool: attrs[r.type] = BoolValue(r.defaultValue != 0); break;
            case Kind::Ulong: attrs[r.type] = UlongValue(r.defaultValue); break;
            case Kind::Bytes:
            case Kind::MechanismList: attrs[r.type] = Value(); break;
        }
    }
    // Private keys are private unless the template says otherwise; public keys, certificates and
    // data objects are not.
    if (!attrs.count(CKA_PRIVATE)) attrs[CKA_PRIVATE] = BoolValue(cls == CKO_PRIVATE_KEY);
    if (cls == CKO_CERTIFICATE && AsUlong(attrs, CKA_CERTIFICATE_TYPE) != CKC_X_509)
        return CKR_ATTRIBUTE_VALUE_INVALID;

    if (cls == CKO_CERTIFICATE) {
        const Value& der = attrs[CKA_VALUE];
        crypto::CertFields f;
        if (!crypto::ParseCertificate(der.data(), der.size(), f)) return CKR_ATTRIBUTE_VALUE_INVALID;
        // The certificate's own fields fill only the gaps. A subject, issuer or serial number
        // given in the template is kept without comparing it with the certificate.
        if (attrs[CKA_SUBJECT].empty()) attrs[CKA_SUBJECT] = BytesValue(f.subject.data(), f.subject.size());
        if (attrs[CKA_ISSUER].empty()) attrs[CKA_ISSUER] = BytesValue(f.issuer.data(), f.issuer.size());
        if (attrs[CKA_SERIAL_NUMBER].empty())
            attrs[CKA_SERIAL_NUMBER] = BytesValue(f.serial.data(), f.serial.size());
    }
    if (family & (kPubRsa | kPrivRsa)) {
        unsigned bits = ModulusBits(attrs[CKA_MODULUS]);
        // Zero bits means that the modulus is empty or consists of zero bytes.
        if (bits == 0) return CKR_ATTRIBUTE_VALUE_INVALID;
        if (family & kPubRsa) attrs[CKA_MODULUS_BITS] = UlongValue(bits);
    }
    if (family & kPriv) {
        // Both are true only for a key generated here that starts out sensitive or not
        // extractable. An imported key existed outside the token, so it gets false for both.
        attrs[CKA_ALWAYS_SENSITIVE] = BoolValue(generated && AsBool(attrs, CKA_SENSITIVE));
        attrs[CKA_NEVER_EXTRACTABLE] = BoolValue(generated && !AsBool(attrs, CKA_EXTRACTABLE));
    }
    if (family & kKey) attrs[CKA_LOCAL] = BoolValue(generated);
    if (family & (kCert | kKey)) {
        Value& name = attrs[CKA_VENDOR_CONTAINER_NAME];
        // True for a missing name too, because the lookup above adds an empty one.
        if (name.empty()) {
            // Objects of one key pair share a container: named after their ID.
            const Value& id = attrs[CKA_ID];
            std::string text;
            if (!id.empty()) {
                // An ID of bytes 01 a7 gives the name "ctr-01a7", so a certificate and keys with
                // that ID end up with the same name.
                text = Hex(id);
            } else {
                // Without an ID, eight random bytes give 16 hex digits, so unrelated objects do
                // not fall into one container.
                unsigned char rnd[8];
                if (!crypto::Random(rnd, sizeof rnd)) return CKR_FUNCTION_FAILED;
                text = Hex(Value(rnd, rnd + sizeof rnd));
            }
            name = TextValue("ctr-" + text);
        }
    }
    return CKR_OK;
}

// Finds the class and key type before anything else, because the rules for all other attributes
// depend on them. The template is checked before CompleteObject runs, so values only the module
// may set cannot come from the caller.
CK_RV BuildObject(const CK_ATTRIBUTE* tmpl, CK_ULONG count, AttrMap& out, bool generated) {
    if (count != 0 && tmpl == nullptr) return CKR_ARGUMENTS_BAD;
    const CK_ATTRIBUTE* clsAttr = nullptr;
    const CK_ATTRIBUTE* typeAttr = nullptr;
    for (CK_ULONG i = 0; i < count; ++i) {
        // If the class is given twice, the last one is used here; ReadTemplate then refuses the
        // template if the two differ.
        if (tmpl[i].type == CKA_CLASS) clsAttr = &tmpl[i];
        if (tmpl[i].type == CKA_KEY_TYPE) typeAttr = &tmpl[i];
    }
    if (clsAttr == nullptr) return CKR_TEMPLATE_INCOMPLETE;
    if (clsAttr->ulValueLen != sizeof(CK_ULONG) || clsAttr->pValue == nullptr)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    CK_OBJECT_CLASS cls = *static_cast<const CK_ULONG*>(clsAttr->pValue);
    CK_KEY_TYPE keyType = CK_UNAVAILABLE_INFORMATION;
    if (cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY) {
        // Asked for only with the key classes. A data object or certificate that names a key type
        // is refused by ReadTemplate, as no rule of its family has one.
        if (typeAttr == nullptr) return CKR_TEMPLATE_INCOMPLETE;
        if (typeAttr->ulValueLen != sizeof(CK_ULONG) || typeAttr->pValue == nullptr)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        keyType = *static_cast<const CK_ULONG*>(typeAttr->pValue);
    }
    unsigned family = FamilyOf(cls, keyType);
    if (family == 0) return CKR_ATTRIBUTE_VALUE_INVALID;
    // Old contents would otherwise look like earlier entries to ReadTemplate and could clash with
    // the template.
    out.clear();
    CK_RV rv = ReadTemplate(tmpl, count, family, true, out);
    if (rv != CKR_OK) return rv;
    return CompleteObject(out, generated);
}

// Guards the flags that may move one way only. CKA_SENSITIVE can go from false to true but not
// back, and CKA_EXTRACTABLE from true to false but not back; setting the value it already has
// passes.
CK_RV CheckChanges(const AttrMap& current, const AttrMap& changes, unsigned family) {
    for (const auto& [type, value] : changes) {
        const AttrRule* r = FindRule(type, family);
        // Other attributes pass here; whether they may be changed at all is decided in
        // ReadTemplate.
        if (r == nullptr || r->kind != Kind::Bool) continue;
        bool now = AsBool(current, type), next = value.size() == 1 && value[0] != CK_FALSE;
        if ((r->flags & kOnlyToTrue) && now && !next) return CKR_ATTRIBUTE_READ_ONLY;
        if ((r->flags & kOnlyToFalse) && !now && next) return CKR_ATTRIBUTE_READ_ONLY;
    }
    return CKR_OK;
}

// Each entry must be present with the same bytes, so an empty template matches every object. An
// attribute the object lacks is a mismatch, even when the template's value is empty.
bool Matches(const AttrMap& attrs, const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    for (CK_ULONG i = 0; i < count; ++i) {
        auto it = attrs.find(tmpl[i].type);
        if (it == attrs.end()) return false;
        if (it->second.size() != tmpl[i].ulValueLen) return false;
        // With length 0 the sizes already agree, and pValue may be null, so nothing is compared.
        if (tmpl[i].ulValueLen && std::memcmp(it->second.data(), tmpl[i].pValue, tmpl[i].ulValueLen) != 0)
            return false;
    }
    return true;
}

bool SecretReadable(const AttrMap& attrs) {
    // Missing flags count against reading: no CKA_SENSITIVE is taken as sensitive, no
    // CKA_EXTRACTABLE as not extractable.
    return !AsBool(attrs, CKA_SENSITIVE, true) && AsBool(attrs, CKA_EXTRACTABLE, false);
}

bool IsSealedAttribute(CK_ATTRIBUTE_TYPE type, unsigned family) {
    const AttrRule* r = FindRule(type, family);
    return r != nullptr && (r->flags & kSealed);
}

// Narrows the flag to a particular object. A certificate's CKA_VALUE is sealed only when the
// certificate is private, while CKA_PRIME_1 is also secret and is sealed even in a key that is not
// private.
bool IsSealedIn(CK_ATTRIBUTE_TYPE type, unsigned family, bool isPrivate) {
    const AttrRule* r = FindRule(type, family);
    return r != nullptr && (r->flags & kSealed) && (isPrivate || (r->flags & kSecret));
}

// Counts from the highest set bit and skips leading zero bytes. For 00 80 00, lead is 1 and the
// top byte 80 has 8 bits, so the result is (3 - 1 - 1) * 8 + 8 = 16.
unsigned ModulusBits(const Value& n) {
    std::size_t lead = 0;
    while (lead < n.size() && n[lead] == 0) ++lead;
    if (lead == n.size()) return 0;
    unsigned top = n[lead], bits = 0;
    while (top) {
        ++bits;
        top >>= 1;
    }
    return static_cast<unsigned>((n.size() - lead - 1) * 8 + bits);
}

bool MechanismAllowed(const AttrMap& attrs, CK_MECHANISM_TYPE mech) {
    auto it = attrs.find(CKA_ALLOWED_MECHANISMS);
    // No list means no restriction; a list that is present but empty allows nothing.
    if (it == attrs.end()) return true;
    // Reads whole entries only; leftover bytes at the end are ignored.
    for (std::size_t at = 0; at + sizeof mech <= it->second.size(); at += sizeof mech) {
        CK_MECHANISM_TYPE m;
        std::memcpy(&m, it->second.data() + at, sizeof m);
        if (m == mech) return true;
    }
    return false;
}

}  // namespace simtoken
