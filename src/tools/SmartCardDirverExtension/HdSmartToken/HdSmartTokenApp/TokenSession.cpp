#include "TokenSession.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <syslog.h>

#include "SmartPINAuth.h"
#include "SmartToken.h"
#include "Token.h"
#include "XPCHelp.h"

namespace {

struct SigFree { void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); } };

// The bridge's CKM_ECDSA answer is r || s, each half the size; the framework's
// X9.62 algorithms name the DER ECDSA-Sig-Value. Empty when it is not one.
NSData RawEcdsaToDer(const NSData& raw) {
    if (raw.empty() || raw.size() % 2 != 0) return {};
    const int half = static_cast<int>(raw.size() / 2);
    std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(raw.data(), half, nullptr);
    BIGNUM* s = BN_bin2bn(raw.data() + half, half, nullptr);
    if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return {};
    }
    const int n = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (n <= 0) return {};
    NSData der(static_cast<std::size_t>(n));
    unsigned char* w = der.data();
    i2d_ECDSA_SIG(sig.get(), &w);
    return der;
}

}  // namespace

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
        NSData der = RawEcdsaToDer(out);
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
