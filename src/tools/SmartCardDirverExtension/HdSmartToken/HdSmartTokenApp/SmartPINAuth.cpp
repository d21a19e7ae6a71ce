/*
 * Pads the PIN to the token's form, logs in over the bridge with it, and marks the card and
 * session as authenticated only once that login succeeded.
 */
#include "SmartPINAuth.h"

#include <algorithm>

#include "TokenSession.h"
#include "XPCHelp.h"

namespace {
constexpr std::size_t kPinBlockSize = 8;
}  // namespace

std::shared_ptr<SmartPINAuth> SmartPINAuth::initWithSession(std::shared_ptr<TokenSession> session) {
    return std::shared_ptr<SmartPINAuth>(new SmartPINAuth(std::move(session)));
}

xpc::Data SmartPINAuth::PINBytes(const keydesk::SecureString& pin) {
    // The PIN 1111 becomes 31 31 31 31 FF FF FF FF; a ten-byte PIN gets a ten-byte buffer and no
    // padding.
    xpc::Data bytes(std::max(kPinBlockSize, pin.size()), 0xFF);
    std::copy(pin.begin(), pin.end(), bytes.begin());
    return bytes;
}

bool SmartPINAuth::finishWithError(NSError* error) {
    const xpc::Data pin = PINBytes(PIN());
    if (!XPCHelp::shared().PKCS_LoginWithPasswd(pin)) {
        TKErrorReport(error, TKErrorCodeAuthenticationFailed);
        return false;
    }
    if (session_) {
        if (const auto& card = session_->smartCard()) {
            card->setSensitive(true);
            card->setContext(true);
        }
        session_->setAuthState(1);
    }
    return true;
}
