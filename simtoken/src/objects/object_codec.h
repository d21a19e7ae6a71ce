// How an object's attributes are kept in the store: the clear ones
// serialized as they are, the secret ones sealed under the token key.
//
// A sealed value is bound to where it belongs: the associated data of its
// sealing names the token, the object row and carries the object's clear
// attributes and its private flag. A sealed value moved to another object,
// or an object whose clear attributes were changed in the file (CKA_SENSITIVE,
// CKA_EXTRACTABLE, usage flags, ...), no longer opens: the object is unusable,
// never readable. Inside the sealing every value is kept with its attribute
// type, and only the types that are sealed for the object's family open.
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

// Splits a complete object for the store into out, whose id and tokenId
// name its row. Sealing needs the token key; false when it is missing or
// sealing fails.
bool EncodeObject(const AttrMap& full, const SecureBytes* tokenKey, StoredObject& out);
// Adds a new object to the store (inside the caller's transaction): the row
// first, then its sealed values bound to the row. The row ID, 0 on failure.
std::int64_t AddEncodedObject(Store& db, std::int64_t tokenId, const AttrMap& full,
                              const SecureBytes* tokenKey);

// The clear attributes of a stored object.
bool DecodeClear(const StoredObject& o, AttrMap& out);
// Adds the sealed attributes (needs the token key); false when they do not
// open where the object stands now.
bool DecodeSealed(const StoredObject& o, const SecureBytes& tokenKey, AttrMap& inOut);

// Seals an object's values anew under toKey (bound); they are opened under
// fromKey, bound, or as sealed before binding when `unbound`. False, with o
// unchanged, when they do not open.
bool ResealObject(StoredObject& o, const SecureBytes& fromKey, bool unbound, const SecureBytes& toKey);

}  // namespace simtoken
