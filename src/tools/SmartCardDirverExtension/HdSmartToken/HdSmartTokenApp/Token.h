// The token of a card: fetches the certificate list from the bridge and
// publishes a certificate item and a key item for each certificate.
#pragma once

#include <memory>
#include <vector>

#include "tokenkit/CryptoTokenKit.h"

class XPCHelp;

// The instance identifier, the same for every card.
inline constexpr const char* kTokenInstanceID = "HaldenSmartCardDriver";

class Token : public TKSmartCardToken, public TKTokenDelegate {
public:
    // initWithSmartCard:AID:tokenDriver:error:. Null with
    // TKErrorCodeObjectNotFound when the bridge gives no list, or the card is
    // valid and the list yields no certificate.
    static std::shared_ptr<Token> initWithSmartCard(const std::shared_ptr<TKSmartCard>& smartCard, const NSData* AID,
                                                    const std::shared_ptr<TKSmartCardTokenDriver>& tokenDriver,
                                                    NSError* error);

    // token:createSessionWithError:
    std::shared_ptr<TKTokenSession> tokenCreateSessionWithError(TKToken& token, NSError* error) override;

    // Appends the items of every certificate of certData, certificate item
    // then key item; returns the number of certificates published.
    unsigned int ParseCertDataToItems(std::vector<std::shared_ptr<TKTokenKeychainItem>>& items);

    const NSData& certData() const { return certData_; }

private:
    Token(const std::shared_ptr<TKSmartCard>& smartCard, const NSData* AID,
          const std::shared_ptr<TKSmartCardTokenDriver>& tokenDriver, XPCHelp* xpcShare, NSData certData);
    XPCHelp* xpcShare;
    NSData certData_;  // the list exactly as received
};
