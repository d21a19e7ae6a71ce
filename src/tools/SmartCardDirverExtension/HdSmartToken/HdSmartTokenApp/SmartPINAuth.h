// The PIN operation of a session: logs in over the bridge with the PIN the
// system's prompt collected.
#pragma once

#include <memory>

#include "tokenkit/CryptoTokenKit.h"
#include "xpc/xpc.h"

class TokenSession;

class SmartPINAuth : public TKTokenSmartCardPINAuthOperation {
public:
    // initWithSession:
    static std::shared_ptr<SmartPINAuth> initWithSession(std::shared_ptr<TokenSession> session);
    const std::shared_ptr<TokenSession>& session() const { return session_; }

    // finishWithError:: "LOGIN" with the PIN bytes. True after the service
    // confirmed; false with TKErrorCodeAuthenticationFailed otherwise.
    bool finishWithError(NSError* error) override;

    // The PIN as the token gets it: a PIN of up to 8 bytes fills 8 bytes
    // padded with 0xFF; a longer one is sent whole (cutting it to 8 bytes
    // could never log in to a token whose PIN is longer).
    static xpc::Data PINBytes(const keydesk::SecureString& pin);

private:
    explicit SmartPINAuth(std::shared_ptr<TokenSession> session) : session_(std::move(session)) {}
    std::shared_ptr<TokenSession> session_;
};
