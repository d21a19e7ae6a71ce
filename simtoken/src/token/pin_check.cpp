#include "pin_check.h"

#include "pin_change.h"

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
    const Blob record = so ? t->soPin : t->userPin;
    SecureBytes key, secret;
    PinCheck check = OpenGuard(record, so ? t->soEscrow : t->userEscrow, pin, n, &key, &secret);
    if (check == PinCheck::Broken) return CKR_DEVICE_ERROR;
    bool right = check == PinCheck::Ok;
    // A record of the earlier kind or weaker parameters is made anew with
    // the PIN just checked (also slow, so also before the transaction).
    Blob renewed;
    if (right && PinRecordOutdated(record)) renewed = MakePinRecord(pin, n, secret);
    Store::Txn txn(db, !renewed.empty());
    auto row = db.Token(tokenId);
    if (!row) return CKR_TOKEN_NOT_PRESENT;
    unsigned& left = so ? row->soLeft : row->userLeft;
    unsigned max = so ? row->soMax : row->userMax;
    if (left == 0) return CKR_PIN_LOCKED;
    CK_RV rv = CKR_OK;
    if (right) {
        bool changed = false;
        if (left != max) {
            left = max;
            changed = true;
        }
        Blob& ownRecord = so ? row->soPin : row->userPin;
        if (!renewed.empty() && ownRecord == record) {  // unless the PIN changed meanwhile
            ownRecord = std::move(renewed);
            changed = true;
        }
        bool upgraded = false;
        if (UpgradeAtLogin(db, *row, key, &secret, so ? Party::So : Party::User, upgraded) != CKR_OK)
            return CKR_FUNCTION_FAILED;
        if (changed || upgraded) db.UpdateToken(*row);
    } else {
        --left;
        db.UpdateToken(*row);
        rv = CKR_PIN_INCORRECT;
    }
    txn.Commit();
    if (!renewed.empty()) db.Scrub();  // the replaced record leaves the log too
    if (rv == CKR_OK && keyOut) *keyOut = std::move(key);
    return rv;
}

}  // namespace simtoken
