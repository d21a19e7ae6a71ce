// PIN records: a salted, memory-hard verifier of the PIN and a secret wrapped
// under a key derived from the same PIN. No PIN is ever stored.
#pragma once

#include <cstddef>
#include <vector>

#include "secure_buffer.h"

namespace simtoken {

using keydesk::SecureBytes;

constexpr std::size_t kTokenKeySize = 32;

// The scrypt parameters of a PIN record: cost 2^log2N, block size r,
// parallelism p.
struct PinKdf {
    unsigned log2N, r, p;
};
// What new records use: 16 MiB and one pass (a login derives once; about
// 100 ms of CPU here, where 20000 PBKDF2-HMAC-SHA256 iterations take 10 ms).
constexpr PinKdf kPinKdf{14, 8, 1};

// Length of a PIN without the 0xFF bytes that pad a card's PIN block.
std::size_t UnpaddedPinLength(const unsigned char* pin, std::size_t len);

// A record for pin that wraps secret. Empty on failure.
std::vector<unsigned char> MakePinRecord(const unsigned char* pin, std::size_t len,
                                         const SecureBytes& secret, const PinKdf& kdf = kPinKdf);

enum class PinCheck { Ok, Wrong, Broken };
// Checks pin against a record; on success unwraps its secret into secretOut
// (when not null). Records of an earlier kind (PBKDF2-HMAC-SHA256) are read
// too. Parameters outside sane bounds (a changed file) answer Broken before
// any work, so a record cannot make a login stall or exhaust memory.
PinCheck CheckPinRecord(const std::vector<unsigned char>& record, const unsigned char* pin,
                        std::size_t len, SecureBytes* secretOut);
// Whether a record should be made anew with kPinKdf at the next right PIN:
// an earlier kind, or weaker parameters.
bool PinRecordOutdated(const std::vector<unsigned char>& record);

// Whose escrow it is; part of what the escrow's check value covers.
enum class Party : unsigned char { User = 1, So = 2 };

// A user's or SO's guard of the token key. The PIN record wraps a private
// key of the party's own; the token key is sealed to its public key in the
// party's escrow. A PIN change can so give the token a new key and seal it
// to the other party without knowing its PIN, and an old PIN with a saved
// copy of its old record opens only a key no longer in use. A record without
// an escrow (tokens made before escrows) wraps the token key itself.
//
// An escrow carries a check value under the token key over its public key,
// so a public key planted in the file is never given a token key: Reescrow
// refuses an escrow whose check fails. Escrows made before the check have
// none (EscrowState::Unchecked); the owner's next login adds it.
bool MakeGuard(const unsigned char* pin, std::size_t len, const SecureBytes& tokenKey, Party party,
               std::vector<unsigned char>& record, std::vector<unsigned char>& escrow,
               const PinKdf& kdf = kPinKdf);

enum class EscrowState { None, Unchecked, Checked, Failed };
// What an escrow is under the token key tokenKey.
EscrowState CheckEscrow(const std::vector<unsigned char>& escrow, Party party, const SecureBytes& tokenKey);
// The same party's escrow of another token key: its public key kept after
// its check under fromKey, the new check under toKey. Empty when the check
// fails or the escrow has none.
std::vector<unsigned char> Reescrow(const std::vector<unsigned char>& escrow, Party party,
                                    const SecureBytes& fromKey, const SecureBytes& toKey);
// Checks pin against a guard; on success the token key goes to keyOut and
// the party's own secret (its private key, or the token key for a record
// without an escrow) to secretOut, each when not null.
PinCheck OpenGuard(const std::vector<unsigned char>& record, const std::vector<unsigned char>& escrow,
                   const unsigned char* pin, std::size_t len, SecureBytes* keyOut,
                   SecureBytes* secretOut = nullptr);
// After the owner opened its guard: its escrow with the check under
// tokenKey, for the public key of its own secret. Empty on failure.
std::vector<unsigned char> CheckedEscrow(const SecureBytes& ownSecret, Party party,
                                         const SecureBytes& tokenKey);

// The simulated sensor's own wrap of the token key: a random sensor secret
// followed by the key sealed under it. A development token keeps this in its
// state file; it is not a secure element.
SecureBytes MakeSensorWrap(const SecureBytes& tokenKey);
bool OpenSensorWrap(const SecureBytes& wrap, SecureBytes& keyOut);

// A fresh random token key.
SecureBytes NewTokenKey();

// A short name of a token key (a hash; it does not reveal the key), so that
// logins made under a key the token no longer uses can be told apart.
std::vector<unsigned char> KeyId(const SecureBytes& tokenKey);

}  // namespace simtoken
