// Files for the import tests made with the openssl command: keys,
// certificates with chosen names, CA-signed certificates, PKCS#7 and PKCS#12
// files in the forms users bring.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "support/env.h"
#include "support/p11.h"

namespace keydesk::test {

struct X509Deleter {
    void operator()(X509* p) const { X509_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

class ImportFiles {
public:
    ImportFiles();
    const std::string& dir() const { return dir_.path(); }
    std::string File(const std::string& name) const { return dir_.File(name); }

    // openssl with these arguments; throws std::runtime_error with its
    // output when it fails.
    static void OpenSsl(const std::vector<std::string>& args);

    // A private key (PEM): "rsa:<bits>", "ec:<curve>", "dsa:<bits>".
    std::string Key(const std::string& name, const std::string& kind);
    // A self-signed certificate (PEM) for the key with the given subject
    // ("/CN=..."); bmp makes every name entry a BMPString; serial > 0 sets it.
    std::string SelfSigned(const std::string& name, const std::string& key, const std::string& subject,
                           bool bmp = false, long serial = 0);
    // A certificate (PEM) for key with subject, issued by caCert/caKey.
    std::string Issued(const std::string& name, const std::string& key, const std::string& subject,
                       const std::string& caCert, const std::string& caKey);
    // PEM to DER; returns the DER path.
    std::string ToDer(const std::string& pemCert);

    // openssl pkcs12 -export of key and cert (plus extra certificates) with
    // the given password and extra options (-legacy, -nomac, -keypbe ...).
    std::string P12(const std::string& name, const std::string& key, const std::string& cert,
                    const std::string& password, const std::vector<std::string>& options = {},
                    const std::vector<std::string>& extraCerts = {});
    // A bare PKCS#7 certificate set (openssl crl2pkcs7 -nocrl), PEM or DER.
    std::string P7(const std::string& name, const std::vector<std::string>& certs, bool der);

    // A PKCS#12 file built bag by bag with the OpenSSL library, for orders
    // the openssl command does not make: bags in the order given, each with
    // an optional localKeyID; one unencrypted safe (password only for the
    // MAC; nullptr: MAC over no password).
    struct Bag {
        std::string certPath;  // a certificate bag, or
        std::string keyPath;   // a key bag (shrouded with the password)
        std::string localKeyId;
    };
    std::string CraftP12(const std::string& name, const std::vector<Bag>& bags, const char* password);

    static X509Ptr LoadCert(const std::string& path);  // PEM or DER
    static Bytes Read(const std::string& path);
    static void Write(const std::string& path, const Bytes& data);

private:
    TempDir dir_;
};

// keydesk reads its language and settings files beside the program: a
// private link (or copy) of the program in a folder of this process's own,
// so that a settings file the developer's window left beside the built
// program never changes what a test sees. Made once per process.
const std::string& PrivateProgram(const std::string& program);

// pkcs11-tool (logged in with pin) lists the token's objects in slot and
// signs with the private key of CKA_ID id; openssl verifies the signature
// with the certificate's public key. Failures are test failures.
void ExpectToolSignsAndOpensslVerifies(ImportFiles& files, unsigned long slot, const std::string& pin,
                                       const std::string& id, const std::string& certPath, bool ec);
// pkcs11-tool on the module signs 32 bytes with the private key of CKA_ID
// idHex (SHA256-RSA-PKCS, or ECDSA in DER); openssl verifies the signature
// with the public key in publicKeyPem.
void ExpectToolSignatureVerifies(ImportFiles& files, const std::string& module, unsigned long slot,
                                 const std::string& pin, const std::string& idHex, const std::string& publicKeyPem,
                                 bool ec);

}  // namespace keydesk::test
