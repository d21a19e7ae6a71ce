/*
 * Connects the counted PIN check to the module's cached view, and turns try counters and texts
 * into the forms that CK_TOKEN_INFO uses.
 */
#include "pins.h"

#include <cstring>

#include "../token/pin_check.h"
#include "module.h"

namespace simtoken::module {

CK_RV CheckPin(std::int64_t tokenId, bool so, const CK_UTF8CHAR* pin, CK_ULONG len,
               keydesk::SecureBytes* keyOut) {
    Module& m = M();
    // The check does not go through Module::Write, so the view is marked here; this first mark
    // stands even if the check throws.
    m.MarkDirty();
    CK_RV rv = CheckPinCounted(m.Db(), tokenId, so, pin, len, keyOut);
    m.MarkDirty();
    return rv;
}

CK_FLAGS PinFlags(const TokenRow& t) {
    CK_FLAGS f = 0;
    // With a maximum of 3, two tries left give LOW, one gives LOW and FINAL_TRY, and none gives
    // only LOCKED.
    if (t.userLeft < t.userMax && t.userLeft > 0) f |= CKF_USER_PIN_COUNT_LOW;
    if (t.userLeft == 1) f |= CKF_USER_PIN_FINAL_TRY;
    if (t.userLeft == 0) f |= CKF_USER_PIN_LOCKED;
    if (t.soLeft < t.soMax && t.soLeft > 0) f |= CKF_SO_PIN_COUNT_LOW;
    if (t.soLeft == 1) f |= CKF_SO_PIN_FINAL_TRY;
    if (t.soLeft == 0) f |= CKF_SO_PIN_LOCKED;
    return f;
}

// Longer text is cut at size, and no terminating zero is written.
void PadField(unsigned char* field, std::size_t size, const std::string& text) {
    std::memset(field, ' ', size);
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

}  // namespace simtoken::module
