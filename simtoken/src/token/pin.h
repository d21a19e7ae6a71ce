// PIN records: a salted PBKDF2 verifier of the PIN and the token key wrapped
// under a key derived from the same PIN. No PIN is ever stored.
#pragma once

#include <cstddef>
#include <vector>

#include "secure_buffer.h"

namespace simtoken {

using keydesk::SecureBytes;

constexpr std::size_t kTokenKeySize = 32;
constexpr unsigned kPinIterations = 20000;

// Length of a PIN without the 0xFF bytes that pad a card's PIN block.
std::size_t UnpaddedPinLength(const unsigned char* pin, std::size_t len);

// A record for pin that wraps tokenKey. Empty on failure.
std::vector<unsigned char> MakePinRecord(const unsigned char* pin, std::size_t len,
                                         const SecureBytes& tokenKey,
                                         unsigned iterations = kPinIterations);

enum class PinCheck { Ok, Wrong, Broken };
// Checks pin against a record; on success unwraps the token key into keyOut
// (when not null).
PinCheck CheckPinRecord(const std::vector<unsigned char>& record, const unsigned char* pin,
                        std::size_t len, SecureBytes* keyOut);

// A user's or SO's guard of the token key. The PIN record wraps a private
// key of the party's own; the token key is sealed to its public key in the
// party's escrow (public key || sealing). A PIN change can so give the token
// a new key and seal it to the other party without knowing its PIN, and an
// old PIN with a saved copy of its old record opens only a key no longer in
// use. A record without an escrow (tokens made before escrows) wraps the
// token key itself.
bool MakeGuard(const unsigned char* pin, std::size_t len, const SecureBytes& tokenKey,
               std::vector<unsigned char>& record, std::vector<unsigned char>& escrow,
               unsigned iterations = kPinIterations);
// The same party's escrow of another token key (its public key kept).
std::vector<unsigned char> Reescrow(const std::vector<unsigned char>& escrow,
                                    const SecureBytes& tokenKey);
// Checks pin against a guard; on success the token key goes to keyOut.
PinCheck OpenGuard(const std::vector<unsigned char>& record, const std::vector<unsigned char>& escrow,
                   const unsigned char* pin, std::size_t len, SecureBytes* keyOut);

// The simulated sensor's own wrap of the token key: a random sensor secret
// followed by the key sealed under it. A development token keeps this in its
// state file; it is not a secure element.
std::vector<unsigned char> MakeSensorWrap(const SecureBytes& tokenKey);
bool OpenSensorWrap(const std::vector<unsigned char>& wrap, SecureBytes& keyOut);

// A fresh random token key.
SecureBytes NewTokenKey();

// A short name of a token key (a hash; it does not reveal the key), so that
// logins made under a key the token no longer uses can be told apart.
std::vector<unsigned char> KeyId(const SecureBytes& tokenKey);

}  // namespace simtoken
