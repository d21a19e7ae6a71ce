// Reads key pairs and certificates as `openssl` writes them (PEM or DER,
// RSA and EC, PKCS#12 including the legacy ciphers) and turns them into
// token objects.
#pragma once

#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "objects/attributes.h"

namespace simtoken::ctl {

struct ImportSet {
    crypto::Bytes certDer;  // empty when none
    crypto::Pkey key;       // null when none
};

// Each returns false and sets err (no secret in it) on failure.
bool LoadCertificateFile(const std::string& path, crypto::Bytes& der, std::string& err);
bool LoadKeyFile(const std::string& path, crypto::Pkey& key, std::string& err);
bool LoadPkcs12File(const std::string& path, const std::string& password, ImportSet& out,
                    std::string& err);

// The objects for a certificate and/or key pair, as a token owner keeps
// them: certificate and public key public, private key private and
// sensitive. All share the ID (derived from the public key unless given).
bool BuildImportObjects(const ImportSet& in, const std::string& label, const crypto::Bytes* id,
                        std::vector<AttrMap>& out, std::string& err);

}  // namespace simtoken::ctl
