// The model behind the attribute viewer: which attributes each object class
// lists and under which row names, reading them from the token, the
// certificate's key description and the hex dump of a value. No window code.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "object_groups.h"
#include "pkcs11.h"
#include "slot.h"
#include "vendor_table.h"

namespace keydesk {

// Object kinds of the viewer: 0 certificate, 1 public key, 2 private key.
enum ViewKind { kViewCertificate = 0, kViewPublicKey = 1, kViewPrivateKey = 2 };
// The kind of a class; -1 for a class the viewer does not show.
int ViewKindOf(CK_OBJECT_CLASS objClass);

// What a class's row-name function says of an attribute type.
struct RowName {
    const char* name = "";
    bool shown = false;
    bool isBool = false;
};
RowName CreateX509CertItemText(CK_ATTRIBUTE_TYPE type);
RowName CreatePubKeyItemText(CK_ATTRIBUTE_TYPE type);
RowName CreatePriKeyItemText(CK_ATTRIBUTE_TYPE type);
RowName RowNameOf(int kind, CK_ATTRIBUTE_TYPE type);

// The attributes read from the token for a kind, in table order (EC keys
// read CKA_EC_PARAMS and CKA_EC_POINT instead of the RSA values).
std::vector<CK_ATTRIBUTE_TYPE> ViewAttributes(int kind, bool ec);

// One attribute as read.
struct AttributeValue {
    CK_ATTRIBUTE_TYPE type = 0;
    ByteVector value;
};

// One row of the viewer's list.
struct AttributeRow {
    CK_ATTRIBUTE_TYPE type = 0;
    std::string name;
    bool isBool = false;
    ByteVector value;
    // "TRUE" / "FALSE" for a CK_BBOOL row (first byte non-zero), else "".
    std::string ValueText() const;
};

// Rows for the attributes of a kind in array order, leaving out what the
// kind's row-name function does not know.
std::vector<AttributeRow> MakeRows(int kind, const std::vector<AttributeValue>& attributes);

// "RSA (N bits)" for a certificate with an RSA key, "UnKnown" otherwise
// (also when the value does not decode).
std::string CertKeyDescription(const ByteVector& der);

// CKA_CLASS, CKA_TOKEN, CKA_PRIVATE and CKA_KEY_TYPE of the object through the
// slot's session; `ec` is set for CKK_EC. False when they cannot be read.
bool IsECCObj(CMgr_Slot* slot, CK_OBJECT_HANDLE handle, bool& ec);

// Attribute values larger than this are refused as a reading failure (a
// library reporting absurd lengths must not exhaust memory).
constexpr CK_ULONG kMaxAttributeBytes = 16UL * 1024 * 1024;

// Reads the attributes with the two-call pattern (lengths of the whole array,
// then values); false when any call fails (one missing attribute is enough).
bool ReadAttributes(CMgr_Slot* slot, CK_OBJECT_HANDLE handle, const std::vector<CK_ATTRIBUTE_TYPE>& types,
                    std::vector<AttributeValue>& out);

// Everything the viewer lists for the object, in array order (the viewer
// shows them last first). Empty when anything cannot be read.
std::vector<AttributeRow> ReadViewRows(CMgr_Slot* slot, const MGR_P11_OBJ& object);

// Hex dump: n bytes, g bytes per group, w bytes per line (0: one line without
// line break). Each line: full groups as "%02X" pairs each followed by a
// space, an incomplete last group without one, "  |  ", the bytes as
// characters (0x20-0x7E, else '.'), "\r\n" when w is not 0. A short last line
// is padded so that the "  |  " columns line up.
std::string nByteToStr(std::size_t n, const unsigned char* bytes, std::size_t g, std::size_t w);

}  // namespace keydesk
