// One import as the dialog's OK button and `keydesk --import` run it: the
// token and login checks, the clean-up of earlier interrupted imports, the
// choice of importer by the file name's extension, and the message and end
// of the dialog for the result. Model code: no windows.
#pragma once

#include <string>

#include "import_common.h"
#include "pkcs11.h"

// The extension of a path: from the last "." to the end, dot included; ""
// when there is no ".". Compared exactly (".CER" is not ".cer").
std::string ImportExtension(const std::string& path);

enum class ImportFileKind { Certificate, Pkcs7, Pkcs12, Unsupported };
ImportFileKind ImportKindOfPath(const std::string& path);

// What became of one OK press.
struct ImportOutcome {
    bool silent = true;          // nothing to show (no slot, no session, a duplicate already told)
    unsigned long result = 0;    // the importer's result code (6 when the token went away)
    std::string message;         // UTF-8 text to show; empty with silent or success
    int endCode = -1;            // -1: the dialog stays open; else the dialog's end code
    bool clearPassword = false;  // a wrong password: the field is emptied
    bool duplicate = false;      // the certificate was already on the token
    // The token refused with this PKCS#11 value (result then carries it too,
    // though it may equal one of the importer's small codes); 0 otherwise.
    CK_RV tokenValue = 0;
};

// The message text of an importer result (Part of the dialog's result table);
// rsaMin/rsaMax fill message 5031.
std::string ImportResultMessage(unsigned long result, unsigned long rsaMin, unsigned long rsaMax);

// Runs the import of path into the token of slotId through fn. password is
// used for PKCS#12 files only. certs: the DER values of the certificates
// already on the token.
ImportOutcome RunImport(CK_FUNCTION_LIST* fn, CK_SLOT_ID slotId, const std::string& path, const char* password,
                        const CertValueList& certs, ImportNotify* notify);

// The DER values of the certificates on the token behind the session (what
// the object panel keeps), for callers that have no panel.
CertValueList ReadTokenCertValues(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session);
