// How an object's attributes are kept in the store: the clear ones
// serialized as they are, the secret ones of a private object sealed under
// the token key.
#pragma once

#include <optional>

#include "../store/store.h"
#include "attributes.h"

namespace simtoken {

Blob Serialize(const AttrMap& attrs);
bool Deserialize(const unsigned char* p, std::size_t n, AttrMap& out);

// The storage size the object counts against the token's memory.
std::uint64_t ObjectSize(const AttrMap& full);

// Whether storing the object seals something, and so needs the token key.
bool NeedsTokenKey(const AttrMap& full);

// Splits a complete object for the store. A private object with secret
// attributes needs the token key; false when it is missing or sealing fails.
bool EncodeObject(const AttrMap& full, const SecureBytes* tokenKey, StoredObject& out);

// The clear attributes of a stored object.
bool DecodeClear(const StoredObject& o, AttrMap& out);
// Adds the sealed attributes (needs the token key).
bool DecodeSealed(const StoredObject& o, const SecureBytes& tokenKey, AttrMap& inOut);

}  // namespace simtoken
