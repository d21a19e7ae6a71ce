// The model behind the object panel and `keydesk --list` / `--export-cert`:
// what a token holds, grouped by CKA_ID and named as the panel shows it, and
// the token calls on single objects (read a value, export, destroy). No window
// code here; the panel and the command line both build on it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "pkcs11.h"
#include "slot.h"

namespace keydesk {

using ByteVector = std::vector<unsigned char>;

// Group identity of a CKA_ID. Values shorter than kGroupIdBufferSize bytes are
// compared up to their first zero byte (so an empty ID and one that starts
// with 0x00 share a group); longer values do not fit that buffer and are
// compared whole, byte for byte.
constexpr std::size_t kGroupIdBufferSize = 270;
ByteVector GroupKey(const ByteVector& id);
bool SameGroup(const ByteVector& a, const ByteVector& b);

// Tree icon of an object class: 1 certificate, 2 public key, 3 private key;
// -1 for a class the panel does not list. Icon 0 is a certificate's group.
int ObjectIcon(CK_OBJECT_CLASS objClass);
// Text number and English text of an object node (10130-10132); 0 and null
// for a class the panel does not list.
unsigned long ObjectTextNumber(CK_OBJECT_CLASS objClass);
const char* ObjectDefaultText(CK_OBJECT_CLASS objClass);

// A certificate's group name from its DER value by the certificate label
// rule. False when the value does not decode or the rule fails; `name` then
// holds what the rule built before failing (empty when it did not decode).
bool CertDisplayName(const ByteVector& der, std::string& name);

// CKA_VALUE of an object by the two-call pattern, appended to `value` after
// emptying it. False (value empty) when the list or session is null or a call
// fails.
bool ReadObjectValue(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session,
                     CK_OBJECT_HANDLE handle, ByteVector& value);
// The same through the slot's shared session, under the slot manager's lock.
bool ReadObjectValue(CMgr_Slot* slot, CK_OBJECT_HANDLE handle, ByteVector& value);

// What a token shows: the slot's object list reloaded and copied (the copy
// stays valid whatever the watchers do to the slot later) and the value of
// every certificate, index for index.
struct TokenContent {
    std::string tokenLabel;
    std::vector<MGR_P11_OBJ> objects;
    std::vector<ByteVector> values;  // CKA_VALUE of certificates; empty for others or unread
    bool complete = true;            // false: the token refused part of the listing
};
// Reloads the slot's objects (CMgr_Slot::LoadTokenData) and copies them, all
// under the slot manager's lock. False, with `out` empty, when the slot is
// null or holds no readable token.
bool ReadTokenContent(CMgr_Slot* slot, TokenContent& out);

// One group node and its children, as the panel shows them.
struct ObjectGroup {
    std::string name;         // UTF-8: certificate label rule, or the token label
    bool namedByCertificate;  // icon 0; a group named after the token has no icon
    MGR_P11_OBJ owner;        // the object the group node stands for
    std::vector<MGR_P11_OBJ> members;  // certificates, public and private keys, in list order
};

struct ObjectGroups {
    std::vector<ObjectGroup> groups;
    // DER values of every certificate read, in list order: the list the import
    // refuses duplicates from.
    std::vector<ByteVector> certValues;
};

// Groups the content: first one group per certificate CKA_ID (named by the
// first certificate), then every listed object appended to the group of its
// CKA_ID, a new group named after the token when none matches.
ObjectGroups BuildObjectGroups(const TokenContent& content);

// Destroys one object through the slot's shared session. When `certValue` is
// given and the object is a certificate, its value is read into it first.
// CKR_DEVICE_REMOVED without a token, CKR_GENERAL_ERROR without a library.
CK_RV DestroyTokenObject(CMgr_Slot* slot, const MGR_P11_OBJ& object, ByteVector* certValue);

// Certificate export: the CKA_VALUE bytes exactly as stored, written raw.
enum class ExportResult {
    Written,
    NoToken,     // slot missing or token absent
    ReadFailed,  // no session, or the value could not be read
    FileFailed,  // the file cannot be created or written
};
ExportResult ExportCertificate(CMgr_Slot* slot, CK_OBJECT_HANDLE handle, const std::string& path);
// Writes the bytes to `path` (created or truncated); false when the file
// cannot be opened or written completely.
bool WriteFileBytes(const std::string& path, const ByteVector& bytes);

// Upper-case hex of the bytes ("" for none), and the reverse; false for odd
// lengths or other characters.
std::string HexText(const ByteVector& bytes);
bool ParseHex(const std::string& text, ByteVector& out);

}  // namespace keydesk
