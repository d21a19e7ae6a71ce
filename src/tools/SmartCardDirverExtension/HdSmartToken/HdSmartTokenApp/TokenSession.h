// A session on the token: which operations its keys support, the PIN
// operation, and signing over the bridge.
#pragma once

#include <atomic>
#include <memory>

#include "tokenkit/CryptoTokenKit.h"

class Token;

// The description of "authentication needed" when the bridge gave nothing.
inline constexpr const char* kAuthenticationRequired = "Authentication required!";

class TokenSession : public TKSmartCardTokenSession, public TKTokenSessionDelegate {
public:
    // initWithToken:
    static std::shared_ptr<TokenSession> initWithToken(const std::shared_ptr<Token>& token);

    // 0 when created, 1 after a successful PIN login; back to 0 when the
    // service says the login has ended.
    long authState() const { return authState_.load(); }
    void setAuthState(long s) { authState_.store(s); }

    std::shared_ptr<TKTokenAuthOperation> tokenSessionBeginAuthForOperation(
        TKTokenSession& session, TKTokenOperation operation, const TKTokenOperationConstraint& constraint,
        NSError* error) override;
    bool tokenSessionSupportsOperation(TKTokenSession& session, TKTokenOperation operation,
                                       const TKTokenObjectID& keyObjectID,
                                       const TKTokenKeyAlgorithm& algorithm) override;
    std::optional<NSData> tokenSessionSignData(TKTokenSession& session, const NSData& dataToSign,
                                               const TKTokenObjectID& keyObjectID,
                                               const TKTokenKeyAlgorithm& algorithm, NSError* error) override;
    std::optional<NSData> tokenSessionDecryptData(TKTokenSession& session, const NSData& ciphertext,
                                                  const TKTokenObjectID& keyObjectID,
                                                  const TKTokenKeyAlgorithm& algorithm, NSError* error) override;
    std::optional<NSData> tokenSessionPerformKeyExchange(TKTokenSession& session, const NSData& otherPartyPublicKey,
                                                         const TKTokenObjectID& keyObjectID,
                                                         const TKTokenKeyAlgorithm& algorithm,
                                                         NSError* error) override;

private:
    explicit TokenSession(const std::shared_ptr<Token>& token);
    // The bridge call shared by signing and decryption (steps 1-6).
    std::optional<NSData> RunKeyOperation(const NSData& data, const TKTokenObjectID& keyObjectID, NSError* error);
    // The framework may call a session from its own threads.
    std::atomic<long> authState_{0};
};
