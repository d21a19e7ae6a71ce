// All-or-nothing writes of an import. When a write fails, the objects this
// import created are destroyed. When they cannot be destroyed because the
// token went away in the middle, their identifiers (fresh for every import)
// are kept in a small journal with the token's serial number, and the next
// import into that token destroys what was left before it writes anything.
#pragma once

#include <string>
#include <vector>

#include "pkcs11.h"

namespace keydesk::import {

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
// identifiers are journalled for serial.
void RollBack(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, const std::string& serial,
              const std::vector<CK_OBJECT_HANDLE>& handles, const std::vector<std::string>& ids, CK_RV cause);

// Destroys every object carrying a journalled identifier of this session's
// token and drops the entries that are done. Returns the number of objects
// destroyed. Needs the user logged in to reach private keys.
int CleanPendingImports(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session);

// Journalled identifiers for a serial (for tests and diagnostics).
std::vector<std::string> PendingIds(const std::string& serial);

}  // namespace keydesk::import
