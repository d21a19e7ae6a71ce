#include "pin_change.h"

#include "../crypto/crypto.h"

namespace simtoken {

CK_RV ApplyNewPin(Store& db, TokenRow& row, bool so, const PinGuard& guard,
                  const SecureBytes& oldKey, const SecureBytes& newKey, bool& rekeyed) {
    rekeyed = false;
    if (!row.keyId.empty() && row.keyId != KeyId(oldKey)) return CKR_FUNCTION_FAILED;
    Blob& ownRecord = so ? row.soPin : row.userPin;
    Blob& ownEscrow = so ? row.soEscrow : row.userEscrow;
    Blob& otherEscrow = so ? row.userEscrow : row.soEscrow;
    bool otherHasPin = so ? row.userPinInitialized && !row.userPin.empty() : !row.soPin.empty();
    if (otherHasPin && otherEscrow.empty()) {
        // The other party's record wraps the key itself: it has to stay.
        Blob escrow = Reescrow(guard.escrow, oldKey);
        if (escrow.empty()) return CKR_FUNCTION_FAILED;
        ownRecord = guard.record;
        ownEscrow = std::move(escrow);
        return CKR_OK;
    }
    for (StoredObject& o : db.Objects(row.id)) {
        if (o.sealed.empty()) continue;
        SecureBytes plain;
        if (!crypto::Open(oldKey.data(), o.sealed.data(), o.sealed.size(), plain))
            return CKR_DEVICE_ERROR;
        if (!crypto::Seal(newKey.data(), plain.data(), plain.size(), o.sealed))
            return CKR_FUNCTION_FAILED;
        db.UpdateObject(o);
    }
    if (otherHasPin) {
        otherEscrow = Reescrow(otherEscrow, newKey);
        if (otherEscrow.empty()) return CKR_FUNCTION_FAILED;
    } else {
        otherEscrow.clear();
    }
    if (!row.sensorWrap.empty()) {
        row.sensorWrap = MakeSensorWrap(newKey);
        if (row.sensorWrap.empty()) return CKR_FUNCTION_FAILED;
    }
    ownRecord = guard.record;
    ownEscrow = guard.escrow;
    row.keyId = KeyId(newKey);
    rekeyed = true;
    return CKR_OK;
}

}  // namespace simtoken
