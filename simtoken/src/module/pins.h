// PIN checks with try counters, shared by C_Login, C_SetPIN and C_InitToken.
#pragma once

#include <cstdint>

#include "pkcs11.h"
#include "secure_buffer.h"
#include "../store/store.h"

namespace simtoken::module {

// Checks a PIN of the user (so = false) or SO against the token, counting a
// wrong try and resetting the counter after a right one. CKR_OK with the
// token key in keyOut; CKR_PIN_INCORRECT, CKR_PIN_LOCKED, CKR_PIN_LEN_RANGE,
// CKR_USER_PIN_NOT_INITIALIZED otherwise. Trailing 0xFF padding is ignored.
CK_RV CheckPin(std::int64_t tokenId, bool so, const CK_UTF8CHAR* pin, CK_ULONG len,
               keydesk::SecureBytes* keyOut);

// The PIN flags of CK_TOKEN_INFO for a token's counters.
CK_FLAGS PinFlags(const TokenRow& t);

// Copies text into a fixed PKCS#11 field, padded with blanks.
void PadField(unsigned char* field, std::size_t size, const std::string& text);

}  // namespace simtoken::module
