/*
 * Models one private key as a keychain item and derives from it what the rest of the extension
 * needs: the one-byte number sent with a signing request and an algorithm number. Both are
 * computed on each call from the base item's identifier, key type and size, so nothing has to be
 * kept in step.
 */
#include "SmartToken.h"

SmartToken::SmartToken(SecCertificateRef certificateRef, TKTokenObjectID objectID, TKTokenObjectID certificateID,
                       bool alwaysAuthenticate)
    : TKTokenKeychainKey(std::move(certificateRef), std::move(objectID)),
      certificateID_(std::move(certificateID)),
      alwaysAuthenticate_(alwaysAuthenticate) {}

std::shared_ptr<SmartToken> SmartToken::initWithCertificate(SecCertificateRef certificateRef, TKTokenObjectID objectID,
                                                            TKTokenObjectID certificateID, bool alwaysAuthenticate) {
    std::shared_ptr<SmartToken> key(
        new SmartToken(std::move(certificateRef), std::move(objectID), std::move(certificateID), alwaysAuthenticate));
    // A constructor cannot return failure, so the base's state is tested here and callers only
    // have to check for null.
    if (!key->initialised()) return nullptr;
    return key;
}

// Token numbers keys from 16, so the key of the third certificate has identifier 18 and signs as
// 18.
unsigned char SmartToken::keyID() const { return static_cast<unsigned char>(objectID().numberValue()); }

unsigned int SmartToken::algID() const {
    if (keyType() == kSecAttrKeyTypeECSECPrimeRandom) {
        if (keySizeInBits() == 256) return 17;
        if (keySizeInBits() == 384) return 20;
    } else if (keyType() == kSecAttrKeyTypeRSA) {
        if (keySizeInBits() == 1024) return 6;
        if (keySizeInBits() == 2048) return 7;
    }
    // Other sizes of a known type end here too: RSA-3072 gives 0.
    return 0;
}

std::any SmartToken::valueForKey(const std::string& key) const {
    // Widened because std::any_cast matches the exact type: a reader must ask for long long.
    if (key == "keyID") return static_cast<long long>(keyID());
    if (key == "algID") return static_cast<long long>(algID());
    if (key == "alwaysAuthenticate") return alwaysAuthenticate_;
    if (key == "certificateID") return certificateID_;
    return TKTokenKeychainKey::valueForKey(key);
}
