#include "pin_change.h"

#include "../objects/object_codec.h"

namespace simtoken {

CK_RV ApplyNewPin(Store& db, TokenRow& row, bool so, const PinGuard& guard,
                  const SecureBytes& oldKey, const SecureBytes& newKey, bool& rekeyed) {
    rekeyed = false;
    if (!row.keyId.empty() && row.keyId != KeyId(oldKey)) return CKR_FUNCTION_FAILED;
    const Party own = so ? Party::So : Party::User, other = so ? Party::User : Party::So;
    Blob& ownRecord = so ? row.soPin : row.userPin;
    Blob& ownEscrow = so ? row.soEscrow : row.userEscrow;
    Blob& otherEscrow = so ? row.userEscrow : row.soEscrow;
    bool otherHasPin = so ? row.userPinInitialized && !row.userPin.empty() : !row.soPin.empty();
    EscrowState otherState = otherHasPin ? CheckEscrow(otherEscrow, other, oldKey) : EscrowState::None;
    // A public key that does not check was put there by someone else: the
    // token key is never sealed to it.
    if (otherState == EscrowState::Failed) return CKR_DEVICE_ERROR;
    if (otherHasPin && otherState != EscrowState::Checked) {
        // The other party's record wraps the key itself, or its escrow has
        // no check yet (until that party logs in): the key has to stay.
        Blob escrow = Reescrow(guard.escrow, own, newKey, oldKey);
        if (escrow.empty()) return CKR_FUNCTION_FAILED;
        ownRecord = guard.record;
        ownEscrow = std::move(escrow);
        return CKR_OK;
    }
    bool unbound = row.sealFormat == kSealUnbound;
    for (StoredObject& o : db.Objects(row.id)) {
        if (o.sealed.empty()) continue;
        if (!ResealObject(o, oldKey, unbound, newKey)) return CKR_DEVICE_ERROR;
        db.UpdateObject(o);
    }
    row.sealFormat = kSealBound;
    if (otherHasPin) {
        otherEscrow = Reescrow(otherEscrow, other, oldKey, newKey);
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

CK_RV UpgradeAtLogin(Store& db, TokenRow& row, const SecureBytes& key, const SecureBytes* ownSecret,
                     Party party, bool& changed) {
    changed = false;
    // A key the token no longer uses (or one planted with a changed record)
    // upgrades nothing.
    if (!row.keyId.empty() && row.keyId != KeyId(key)) return CKR_OK;
    Blob& escrow = party == Party::So ? row.soEscrow : row.userEscrow;
    if (ownSecret != nullptr && !escrow.empty()) {
        Blob checked = CheckedEscrow(*ownSecret, party, key);
        if (checked.empty()) return CKR_FUNCTION_FAILED;
        // The escrow's public key and check, as its owner's secret says they are.
        if (CheckEscrow(escrow, party, key) != EscrowState::Checked ||
            !std::equal(checked.begin() + 2, checked.begin() + 34, escrow.begin() + 2)) {
            escrow = std::move(checked);
            changed = true;
        }
    }
    if (row.sealFormat == kSealUnbound) {
        // State written before sealed values were bound: bind each to its
        // object as it stands. One that does not open stays as it is, unusable.
        for (StoredObject& o : db.Objects(row.id)) {
            if (!o.sealed.empty() && ResealObject(o, key, true, key)) db.UpdateObject(o);
        }
        row.sealFormat = kSealBound;
        changed = true;
    }
    return CKR_OK;
}

}  // namespace simtoken
