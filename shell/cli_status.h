// The exit statuses of keydesk's command-line entries: one fixed table for
// every entry, so that a number means the same thing whichever entry ran and
// a script can tell a failure from a success. A new kind of outcome gets a
// new enumerator and a row in the table of cli_status.cpp (which `--help`
// prints); never reuse a number.
#pragma once

#include <iosfwd>
#include <string>

#include "pkcs11.h"

namespace keydesk::cli {

enum class ExitStatus : int {
    Ok = 0,
    WrongPassword = 1,   // the file's password is wrong
    NoSpace = 2,         // not enough space on the token
    FileFailed = 3,      // a file cannot be opened, read or written
    Unsupported = 4,     // not a supported file
    NoLabel = 5,         // no label can be made for the certificate
    NoToken = 6,         // no such slot, no token in it, or the token went away
    RsaKeySize = 7,      // RSA key size outside the token's range
    KeyType = 8,         // key type or curve not supported
    NotLoggedIn = 11,    // the user PIN was refused or the login ran out
    AlreadyOnToken = 12, // the certificate is already on the token
    NotFound = 13,       // no object with the given ID
    TokenRefused = 14,   // the token answered with a PKCS#11 value (printed)
    NoLibrary = 15,      // the token library cannot be loaded
    Usage = 64,          // wrong arguments
};

inline int ExitCode(ExitStatus status) { return static_cast<int>(status); }

// The status of an importer result code. The importer's small codes keep
// their numbers; any other value is a PKCS#11 value of the token.
ExitStatus StatusOfImportResult(unsigned long result);

// The status of a PKCS#11 value a call returned: the token gone, the user
// PIN refused or the login over, the token full, or else TokenRefused.
ExitStatus StatusOfTokenValue(CK_RV rv);

// A PKCS#11 value in hexadecimal with its name: "0x00000200 CKR_FUNCTION_REJECTED".
std::string TokenValueText(CK_RV rv);

// The table of statuses with their meanings in the user's language, one
// line per status, under the heading "Exit status:".
void PrintExitStatuses(std::ostream& out);

}  // namespace keydesk::cli
