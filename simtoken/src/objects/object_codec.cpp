/*
 * Turns an attribute map into the two byte strings a stored row holds, and back again. Encoding
 * splits the map by IsSealedIn, writes both halves in one length-prefixed format, and seals the
 * secret half with the row's token ID, object ID, private flag and clear bytes as associated data.
 * Those fields must be final before sealing, which is why a new object is inserted first and
 * updated once its ID is known. Decoding takes the clear part first, because the family that
 * judges the sealed types is read from it.
 */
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
    // Holds only the count, types and lengths; values go straight into b, so secret ones pass
    // through no plain Blob.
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
        // pos never exceeds n, so these subtractions cannot wrap, and a huge count simply runs out
        // of bytes. On false, out may already hold the entries read so far.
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
    // Counts 8 bytes plus the value per attribute, not the 16-byte header of the stored form:
    // values of 1 and 3 bytes give 9 + 11 = 20.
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

namespace {

// The associated data of an object's sealing: where it belongs and the clear
// attributes it goes with.
Blob SealingContext(const StoredObject& o) {
    static const char kLabel[] = "simtoken sealed object 2";
    Blob aad(kLabel, kLabel + sizeof kLabel);
    Put64(aad, static_cast<std::uint64_t>(o.tokenId));
    Put64(aad, static_cast<std::uint64_t>(o.id));
    aad.push_back(o.isPrivate ? 1 : 0);
    aad.insert(aad.end(), o.attrs.begin(), o.attrs.end());
    return aad;
}

bool SealBound(const StoredObject& o, const SecureBytes& key, const SecureBytes& plain, Blob& sealed) {
    Blob aad = SealingContext(o);
    return key.size() == 32 && crypto::Seal(key.data(), plain.data(), plain.size(), sealed, aad.data(), aad.size());
}

bool OpenSealed(const StoredObject& o, const SecureBytes& key, bool unbound, SecureBytes& plain) {
    if (key.size() != 32) return false;
    if (unbound) return crypto::Open(key.data(), o.sealed.data(), o.sealed.size(), plain);
    Blob aad = SealingContext(o);
    return crypto::Open(key.data(), o.sealed.data(), o.sealed.size(), plain, aad.data(), aad.size());
}

}  // namespace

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
        // The ID is part of the associated data, so a row without one cannot be sealed. The clear
        // fields of out are already overwritten when this fails.
        if (tokenKey == nullptr || out.id == 0) return false;
        SecureBytes plain;
        SerializeInto(secret, plain);
        if (!SealBound(out, *tokenKey, plain, out.sealed)) return false;
    }
    return true;
}

std::int64_t AddEncodedObject(Store& db, std::int64_t tokenId, const AttrMap& full, const SecureBytes* tokenKey) {
    if (NeedsTokenKey(full) && tokenKey == nullptr) return 0;
    StoredObject o;
    o.tokenId = tokenId;
    // The clear part first: the row ID it gets is part of what the sealing binds.
    o.isPrivate = AsBool(full, CKA_PRIVATE);
    o.size = ObjectSize(full);
    o.id = db.AddObject(o);
    // On failure the bare row is already inserted, so the caller has to roll back its transaction.
    if (!EncodeObject(full, tokenKey, o)) return 0;
    db.UpdateObject(o);
    return o.id;
}

bool DecodeClear(const StoredObject& o, AttrMap& out) {
    return Deserialize(o.attrs.data(), o.attrs.size(), out);
}

bool DecodeSealed(const StoredObject& o, const SecureBytes& tokenKey, AttrMap& inOut) {
    if (o.sealed.empty()) return true;
    SecureBytes plain;
    AttrMap secret;
    if (!OpenSealed(o, tokenKey, false, plain) || !Deserialize(plain.data(), plain.size(), secret)) return false;
    // Only values that belong in this object's sealing, none that is also in clear.
    unsigned family = FamilyOf(inOut);
    for (const auto& kv : secret)
        if (!IsSealedIn(kv.first, family, o.isPrivate) || inOut.count(kv.first)) return false;
    // Merging waits until every entry has passed, so a refusal leaves inOut as it was.
    for (auto& kv : secret) inOut[kv.first] = std::move(kv.second);
    return true;
}

bool ResealObject(StoredObject& o, const SecureBytes& fromKey, bool unbound, const SecureBytes& toKey) {
    if (o.sealed.empty()) return true;
    SecureBytes plain;
    Blob sealed;
    // The new sealing goes into a local first, so o keeps its old one when either step fails.
    if (!OpenSealed(o, fromKey, unbound, plain) || !SealBound(o, toKey, plain, sealed)) return false;
    o.sealed = std::move(sealed);
    return true;
}

}  // namespace simtoken
