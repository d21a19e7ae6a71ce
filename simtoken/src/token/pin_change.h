// A new user or SO PIN, and with it a new token key; what a login brings up
// to date in state written by earlier versions.
#pragma once

#include "../store/store.h"
#include "pin.h"
#include "pkcs11.h"

namespace simtoken {

// The guard of a new PIN (see MakeGuard), made before the write transaction
// because the PIN hash is slow.
struct PinGuard {
    Blob record, escrow;
};

// Inside a write transaction: gives the user (so = false) or the SO of row
// the guard of its new PIN (made under newKey). When the other party's
// guard can take a new key (its escrow checks under oldKey, or there is no
// such PIN yet) the token gets newKey: every sealed value in the store is
// sealed anew, the other party's escrow and the sensor's wrap are renewed
// and rekeyed is set. Otherwise (a record that wraps the key itself, an
// escrow without a check yet) the key stays and the new guard seals oldKey.
// The caller writes row. CKR_OK; CKR_FUNCTION_FAILED when oldKey is no
// longer the token's key (it changed meanwhile) or sealing fails;
// CKR_DEVICE_ERROR when a sealed value does not open under oldKey or the
// other party's escrow fails its check (nothing is changed then).
CK_RV ApplyNewPin(Store& db, TokenRow& row, bool so, const PinGuard& guard,
                  const SecureBytes& oldKey, const SecureBytes& newKey, bool& rekeyed);

// Inside a write transaction, after a login opened key (the token's key) and,
// for a PIN login, the party's own secret: gives the party's escrow its check
// (or mends a changed one) and binds sealed values written before binding to
// their objects. changed: row needs writing.
CK_RV UpgradeAtLogin(Store& db, TokenRow& row, const SecureBytes& key, const SecureBytes* ownSecret,
                     Party party, bool& changed);

}  // namespace simtoken
