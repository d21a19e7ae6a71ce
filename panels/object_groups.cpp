/*
 * Collects a token's certificates and keys into groups that share an ID, and covers the work
 * around them: naming, deleting and exporting objects, and converting bytes to and from hex.
 * ReadTokenContent copies the objects and certificate values while holding the slot manager's
 * lock; BuildObjectGroups then works on that copy alone and needs neither lock nor token. Group
 * names come from the certificate's subject and issuer, with the token label for groups that have
 * no certificate. Code that already holds the lock and a session uses the ReadObjectValue overload
 * taking a session; the slot overload obtains both itself.
 */
#include "object_groups.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdio>
#include <map>
#include <memory>

#include "mgr_pkcs.h"
#include "slotmgr.h"
#include "x509cert.h"

namespace keydesk {

// Below the buffer size an ID counts only up to its first zero byte, like a C string: 01 02 00 05
// and 01 02 give the same key, and 00 07 gives the same key as an empty ID. Longer IDs are
// compared whole, zero bytes included.
ByteVector GroupKey(const ByteVector& id) {
    if (id.size() >= kGroupIdBufferSize) return id;
    ByteVector key;
    for (unsigned char b : id) {
        if (b == 0) break;
        key.push_back(b);
    }
    return key;
}

bool SameGroup(const ByteVector& a, const ByteVector& b) { return GroupKey(a) == GroupKey(b); }

// Besides choosing the icon, a negative result marks classes that have no place in a group;
// BuildObjectGroups relies on this to skip them.
int ObjectIcon(CK_OBJECT_CLASS objClass) {
    switch (objClass) {
        case CKO_CERTIFICATE: return 1;
        case CKO_PUBLIC_KEY: return 2;
        case CKO_PRIVATE_KEY: return 3;
        default: return -1;
    }
}

unsigned long ObjectTextNumber(CK_OBJECT_CLASS objClass) {
    const int icon = ObjectIcon(objClass);
    // The icons 1 to 3 map to the texts 10130 to 10132, so renumbering the icons would also shift
    // the texts.
    return icon < 0 ? 0 : 10129 + static_cast<unsigned long>(icon);
}

const char* ObjectDefaultText(CK_OBJECT_CLASS objClass) {
    switch (objClass) {
        case CKO_CERTIFICATE: return "Certificate";
        case CKO_PUBLIC_KEY: return "PublicKey";
        case CKO_PRIVATE_KEY: return "PrivateKey";
        default: return nullptr;
    }
}

namespace {

using SequencePtr = std::unique_ptr<ASN1_SEQUENCE_ANY, void (*)(ASN1_SEQUENCE_ANY*)>;
using NamePtr = std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Frees the elements along with the stack; freeing the stack alone would leak them.
void FreeSequence(ASN1_SEQUENCE_ANY* s) { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); }

// A whole DER SEQUENCE of ASN.1 values (nothing may follow it).
SequencePtr DecodeSequence(const unsigned char* data, long length) {
    const unsigned char* p = data;
    SequencePtr seq(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, length), &FreeSequence);
    // The decoder leaves p just behind what it consumed, so any other position than the end means
    // trailing bytes.
    if (seq && p != data + length) seq.reset();
    return seq;
}

bool IsSequence(const ASN1_TYPE* t) { return t != nullptr && t->type == V_ASN1_SEQUENCE && t->value.sequence != nullptr; }

// The caller must have checked the value with IsSequence. For a SEQUENCE, OpenSSL keeps the
// complete encoding with tag and length in the string, so it can go straight to the name decoder.
NamePtr DecodeName(const ASN1_TYPE* t) {
    const unsigned char* p = t->value.sequence->data;
    NamePtr name(d2i_X509_NAME(nullptr, &p, t->value.sequence->length), &X509_NAME_free);
    if (name && p != t->value.sequence->data + t->value.sequence->length) name.reset();
    return name;
}

// A certificate holding only the subject and issuer names of `der`, which
// is all the label rule reads. Found with the generic ASN.1 decoder: a full
// X509 decode also decodes the public key through the provider framework,
// which costs a few hundred microseconds a certificate (a token of 500
// certificates would hold the window for a quarter of a second). Null when
// the layout is not a certificate's.
CertPtr NamesOnlyCert(const ByteVector& der) {
    CertPtr none(nullptr, &X509_free);
    // Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signatureValue }
    SequencePtr outer = DecodeSequence(der.data(), static_cast<long>(der.size()));
    if (!outer || sk_ASN1_TYPE_num(outer.get()) != 3) return none;
    const ASN1_TYPE* tbsType = sk_ASN1_TYPE_value(outer.get(), 0);
    if (!IsSequence(tbsType) || !IsSequence(sk_ASN1_TYPE_value(outer.get(), 1)) ||
        sk_ASN1_TYPE_value(outer.get(), 2)->type != V_ASN1_BIT_STRING)
        return none;
    // TBSCertificate ::= SEQUENCE { [0] version OPTIONAL, serialNumber, signature,
    //                               issuer, validity, subject, subjectPublicKeyInfo, ... }
    SequencePtr tbs = DecodeSequence(tbsType->value.sequence->data, tbsType->value.sequence->length);
    if (!tbs) return none;
    const int count = sk_ASN1_TYPE_num(tbs.get());
    int i = 0;
    // An explicit version carries a context tag and so does not show up as an INTEGER, while a
    // version 1 certificate starts directly with its serial number.
    if (count > 0 && sk_ASN1_TYPE_value(tbs.get(), 0)->type != V_ASN1_INTEGER) i = 1;  // the version
    // Six fields are required from the serial number on. With a version i is 1, so at least 7
    // elements are needed, the issuer is element 3 and the subject element 5; without one they are
    // elements 2 and 4.
    if (count < i + 6 || sk_ASN1_TYPE_value(tbs.get(), i)->type != V_ASN1_INTEGER) return none;
    for (int k = 1; k <= 5; ++k)
        if (!IsSequence(sk_ASN1_TYPE_value(tbs.get(), i + k))) return none;
    NamePtr issuer = DecodeName(sk_ASN1_TYPE_value(tbs.get(), i + 2));
    NamePtr subject = DecodeName(sk_ASN1_TYPE_value(tbs.get(), i + 4));
    if (!issuer || !subject) return none;
    CertPtr cert(X509_new(), &X509_free);
    // Both setters store copies, so the two names are still freed by their own pointers. The
    // certificate has no key, serial number or dates filled in and serves only for reading names.
    if (!cert || X509_set_issuer_name(cert.get(), issuer.get()) != 1 ||
        X509_set_subject_name(cert.get(), subject.get()) != 1)
        return none;
    return cert;
}

}  // namespace

bool CertDisplayName(const ByteVector& der, std::string& name) {
    name.clear();
    // The decoders take the length as a long, so a size beyond LONG_MAX is refused before the
    // casts.
    if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) return false;
    CertPtr cert = NamesOnlyCert(der);
    if (!cert) {
        // Anything of another layout takes the full decoder's verdict.
        const unsigned char* p = der.data();
        cert.reset(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    }
    if (!cert) return false;
    return GetCertLabel(cert.get(), name) == 0;
}

bool ReadObjectValue(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle,
                     ByteVector& value) {
    value.clear();
    if (functions == nullptr || session == 0) return false;
    CK_ATTRIBUTE attr{CKA_VALUE, nullptr, 0};
    // The first call, with a null pointer, fetches only the length; the second fills the buffer of
    // that size.
    if (functions->C_GetAttributeValue(session, handle, &attr, 1) != CKR_OK) return false;
    // No certificate comes near this; a larger length is a broken answer.
    if (attr.ulValueLen == CK_UNAVAILABLE_INFORMATION || attr.ulValueLen > 16UL * 1024 * 1024) return false;
    ByteVector buffer(attr.ulValueLen);
    attr.pValue = buffer.empty() ? nullptr : buffer.data();
    if (functions->C_GetAttributeValue(session, handle, &attr, 1) != CKR_OK) return false;
    // A second answer longer than the buffer is refused, while a shorter one cuts the buffer.
    // value is set only at the end, so it stays empty on failure.
    if (attr.ulValueLen > buffer.size()) return false;
    buffer.resize(attr.ulValueLen);
    value = std::move(buffer);
    return true;
}

bool ReadObjectValue(CMgr_Slot* slot, CK_OBJECT_HANDLE handle, ByteVector& value) {
    value.clear();
    if (slot == nullptr) return false;
    auto guard = GetMgr_SlotMgr()->Lock();
    CK_SESSION_HANDLE session = 0;
    if (slot->GetSessionHandle(&session) != CKR_OK) return false;
    return ReadObjectValue(p11Func, session, handle, value);
}

bool ReadTokenContent(CMgr_Slot* slot, TokenContent& out) {
    out = TokenContent();
    if (slot == nullptr) return false;
    // The monitor thread clears the slot's list on removal; everything read
    // here is copied under the lock, so nothing shown points into that list.
    auto guard = GetMgr_SlotMgr()->Lock();
    if (!slot->tokenPresent || !slot->tokenInfoValid) return false;
    // A partial load still yields content: the function returns true and complete tells the caller
    // that objects may be missing.
    out.complete = slot->LoadTokenData();
    out.tokenLabel = slot->tokenLabel;
    out.objects.assign(slot->objects.begin(), slot->objects.end());
    // values runs parallel to objects by index. Entries of keys, and of certificates whose value
    // cannot be read, stay empty.
    out.values.resize(out.objects.size());
    CK_SESSION_HANDLE session = 0;
    if (slot->GetSessionHandle(&session) != CKR_OK) {
        out.complete = false;
        return true;
    }
    for (std::size_t i = 0; i < out.objects.size(); ++i) {
        if (out.objects[i].objClass == CKO_CERTIFICATE)
            ReadObjectValue(p11Func, session, out.objects[i].handle, out.values[i]);
    }
    return true;
}

// Two passes put groups with a certificate first, wherever it stands on the token. For a private
// key 01, a certificate 01 and a public key 02, the first pass makes group 0 from the certificate;
// the second adds the private key and the certificate to it and makes group 1 for the public key.
ObjectGroups BuildObjectGroups(const TokenContent& content) {
    ObjectGroups result;
    // Group keys are unique (a group is made only when no key matches), so a
    // map finds the same group as a walk from the first group would.
    std::map<ByteVector, std::size_t> byKey;
    for (std::size_t i = 0; i < content.objects.size(); ++i) {
        const MGR_P11_OBJ& obj = content.objects[i];
        if (obj.objClass != CKO_CERTIFICATE) continue;
        const ByteVector& value = i < content.values.size() ? content.values[i] : ByteVector();
        ByteVector key = GroupKey(obj.id);
        // The first certificate with a key names the group. Later ones make no new group, but
        // their values are still collected below.
        if (byKey.find(key) == byKey.end()) {
            ObjectGroup group{std::string(), true, obj, {}};
            CertDisplayName(value, group.name);
            // The size before push_back is the new group's index. Indexes are stored because
            // pointers would break when the vector grows.
            byKey.emplace(std::move(key), result.groups.size());
            result.groups.push_back(std::move(group));
        }
        if (!value.empty()) result.certValues.push_back(value);
    }
    for (const MGR_P11_OBJ& obj : content.objects) {
        if (ObjectIcon(obj.objClass) < 0) continue;
        ByteVector key = GroupKey(obj.id);
        auto it = byKey.find(key);
        if (it == byKey.end()) {
            it = byKey.emplace(std::move(key), result.groups.size()).first;
            result.groups.push_back(ObjectGroup{content.tokenLabel, false, obj, {}});
        }
        // Certificates pass through here as well, so members holds each object of the group in
        // token order.
        result.groups[it->second].members.push_back(obj);
    }
    return result;
}

CK_RV DestroyTokenObject(CMgr_Slot* slot, const MGR_P11_OBJ& object, ByteVector* certValue) {
    if (certValue != nullptr) certValue->clear();
    if (slot == nullptr) return CKR_DEVICE_REMOVED;
    auto guard = GetMgr_SlotMgr()->Lock();
    if (!slot->tokenPresent) return CKR_DEVICE_REMOVED;
    if (p11Func == nullptr) return CKR_GENERAL_ERROR;
    CK_SESSION_HANDLE session = 0;
    const CK_RV rv = slot->GetSessionHandle(&session);
    if (rv != CKR_OK) return rv;
    if (session == 0) return CKR_SESSION_HANDLE_INVALID;
    // The value has to be read before the object is destroyed, since the handle is useless
    // afterwards. A failed read does not stop the deletion; it only leaves certValue empty.
    if (certValue != nullptr && object.objClass == CKO_CERTIFICATE)
        ReadObjectValue(p11Func, session, object.handle, *certValue);
    return p11Func->C_DestroyObject(session, object.handle);
}

bool WriteFileBytes(const std::string& path, const ByteVector& bytes) {
    if (path.empty()) return false;
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file) return false;
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
    // Buffered bytes may first fail to reach the disk on closing, so that result counts too.
    // fclose stands on the left of && so that it runs even after a failed write, and release()
    // prevents a second close.
    ok = std::fclose(file.release()) == 0 && ok;
    // A cut certificate file would look like a good one: remove it.
    if (!ok) std::remove(path.c_str());
    return ok;
}

ExportResult ExportCertificate(CMgr_Slot* slot, CK_OBJECT_HANDLE handle, const std::string& path) {
    if (slot == nullptr) return ExportResult::NoToken;
    ByteVector value;
    // The value is read before the file is opened, so a failed read leaves an existing file at
    // that path unchanged.
    if (!ReadObjectValue(slot, handle, value)) return ExportResult::ReadFailed;
    return WriteFileBytes(path, value) ? ExportResult::Written : ExportResult::FileFailed;
}

std::string HexText(const ByteVector& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        // High half first: 0x3F becomes "3F".
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

// Reverses HexText and also takes lower-case digits: "3f" gives 3 * 16 + 15 = 63. Empty text
// succeeds with no bytes; spaces and an odd length are refused.
bool ParseHex(const std::string& text, ByteVector& out) {
    out.clear();
    if (text.size() % 2 != 0) return false;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) {
            // Bytes parsed before the bad digit are dropped, so a failure never leaves a partial
            // result.
            out.clear();
            return false;
        }
        out.push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    return true;
}

}  // namespace keydesk
