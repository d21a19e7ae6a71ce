// Key pairs, self-signed certificates and PKCS#12 files made with the real
// openssl command, in a temporary directory that lives as long as the object.
#pragma once

#include <string>

#include "support/env.h"
#include "support/p11.h"

namespace keydesk::test {

// The files of one key pair and its self-signed certificate.
struct KeyFiles {
    std::string keyPem;   // private key, PKCS#8 PEM, unencrypted
    std::string keyDer;   // private key, PKCS#8 DER
    std::string pubPem;   // public key, PEM
    std::string certPem;  // self-signed certificate, PEM
    std::string certDer;  // the same certificate, DER
};

class TestCerts {
public:
    TestCerts();
    TestCerts(const TestCerts&) = delete;
    TestCerts& operator=(const TestCerts&) = delete;

    const std::string& dir() const { return dir_.path(); }

    // An RSA key (2048 bits unless given) and a certificate with subject
    // CN=commonName; files named <name>.key.pem, <name>.crt.der, and so on.
    // Throws std::runtime_error (with openssl's output) when openssl fails.
    KeyFiles MakeRsa(const std::string& name, const std::string& commonName, int bits = 2048);
    // An EC P-256 key and certificate, as MakeRsa.
    KeyFiles MakeEc(const std::string& name, const std::string& commonName);

    // A PKCS#12 file of the key and its certificate, protected by password
    // (openssl's current default ciphers, or with legacy the RC2/3DES ones
    // older systems export). Returns its path (<name>.p12).
    std::string MakeP12(const KeyFiles& files, const std::string& name, const std::string& password,
                        bool legacy = false);

    // Reads a whole file; throws when it cannot.
    static Bytes ReadFile(const std::string& path);
    // Writes a whole file; throws when it cannot.
    static void WriteFile(const std::string& path, const Bytes& data);

private:
    KeyFiles Finish(const std::string& name, const std::string& commonName);
    TempDir dir_;
};

}  // namespace keydesk::test
