// The token framework's roles as the driver extension meets them: driver,
// smart-card token, keychain contents and items, session, PIN operation,
// BER-TLV record, key algorithms and the framework's error codes.
//
// Objects are reference counted (shared_ptr), as the framework's are. A class
// that "acts as its own delegate" derives from the role's class and from the
// delegate interface and hands itself to the base as delegate. The system's
// side (loading an extension, offering a card, asking for signatures) is in
// tokenkit/TKHost.h.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "secure_buffer.h"
#include "tokenkit/Foundation.h"
#include "tokenkit/Security.h"

// ---- errors ----
inline constexpr const char* TKErrorDomain = "CryptoTokenKit";
enum TKErrorCode : long {
    TKErrorCodeNotImplemented = -1,
    TKErrorCodeCommunicationError = -2,
    TKErrorCodeCorruptedData = -3,
    TKErrorCodeCanceledByUser = -4,
    TKErrorCodeAuthenticationFailed = -5,
    TKErrorCodeObjectNotFound = -6,
    TKErrorCodeTokenNotFound = -7,
    TKErrorCodeBadParameter = -8,
    TKErrorCodeAuthenticationNeeded = -9,
};
// "TKErrorCodeObjectNotFound" for -6; "unknown" for a code not listed.
const char* TKErrorCodeName(long code);
// Reports a TKErrorDomain error through an optional error argument.
inline void TKErrorReport(NSError* error, TKErrorCode code, const std::string& description = {}) {
    NSErrorReport(error, TKErrorDomain, code, description);
}

// ---- operations and constraints ----
enum TKTokenOperation : long {
    TKTokenOperationNone = 0,
    TKTokenOperationReadData = 1,
    TKTokenOperationSignData = 2,
    TKTokenOperationDecryptData = 3,
    TKTokenOperationPerformKeyExchange = 4,
};
// A constraint is a text such as "PIN".
using TKTokenOperationConstraint = std::string;

// An item's object identifier: data or a number, as the driver chooses.
class TKTokenObjectID {
public:
    TKTokenObjectID() : v_(static_cast<long long>(0)) {}
    static TKTokenObjectID data(NSData bytes) { return TKTokenObjectID(std::move(bytes)); }
    static TKTokenObjectID number(long long n) { return TKTokenObjectID(n); }

    bool isNumber() const { return std::holds_alternative<long long>(v_); }
    long long numberValue() const { return isNumber() ? std::get<long long>(v_) : 0; }
    const NSData* dataValue() const { return std::get_if<NSData>(&v_); }
    // "16" for a number, "<20>" (hex) for data.
    std::string description() const;

    bool operator==(const TKTokenObjectID& other) const { return v_ == other.v_; }
    bool operator!=(const TKTokenObjectID& other) const { return !(*this == other); }

private:
    explicit TKTokenObjectID(NSData d) : v_(std::move(d)) {}
    explicit TKTokenObjectID(long long n) : v_(n) {}
    std::variant<long long, NSData> v_;
};

// TKBERTLVRecord: only dataForTag: is used.
class TKBERTLVRecord {
public:
    using TKTLVTag = std::uint64_t;
    // The tag's own bytes, most significant first, without leading zero
    // bytes (0x20 -> 20; 0x5F2D -> 5F 2D; 0 -> 00).
    static NSData dataForTag(TKTLVTag tag);
};

// One step of a signing algorithm chain. The framework turns a request (say
// a PKCS#1 v1.5 signature of a SHA-256 message) into a chain of ever lower
// algorithms and asks the session about each step in turn; the step's
// algorithm is isAlgorithm, and supportsAlgorithm tells whether an
// algorithm is part of the chain at all.
class TKTokenKeyAlgorithm {
public:
    TKTokenKeyAlgorithm(std::vector<SecKeyAlgorithm> chain, std::size_t step);
    bool isAlgorithm(SecKeyAlgorithm algorithm) const;
    bool supportsAlgorithm(SecKeyAlgorithm algorithm) const;
    SecKeyAlgorithm algorithm() const { return chain_[step_]; }

private:
    std::vector<SecKeyAlgorithm> chain_;
    std::size_t step_;
};

// ---- the card ----
class TKSmartCard {
public:
    explicit TKSmartCard(bool valid = true) : valid_(valid) {}
    bool valid() const { return valid_; }
    bool sensitive() const { return sensitive_; }
    void setSensitive(bool s) { sensitive_ = s; }
    // Any object the driver keeps with the card.
    const std::any& context() const { return context_; }
    void setContext(std::any c) { context_ = std::move(c); }

private:
    bool valid_;
    bool sensitive_ = false;
    std::any context_;
};

// ---- keychain items ----
class TKTokenKeychainItem {
public:
    virtual ~TKTokenKeychainItem() = default;
    const TKTokenObjectID& objectID() const { return objectID_; }
    const std::string& label() const { return label_; }
    void setLabel(std::string l) { label_ = std::move(l); }
    // What an operation with this item requires ("PIN"), by operation.
    const std::map<TKTokenOperation, TKTokenOperationConstraint>& constraints() const { return constraints_; }
    void setConstraints(std::map<TKTokenOperation, TKTokenOperationConstraint> c) { constraints_ = std::move(c); }
    // Key-value coding for a driver's own properties (the system reads them
    // by name for display): an empty value for an unknown key.
    virtual std::any valueForKey(const std::string& key) const;

protected:
    explicit TKTokenKeychainItem(TKTokenObjectID objectID) : objectID_(std::move(objectID)) {}

private:
    TKTokenObjectID objectID_;
    std::string label_;
    std::map<TKTokenOperation, TKTokenOperationConstraint> constraints_;
};

class TKTokenKeychainCertificate : public TKTokenKeychainItem {
public:
    // initWithCertificate:objectID:; null for a null certificate.
    static std::shared_ptr<TKTokenKeychainCertificate> initWithCertificate(SecCertificateRef certificate,
                                                                          TKTokenObjectID objectID);
    const NSData& data() const { return data_; }
    const SecCertificateRef& certificate() const { return certificate_; }

private:
    TKTokenKeychainCertificate(SecCertificateRef certificate, TKTokenObjectID objectID);
    SecCertificateRef certificate_;
    NSData data_;
};

// A private key item described by its certificate: key type, size and
// public key come from the certificate.
class TKTokenKeychainKey : public TKTokenKeychainItem {
public:
    // False when the certificate was null or its public key unreadable (the
    // initialiser "returned nil"); a subclass's factory then gives null.
    bool initialised() const { return !keyType_.empty(); }

    SecKeyType keyType() const { return keyType_; }
    long keySizeInBits() const { return keySizeInBits_; }
    const NSData& publicKeyData() const { return publicKeyData_; }
    const SecCertificateRef& certificate() const { return certificate_; }

    bool canSign() const { return canSign_; }
    void setCanSign(bool v) { canSign_ = v; }
    bool canDecrypt() const { return canDecrypt_; }
    void setCanDecrypt(bool v) { canDecrypt_ = v; }
    bool canPerformKeyExchange() const { return canPerformKeyExchange_; }
    void setCanPerformKeyExchange(bool v) { canPerformKeyExchange_ = v; }
    bool suitableForLogin() const { return suitableForLogin_; }
    void setSuitableForLogin(bool v) { suitableForLogin_ = v; }

protected:
    // initWithCertificate:objectID:.
    TKTokenKeychainKey(SecCertificateRef certificate, TKTokenObjectID objectID);

private:
    SecCertificateRef certificate_;
    SecKeyType keyType_;
    long keySizeInBits_ = 0;
    NSData publicKeyData_;
    bool canSign_ = false;
    bool canDecrypt_ = false;
    bool canPerformKeyExchange_ = false;
    bool suitableForLogin_ = false;
};

// The items a token publishes.
class TKTokenKeychainContents {
public:
    void fillWithItems(std::vector<std::shared_ptr<TKTokenKeychainItem>> items) { items_ = std::move(items); }
    const std::vector<std::shared_ptr<TKTokenKeychainItem>>& items() const { return items_; }
    // The key item with that identifier; null with TKErrorCodeObjectNotFound.
    std::shared_ptr<TKTokenKeychainKey> keyForObjectID(const TKTokenObjectID& objectID, NSError* error) const;
    std::shared_ptr<TKTokenKeychainCertificate> certificateForObjectID(const TKTokenObjectID& objectID,
                                                                      NSError* error) const;

private:
    std::vector<std::shared_ptr<TKTokenKeychainItem>> items_;
};

// ---- drivers, tokens, sessions ----
class TKTokenDriver;
class TKSmartCardTokenDriver;
class TKToken;
class TKSmartCardToken;
class TKTokenSession;
class TKSmartCardTokenSession;
class TKTokenAuthOperation;

class TKSmartCardTokenDriverDelegate {
public:
    virtual ~TKSmartCardTokenDriverDelegate() = default;
    // tokenDriver:createTokenForSmartCard:AID:error:
    virtual std::shared_ptr<TKSmartCardToken> tokenDriverCreateTokenForSmartCard(
        TKSmartCardTokenDriver& driver, const std::shared_ptr<TKSmartCard>& smartCard, const NSData* AID,
        NSError* error) = 0;
};

class TKTokenDriver {
public:
    virtual ~TKTokenDriver() = default;
};

class TKSmartCardTokenDriver : public TKTokenDriver {
public:
    TKSmartCardTokenDriverDelegate* delegate() const { return delegate_; }
    void setDelegate(TKSmartCardTokenDriverDelegate* d) { delegate_ = d; }

private:
    TKSmartCardTokenDriverDelegate* delegate_ = nullptr;  // not owned (usually the driver itself)
};

class TKTokenDelegate {
public:
    virtual ~TKTokenDelegate() = default;
    // token:createSessionWithError:
    virtual std::shared_ptr<TKTokenSession> tokenCreateSessionWithError(TKToken& token, NSError* error) = 0;
};

class TKToken : public std::enable_shared_from_this<TKToken> {
public:
    virtual ~TKToken() = default;
    TKTokenDriver& tokenDriver() const { return *driver_; }
    const std::string& instanceID() const { return instanceID_; }
    TKTokenKeychainContents& keychainContents() { return keychainContents_; }
    const TKTokenKeychainContents& keychainContents() const { return keychainContents_; }
    TKTokenDelegate* delegate() const { return delegate_; }
    void setDelegate(TKTokenDelegate* d) { delegate_ = d; }

protected:
    TKToken(std::shared_ptr<TKTokenDriver> driver, std::string instanceID)
        : driver_(std::move(driver)), instanceID_(std::move(instanceID)) {}

private:
    std::shared_ptr<TKTokenDriver> driver_;
    std::string instanceID_;
    TKTokenKeychainContents keychainContents_;
    TKTokenDelegate* delegate_ = nullptr;
};

class TKSmartCardToken : public TKToken {
public:
    const std::shared_ptr<TKSmartCard>& smartCard() const { return smartCard_; }
    const NSData& AID() const { return AID_; }
    // Whether initWithSmartCard:AID:instanceID:tokenDriver: gives an object:
    // it needs a card and a driver.
    static bool canInitWithSmartCard(const std::shared_ptr<TKSmartCard>& smartCard,
                                     const std::shared_ptr<TKSmartCardTokenDriver>& driver) {
        return smartCard != nullptr && driver != nullptr;
    }

protected:
    // initWithSmartCard:AID:instanceID:tokenDriver: (check canInitWithSmartCard first).
    TKSmartCardToken(std::shared_ptr<TKSmartCard> smartCard, const NSData* AID, std::string instanceID,
                     std::shared_ptr<TKSmartCardTokenDriver> driver);

private:
    std::shared_ptr<TKSmartCard> smartCard_;
    NSData AID_;
};

class TKTokenSessionDelegate {
public:
    virtual ~TKTokenSessionDelegate() = default;
    // tokenSession:beginAuthForOperation:constraint:error:
    virtual std::shared_ptr<TKTokenAuthOperation> tokenSessionBeginAuthForOperation(
        TKTokenSession& session, TKTokenOperation operation, const TKTokenOperationConstraint& constraint,
        NSError* error) = 0;
    // tokenSession:supportsOperation:usingKey:algorithm:
    virtual bool tokenSessionSupportsOperation(TKTokenSession& session, TKTokenOperation operation,
                                               const TKTokenObjectID& keyObjectID,
                                               const TKTokenKeyAlgorithm& algorithm) = 0;
    // tokenSession:signData:usingKey:algorithm:error:
    virtual std::optional<NSData> tokenSessionSignData(TKTokenSession& session, const NSData& dataToSign,
                                                       const TKTokenObjectID& keyObjectID,
                                                       const TKTokenKeyAlgorithm& algorithm, NSError* error) = 0;
    // tokenSession:decryptData:usingKey:algorithm:error:
    virtual std::optional<NSData> tokenSessionDecryptData(TKTokenSession& session, const NSData& ciphertext,
                                                          const TKTokenObjectID& keyObjectID,
                                                          const TKTokenKeyAlgorithm& algorithm, NSError* error) = 0;
    // tokenSession:performKeyExchangeWithPublicKey:usingKey:algorithm:parameters:error:
    virtual std::optional<NSData> tokenSessionPerformKeyExchange(TKTokenSession& session, const NSData& otherPartyPublicKey,
                                                                 const TKTokenObjectID& keyObjectID,
                                                                 const TKTokenKeyAlgorithm& algorithm,
                                                                 NSError* error) = 0;
};

class TKTokenSession : public std::enable_shared_from_this<TKTokenSession> {
public:
    virtual ~TKTokenSession() = default;
    const std::shared_ptr<TKToken>& token() const { return token_; }
    TKTokenSessionDelegate* delegate() const { return delegate_; }
    void setDelegate(TKTokenSessionDelegate* d) { delegate_ = d; }

protected:
    explicit TKTokenSession(std::shared_ptr<TKToken> token) : token_(std::move(token)) {}

private:
    std::shared_ptr<TKToken> token_;
    TKTokenSessionDelegate* delegate_ = nullptr;
};

class TKSmartCardTokenSession : public TKTokenSession {
public:
    // The token's card.
    const std::shared_ptr<TKSmartCard>& smartCard() const { return smartCard_; }

protected:
    // initWithToken:
    explicit TKSmartCardTokenSession(const std::shared_ptr<TKSmartCardToken>& token);

private:
    std::shared_ptr<TKSmartCard> smartCard_;
};

// An authentication the system completes (a PIN prompt) and then finishes.
class TKTokenAuthOperation {
public:
    virtual ~TKTokenAuthOperation() = default;
    // finishWithError:: true when the authentication succeeded.
    virtual bool finishWithError(NSError* error);
};

class TKTokenSmartCardPINAuthOperation : public TKTokenAuthOperation {
public:
    // The PIN the system's prompt collected; wiped with the operation.
    const keydesk::SecureString& PIN() const { return PIN_; }
    void setPIN(const keydesk::SecureString& pin) { PIN_ = pin; }

private:
    keydesk::SecureString PIN_;
};
