// All-or-nothing writes of an import. When a write fails, the objects this
// import created are destroyed. When they cannot be destroyed because the
// token went away in the middle, what identifies them is kept in a small
// journal with the token's serial number, and the next import into that
// token destroys what was left before it writes anything.
//
// The journal deletes only what it can prove this import wrote: a
// certificate by its identifier and a hash of its value (a certificate's
// identifier may be short or borrowed from a key pair already on the token),
// keys only by the fresh 36-character identifier of a key pair import.
// Several processes (the window, `keydesk --import`) share the file: every
// read-modify-write holds a file lock, and a new journal is written to a
// unique temporary file, flushed to the disk and renamed into place.
#pragma once

#include <string>
#include <vector>

#include "pkcs11.h"

namespace keydesk::import {

// One import's objects as the journal keeps them.
struct PendingImport {
    std::string id;        // CKA_ID of the objects
    std::string certHash;  // SHA-256 of the certificate's DER value (32 bytes)
    bool keyPair = false;  // the id is a key pair import's own: its keys go too
};

// A pending entry for the certificate with this DER value.
PendingImport PendingCert(const std::string& id, const std::vector<unsigned char>& der, bool keyPair);

// The journal file ("" keeps the journal in this process only). The program
// uses DefaultPendingFile(); tests point it at their own directory.
void SetPendingFile(const std::string& path);
// $XDG_STATE_HOME/keydesk/import-pending, else ~/.local/state/keydesk/import-pending.
std::string DefaultPendingFile();

// The token's serial number (hex of the 16 reported bytes) behind a session;
// "" when it cannot be read.
std::string TokenSerial(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session);

// Destroys the created objects in the order given (0 handles are skipped).
// When a destroy fails, or cause says the token or session went away, the
// imports are journalled for serial. False when they had to be journalled
// and the journal could not be written: the caller tells the user.
bool RollBack(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, const std::string& serial,
              const std::vector<CK_OBJECT_HANDLE>& handles, const std::vector<PendingImport>& imports, CK_RV cause);

// Destroys the journalled objects of this session's token that the journal
// proves are its own, and drops the entries that are done. Returns the
// number of objects destroyed. Needs the user logged in to reach private keys.
int CleanPendingImports(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session);

// Journalled identifiers for a serial (for tests and diagnostics).
std::vector<std::string> PendingIds(const std::string& serial);

}  // namespace keydesk::import
