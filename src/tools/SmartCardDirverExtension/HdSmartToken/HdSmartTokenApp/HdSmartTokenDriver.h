// The extension's principal class: the framework asks it for a token when a
// card for this extension appears.
#pragma once

#include <memory>

#include "tokenkit/CryptoTokenKit.h"

class HdSmartTokenDriver : public TKSmartCardTokenDriver,
                           public TKSmartCardTokenDriverDelegate,
                           public std::enable_shared_from_this<HdSmartTokenDriver> {
public:
    // A driver that is its own delegate.
    static std::shared_ptr<HdSmartTokenDriver> create();

    // tokenDriver:createTokenForSmartCard:AID:error:: a new Token, or null
    // with the token's error.
    std::shared_ptr<TKSmartCardToken> tokenDriverCreateTokenForSmartCard(TKSmartCardTokenDriver& driver,
                                                                         const std::shared_ptr<TKSmartCard>& smartCard,
                                                                         const NSData* AID, NSError* error) override;

private:
    HdSmartTokenDriver() = default;
};
