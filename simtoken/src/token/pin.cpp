/*
 * Keeps a token key for a party in two linked parts: a PIN record that wraps a private key under a
 * key derived from the PIN, and an escrow that seals the token key to the matching public key.
 * MakeGuard writes both; OpenGuard goes back through record and then escrow, or takes the record's
 * secret as the token key when the escrow is empty. Sealing needs only the public key, so Reescrow
 * can put in a new token key without the PIN. The sensor wrap leads to the token key with no PIN.
 * No state is kept between calls; failed creation shows as an empty result or false, to be tested
 * before storing.
 */
#include "pin.h"

#include <openssl/crypto.h>

#include <cstring>

#include "../crypto/crypto.h"

namespace simtoken {
namespace {

// Record: 4 bytes of derivation parameters, salt, verifier, then the secret
// sealed under the derived key with the first three as associated data.
// Parameters: 0x02, log2 N, r, p (scrypt); or, in records of the earlier
// kind, a big-endian PBKDF2-HMAC-SHA256 iteration count (first byte 0).
constexpr std::size_t kSalt = 16;
constexpr std::size_t kVerifier = 32;
// 52 bytes: parameters at 0, salt at 4, verifier at 20; the sealed secret starts at 52.
constexpr std::size_t kHeader = 4 + kSalt + kVerifier;
constexpr unsigned char kScryptRecord = 0x02;

// Bounds on what a record may ask for: at most twice the work of kPinKdf
// (and 64 MiB) for scrypt, 100000 PBKDF2 iterations (earlier records used 20000).
constexpr unsigned kMinLog2N = 10, kMaxLog2N = 16, kMaxR = 16, kMaxP = 4;
constexpr std::uint64_t kMaxScryptMemory = std::uint64_t{64} << 20;
// 2 << log2N is twice N, so this limit follows kPinKdf. The memory and kMaxLog2N bounds do not: a
// kPinKdf raised past them would make MakePinRecord return an empty record.
constexpr std::uint64_t kMaxScryptWork = (std::uint64_t{2} << kPinKdf.log2N) * kPinKdf.r * kPinKdf.p;
constexpr unsigned kMaxPbkdf2Iterations = 100000;

// The range test comes first so that the shift and the products below cannot overflow. Example:
// log2N 16 with r 8 needs 128 * 65536 * 8 bytes, exactly 64 MiB, and passes the memory test; r 9
// does not.
bool ScryptBounded(const PinKdf& k) {
    if (k.log2N < kMinLog2N || k.log2N > kMaxLog2N || k.r < 1 || k.r > kMaxR || k.p < 1 || k.p > kMaxP)
        return false;
    std::uint64_t n = std::uint64_t{1} << k.log2N;
    return 128 * n * k.r <= kMaxScryptMemory && n * k.r * k.p <= kMaxScryptWork;
}

// The derivation gives 64 bytes: the first half is hashed into the
// verifier, the second half is the key that wraps the secret.
bool Derive(const std::vector<unsigned char>& header, const unsigned char* pin, std::size_t len,
            SecureBytes& verifier, SecureBytes& kek) {
    SecureBytes out(64);
    const unsigned char* salt = header.data() + 4;
    if (header[0] == kScryptRecord) {
        PinKdf k{header[1], header[2], header[3]};
        if (!ScryptBounded(k) ||
            !crypto::Scrypt(pin, len, salt, kSalt, k.log2N, k.r, k.p, out.data(), out.size()))
            return false;
    } else {
        // 20000 iterations are stored as 00 00 4E 20. Counts within the limit have a first byte of
        // 0, so they cannot be mistaken for the scrypt marker.
        unsigned iter = (unsigned{header[0]} << 24) | (unsigned{header[1]} << 16) |
                        (unsigned{header[2]} << 8) | header[3];
        if (iter == 0 || iter > kMaxPbkdf2Iterations ||
            !crypto::Pbkdf2(pin, len, salt, kSalt, iter, out.data(), out.size()))
            return false;
    }
    // The verifier is stored in clear, so it comes from the first half alone; the wrapping key
    // never enters the record.
    auto h = crypto::Sha256(out.data(), 32);
    if (h.size() != kVerifier) return false;
    verifier.assign(h.begin(), h.end());
    kek.assign(out.begin() + 32, out.end());
    return true;
}

// Escrow: 0x02, the party, its public key, the token key sealed to it, and a
// check value under the token key over all before it. Escrows of the earlier
// kind hold only the public key and the sealing.
constexpr std::size_t kPublic = 32;
constexpr std::size_t kSealedKey = 32 + 12 + kTokenKeySize + 16;  // SealTo of a token key
constexpr std::size_t kCheck = 32;
constexpr unsigned char kCheckedEscrow = 0x02;
constexpr std::size_t kUncheckedSize = kPublic + kSealedKey;
constexpr std::size_t kCheckedSize = 2 + kPublic + kSealedKey + kCheck;

// Reads the fixed-size prefix up to the check value, so the caller must hand over at least that
// many bytes. The MAC key is derived from the token key and a label; changing the label would make
// every stored check fail.
crypto::Bytes EscrowCheck(const unsigned char* escrow, const SecureBytes& tokenKey) {
    static const char kLabel[] = "simtoken escrow check";
    crypto::Bytes macKey = crypto::HmacSha256(tokenKey.data(), tokenKey.size(),
                                              reinterpret_cast<const unsigned char*>(kLabel), sizeof kLabel - 1);
    if (macKey.empty()) return {};
    crypto::Bytes mac = crypto::HmacSha256(macKey.data(), macKey.size(), escrow, kCheckedSize - kCheck);
    OPENSSL_cleanse(macKey.data(), macKey.size());
    return mac;
}

std::vector<unsigned char> MakeEscrow(const crypto::Bytes& pub, Party party, const SecureBytes& tokenKey) {
    crypto::Bytes sealed;
    // The exact sealed size matters because readers tell the escrow kinds apart by total length
    // and find the parts at fixed offsets.
    if (pub.size() != kPublic || tokenKey.size() != kTokenKeySize ||
        !crypto::SealTo(pub, tokenKey.data(), tokenKey.size(), sealed) || sealed.size() != kSealedKey)
        return {};
    std::vector<unsigned char> out{kCheckedEscrow, static_cast<unsigned char>(party)};
    out.insert(out.end(), pub.begin(), pub.end());
    out.insert(out.end(), sealed.begin(), sealed.end());
    crypto::Bytes mac = EscrowCheck(out.data(), tokenKey);
    if (mac.size() != kCheck) return {};
    out.insert(out.end(), mac.begin(), mac.end());
    return out;
}

}  // namespace

// Strips 0xFF padding from the end only: "1234" padded to 16 bytes gives 4, and a PIN of nothing
// but 0xFF gives 0. The record functions take len as given, so creation and checking must use the
// same stripped length.
std::size_t UnpaddedPinLength(const unsigned char* pin, std::size_t len) {
    if (pin == nullptr) return 0;
    while (len > 0 && pin[len - 1] == 0xFF) --len;
    return len;
}

std::vector<unsigned char> MakePinRecord(const unsigned char* pin, std::size_t len,
                                         const SecureBytes& secret, const PinKdf& kdf) {
    // Tested before the casts to single bytes, where a log2N of 270 would turn into 14.
    if (!ScryptBounded(kdf)) return {};
    std::vector<unsigned char> rec(kHeader);
    rec[0] = kScryptRecord;
    rec[1] = static_cast<unsigned char>(kdf.log2N);
    rec[2] = static_cast<unsigned char>(kdf.r);
    rec[3] = static_cast<unsigned char>(kdf.p);
    if (!crypto::Random(rec.data() + 4, kSalt)) return {};
    SecureBytes verifier, kek;
    if (!Derive(rec, pin, len, verifier, kek)) return {};
    // The verifier has to be in place before Seal, since the whole header is the associated data
    // and CheckPinRecord opens with the finished one.
    std::memcpy(rec.data() + 4 + kSalt, verifier.data(), kVerifier);
    crypto::Bytes wrapped;
    if (!crypto::Seal(kek.data(), secret.data(), secret.size(), wrapped, rec.data(), kHeader)) return {};
    rec.insert(rec.end(), wrapped.begin(), wrapped.end());
    return rec;
}

// Wrong means only that the verifier differs; bad parameters, a failed derivation or a secret that
// won't open give Broken. The size test applies to private keys from MakeGuard too, so those must
// be as long as a token key. secretOut is written only on Ok.
PinCheck CheckPinRecord(const std::vector<unsigned char>& rec, const unsigned char* pin,
                        std::size_t len, SecureBytes* secretOut) {
    if (rec.size() <= kHeader || (rec[0] != kScryptRecord && rec[0] != 0)) return PinCheck::Broken;
    SecureBytes verifier, kek;
    if (!Derive(rec, pin, len, verifier, kek)) return PinCheck::Broken;
    if (CRYPTO_memcmp(verifier.data(), rec.data() + 4 + kSalt, kVerifier) != 0) return PinCheck::Wrong;
    // Records of the earlier kind sealed without associated data.
    bool scrypt = rec[0] == kScryptRecord;
    SecureBytes secret;
    if (!crypto::Open(kek.data(), rec.data() + kHeader, rec.size() - kHeader, secret,
                      scrypt ? rec.data() : nullptr, scrypt ? kHeader : 0) ||
        secret.size() != kTokenKeySize)
        return PinCheck::Broken;
    if (secretOut) *secretOut = std::move(secret);
    return PinCheck::Ok;
}

bool PinRecordOutdated(const std::vector<unsigned char>& rec) {
    if (rec.size() <= kHeader) return false;
    if (rec[0] != kScryptRecord) return true;
    std::uint64_t n = std::uint64_t{1} << (rec[1] & 63), want = std::uint64_t{1} << kPinKdf.log2N;
    // Memory (N * r) and work (N * r * p) must both reach the current setting. Half the N with
    // twice the p does equal work in half the memory, so it still counts as outdated.
    return n * rec[2] < want * kPinKdf.r || n * rec[2] * rec[3] < want * kPinKdf.r * kPinKdf.p;
}

// The outputs may already be overwritten when this returns false, so use them only on true.
bool MakeGuard(const unsigned char* pin, std::size_t len, const SecureBytes& tokenKey, Party party,
               std::vector<unsigned char>& record, std::vector<unsigned char>& escrow, const PinKdf& kdf) {
    SecureBytes own;
    crypto::Bytes ownPublic;
    if (!crypto::X25519Pair(own, ownPublic)) return false;
    record = MakePinRecord(pin, len, own, kdf);
    escrow = MakeEscrow(ownPublic, party, tokenKey);
    return !record.empty() && !escrow.empty();
}

EscrowState CheckEscrow(const std::vector<unsigned char>& escrow, Party party, const SecureBytes& tokenKey) {
    if (escrow.empty()) return EscrowState::None;
    // The earlier kind has no marker byte and is known by its length alone.
    if (escrow.size() == kUncheckedSize) return EscrowState::Unchecked;
    if (escrow.size() != kCheckedSize || escrow[0] != kCheckedEscrow ||
        escrow[1] != static_cast<unsigned char>(party))
        return EscrowState::Failed;
    crypto::Bytes mac = EscrowCheck(escrow.data(), tokenKey);
    if (mac.size() != kCheck || CRYPTO_memcmp(mac.data(), escrow.data() + kCheckedSize - kCheck, kCheck) != 0)
        return EscrowState::Failed;
    return EscrowState::Checked;
}

std::vector<unsigned char> Reescrow(const std::vector<unsigned char>& escrow, Party party,
                                    const SecureBytes& fromKey, const SecureBytes& toKey) {
    // The public key is reused only after its check under the old token key holds; otherwise the
    // new key could be sealed to a replaced public key. Unchecked escrows are refused too and need
    // CheckedEscrow first.
    if (CheckEscrow(escrow, party, fromKey) != EscrowState::Checked) return {};
    crypto::Bytes pub(escrow.begin() + 2, escrow.begin() + 2 + kPublic);
    return MakeEscrow(pub, party, toKey);
}

PinCheck OpenGuard(const std::vector<unsigned char>& record, const std::vector<unsigned char>& escrow,
                   const unsigned char* pin, std::size_t len, SecureBytes* keyOut, SecureBytes* secretOut) {
    SecureBytes secret;
    PinCheck check = CheckPinRecord(record, pin, len, &secret);
    if (check != PinCheck::Ok) return check;
    SecureBytes key;
    if (escrow.empty()) {
        // Copied, not moved, because secretOut may want the same bytes below.
        key = secret;
    } else {
        // Only the sealing is used here; the public key beside it is what the check covers.
        std::size_t at = escrow.size() == kUncheckedSize ? kPublic : 2 + kPublic;
        if ((escrow.size() != kUncheckedSize && escrow.size() != kCheckedSize) ||
            !crypto::OpenSealedTo(secret, escrow.data() + at, kSealedKey, key) || key.size() != kTokenKeySize)
            return PinCheck::Broken;
    }
    if (keyOut) *keyOut = std::move(key);
    if (secretOut) *secretOut = std::move(secret);
    return PinCheck::Ok;
}

// Computes the public key from the party's own secret instead of reading it from a stored escrow.
// That secret can come from OpenGuard's secretOut, so an unchecked escrow can be replaced after a
// PIN entry.
std::vector<unsigned char> CheckedEscrow(const SecureBytes& ownSecret, Party party, const SecureBytes& tokenKey) {
    crypto::Bytes pub;
    if (!crypto::X25519Public(ownSecret, pub)) return {};
    return MakeEscrow(pub, party, tokenKey);
}

// Layout: a fresh 32-byte key, then the token key sealed under it. OpenSensorWrap splits at the
// same offset.
SecureBytes MakeSensorWrap(const SecureBytes& tokenKey) {
    SecureBytes secret(32);
    if (!crypto::Random(secret.data(), secret.size())) return {};
    crypto::Bytes sealed;
    if (!crypto::Seal(secret.data(), tokenKey.data(), tokenKey.size(), sealed)) return {};
    SecureBytes out = secret;
    out.insert(out.end(), sealed.begin(), sealed.end());
    OPENSSL_cleanse(sealed.data(), sealed.size());
    return out;
}

// keyOut may have been written even when the size test fails, so use it only on true.
bool OpenSensorWrap(const SecureBytes& wrap, SecureBytes& keyOut) {
    if (wrap.size() <= 32) return false;
    return crypto::Open(wrap.data(), wrap.data() + 32, wrap.size() - 32, keyOut) &&
           keyOut.size() == kTokenKeySize;
}

// The same token key always gives the same ID: the first 16 bytes of a hash over label and key.
std::vector<unsigned char> KeyId(const SecureBytes& tokenKey) {
    SecureBytes in;
    static const char kLabel[] = "simtoken key id";
    in.assign(kLabel, kLabel + sizeof kLabel - 1);
    in.insert(in.end(), tokenKey.begin(), tokenKey.end());
    auto h = crypto::Sha256(in.data(), in.size());
    h.resize(16);
    return h;
}

SecureBytes NewTokenKey() {
    SecureBytes k(kTokenKeySize);
    // An empty key signals failure; MakeEscrow rejects it by its size.
    if (!crypto::Random(k.data(), k.size())) k.clear();
    return k;
}

}  // namespace simtoken
