/*
 * Builds the row of a new token together with its random token key. One key is drawn, then wrapped
 * in the user's guard, in the SO's guard and, for fingerprint tokens, in the sensor's wrap, so
 * each of them leads to the same key. The row is returned, not stored; a failure throws
 * StoreError, by which time keyOut may already hold a key.
 */
#include "token_setup.h"

#include "../crypto/crypto.h"

namespace simtoken {

Blob ModelField(const std::string& model, bool zeroPadded) {
    Blob b(model.begin(), model.begin() + static_cast<long>(std::min<std::size_t>(model.size(), 16)));
    b.resize(16, zeroPadded ? 0 : ' ');
    return b;
}

TokenRow NewToken(const TokenSettings& s, SecureBytes& keyOut) {
    TokenRow t;
    t.label = s.label.substr(0, 32);
    // An explicit padding choice wins; otherwise fingerprint tokens get zero bytes and others
    // blanks. The default model SimToken fills 8 bytes and is followed by 8 of padding.
    bool zero = s.modelPadChosen ? s.zeroPaddedModel : s.fingerprint;
    t.model = ModelField(s.model, zero);
    t.serial = s.serial;
    if (t.serial.empty()) {
        unsigned char r[8];
        if (!crypto::Random(r, sizeof r)) throw StoreError("random generator failed");
        static const char* d = "0123456789ABCDEF";
        for (unsigned char c : r) {
            t.serial += d[c >> 4];
            t.serial += d[c & 15];
        }
    }
    t.serial = t.serial.substr(0, 16);
    t.manufacturer = "keydesk";
    t.minPin = s.minPin;
    t.maxPin = s.maxPin;
    t.userMax = t.userLeft = s.userTries;
    t.soMax = t.soLeft = s.soTries;
    t.publicTotal = s.publicMemory;
    t.privateTotal = s.privateMemory;
    t.rsaMin = s.rsaMin;
    t.rsaMax = s.rsaMax;
    t.fingerprint = s.fingerprint;
    t.fingers.assign(32, 0);
    // One bit per finger ID, lowest bit first: ID 10 sets bit 2 of byte 1. IDs outside 0 to 255
    // are skipped, since 32 bytes hold 256 bits.
    for (int f : s.fingers)
        if (f >= 0 && f < 256) t.fingers[static_cast<std::size_t>(f) / 8] |= static_cast<unsigned char>(1u << (f % 8));
    keyOut = NewTokenKey();
    if (keyOut.empty()) throw StoreError("random generator failed");
    t.keyId = KeyId(keyOut);
    const auto* up = reinterpret_cast<const unsigned char*>(s.userPin.data());
    const auto* sp = reinterpret_cast<const unsigned char*>(s.soPin.data());
    t.userPinInitialized = true;
    t.sealFormat = kSealBound;
    if (!MakeGuard(up, UnpaddedPinLength(up, s.userPin.size()), keyOut, Party::User, t.userPin, t.userEscrow) ||
        !MakeGuard(sp, UnpaddedPinLength(sp, s.soPin.size()), keyOut, Party::So, t.soPin, t.soEscrow))
        throw StoreError("cannot protect the PINs");
    if (s.fingerprint) {
        t.sensorWrap = MakeSensorWrap(keyOut);
        if (t.sensorWrap.empty()) throw StoreError("cannot protect the sensor key");
    }
    return t;
}

}  // namespace simtoken
