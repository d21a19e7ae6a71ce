#include "TokenSession.h"

#include <syslog.h>

#include "SmartPINAuth.h"
#include "SmartToken.h"
#include "Token.h"
#include "XPCHelp.h"
#include "ecdsa_der.h"

TokenSession::TokenSession(const std::shared_ptr<Token>& token) : TKSmartCardTokenSession(token) { setDelegate(this); }

std::shared_ptr<TokenSession> TokenSession::initWithToken(const std::shared_ptr<Token>& token) {
    return std::shared_ptr<TokenSession>(new TokenSession(token));
}

std::shared_ptr<TKTokenAuthOperation> TokenSession::tokenSessionBeginAuthForOperation(
    TKTokenSession& /*session*/, TKTokenOperation /*operation*/, const TKTokenOperationConstraint& constraint,
    NSError* error) {
    if (constraint == "PIN" || constraint == "PINAlways") {
        return SmartPINAuth::initWithSession(std::static_pointer_cast<TokenSession>(shared_from_this()));
    }
    syslog(LOG_ERR, "attempt to evaluate unsupported constraint %s", constraint.c_str());
    // The bundle's text for "WRONG_CONSTR" (none here: the default, empty).
    TKErrorReport(error, TKErrorCodeBadParameter, "");
    return nullptr;
}

bool TokenSession::tokenSessionSupportsOperation(TKTokenSession& /*session*/, TKTokenOperation operation,
                                                 const TKTokenObjectID& keyObjectID,
                                                 const TKTokenKeyAlgorithm& algorithm) {
    auto key = token()->keychainContents().keyForObjectID(keyObjectID, nullptr);
    if (!key) return false;
    const bool rsa = key->keyType() == kSecAttrKeyTypeRSA;
    const bool ec = key->keyType() == kSecAttrKeyTypeECSECPrimeRandom;
    switch (operation) {
    case TKTokenOperationSignData:
        if (!key->canSign()) return false;
        if (rsa)
            return algorithm.isAlgorithm(kSecKeyAlgorithmRSASignatureRaw) &&
                   algorithm.supportsAlgorithm(kSecKeyAlgorithmRSASignatureDigestPKCS1v15Raw);
        if (ec && key->keySizeInBits() == 256) return algorithm.isAlgorithm(kSecKeyAlgorithmECDSASignatureDigestX962SHA256);
        if (ec && key->keySizeInBits() == 384) return algorithm.isAlgorithm(kSecKeyAlgorithmECDSASignatureDigestX962SHA384);
        return false;
    case TKTokenOperationDecryptData:
        return key->canDecrypt() && rsa && algorithm.isAlgorithm(kSecKeyAlgorithmRSAEncryptionRaw);
    case TKTokenOperationPerformKeyExchange:
        return key->canPerformKeyExchange() && ec &&
               (algorithm.isAlgorithm(kSecKeyAlgorithmECDHKeyExchangeStandard) ||
                algorithm.isAlgorithm(kSecKeyAlgorithmECDHKeyExchangeCofactor));
    default:
        return false;
    }
}

std::optional<NSData> TokenSession::RunKeyOperation(const NSData& data, const TKTokenObjectID& keyObjectID,
                                                    NSError* error) {
    auto found = token()->keychainContents().keyForObjectID(keyObjectID, nullptr);
    auto key = std::dynamic_pointer_cast<SmartToken>(found);
    if (!key) {
        TKErrorReport(error, TKErrorCodeObjectNotFound);
        return std::nullopt;
    }
    if (authState() != 1) {
        TKErrorReport(error, TKErrorCodeAuthenticationNeeded);
        return std::nullopt;
    }
    // The data goes unchanged: for RSA the framework hands the DigestInfo and
    // the service pads it once (CKM_RSA_PKCS); for EC the digest, which the
    // service signs with CKM_ECDSA.
    NSData out;
    bool loginRequired = false;
    if (!XPCHelp::shared().PKCS_SignWithID(key->keyID(), data, &out, &loginRequired)) {
        if (loginRequired) {
            // The login this session proved has ended (another client's wrong
            // PIN, the token's time-out, a restarted service): the framework
            // asks for the PIN again instead of failing for good.
            setAuthState(0);
            TKErrorReport(error, TKErrorCodeAuthenticationNeeded, kAuthenticationRequired);
            return std::nullopt;
        }
        TKErrorReport(error, TKErrorCodeObjectNotFound);
        return std::nullopt;
    }
    if (out.empty()) {
        TKErrorReport(error, TKErrorCodeAuthenticationNeeded, kAuthenticationRequired);
        return std::nullopt;
    }
    if (key->keyType() == kSecAttrKeyTypeECSECPrimeRandom) {
        // The bridge's CKM_ECDSA answer is r || s; the framework's X9.62
        // algorithms name the DER form.
        NSData der = keydesk::EcdsaRawToDer(out);
        if (der.empty()) {
            TKErrorReport(error, TKErrorCodeCorruptedData);
            return std::nullopt;
        }
        return der;
    }
    return out;
}

std::optional<NSData> TokenSession::tokenSessionSignData(TKTokenSession& /*session*/, const NSData& dataToSign,
                                                         const TKTokenObjectID& keyObjectID,
                                                         const TKTokenKeyAlgorithm& /*algorithm*/, NSError* error) {
    return RunKeyOperation(dataToSign, keyObjectID, error);
}

std::optional<NSData> TokenSession::tokenSessionDecryptData(TKTokenSession& /*session*/, const NSData& ciphertext,
                                                            const TKTokenObjectID& keyObjectID,
                                                            const TKTokenKeyAlgorithm& /*algorithm*/, NSError* error) {
    // The bridge has no decryption: its only key command signs, and a
    // signature handed back as plaintext would be a wrong result. The keys
    // published here cannot decrypt, so the framework never asks; a direct
    // call for such a key is refused.
    auto key = token()->keychainContents().keyForObjectID(keyObjectID, nullptr);
    if (key && !key->canDecrypt()) {
        TKErrorReport(error, TKErrorCodeBadParameter);
        return std::nullopt;
    }
    return RunKeyOperation(ciphertext, keyObjectID, error);
}

std::optional<NSData> TokenSession::tokenSessionPerformKeyExchange(TKTokenSession& /*session*/,
                                                                   const NSData& /*otherPartyPublicKey*/,
                                                                   const TKTokenObjectID& /*keyObjectID*/,
                                                                   const TKTokenKeyAlgorithm& /*algorithm*/,
                                                                   NSError* error) {
    TKErrorReport(error, TKErrorCodeAuthenticationNeeded, kAuthenticationRequired);
    return std::nullopt;
}
