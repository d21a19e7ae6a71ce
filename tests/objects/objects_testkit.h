// Helpers of the object tests: tokens filled with `simtokenctl import`, the
// pkcs11-tool cross-check and certificates with chosen names.
#pragma once

#include <string>
#include <vector>

#include "import_testkit.h"
#include "support/command.h"
#include "support/p11.h"

namespace keydesk::objtest {

// The user PIN of every token these tests make (simtokenctl's default).
constexpr const char* kPin = "123456";

// A key and a self-signed certificate (PEM paths) with the given subject.
struct CertFiles {
    std::string key;
    std::string cert;     // PEM
    std::string certDer;  // DER
};
CertFiles MakeCert(test::ImportFiles& files, const std::string& name, const std::string& keyKind,
                   const std::string& subject, bool bmp = false);

// simtokenctl import SLOT --pin ... --cert CERT [--key KEY] --label LABEL --id HEX;
// fails the test when it does not succeed.
void Import(unsigned long slot, const std::string& cert, const std::string& key, const std::string& label,
            const std::string& idHex);

// pkcs11-tool on the soft token of this process's SIMTOKEN_DIR.
test::CmdResult Pkcs11Tool(const std::vector<std::string>& args);
// Deletes the objects of a type ("cert", "pubkey", "privkey") with the ID
// through pkcs11-tool, logged in.
void ToolDelete(unsigned long slot, const std::string& type, const std::string& idHex);
// The certificate's value as pkcs11-tool --read-object reads it.
test::Bytes ToolReadCert(unsigned long slot, const std::string& idHex, const std::string& dir);

// The object lines of simtokenctl status for the slot (class, label, ID, size).
std::vector<std::string> StatusLines(unsigned long slot);

}  // namespace keydesk::objtest
