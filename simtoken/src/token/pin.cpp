#include "pin.h"

#include <openssl/crypto.h>

#include <cstring>

#include "../crypto/crypto.h"

namespace simtoken {
namespace {

constexpr std::size_t kSalt = 16;
constexpr std::size_t kVerifier = 32;
constexpr std::size_t kHeader = 4 + kSalt + kVerifier;

// PBKDF2 gives 64 bytes: the first half is hashed into the verifier, the
// second half is the key that wraps the token key.
bool Derive(const unsigned char* pin, std::size_t len, const unsigned char* salt, unsigned iter,
            SecureBytes& verifier, SecureBytes& kek) {
    SecureBytes out(64);
    if (!crypto::Pbkdf2(pin, len, salt, kSalt, iter, out.data(), out.size())) return false;
    auto h = crypto::Sha256(out.data(), 32);
    if (h.size() != kVerifier) return false;
    verifier.assign(h.begin(), h.end());
    kek.assign(out.begin() + 32, out.end());
    return true;
}

}  // namespace

std::size_t UnpaddedPinLength(const unsigned char* pin, std::size_t len) {
    if (pin == nullptr) return 0;
    while (len > 0 && pin[len - 1] == 0xFF) --len;
    return len;
}

std::vector<unsigned char> MakePinRecord(const unsigned char* pin, std::size_t len,
                                         const SecureBytes& tokenKey, unsigned iterations) {
    std::vector<unsigned char> rec(kHeader);
    rec[0] = static_cast<unsigned char>(iterations >> 24);
    rec[1] = static_cast<unsigned char>(iterations >> 16);
    rec[2] = static_cast<unsigned char>(iterations >> 8);
    rec[3] = static_cast<unsigned char>(iterations);
    if (!crypto::Random(rec.data() + 4, kSalt)) return {};
    SecureBytes verifier, kek;
    if (!Derive(pin, len, rec.data() + 4, iterations, verifier, kek)) return {};
    std::memcpy(rec.data() + 4 + kSalt, verifier.data(), kVerifier);
    crypto::Bytes wrapped;
    if (!crypto::Seal(kek.data(), tokenKey.data(), tokenKey.size(), wrapped)) return {};
    rec.insert(rec.end(), wrapped.begin(), wrapped.end());
    return rec;
}

PinCheck CheckPinRecord(const std::vector<unsigned char>& rec, const unsigned char* pin,
                        std::size_t len, SecureBytes* keyOut) {
    if (rec.size() <= kHeader) return PinCheck::Broken;
    unsigned iter = (unsigned{rec[0]} << 24) | (unsigned{rec[1]} << 16) | (unsigned{rec[2]} << 8) | rec[3];
    SecureBytes verifier, kek;
    if (!Derive(pin, len, rec.data() + 4, iter, verifier, kek)) return PinCheck::Broken;
    if (CRYPTO_memcmp(verifier.data(), rec.data() + 4 + kSalt, kVerifier) != 0) return PinCheck::Wrong;
    SecureBytes key;
    if (!crypto::Open(kek.data(), rec.data() + kHeader, rec.size() - kHeader, key) ||
        key.size() != kTokenKeySize)
        return PinCheck::Broken;
    if (keyOut) *keyOut = std::move(key);
    return PinCheck::Ok;
}

namespace {
constexpr std::size_t kPublic = 32;
}  // namespace

bool MakeGuard(const unsigned char* pin, std::size_t len, const SecureBytes& tokenKey,
               std::vector<unsigned char>& record, std::vector<unsigned char>& escrow,
               unsigned iterations) {
    SecureBytes own;
    crypto::Bytes ownPublic;
    if (!crypto::X25519Pair(own, ownPublic)) return false;
    record = MakePinRecord(pin, len, own, iterations);
    if (record.empty()) return false;
    crypto::Bytes sealed;
    if (!crypto::SealTo(ownPublic, tokenKey.data(), tokenKey.size(), sealed)) return false;
    escrow = ownPublic;
    escrow.insert(escrow.end(), sealed.begin(), sealed.end());
    return true;
}

std::vector<unsigned char> Reescrow(const std::vector<unsigned char>& escrow,
                                    const SecureBytes& tokenKey) {
    if (escrow.size() <= kPublic) return {};
    crypto::Bytes pub(escrow.begin(), escrow.begin() + kPublic), sealed;
    if (!crypto::SealTo(pub, tokenKey.data(), tokenKey.size(), sealed)) return {};
    pub.insert(pub.end(), sealed.begin(), sealed.end());
    return pub;
}

PinCheck OpenGuard(const std::vector<unsigned char>& record, const std::vector<unsigned char>& escrow,
                   const unsigned char* pin, std::size_t len, SecureBytes* keyOut) {
    SecureBytes secret;
    PinCheck check = CheckPinRecord(record, pin, len, &secret);
    if (check != PinCheck::Ok || escrow.empty()) {
        if (check == PinCheck::Ok && keyOut) *keyOut = std::move(secret);
        return check;
    }
    SecureBytes key;
    if (escrow.size() <= kPublic ||
        !crypto::OpenSealedTo(secret, escrow.data() + kPublic, escrow.size() - kPublic, key) ||
        key.size() != kTokenKeySize)
        return PinCheck::Broken;
    if (keyOut) *keyOut = std::move(key);
    return PinCheck::Ok;
}

std::vector<unsigned char> MakeSensorWrap(const SecureBytes& tokenKey) {
    SecureBytes secret(32);
    if (!crypto::Random(secret.data(), secret.size())) return {};
    crypto::Bytes sealed;
    if (!crypto::Seal(secret.data(), tokenKey.data(), tokenKey.size(), sealed)) return {};
    std::vector<unsigned char> out(secret.begin(), secret.end());
    out.insert(out.end(), sealed.begin(), sealed.end());
    return out;
}

bool OpenSensorWrap(const std::vector<unsigned char>& wrap, SecureBytes& keyOut) {
    if (wrap.size() <= 32) return false;
    return crypto::Open(wrap.data(), wrap.data() + 32, wrap.size() - 32, keyOut) &&
           keyOut.size() == kTokenKeySize;
}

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
    if (!crypto::Random(k.data(), k.size())) k.clear();
    return k;
}

}  // namespace simtoken
