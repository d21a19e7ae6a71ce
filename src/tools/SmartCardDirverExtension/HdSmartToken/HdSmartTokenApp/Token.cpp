/*
 * Builds a card's token from the certificate list that the bridge service returns, not from the
 * card itself. The list is fetched first, then split and turned into pairs of certificate and key
 * items, which go into the keychain contents that sessions later search by key identifier. A
 * certificate's position in the list determines both of its identifiers, so positions must survive
 * any skipped entry.
 */
#include "Token.h"

#include "CertList.h"
#include "SmartToken.h"
#include "TokenSession.h"
#include "XPCHelp.h"

namespace {
// Object identifiers: certificate 0x20 + i (its BER-TLV tag), key 16 + i.
constexpr unsigned kFirstCertificateTag = 0x20;
constexpr long long kFirstKeyNumber = 16;
}  // namespace

Token::Token(const std::shared_ptr<TKSmartCard>& smartCard, const NSData* AID,
             const std::shared_ptr<TKSmartCardTokenDriver>& tokenDriver, XPCHelp* share, NSData certData)
    : TKSmartCardToken(smartCard, AID, kTokenInstanceID, tokenDriver), xpcShare(share), certData_(std::move(certData)) {
    setDelegate(this);
}

std::shared_ptr<Token> Token::initWithSmartCard(const std::shared_ptr<TKSmartCard>& smartCard, const NSData* AID,
                                                const std::shared_ptr<TKSmartCardTokenDriver>& tokenDriver,
                                                NSError* error) {
    XPCHelp* share = &XPCHelp::shared();
    NSData certData;
    // Blocks until the service replies or the wait runs out. The same command makes the service
    // remember the key identifiers for this client, without which it refuses to sign.
    if (!share->PKCS_ReadCertificate(&certData)) {
        TKErrorReport(error, TKErrorCodeObjectNotFound);
        return nullptr;
    }
    if (!TKSmartCardToken::canInitWithSmartCard(smartCard, tokenDriver)) return nullptr;
    std::shared_ptr<Token> token(new Token(smartCard, AID, tokenDriver, share, std::move(certData)));

    std::vector<std::shared_ptr<TKTokenKeychainItem>> items;
    // With a card that is not valid the list stays unparsed, and the token is returned with no
    // items.
    if (smartCard->valid()) {
        if (token->ParseCertDataToItems(items) == 0) {
            TKErrorReport(error, TKErrorCodeObjectNotFound);
            return nullptr;
        }
    }
    token->keychainContents().fillWithItems(std::move(items));
    return token;
}

std::shared_ptr<TKTokenSession> Token::tokenCreateSessionWithError(TKToken& /*token*/, NSError* /*error*/) {
    // shared_from_this needs an owning shared_ptr, which initWithSmartCard provides; it would not
    // work inside the constructor.
    return TokenSession::initWithToken(std::static_pointer_cast<Token>(shared_from_this()));
}

unsigned int Token::ParseCertDataToItems(std::vector<std::shared_ptr<TKTokenKeychainItem>>& items) {
    if (certData_.empty()) return 0;
    // Each certificate is read by its own DER length, so one that holds the
    // separator bytes keeps its place and the keys keep the service's numbers.
    const std::vector<NSData> pieces = hdsmarttoken::ReadCertList(certData_);
    unsigned int count = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        SecCertificateRef certificate = SecCertificateCreateWithData(pieces[i]);
        if (!certificate) continue;  // not a certificate: skipped, the others keep their positions
        // Uses the position i, not count: if the second of three pieces is unreadable, the others
        // get tags 0x20 and 0x22 and keys 16 and 18.
        const TKTokenObjectID certificateID =
            TKTokenObjectID::data(TKBERTLVRecord::dataForTag(kFirstCertificateTag + i));
        auto certItem = TKTokenKeychainCertificate::initWithCertificate(certificate, certificateID);
        if (!certItem) continue;
        auto keyItem = SmartToken::initWithCertificate(
            certificate, TKTokenObjectID::number(kFirstKeyNumber + static_cast<long long>(i)), certificateID, false);
        if (!keyItem) continue;  // the certificate item goes unpublished too
        keyItem->setCanSign(true);
        keyItem->setSuitableForLogin(true);
        // TokenSession starts its PIN operation for this constraint name; a name it does not know
        // is refused with an error.
        keyItem->setConstraints({{TKTokenOperationSignData, "PIN"}});
        // Added only once both items exist, so no certificate appears without its key.
        items.push_back(certItem);
        items.push_back(keyItem);
        ++count;
    }
    return count;
}
