// What the framework knows about its signing algorithms: the digest each one
// names and the DER DigestInfo prefixes of PKCS#1 v1.5.
#pragma once

#include <openssl/evp.h>

#include "tokenkit/Security.h"

namespace tokenkit {

enum class AlgorithmKind { Other, RsaMessage, RsaDigest, RsaDigestRaw, RsaRaw, EcMessage, EcDigest, EcDigestRaw };

struct AlgorithmInfo {
    AlgorithmKind kind = AlgorithmKind::Other;
    const char* digest = nullptr;  // OpenSSL name ("SHA256"), null for the raw steps
};

AlgorithmInfo DescribeAlgorithm(SecKeyAlgorithm algorithm);
// The digest of that name (fetched once per call; nullptr when unknown).
const EVP_MD* DigestByName(const char* name);
std::size_t DigestSize(const char* name);
// DER DigestInfo (AlgorithmIdentifier + OCTET STRING) of a digest value.
NSData DigestInfo(const char* digestName, const NSData& digest);

}  // namespace tokenkit

namespace tokenkit {
// The algorithm of that kind and digest (for example RsaDigest + "SHA256").
SecKeyAlgorithm AlgorithmOf(AlgorithmKind kind, const char* digest);
}  // namespace tokenkit
