// The framework's classes: identifiers, items, contents, tokens, sessions.
#include "tokenkit/CryptoTokenKit.h"

#include <algorithm>
#include <cstdio>

// Implements the non-trivial parts of the token classes: printable identifiers and error names,
// tag encoding, algorithm chain queries, and the building and lookup of keychain items.
// Certificate and key items take their data from the certificate once, at construction, and the
// contents object later finds them by identifier and by type. A session takes its card from the
// token it is built on, so the token has to exist first. Lookup failures are reported through the
// optional error argument together with a null result.
const char* TKErrorCodeName(long code) {
    switch (code) {
    case TKErrorCodeNotImplemented: return "TKErrorCodeNotImplemented";
    case TKErrorCodeCommunicationError: return "TKErrorCodeCommunicationError";
    case TKErrorCodeCorruptedData: return "TKErrorCodeCorruptedData";
    case TKErrorCodeCanceledByUser: return "TKErrorCodeCanceledByUser";
    case TKErrorCodeAuthenticationFailed: return "TKErrorCodeAuthenticationFailed";
    case TKErrorCodeObjectNotFound: return "TKErrorCodeObjectNotFound";
    case TKErrorCodeTokenNotFound: return "TKErrorCodeTokenNotFound";
    case TKErrorCodeBadParameter: return "TKErrorCodeBadParameter";
    case TKErrorCodeAuthenticationNeeded: return "TKErrorCodeAuthenticationNeeded";
    default: return "unknown";
    }
}

std::string TKTokenObjectID::description() const {
    if (isNumber()) return std::to_string(numberValue());
    std::string out = "<";
    // Two digits per byte, so 0x05 prints as "05"; empty data gives "<>".
    for (unsigned char b : *dataValue()) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b);
        out += hex;
    }
    return out + ">";
}

NSData TKBERTLVRecord::dataForTag(TKTLVTag tag) {
    NSData out;
    for (int shift = 56; shift >= 0; shift -= 8) {
        const unsigned char b = static_cast<unsigned char>(tag >> shift);
        // Zeros are skipped only until the first nonzero byte is stored; later ones belong to the
        // tag, so 0x100 gives 01 00.
        if (b != 0 || !out.empty()) out.push_back(b);
    }
    if (out.empty()) out.push_back(0);
    return out;
}

TKTokenKeyAlgorithm::TKTokenKeyAlgorithm(std::vector<SecKeyAlgorithm> chain, std::size_t step)
    : chain_(std::move(chain)), step_(step) {
    // Must come before the clamp: with an empty chain, size() - 1 would wrap around. Afterwards
    // step_ is a valid index, which algorithm() and isAlgorithm() rely on without checking; step 5
    // of a 3-step chain becomes 2.
    if (chain_.empty()) chain_.push_back(SecKeyAlgorithm{});
    if (step_ >= chain_.size()) step_ = chain_.size() - 1;
}

bool TKTokenKeyAlgorithm::isAlgorithm(SecKeyAlgorithm algorithm) const { return chain_[step_] == algorithm; }

// Searches the whole chain, including steps before the current one.
bool TKTokenKeyAlgorithm::supportsAlgorithm(SecKeyAlgorithm algorithm) const {
    return std::find(chain_.begin(), chain_.end(), algorithm) != chain_.end();
}

std::any TKTokenKeychainItem::valueForKey(const std::string& /*key*/) const { return {}; }

// data_ is read from the member because the parameter has already been moved from; this depends on
// certificate_ being declared before data_.
TKTokenKeychainCertificate::TKTokenKeychainCertificate(SecCertificateRef certificate, TKTokenObjectID objectID)
    : TKTokenKeychainItem(std::move(objectID)),
      certificate_(std::move(certificate)),
      data_(SecCertificateCopyData(certificate_)) {}

std::shared_ptr<TKTokenKeychainCertificate> TKTokenKeychainCertificate::initWithCertificate(
    SecCertificateRef certificate, TKTokenObjectID objectID) {
    if (!certificate) return nullptr;
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<TKTokenKeychainCertificate>(
        new TKTokenKeychainCertificate(std::move(certificate), std::move(objectID)));
}

TKTokenKeychainKey::TKTokenKeychainKey(SecCertificateRef certificate, TKTokenObjectID objectID)
    : TKTokenKeychainItem(std::move(objectID)), certificate_(std::move(certificate)) {
    SecKeyRef key = SecCertificateCopyKey(certificate_);
    // A constructor cannot return null, so the empty keyType_ left here is what makes
    // initialised() false. A key type that SecKeyGetKeyType reports as empty has the same effect.
    if (!key) return;
    keyType_ = SecKeyGetKeyType(key);
    keySizeInBits_ = SecKeyGetKeySizeInBits(key);
    publicKeyData_ = SecKeyCopyExternalRepresentation(key);
}

std::shared_ptr<TKTokenKeychainKey> TKTokenKeychainContents::keyForObjectID(const TKTokenObjectID& objectID,
                                                                            NSError* error) const {
    for (const auto& item : items_) {
        if (item->objectID() != objectID) continue;
        // A certificate may share the key's identifier, so an item of another type does not end
        // the search.
        if (auto key = std::dynamic_pointer_cast<TKTokenKeychainKey>(item)) return key;
    }
    TKErrorReport(error, TKErrorCodeObjectNotFound);
    return nullptr;
}

std::shared_ptr<TKTokenKeychainCertificate> TKTokenKeychainContents::certificateForObjectID(
    const TKTokenObjectID& objectID, NSError* error) const {
    for (const auto& item : items_) {
        if (item->objectID() != objectID) continue;
        if (auto cert = std::dynamic_pointer_cast<TKTokenKeychainCertificate>(item)) return cert;
    }
    TKErrorReport(error, TKErrorCodeObjectNotFound);
    return nullptr;
}

// A null AID is stored as empty data; otherwise the bytes are copied, so the caller's buffer need
// not outlive the call.
TKSmartCardToken::TKSmartCardToken(std::shared_ptr<TKSmartCard> smartCard, const NSData* AID, std::string instanceID,
                                   std::shared_ptr<TKSmartCardTokenDriver> driver)
    : TKToken(std::move(driver), std::move(instanceID)),
      smartCard_(std::move(smartCard)),
      AID_(AID != nullptr ? *AID : NSData{}) {}

TKSmartCardTokenSession::TKSmartCardTokenSession(const std::shared_ptr<TKSmartCardToken>& token)
    : TKTokenSession(token), smartCard_(token ? token->smartCard() : nullptr) {}

// The base operation has nothing to check and succeeds, leaving the error untouched; a subclass
// that verifies something must override it.
bool TKTokenAuthOperation::finishWithError(NSError* /*error*/) { return true; }
