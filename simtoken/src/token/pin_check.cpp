#include "pin_check.h"

namespace simtoken {

CK_RV CheckPinCounted(Store& db, std::int64_t tokenId, bool so, const unsigned char* pin,
                      unsigned long len, SecureBytes* keyOut) {
    if (pin == nullptr && len != 0) return CKR_ARGUMENTS_BAD;
    auto t = db.Token(tokenId);
    if (!t) return CKR_TOKEN_NOT_PRESENT;
    std::size_t n = UnpaddedPinLength(pin, len);
    if (!so && !t->userPinInitialized) return CKR_USER_PIN_NOT_INITIALIZED;
    if ((so ? t->soLeft : t->userLeft) == 0) return CKR_PIN_LOCKED;
    if (n < t->minPin || n > t->maxPin) return CKR_PIN_LEN_RANGE;
    // The slow hash runs outside the write transaction; the update inside it
    // reads the counter again, so concurrent tries all count.
    SecureBytes key;
    PinCheck check = OpenGuard(so ? t->soPin : t->userPin, so ? t->soEscrow : t->userEscrow, pin, n, &key);
    if (check == PinCheck::Broken) return CKR_DEVICE_ERROR;
    bool right = check == PinCheck::Ok;
    Store::Txn txn(db);
    auto row = db.Token(tokenId);
    if (!row) return CKR_TOKEN_NOT_PRESENT;
    unsigned& left = so ? row->soLeft : row->userLeft;
    unsigned max = so ? row->soMax : row->userMax;
    if (left == 0) return CKR_PIN_LOCKED;
    CK_RV rv = CKR_OK;
    if (right) {
        if (left != max) {
            left = max;
            db.UpdateToken(*row);
        }
    } else {
        --left;
        db.UpdateToken(*row);
        rv = CKR_PIN_INCORRECT;
    }
    txn.Commit();
    if (rv == CKR_OK && keyOut) *keyOut = std::move(key);
    return rv;
}

}  // namespace simtoken
