// The system's side of the token framework: the extension's entry point,
// loading an extension module, offering it a card, running the PIN operation
// and signing through the algorithm chain. tokenhost and the tests use it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tokenkit/CryptoTokenKit.h"

// ---- the extension's entry point ----
// An extension module exports exactly one symbol, NSExtensionMain, returning
// its principal class (the token driver). The system creates the driver from
// it when a card for the extension appears.
inline constexpr const char* kTKExtensionEntry = "NSExtensionMain";
inline constexpr unsigned kTKExtensionVersion = 1;
struct TKExtensionPrincipal {
    unsigned version;                                        // kTKExtensionVersion
    const char* principalClass;                              // class name, for diagnostics
    std::shared_ptr<TKSmartCardTokenDriver> (*create)();     // a new principal object
};
extern "C" {
typedef const TKExtensionPrincipal* (*TKExtensionMainFunction)();
}

// A loaded extension module (dlopen). The module stays loaded for the life of
// the process: its objects and threads may outlive any one caller.
class TKExtensionModule {
public:
    // Null with *why set when the module cannot be loaded or has no valid entry.
    static std::unique_ptr<TKExtensionModule> Load(const std::string& path, std::string* why);
    const char* principalClass() const { return principal_->principalClass; }
    // A new driver (the principal object).
    std::shared_ptr<TKSmartCardTokenDriver> CreateDriver() const { return principal_->create(); }

private:
    explicit TKExtensionModule(const TKExtensionPrincipal* p) : principal_(p) {}
    const TKExtensionPrincipal* principal_;
};

// Offers a card to a driver: its delegate's createTokenForSmartCard.
std::shared_ptr<TKSmartCardToken> TKHostCreateToken(const std::shared_ptr<TKSmartCardTokenDriver>& driver,
                                                    const std::shared_ptr<TKSmartCard>& card, NSError* error);
// A session on a token: its delegate's createSessionWithError.
std::shared_ptr<TKTokenSession> TKHostCreateSession(const std::shared_ptr<TKToken>& token, NSError* error);

// Runs what the key's constraint for the operation requires: none, or a
// PIN operation completed with the PIN (as the system's PIN prompt would).
bool TKHostAuthenticate(TKTokenSession& session, const TKTokenKeychainKey& key, TKTokenOperation operation,
                        const keydesk::SecureString& pin, NSError* error);

// The chain of algorithms a signing request goes through, highest first:
// message -> digest -> (RSA) DigestInfo -> raw. Empty for an algorithm the
// framework cannot sign with.
std::vector<SecKeyAlgorithm> TKSignatureAlgorithmChain(SecKeyAlgorithm requested);

// The key signs data with an algorithm: the session is asked about each step
// of the chain, highest first, and signs the data as it stands at the first
// step it supports (see README.md for what the raw RSA step receives).
// Errors: -8 (algorithm not a signing one, digest of the wrong length),
// -1 (the token supports no step), or the session's own.
std::optional<NSData> TKHostSign(TKTokenSession& session, const TKTokenKeychainKey& key, SecKeyAlgorithm algorithm,
                                 const NSData& data, NSError* error);
