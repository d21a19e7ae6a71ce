#include "object_codec.h"

#include <cstring>

#include "../crypto/crypto.h"

namespace simtoken {
namespace {

void Put64(Blob& b, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
std::uint64_t Get64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

template <typename Out>
void SerializeInto(const AttrMap& attrs, Out& b) {
    Blob tmp;
    Put64(tmp, attrs.size());
    b.insert(b.end(), tmp.begin(), tmp.end());
    for (const auto& [type, value] : attrs) {
        tmp.clear();
        Put64(tmp, type);
        Put64(tmp, value.size());
        b.insert(b.end(), tmp.begin(), tmp.end());
        b.insert(b.end(), value.begin(), value.end());
    }
}

}  // namespace

Blob Serialize(const AttrMap& attrs) {
    Blob b;
    SerializeInto(attrs, b);
    return b;
}

bool Deserialize(const unsigned char* p, std::size_t n, AttrMap& out) {
    if (n < 8) return false;
    std::uint64_t count = Get64(p);
    std::size_t pos = 8;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (n - pos < 16) return false;
        CK_ATTRIBUTE_TYPE type = Get64(p + pos);
        std::uint64_t len = Get64(p + pos + 8);
        pos += 16;
        if (len > n - pos) return false;
        out[type] = Value(p + pos, p + pos + len);
        pos += len;
    }
    return pos == n;
}

std::uint64_t ObjectSize(const AttrMap& full) {
    std::uint64_t size = 0;
    for (const auto& kv : full) size += 8 + kv.second.size();
    return size;
}

bool NeedsTokenKey(const AttrMap& full) {
    unsigned family = FamilyOf(full);
    bool priv = AsBool(full, CKA_PRIVATE);
    for (const auto& kv : full)
        if (IsSealedIn(kv.first, family, priv)) return true;
    return false;
}

bool EncodeObject(const AttrMap& full, const SecureBytes* tokenKey, StoredObject& out) {
    unsigned family = FamilyOf(full);
    bool priv = AsBool(full, CKA_PRIVATE);
    AttrMap clear, secret;
    for (const auto& kv : full) {
        if (IsSealedIn(kv.first, family, priv))
            secret.insert(kv);
        else
            clear.insert(kv);
    }
    out.isPrivate = priv;
    out.size = ObjectSize(full);
    out.attrs = Serialize(clear);
    out.sealed.clear();
    if (!secret.empty()) {
        if (tokenKey == nullptr || tokenKey->size() != 32) return false;
        SecureBytes plain;
        SerializeInto(secret, plain);
        if (!crypto::Seal(tokenKey->data(), plain.data(), plain.size(), out.sealed)) return false;
    }
    return true;
}

bool DecodeClear(const StoredObject& o, AttrMap& out) {
    return Deserialize(o.attrs.data(), o.attrs.size(), out);
}

bool DecodeSealed(const StoredObject& o, const SecureBytes& tokenKey, AttrMap& inOut) {
    if (o.sealed.empty()) return true;
    if (tokenKey.size() != 32) return false;
    SecureBytes plain;
    if (!crypto::Open(tokenKey.data(), o.sealed.data(), o.sealed.size(), plain)) return false;
    return Deserialize(plain.data(), plain.size(), inOut);
}

}  // namespace simtoken
