/*
 * Maps signing algorithm identifiers to the kind of step and the digest they name, and back again,
 * through one table that both directions scan. DescribeAlgorithm takes an identifier apart, and
 * AlgorithmOf finds the identifier for a kind and digest, so changing the kind while keeping the
 * digest moves from a message algorithm to its digest form. The digest name also keys the OpenSSL
 * lookup and the DigestInfo prefixes, so its spelling has to agree in all three places. Nothing
 * here keeps mutable state.
 */
#include "algorithms.h"

#include <cstring>

namespace tokenkit {
namespace {

struct Row {
    SecKeyAlgorithm algorithm;
    AlgorithmKind kind;
    const char* digest;
};

// Each identifier and each pair of kind and digest occurs once, so both lookups have a single
// answer; a duplicate row would be hidden by the earlier one.
const Row kRows[] = {
    {kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA1, AlgorithmKind::RsaMessage, "SHA1"},
    {kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA224, AlgorithmKind::RsaMessage, "SHA224"},
    {kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA256, AlgorithmKind::RsaMessage, "SHA256"},
    {kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA384, AlgorithmKind::RsaMessage, "SHA384"},
    {kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA512, AlgorithmKind::RsaMessage, "SHA512"},
    {kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA1, AlgorithmKind::RsaDigest, "SHA1"},
    {kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA224, AlgorithmKind::RsaDigest, "SHA224"},
    {kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256, AlgorithmKind::RsaDigest, "SHA256"},
    {kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA384, AlgorithmKind::RsaDigest, "SHA384"},
    {kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA512, AlgorithmKind::RsaDigest, "SHA512"},
    {kSecKeyAlgorithmRSASignatureDigestPKCS1v15Raw, AlgorithmKind::RsaDigestRaw, nullptr},
    {kSecKeyAlgorithmRSASignatureRaw, AlgorithmKind::RsaRaw, nullptr},
    {kSecKeyAlgorithmECDSASignatureMessageX962SHA1, AlgorithmKind::EcMessage, "SHA1"},
    {kSecKeyAlgorithmECDSASignatureMessageX962SHA224, AlgorithmKind::EcMessage, "SHA224"},
    {kSecKeyAlgorithmECDSASignatureMessageX962SHA256, AlgorithmKind::EcMessage, "SHA256"},
    {kSecKeyAlgorithmECDSASignatureMessageX962SHA384, AlgorithmKind::EcMessage, "SHA384"},
    {kSecKeyAlgorithmECDSASignatureMessageX962SHA512, AlgorithmKind::EcMessage, "SHA512"},
    {kSecKeyAlgorithmECDSASignatureDigestX962SHA1, AlgorithmKind::EcDigest, "SHA1"},
    {kSecKeyAlgorithmECDSASignatureDigestX962SHA224, AlgorithmKind::EcDigest, "SHA224"},
    {kSecKeyAlgorithmECDSASignatureDigestX962SHA256, AlgorithmKind::EcDigest, "SHA256"},
    {kSecKeyAlgorithmECDSASignatureDigestX962SHA384, AlgorithmKind::EcDigest, "SHA384"},
    {kSecKeyAlgorithmECDSASignatureDigestX962SHA512, AlgorithmKind::EcDigest, "SHA512"},
    {kSecKeyAlgorithmECDSASignatureDigestX962, AlgorithmKind::EcDigestRaw, nullptr},
};

// RFC 8017, 9.2 note 1: the DER of DigestInfo up to the digest value.
struct Prefix {
    const char* digest;
    unsigned char bytes[19];
    // Bytes used in the array: the SHA1 prefix fills 15 of 19, and the zero padding after it must
    // not reach the output.
    std::size_t size;
};
const Prefix kPrefixes[] = {
    {"SHA1", {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}, 15},
    {"SHA224", {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c}, 19},
    {"SHA256", {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20}, 19},
    {"SHA384", {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30}, 19},
    {"SHA512", {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40}, 19},
};

}  // namespace

AlgorithmInfo DescribeAlgorithm(SecKeyAlgorithm algorithm) {
    for (const Row& r : kRows)
        if (r.algorithm == algorithm) return AlgorithmInfo{r.kind, r.digest};
    // An unlisted identifier comes back as kind Other with a null digest.
    return AlgorithmInfo{};
}

SecKeyAlgorithm AlgorithmOf(AlgorithmKind kind, const char* digest) {
    for (const Row& r : kRows) {
        if (r.kind != kind) continue;
        // Null matches only null, which is how the raw kinds are found; the null tests also keep
        // strcmp from receiving a null pointer.
        if ((r.digest == nullptr && digest == nullptr) ||
            (r.digest != nullptr && digest != nullptr && std::strcmp(r.digest, digest) == 0))
            return r.algorithm;
    }
    return {};
}

const EVP_MD* DigestByName(const char* name) { return name != nullptr ? EVP_get_digestbyname(name) : nullptr; }

// Size in bytes, for example 32 for "SHA256"; 0 stands for a null or unknown name.
std::size_t DigestSize(const char* name) {
    const EVP_MD* md = DigestByName(name);
    return md != nullptr ? static_cast<std::size_t>(EVP_MD_get_size(md)) : 0;
}

// The name must not be null, and the digest must have the length DigestSize gives, because the
// prefix already encodes it and no check is made here. For SHA256 the result is 19 + 32 = 51
// bytes; an unknown name gives empty data.
NSData DigestInfo(const char* digestName, const NSData& digest) {
    for (const Prefix& p : kPrefixes) {
        if (std::strcmp(p.digest, digestName) != 0) continue;
        NSData out(p.bytes, p.bytes + p.size);
        out.insert(out.end(), digest.begin(), digest.end());
        return out;
    }
    return {};
}

}  // namespace tokenkit
