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

constexpr int kImportUsage = 64;

// Prints message 5033 where the dialog shows it.
class CliNotify : public ImportNotify {
public:
    explicit CliNotify(Io& io) : io_(io) {}
    void OnDuplicateCert() override {
        io_.err << talvo::__(5033, "The certificate already exists, cannot import!") << "\n";
    }

private:
    Io& io_;
};

int ImportUsage(Io& io) {
    io.err << "keydesk --import FILE (--slot ID | --token URI) [--module PATH]\n";
    return kImportUsage;
}

}  // namespace

int RunImportEntry(const std::vector<std::string>& args, Io& io) {
    std::string path;
    SlotChoice choice;
    for (std::size_t i = 0; i < args.size(); ++i) {
        bool bad = false;
        if (TakeSlotOption(args, i, choice, bad)) {
            if (bad) return ImportUsage(io);
        } else if (args[i].rfind("--", 0) == 0 || !path.empty()) {
            return ImportUsage(io);
        } else {
            path = args[i];
        }
    }
    if (!choice.any() || path.empty()) return ImportUsage(io);

    LoadLanguage();
    if (!BindLibrary(io)) return IMPORT_TOKEN_REMOVED;
    CK_SLOT_ID slotId = 0;
    if (!ResolveSlotChoice(choice, io, slotId)) return IMPORT_TOKEN_REMOVED;
    CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(slotId);
    bool present = false;
    if (slot != nullptr) {
        auto guard = GetMgr_SlotMgr()->Lock();
        present = slot->tokenPresent;
    }
    if (!present) {
        Fail(io, talvo::__(5020, "Token is removed!"));
        return IMPORT_TOKEN_REMOVED;
    }

    SecureString pin, password;
    ReadSecretLine(io, pin);
    if (ImportKindOfPath(path) == ImportFileKind::Pkcs12) ReadSecretLine(io, password);
    const CK_RV login = slot->LoginUser(reinterpret_cast<const unsigned char*>(pin.data()),
                                        static_cast<CK_ULONG>(pin.size()));
    if (login != CKR_OK && login != CKR_USER_ALREADY_LOGGED_IN) {
        Fail(io, talvo::__(40203, "The user PIN was refused!"));
        slot->CloseSessionHandle();
        return IMPORT_NOT_LOGGED_IN;
    }

    CK_SESSION_HANDLE session = 0;
    CertValueList certs;
    if (slot->GetSessionHandle(&session) == CKR_OK) certs = ReadTokenCertValues(p11Func, session);
    CliNotify notify(io);
    const ImportOutcome outcome = ::RunImport(p11Func, slotId, path, password.c_str(), certs, &notify);
    slot->LogoutUser();
    if (!outcome.message.empty()) Fail(io, outcome.message);
    return static_cast<int>(outcome.result);
}

}  // namespace keydesk::cli
