// A PIN check that counts tries, shared by the module and simtokenctl.
#pragma once

#include <cstdint>

#include "../store/store.h"
#include "pin.h"
#include "pkcs11.h"

namespace simtoken {

// Checks a user (so = false) or SO PIN of a token, counting a wrong try and
// resetting the counter after a right one, in a transaction of its own.
// CKR_OK with the token key in keyOut; else CKR_PIN_INCORRECT (also for the
// try that locks), CKR_PIN_LOCKED, CKR_PIN_LEN_RANGE,
// CKR_USER_PIN_NOT_INITIALIZED, CKR_TOKEN_NOT_PRESENT, CKR_DEVICE_ERROR.
// Trailing 0xFF padding is not part of the PIN.
CK_RV CheckPinCounted(Store& db, std::int64_t tokenId, bool so, const unsigned char* pin,
                      unsigned long len, SecureBytes* keyOut);

}  // namespace simtoken
