/*
 * Runs an import from the command line: arguments are checked first, then the slot is made ready,
 * the secrets are read, the user is logged in, and the importer runs. CliNotify prints messages
 * while the importer works, and ImportExit turns its outcome into an exit status afterwards. The
 * order matters, since wrong arguments end the run before a slot is touched.
 */
#include "cli_import.h"

#include <iostream>
#include <istream>
#include <ostream>

#include "import_run.h"
#include "mgr_pkcs.h"
#include "multilang.h"
#include "secure_buffer.h"
#include "slotmgr.h"

namespace keydesk::cli {

namespace {

// Prints message 5033 where the dialog shows it.
class CliNotify : public ImportNotify {
public:
    explicit CliNotify(Io& io) : io_(io) {}
    void OnDuplicateCert() override {
        io_.err << talvo::__(5033, "The certificate already exists, cannot import!") << "\n";
    }
    void OnJournalUnwritable() override {
        io_.err << talvo::__(42030,
                             "The failed import could not be undone and cannot be recorded for a later clean-up: some of its objects may remain on the token.")
                << "\n";
    }

private:
    Io& io_;
};

// The exit status of an import; prints the message the window would show.
int ImportExit(Io& io, const ImportOutcome& outcome) {
    // Message 5033 was printed when the importer found the certificate.
    if (outcome.duplicate) return ExitCode(ExitStatus::AlreadyOnToken);
    const std::string text =
        outcome.message.empty() ? talvo::__(5015, "Unknown error!") : outcome.message;
    // A separate token value takes precedence over the importer's own result code, so the token's
    // answer is what gets reported.
    if (outcome.tokenValue != 0) return FailToken(io, outcome.tokenValue, text);
    // A PKCS#11 value with a status of its own, such as CKR_TOKEN_NOT_PRESENT, becomes NoToken and
    // goes to Fail below.
    const ExitStatus status = StatusOfImportResult(outcome.result);
    if (status == ExitStatus::Ok) return ExitCode(status);
    // A result outside the importer's codes is a PKCS#11 value.
    if (status == ExitStatus::TokenRefused) return FailToken(io, outcome.result, text);
    return Fail(io, status, text);
}

}  // namespace

int RunImportEntry(const std::vector<std::string>& args, Io& io) {
    std::string path;
    SlotChoice choice;
    for (std::size_t i = 0; i < args.size(); ++i) {
        bool bad = false;
        if (TakeSlotOption(args, i, choice, bad)) {
            // An unknown option or a second path is a usage error, so a file whose name begins
            // with two hyphens must be given as ./--name.
            if (bad) return Usage(io);
        } else if (args[i].rfind("--", 0) == 0 || !path.empty()) {
            return Usage(io);
        } else {
            path = args[i];
        }
    }
    if (!choice.any() || path.empty()) return Usage(io);

    LoadLanguage();
    CK_SLOT_ID slotId = 0;
    int status = 0;
    CMgr_Slot* slot = ReadySlot(choice, io, slotId, status);
    if (slot == nullptr) return status;

    SecureString pin, password;
    ReadSecretLine(io, pin);
    // The second line is read for PKCS#12 files alone; for other kinds the password stays empty.
    if (ImportKindOfPath(path) == ImportFileKind::Pkcs12) ReadSecretLine(io, password);
    const CK_RV login = slot->LoginUser(reinterpret_cast<const unsigned char*>(pin.data()),
                                        static_cast<CK_ULONG>(pin.size()));
    // A user who is already logged in counts as a successful login.
    if (login != CKR_OK && login != CKR_USER_ALREADY_LOGGED_IN) {
        const int status = StatusOfTokenValue(login) == ExitStatus::NotLoggedIn
                               ? Fail(io, ExitStatus::NotLoggedIn, talvo::__(40203, "The user PIN was refused!"))
                               : FailToken(io, login, talvo::__(40105, "Login failed!"));
        PrintPinMessage(io, login, slotId);
        slot->CloseSessionHandle();
        return status;
    }

    CK_SESSION_HANDLE session = 0;
    CertValueList certs;
    // Without a session the list stays empty and the import still runs.
    if (slot->GetSessionHandle(&session) == CKR_OK) certs = ReadTokenCertValues(p11Func, session);
    CliNotify notify(io);
    const ImportOutcome outcome = ::RunImport(p11Func, slotId, path, password.c_str(), certs, &notify);
    slot->LogoutUser();
    return ImportExit(io, outcome);
}

}  // namespace keydesk::cli
