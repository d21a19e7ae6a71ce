// Object and attribute rules of the soft token, kept as a table: per
// attribute its value kind, the classes it belongs to, its default and what
// may be done with it. Template checks read the table instead of repeating
// conditions in every call.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pkcs11.h"
#include "secure_buffer.h"

namespace simtoken {

using Value = keydesk::SecureBytes;
using AttrMap = std::map<CK_ATTRIBUTE_TYPE, Value>;
using keydesk::SecureBytes;

enum class Kind { Bool, Ulong, Bytes, MechanismList };

// Object families the rules tell apart.
enum Family : unsigned {
    kData = 1u << 0,
    kCert = 1u << 1,
    kPubRsa = 1u << 2,
    kPubEc = 1u << 3,
    kPrivRsa = 1u << 4,
    kPrivEc = 1u << 5,
    kPub = kPubRsa | kPubEc,
    kPriv = kPrivRsa | kPrivEc,
    kKey = kPub | kPriv,
    kAll = kData | kCert | kKey,
};

enum RuleFlag : unsigned {
    kRequired = 1u << 0,    // must be in a creation template
    kSettable = 1u << 1,    // may be given at creation
    kModifiable = 1u << 2,  // may be changed by C_SetAttributeValue
    kSecret = 1u << 3,      // unreadable while the key is sensitive or unextractable
    kSealed = 1u << 4,      // encrypted at rest when the object is private (kSecret ones always)
    kOnlyToTrue = 1u << 5,  // a change may only set it (CKA_SENSITIVE)
    kOnlyToFalse = 1u << 6, // a change may only clear it (CKA_EXTRACTABLE)
};

struct AttrRule {
    CK_ATTRIBUTE_TYPE type;
    Kind kind;
    unsigned families;
    unsigned flags;
    bool hasDefault;
    CK_ULONG defaultValue;  // for Bool and Ulong; Bytes default to empty
    const char* name;
};

// The rule for an attribute on a family, or nullptr when the attribute does
// not belong to objects of that family.
const AttrRule* FindRule(CK_ATTRIBUTE_TYPE type, unsigned family);
// Any rule for the type, whatever the family (for names).
const AttrRule* AnyRule(CK_ATTRIBUTE_TYPE type);

// Value helpers for the PKCS#11 in-memory forms.
Value BoolValue(bool b);
Value UlongValue(CK_ULONG v);
Value BytesValue(const void* p, std::size_t n);
Value TextValue(const std::string& s);
bool AsBool(const AttrMap& m, CK_ATTRIBUTE_TYPE t, bool fallback = false);
CK_ULONG AsUlong(const AttrMap& m, CK_ATTRIBUTE_TYPE t, CK_ULONG fallback = CK_UNAVAILABLE_INFORMATION);
std::string AsText(const AttrMap& m, CK_ATTRIBUTE_TYPE t);

// The family of a class and key type; 0 when the soft token does not keep
// such objects.
unsigned FamilyOf(CK_OBJECT_CLASS cls, CK_KEY_TYPE keyType);
unsigned FamilyOf(const AttrMap& attrs);

// Checks a creation template and builds the complete attribute set with
// defaults and derived values (certificate fields, modulus size, container
// name). `generated` marks keys made on the token (CKA_LOCAL).
CK_RV BuildObject(const CK_ATTRIBUTE* tmpl, CK_ULONG count, AttrMap& out, bool generated = false);
// Fills defaults and derived values into attrs that already passed the
// per-attribute checks (used by BuildObject and key generation).
CK_RV CompleteObject(AttrMap& attrs, bool generated);

// CKR_ARGUMENTS_BAD for a missing template or an entry with a length but no
// value, else CKR_OK. For every call that takes a template to read (not
// C_GetAttributeValue, where a missing value asks for the length).
CK_RV CheckTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count);

// Reads a template into a map, checking each value's form against the
// family's rules (creation rules when forCreate, modification rules else).
CK_RV ReadTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count, unsigned family, bool forCreate,
                   AttrMap& out);

// Checks modifications read by ReadTemplate against the current values
// (one-way attributes); CKR_ATTRIBUTE_READ_ONLY when one goes the wrong way.
CK_RV CheckChanges(const AttrMap& current, const AttrMap& changes, unsigned family);

// True when an object matches every attribute of a search template.
bool Matches(const AttrMap& attrs, const CK_ATTRIBUTE* tmpl, CK_ULONG count);

// Whether a secret attribute of this object may be read.
bool SecretReadable(const AttrMap& attrs);

// Whether the attribute is kept encrypted when the object is private.
bool IsSealedAttribute(CK_ATTRIBUTE_TYPE type, unsigned family);
// Whether an attribute of an object is kept encrypted: sealable attributes of
// private objects, and key material whatever CKA_PRIVATE says.
bool IsSealedIn(CK_ATTRIBUTE_TYPE type, unsigned family, bool isPrivate);

// Size in bits of a big-endian unsigned number (an RSA modulus); 0 for zero.
unsigned ModulusBits(const Value& n);

// Whether a key's CKA_ALLOWED_MECHANISMS (when it has one) lets mech be used.
bool MechanismAllowed(const AttrMap& attrs, CK_MECHANISM_TYPE mech);

}  // namespace simtoken
