/*
 * Carries one import from the first check to the outcome shown: token and login checks, removal of
 * what an interrupted import left, an importer picked by extension, then message and end code.
 * RunImport keeps this order because the clean-up needs an open session with the user logged in.
 * Importer codes and PKCS#11 answers share one result number, so the token's answer also travels
 * separately and decides which message is chosen. The PKCS#12 importers report a duplicate through
 * the global g_bNoSaveCert, the other two through their importer objects. ReadTokenCertValues
 * builds the list against which duplicates are found.
 */
#include "import_run.h"

#include <cstring>

#include "impcer.h"
#include "import_journal.h"
#include "imppk12.h"
#include "imppk7.h"
#include "multilang.h"
#include "slotmgr.h"

using talvo::__;

// The search covers the whole path, so a dot in a directory name counts too: "/a.b/file" gives
// ".b/file", which matches no known kind and ends as Unsupported.
std::string ImportExtension(const std::string& path) {
    std::size_t dot = path.rfind('.');
    return dot == std::string::npos ? std::string() : path.substr(dot);
}

ImportFileKind ImportKindOfPath(const std::string& path) {
    const std::string ext = ImportExtension(path);
    if (ext == ".cer" || ext == ".crt") return ImportFileKind::Certificate;
    if (ext == ".p7b") return ImportFileKind::Pkcs7;
    if (ext == ".pfx" || ext == ".p12") return ImportFileKind::Pkcs12;
    return ImportFileKind::Unsupported;
}

namespace {

// Only %d conversions are filled, so a translation cannot make printf read
// arguments that are not there.
std::string FillTwoNumbers(std::string text, unsigned long first, unsigned long second) {
    const unsigned long values[] = {first, second};
    // The search resumes behind the inserted digits. With 1024 and 2048 in "Only support %d-%d
    // bit", the first %d at position 13 becomes 1024, pos moves to 17 and the second is found at
    // 18. A text with fewer places leaves the remaining numbers out.
    std::size_t pos = 0;
    for (unsigned long v : values) {
        pos = text.find("%d", pos);
        if (pos == std::string::npos) break;
        std::string n = std::to_string(v);
        text.replace(pos, 2, n);
        pos += n.size();
    }
    return text;
}

// A slot that cannot be queried counts as empty, so a reader unplugged together with its token
// also reads as removed.
bool TokenPresentNow(CK_FUNCTION_LIST* fn, CK_SLOT_ID slotId) {
    CK_SLOT_INFO info;
    std::memset(&info, 0, sizeof info);
    return fn->C_GetSlotInfo(slotId, &info) == CKR_OK && (info.flags & CKF_TOKEN_PRESENT) != 0;
}

}  // namespace

std::string ImportResultMessage(unsigned long result, unsigned long rsaMin, unsigned long rsaMax) {
    switch (result) {
        case IMPORT_OK: return "";
        case IMPORT_WRONG_PASSWORD: return __(5025, "Wrong password!");
        case IMPORT_NO_SPACE: return __(5026, "Not enough space!");
        case IMPORT_FILE_UNREADABLE: return __(5027, "File not found!");
        case IMPORT_UNSUPPORTED: return __(5030, "Not supported certificate!");
        case IMPORT_NO_LABEL:
            return __(40201, "The certificate has no name to label it with, cannot import!");
        case IMPORT_TOKEN_REMOVED: return __(5020, "Token is removed!");
        case IMPORT_RSA_SIZE:
            return FillTwoNumbers(__(5031, "Only support %d-%d bit RSA key pair!"), rsaMin, rsaMax);
        case IMPORT_KEY_TYPE: return __(5032, "Not supported certificate!");
        case IMPORT_NOT_LOGGED_IN: return __(40200, "Logon is timeout!");
        case CKR_SESSION_HANDLE_INVALID: return __(5034, "Invalid session handle due to other operation.");
        default: return __(5015, "Unknown error!");
    }
}

ImportOutcome RunImport(CK_FUNCTION_LIST* fn, CK_SLOT_ID slotId, const std::string& path, const char* password,
                        const CertValueList& certs, ImportNotify* notify) {
    ImportOutcome out;
    CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(slotId);
    if (path.empty() || fn == nullptr || slot == nullptr) {
        // Nothing to show in the window; never a success for other callers.
        out.result = path.empty() ? IMPORT_FILE_UNREADABLE : IMPORT_TOKEN_REMOVED;
        return out;
    }

    // From here the user gets an answer; only a missing session or a duplicate sets silent again.
    out.silent = false;
    if (!TokenPresentNow(fn, slotId)) {
        out.result = IMPORT_TOKEN_REMOVED;
        out.message = ImportResultMessage(IMPORT_TOKEN_REMOVED, 0, 0);
        out.endCode = 0;
        return out;
    }
    if (!slot->IsLoginAsUser()) {
        out.result = IMPORT_NOT_LOGGED_IN;
        out.message = ImportResultMessage(IMPORT_NOT_LOGGED_IN, 0, 0);
        out.endCode = 0;
        return out;
    }
    CK_SESSION_HANDLE session = 0;
    const CK_RV sessionRv = slot->GetSessionHandle(&session);
    if (sessionRv != CKR_OK || session == 0) {
        out.silent = true;
        // A call that succeeds but gives handle 0 is recorded as an invalid session, so the result
        // is nonzero and cannot be taken for a success.
        out.tokenValue = sessionRv != CKR_OK ? sessionRv : CKR_SESSION_HANDLE_INVALID;
        out.result = out.tokenValue;
        return out;
    }
    // Objects an earlier import could not remove (the token was pulled).
    keydesk::import::CleanPendingImports(fn, session);

    unsigned long result = 0;
    CK_RV tokenValue = 0;
    switch (ImportKindOfPath(path)) {
        case ImportFileKind::Pkcs7:
        case ImportFileKind::Certificate: {
            const unsigned long space = slot->GetTokenRetLongInfo(3);
            bool duplicate = false;
            if (ImportKindOfPath(path) == ImportFileKind::Pkcs7) {
                CImportP7 importer(certs);
                result = importer.ImportP7(fn, session, space, path, notify);
                duplicate = importer.IsNoSaveSameCert();
                tokenValue = importer.TokenValue();
            } else {
                CImportCer importer(certs);
                result = importer.ImportCer(fn, session, space, path, notify);
                duplicate = importer.IsNoSaveSameCert();
                tokenValue = importer.TokenValue();
            }
            if (duplicate) {
                out.silent = true;
                out.duplicate = true;
                out.result = result;
                return out;
            }
            break;
        }
        case ImportFileKind::Pkcs12:
            // IsECCPfx answers 0 only for a readable file with an EC key. Any other answer, a
            // wrong password included, leads to ImportP12, which reads the file again and returns
            // the proper code.
            if (IsECCPfx(path.c_str(), password) == 0) {
                result = ImportEC(fn, session, path.c_str(), nullptr, password, certs, notify);
                out.duplicate = g_bNoSaveCert;
            } else {
                result = ImportP12(fn, session, path.c_str(), nullptr, password, certs, notify);
                if (g_bNoSaveCert) {
                    g_bNoSaveCert = false;
                    out.silent = true;
                    out.duplicate = true;
                    out.result = result;
                    return out;
                }
            }
            break;
        case ImportFileKind::Unsupported:
            out.result = IMPORT_UNSUPPORTED;
            out.message = ImportResultMessage(IMPORT_UNSUPPORTED, 0, 0);
            return out;
    }

    // Pulling the token can surface as many different errors, so the slot is asked again and one
    // code replaces them. tokenValue must be cleared with it, or the message choice below would
    // pick the unknown-error text.
    if (result != IMPORT_OK && !TokenPresentNow(fn, slotId)) {
        result = IMPORT_TOKEN_REMOVED;
        tokenValue = 0;
    }
    out.result = result;
    out.tokenValue = result == IMPORT_OK ? 0 : tokenValue;
    if (result == IMPORT_OK) {
        slot->RefreshTokenInfo();
        out.endCode = 1;
        return out;
    }
    unsigned long rsaMin = 0, rsaMax = 0;
    {
        // The key size bounds belong to the shared slot object, so they are copied under the
        // manager's lock, which is released before the message is built.
        auto guard = GetMgr_SlotMgr()->Lock();
        rsaMin = slot->rsaMinKeyBits;
        rsaMax = slot->rsaMaxKeyBits;
    }
    // A value the token answered is never read as one of the small codes.
    out.message = out.tokenValue != 0 && out.tokenValue != CKR_SESSION_HANDLE_INVALID
                      ? __(5015, "Unknown error!")
                      : ImportResultMessage(result, rsaMin, rsaMax);
    out.clearPassword = result == IMPORT_WRONG_PASSWORD;
    // Among the failures that get this far, only a full token closes the dialog; the others keep
    // endCode at -1.
    if (result == IMPORT_NO_SPACE) out.endCode = 0;
    return out;
}

CertValueList ReadTokenCertValues(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session) {
    CertValueList values;
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &cls, sizeof cls}};
    // A failed search gives the same empty list as a token without certificates; callers cannot
    // tell the two apart.
    if (fn == nullptr || fn->C_FindObjectsInit(session, search, 1) != CKR_OK) return values;
    std::vector<CK_OBJECT_HANDLE> handles;
    CK_OBJECT_HANDLE batch[32];
    CK_ULONG n = 0;
    while (fn->C_FindObjects(session, batch, 32, &n) == CKR_OK && n > 0) handles.insert(handles.end(), batch, batch + n);
    // The search is closed before any value is read, which also frees the session for the next
    // search. The handles stay usable afterwards.
    fn->C_FindObjectsFinal(session);
    for (CK_OBJECT_HANDLE h : handles) {
        // With a null pValue the first call reports only the length, and the second fills a buffer
        // of that size. Certificates whose value is empty or unreadable are left out, so the list
        // can be shorter than the number of objects.
        CK_ATTRIBUTE a = {CKA_VALUE, nullptr, 0};
        if (fn->C_GetAttributeValue(session, h, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION ||
            a.ulValueLen == 0)
            continue;
        std::vector<unsigned char> v(a.ulValueLen);
        a.pValue = v.data();
        if (fn->C_GetAttributeValue(session, h, &a, 1) == CKR_OK) {
            // The second call reports the length it really wrote, and the buffer is cut to that.
            v.resize(a.ulValueLen);
            values.push_back(std::move(v));
        }
    }
    return values;
}
