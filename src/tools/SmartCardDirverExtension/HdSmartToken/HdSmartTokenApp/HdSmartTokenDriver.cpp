/*
 * Makes a driver that receives the framework's token requests itself and passes each on to Token,
 * together with a shared pointer to the driver.
 */
#include "HdSmartTokenDriver.h"

#include "Token.h"

std::shared_ptr<HdSmartTokenDriver> HdSmartTokenDriver::create() {
    // The shared_ptr made here is what lets shared_from_this() work later.
    std::shared_ptr<HdSmartTokenDriver> driver(new HdSmartTokenDriver());
    driver->setDelegate(driver.get());
    return driver;
}

std::shared_ptr<TKSmartCardToken> HdSmartTokenDriver::tokenDriverCreateTokenForSmartCard(
    TKSmartCardTokenDriver& /*driver*/, const std::shared_ptr<TKSmartCard>& smartCard, const NSData* AID,
    NSError* error) {
    return Token::initWithSmartCard(smartCard, AID, shared_from_this(), error);
}
