// The private-key item published for each certificate.
#pragma once

#include <memory>

#include "tokenkit/CryptoTokenKit.h"

class SmartToken : public TKTokenKeychainKey {
public:
    // initWithCertificate:objectID:certificateID:alwaysAuthenticate:; null
    // when the base cannot describe a key from the certificate.
    static std::shared_ptr<SmartToken> initWithCertificate(SecCertificateRef certificateRef, TKTokenObjectID objectID,
                                                           TKTokenObjectID certificateID, bool alwaysAuthenticate);

    const TKTokenObjectID& certificateID() const { return certificateID_; }
    bool alwaysAuthenticate() const { return alwaysAuthenticate_; }
    // The low byte of the identifier number: the KID the bridge signs with.
    unsigned char keyID() const;
    // PIV algorithm number: EC P-256 17, P-384 20, RSA-1024 6, RSA-2048 7, else 0.
    unsigned int algID() const;

    // "keyID", "algID" (long long), "alwaysAuthenticate" (bool) and
    // "certificateID" (TKTokenObjectID) for the system's display.
    std::any valueForKey(const std::string& key) const override;

private:
    SmartToken(SecCertificateRef certificateRef, TKTokenObjectID objectID, TKTokenObjectID certificateID,
               bool alwaysAuthenticate);
    TKTokenObjectID certificateID_;
    bool alwaysAuthenticate_;
};
