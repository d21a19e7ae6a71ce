// A soft token prepared for the bridge service's tests: one slot with a
// token, key pairs and certificates imported with simtokenctl, and direct
// PKCS#11 reads to compare the service's answers with.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/p11.h"
#include "support/simtoken_dir.h"
#include "support/test_certs.h"

namespace keydesk::test {

constexpr const char* kBridgeUserPin = "123456";

// The PIN as the driver sends it: 8 bytes, padded with 0xFF.
Bytes DriverPin(const std::string& pin);

class BridgeToken {
public:
    // Slot 1 with a token (extra options go to `simtokenctl insert`), or an
    // empty slot when withToken is false. ok() says whether it worked.
    explicit BridgeToken(bool withToken = true, const std::vector<std::string>& insertOptions = {});

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const SimTokenDir& dir() const { return dir_; }
    TestCerts& certs() { return certs_; }

    // Makes an RSA (or EC) key pair and certificate and imports both under the
    // given CKA_ID (hex); returns the files. Empty keyPem on failure.
    KeyFiles ImportRsa(const std::string& name, const std::string& idHex, int bits = 2048);
    KeyFiles ImportEc(const std::string& name, const std::string& idHex);
    // Imports a certificate alone.
    bool ImportCert(const KeyFiles& files, const std::string& idHex);
    // Makes a certificate (with the key of `key`) whose DER encoding is
    // exactly `size` bytes, padded with a comment extension, and imports it
    // alone. Returns its DER, empty on failure.
    Bytes ImportCertOfSize(const KeyFiles& key, std::size_t size, const std::string& idHex);

    // The CKA_VALUE of every certificate, in the library's search order.
    std::vector<Bytes> CertificateValues();

    // The certificate list the service should return for these values.
    static Bytes Joined(const std::vector<Bytes>& values);

private:
    SimTokenDir dir_;
    TestCerts certs_;
    std::string error_;
};

// SoftHSM2 behind the token maker's entry points (the tests' forwarding
// module), for certificate values the soft token rightly refuses to hold
// (empty or not DER); or, with forward false, SoftHSM2 itself, a module
// without the vendor table. While alive KEYDESK_TOKEN_LIBRARY names the
// module.
class ForwardedSoftHsm {
public:
    explicit ForwardedSoftHsm(bool forward = true);
    ~ForwardedSoftHsm();
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // Creates a certificate object with any value (logged in as user).
    CK_RV CreateCertificate(const Bytes& value, const Bytes& id);
    // CKA_VALUE of every certificate in search order.
    std::vector<Bytes> CertificateValues();
    // Imports a private key (PKCS#8 PEM) under the CKA_ID (hex) with
    // softhsm2-util; "" when it worked, else why.
    std::string ImportKey(const std::string& keyPem, const std::string& idHex);
    const std::string& userPin() const;

private:
    std::unique_ptr<class SoftHsmToken> token_;
    std::unique_ptr<ScopedEnv> libraryEnv_;
    std::string error_;
};

// The certificates of a list (split at every 0x7C 0x7C).
std::vector<Bytes> SplitCertList(const Bytes& list);

// Verifies an RSA PKCS#1 v1.5 signature of raw data with `openssl pkeyutl`
// against the public key of a DER certificate. "" when it verifies, else why.
std::string OpensslVerify(const Bytes& certDer, const Bytes& data, const Bytes& signature);

}  // namespace keydesk::test
