/*
 * Maps importer results and PKCS#11 values to the fixed exit statuses and puts both into words.
 * StatusOfImportResult handles the importer's codes and passes other values on to
 * StatusOfTokenValue, so each PKCS#11 value gets the same status by either route unless an
 * importer code has the same number. TokenValueText names a raw value for messages, and
 * PrintExitStatuses prints the table of meanings. The functions keep no state between calls.
 */
#include "cli_status.h"

#include <cstdio>
#include <iomanip>
#include <ostream>

#include "import_common.h"
#include "multilang.h"

namespace keydesk::cli {

namespace {

// One row of the table `--help` prints: the status and its meaning.
struct StatusRow {
    // The number and the text go to talvo::__ together when the row is printed, not when the table
    // is built, so the language loaded by then applies.
    ExitStatus status;
    int textNumber;
    const char* text;
};

// Rows are printed in this order. Nothing ties the table to the enumeration at compile time, so an
// enumerator without a row is simply absent from the printed list.
const StatusRow kStatusRows[] = {
    {ExitStatus::Ok, 42000, "success"},
    {ExitStatus::WrongPassword, 42001, "wrong password for the file"},
    {ExitStatus::NoSpace, 42002, "not enough space on the token"},
    {ExitStatus::FileFailed, 42003, "a file cannot be opened, read or written"},
    {ExitStatus::Unsupported, 42004, "not a supported file"},
    {ExitStatus::NoLabel, 42005, "no label can be made for the certificate"},
    {ExitStatus::NoToken, 42006, "no such slot, no token in the slot, or the token was removed"},
    {ExitStatus::RsaKeySize, 42007, "RSA key size outside the token's range"},
    {ExitStatus::KeyType, 42008, "key type or curve not supported"},
    {ExitStatus::NotLoggedIn, 42011, "the user PIN was refused or the login ran out"},
    {ExitStatus::AlreadyOnToken, 42012, "the certificate is already on the token and was not written again"},
    {ExitStatus::NotFound, 42013, "no certificate with this ID on the token"},
    {ExitStatus::TokenRefused, 42014,
     "the token refused the request (its PKCS#11 value is printed in hexadecimal with its name)"},
    {ExitStatus::NoLibrary, 42015, "the token library cannot be loaded"},
    {ExitStatus::Usage, 42016, "wrong arguments"},
};

const char* TokenValueName(CK_RV rv) {
    switch (rv) {
// The # operator turns the argument into a string before it is expanded, so the constant's name is
// returned and not its number. Two constants with the same value would be duplicate case labels
// and would not compile.
#define KNOWN(x) \
    case x:      \
        return #x;
        KNOWN(CKR_OK)
        KNOWN(CKR_CANCEL)
        KNOWN(CKR_HOST_MEMORY)
        KNOWN(CKR_SLOT_ID_INVALID)
        KNOWN(CKR_GENERAL_ERROR)
        KNOWN(CKR_FUNCTION_FAILED)
        KNOWN(CKR_ARGUMENTS_BAD)
        KNOWN(CKR_NO_EVENT)
        KNOWN(CKR_NEED_TO_CREATE_THREADS)
        KNOWN(CKR_CANT_LOCK)
        KNOWN(CKR_ATTRIBUTE_READ_ONLY)
        KNOWN(CKR_ATTRIBUTE_SENSITIVE)
        KNOWN(CKR_ATTRIBUTE_TYPE_INVALID)
        KNOWN(CKR_ATTRIBUTE_VALUE_INVALID)
        KNOWN(CKR_ACTION_PROHIBITED)
        KNOWN(CKR_DATA_INVALID)
        KNOWN(CKR_DATA_LEN_RANGE)
        KNOWN(CKR_DEVICE_ERROR)
        KNOWN(CKR_DEVICE_MEMORY)
        KNOWN(CKR_DEVICE_REMOVED)
        KNOWN(CKR_ENCRYPTED_DATA_INVALID)
        KNOWN(CKR_ENCRYPTED_DATA_LEN_RANGE)
        KNOWN(CKR_FUNCTION_CANCELED)
        KNOWN(CKR_FUNCTION_NOT_PARALLEL)
        KNOWN(CKR_FUNCTION_NOT_SUPPORTED)
        KNOWN(CKR_KEY_HANDLE_INVALID)
        KNOWN(CKR_KEY_SIZE_RANGE)
        KNOWN(CKR_KEY_TYPE_INCONSISTENT)
        KNOWN(CKR_KEY_NOT_NEEDED)
        KNOWN(CKR_KEY_CHANGED)
        KNOWN(CKR_KEY_NEEDED)
        KNOWN(CKR_KEY_INDIGESTIBLE)
        KNOWN(CKR_KEY_FUNCTION_NOT_PERMITTED)
        KNOWN(CKR_KEY_NOT_WRAPPABLE)
        KNOWN(CKR_KEY_UNEXTRACTABLE)
        KNOWN(CKR_MECHANISM_INVALID)
        KNOWN(CKR_MECHANISM_PARAM_INVALID)
        KNOWN(CKR_OBJECT_HANDLE_INVALID)
        KNOWN(CKR_OPERATION_ACTIVE)
        KNOWN(CKR_OPERATION_NOT_INITIALIZED)
        KNOWN(CKR_PIN_INCORRECT)
        KNOWN(CKR_PIN_INVALID)
        KNOWN(CKR_PIN_LEN_RANGE)
        KNOWN(CKR_PIN_EXPIRED)
        KNOWN(CKR_PIN_LOCKED)
        KNOWN(CKR_SESSION_CLOSED)
        KNOWN(CKR_SESSION_COUNT)
        KNOWN(CKR_SESSION_HANDLE_INVALID)
        KNOWN(CKR_SESSION_PARALLEL_NOT_SUPPORTED)
        KNOWN(CKR_SESSION_READ_ONLY)
        KNOWN(CKR_SESSION_EXISTS)
        KNOWN(CKR_SESSION_READ_ONLY_EXISTS)
        KNOWN(CKR_SESSION_READ_WRITE_SO_EXISTS)
        KNOWN(CKR_SIGNATURE_INVALID)
        KNOWN(CKR_SIGNATURE_LEN_RANGE)
        KNOWN(CKR_TEMPLATE_INCOMPLETE)
        KNOWN(CKR_TEMPLATE_INCONSISTENT)
        KNOWN(CKR_TOKEN_NOT_PRESENT)
        KNOWN(CKR_TOKEN_NOT_RECOGNIZED)
        KNOWN(CKR_TOKEN_WRITE_PROTECTED)
        KNOWN(CKR_UNWRAPPING_KEY_SIZE_RANGE)
        KNOWN(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT)
        KNOWN(CKR_USER_ALREADY_LOGGED_IN)
        KNOWN(CKR_USER_NOT_LOGGED_IN)
        KNOWN(CKR_USER_PIN_NOT_INITIALIZED)
        KNOWN(CKR_USER_TYPE_INVALID)
        KNOWN(CKR_USER_ANOTHER_ALREADY_LOGGED_IN)
        KNOWN(CKR_USER_TOO_MANY_TYPES)
        KNOWN(CKR_WRAPPED_KEY_INVALID)
        KNOWN(CKR_WRAPPED_KEY_LEN_RANGE)
        KNOWN(CKR_WRAPPING_KEY_HANDLE_INVALID)
        KNOWN(CKR_WRAPPING_KEY_SIZE_RANGE)
        KNOWN(CKR_WRAPPING_KEY_TYPE_INCONSISTENT)
        KNOWN(CKR_RANDOM_SEED_NOT_SUPPORTED)
        KNOWN(CKR_RANDOM_NO_RNG)
        KNOWN(CKR_DOMAIN_PARAMS_INVALID)
        KNOWN(CKR_CURVE_NOT_SUPPORTED)
        KNOWN(CKR_BUFFER_TOO_SMALL)
        KNOWN(CKR_SAVED_STATE_INVALID)
        KNOWN(CKR_INFORMATION_SENSITIVE)
        KNOWN(CKR_STATE_UNSAVEABLE)
        KNOWN(CKR_CRYPTOKI_NOT_INITIALIZED)
        KNOWN(CKR_CRYPTOKI_ALREADY_INITIALIZED)
        KNOWN(CKR_MUTEX_BAD)
        KNOWN(CKR_MUTEX_NOT_LOCKED)
        KNOWN(CKR_NEW_PIN_MODE)
        KNOWN(CKR_NEXT_OTP)
        KNOWN(CKR_EXCEEDED_MAX_ITERATIONS)
        KNOWN(CKR_FIPS_SELF_TEST_FAILED)
        KNOWN(CKR_LIBRARY_LOAD_FAILED)
        KNOWN(CKR_PIN_TOO_WEAK)
        KNOWN(CKR_PUBLIC_KEY_INVALID)
        KNOWN(CKR_FUNCTION_REJECTED)
#undef KNOWN
        default:
            // Values from CKR_VENDOR_DEFINED (0x80000000) upwards belong to the token's vendor and
            // share one name. A lower value without a case is unknown; in both cases the
            // hexadecimal number from TokenValueText still tells them apart.
            return rv >= CKR_VENDOR_DEFINED ? "CKR_VENDOR_DEFINED" : "unknown";
    }
}

}  // namespace

// Importer codes are matched first because small PKCS#11 values overlap with them: 1 is a wrong
// password here, although CKR_CANCEL is also 1. A caller that holds a plain PKCS#11 value should
// therefore use StatusOfTokenValue.
ExitStatus StatusOfImportResult(unsigned long result) {
    switch (result) {
        case IMPORT_OK: return ExitStatus::Ok;
        case IMPORT_WRONG_PASSWORD: return ExitStatus::WrongPassword;
        case IMPORT_NO_SPACE: return ExitStatus::NoSpace;
        case IMPORT_FILE_UNREADABLE: return ExitStatus::FileFailed;
        case IMPORT_UNSUPPORTED: return ExitStatus::Unsupported;
        case IMPORT_NO_LABEL: return ExitStatus::NoLabel;
        case IMPORT_TOKEN_REMOVED: return ExitStatus::NoToken;
        case IMPORT_RSA_SIZE: return ExitStatus::RsaKeySize;
        case IMPORT_KEY_TYPE: return ExitStatus::KeyType;
        case IMPORT_NOT_LOGGED_IN: return ExitStatus::NotLoggedIn;
        // Larger values get the finer mapping, so CKR_DEVICE_REMOVED (0x32) becomes NoToken and
        // not TokenRefused.
        default: return StatusOfTokenValue(result);
    }
}

// CKR_USER_ALREADY_LOGGED_IN has no case and would become TokenRefused, so a caller that accepts
// it must test for it first, as RunImportEntry does.
ExitStatus StatusOfTokenValue(CK_RV rv) {
    switch (rv) {
        case CKR_OK: return ExitStatus::Ok;
        case CKR_SLOT_ID_INVALID:
        case CKR_DEVICE_REMOVED:
        case CKR_TOKEN_NOT_PRESENT:
            return ExitStatus::NoToken;
        // A wrong, expired or locked PIN and a missing login share one status, so the exit status
        // alone does not tell a script which of them occurred.
        case CKR_PIN_INCORRECT:
        case CKR_PIN_INVALID:
        case CKR_PIN_LEN_RANGE:
        case CKR_PIN_EXPIRED:
        case CKR_PIN_LOCKED:
        case CKR_USER_NOT_LOGGED_IN:
        case CKR_USER_PIN_NOT_INITIALIZED:
            return ExitStatus::NotLoggedIn;
        // This is the token's own memory; CKR_HOST_MEMORY concerns the computer and falls to
        // TokenRefused.
        case CKR_DEVICE_MEMORY: return ExitStatus::NoSpace;
        default: return ExitStatus::TokenRefused;
    }
}

std::string TokenValueText(CK_RV rv) {
    char hex[24];
    // Eight digits is the minimum width, not a limit: CKR_PIN_INCORRECT gives "0x000000A0
    // CKR_PIN_INCORRECT", while a 64-bit value may need sixteen digits. Those, the prefix and the
    // terminating zero take 19 characters, which fit the 24 of the buffer.
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(rv));
    return std::string(hex) + " " + TokenValueName(rv);
}

void PrintExitStatuses(std::ostream& out) {
    out << talvo::__(42017, "Exit status:") << "\n";
    // The width applies to the number alone and resets after it, so 0 and 64 line up on the right
    // in a column of four.
    for (const StatusRow& row : kStatusRows)
        out << std::setw(4) << ExitCode(row.status) << "  " << talvo::__(row.textNumber, row.text) << "\n";
}

}  // namespace keydesk::cli
