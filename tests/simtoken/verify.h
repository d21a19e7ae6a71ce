// Checks signatures the token made with OpenSSL, against a certificate's
// public key, independently of the token.
#pragma once

#include <string>

#include "support/p11.h"

namespace keydesk::test {

// SHA-256 of data.
Bytes Sha256(const Bytes& data);
// The DER DigestInfo of a SHA-256 digest (what CKM_RSA_PKCS signs for SHA-256).
Bytes Sha256DigestInfo(const Bytes& digest);

// RSA PKCS#1 v1.5 over SHA-256 of data (CKM_SHA256_RSA_PKCS).
bool VerifyRsaSha256(const Bytes& certDer, const Bytes& data, const Bytes& signature);
// RSA PKCS#1 v1.5 of raw input (CKM_RSA_PKCS): the signature decrypts to exactly input.
bool VerifyRsaRaw(const Bytes& certDer, const Bytes& input, const Bytes& signature);
// ECDSA of a prehashed value, signature as PKCS#11 gives it (r || s).
bool VerifyEcdsaRaw(const Bytes& certDer, const Bytes& hash, const Bytes& signature);
// Same three against an RSA public key given by modulus and exponent.
bool VerifyRsaSha256WithKey(const Bytes& modulus, const Bytes& exponent, const Bytes& data,
                            const Bytes& signature);

}  // namespace keydesk::test
