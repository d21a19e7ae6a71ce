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
