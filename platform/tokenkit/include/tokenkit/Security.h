// The Security functions and constants the driver extension and the system's
// side use: certificates made from DER, their public keys, key types and key
// algorithms. OpenSSL underneath.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tokenkit/Foundation.h"

// ---- key types (kSecAttrKeyType values) ----
using SecKeyType = std::string_view;
inline constexpr SecKeyType kSecAttrKeyTypeRSA = "42";
inline constexpr SecKeyType kSecAttrKeyTypeECSECPrimeRandom = "73";

// ---- key algorithms (SecKeyAlgorithm) ----
using SecKeyAlgorithm = std::string_view;
inline constexpr SecKeyAlgorithm kSecKeyAlgorithmRSASignatureRaw = "algid:sign:RSA:raw";
inline constexpr SecKeyAlgorithm kSecKeyAlgorithmRSASignatureDigestPKCS1v15Raw = "algid:sign:RSA:digest-PKCS1v15";
inline constexpr SecKeyAlgorithm kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA1 = "algid:sign:RSA:digest-PKCS1v15:SHA1";
inline constexpr SecKeyAlgorithm kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA224 = "algid:sign:RSA:digest-PKCS1v15:SHA224";
inline constexpr SecKeyAlgorithm kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256 = "algid:sign:RSA:digest-PKCS1v15:SHA256";
inline constexpr SecKeyAlgorithm kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA384 = "algid:sign:RSA:digest-PKCS1v15:SHA384";
inline constexpr SecKeyAlgorithm kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA512 = "algid:sign:RSA:digest-PKCS1v15:SHA512";
inline constexpr SecKeyAlgorithm kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA1 = "algid:sign:RSA:message-PKCS1v15:SHA1";
inline constexpr SecKeyAlgorithm kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA224 = "algid:sign:RSA:message-PKCS1v15:SHA224";
inline constexpr SecKeyAlgorithm kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA256 = "algid:sign:RSA:message-PKCS1v15:SHA256";
inline constexpr SecKeyAlgorithm kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA384 = "algid:sign:RSA:message-PKCS1v15:SHA384";
inline constexpr SecKeyAlgorithm kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA512 = "algid:sign:RSA:message-PKCS1v15:SHA512";
inline constexpr SecKeyAlgorithm kSecKeyAlgorithmECDSASignatureDigestX962 = "algid:sign:ECDSA:digest-X962";
inline constexpr SecKeyAlgorithm kSecKeyAlgorithmECDSASignatureDigestX962SHA1 = "algid:sign:ECDSA:digest-X962:SHA1";
inline constexpr SecKeyAlgorithm kSecKeyAlgorithmECDSASignatureDigestX962SHA224 = "algid:sign:ECDSA:digest-X962:SHA224";
inline constexpr SecKeyAlgorithm kSecKeyAlgorithmECDSASignatureDigestX962SHA256 = "algid:sign:ECDSA:digest-X962:SHA256";
inline constexpr SecKeyAlgorithm kSecKeyAlgorithmECDSASignatureDigestX962SHA384 = "algid:sign:ECDSA:digest-X962:SHA384";
inline constexpr SecKeyAlgorithm kSecKeyAlgorithmECDSASignatureDigestX962SHA512 = "algid:sign:ECDSA:digest-X962:SHA512";
inline constexpr SecKeyAlgorithm kSecKeyAlgorithmECDSASignatureMessageX962SHA1 = "algid:sign:ECDSA:message-X962:SHA1";
inline constexpr SecKeyAlgorithm kSecKeyAlgorithmECDSASignatureMessageX962SHA224 = "algid:sign:ECDSA:message-X962:SHA224";
inline constexpr SecKeyAlgorithm kSecKeyAlgorithmECDSASignatureMessageX962SHA256 = "algid:sign:ECDSA:message-X962:SHA256";
inline constexpr SecKeyAlgorithm kSecKeyAlgorithmECDSASignatureMessageX962SHA384 = "algid:sign:ECDSA:message-X962:SHA384";
inline constexpr SecKeyAlgorithm kSecKeyAlgorithmECDSASignatureMessageX962SHA512 = "algid:sign:ECDSA:message-X962:SHA512";
inline constexpr SecKeyAlgorithm kSecKeyAlgorithmRSAEncryptionRaw = "algid:encrypt:RSA:raw";
inline constexpr SecKeyAlgorithm kSecKeyAlgorithmECDHKeyExchangeStandard = "algid:keyexchange:ECDH:standard";
inline constexpr SecKeyAlgorithm kSecKeyAlgorithmECDHKeyExchangeCofactor = "algid:keyexchange:ECDH:cofactor";

// ---- certificates and public keys ----
class SecCertificate;
class SecKey;
using SecCertificateRef = std::shared_ptr<const SecCertificate>;
using SecKeyRef = std::shared_ptr<const SecKey>;

// A certificate from its DER bytes; null unless the bytes are exactly one
// DER X.509 certificate (nothing before or after it).
SecCertificateRef SecCertificateCreateWithData(const NSData& der);
// The certificate's DER bytes.
NSData SecCertificateCopyData(const SecCertificateRef& certificate);
// The subject as one line ("CN=Demo RSA, O=..."); empty for null.
std::string SecCertificateCopySubjectSummary(const SecCertificateRef& certificate);
// The certificate's public key; null when it cannot be read.
SecKeyRef SecCertificateCopyKey(const SecCertificateRef& certificate);

// kSecAttrKeyType of a key: RSA, EC on a prime curve, or empty for others.
SecKeyType SecKeyGetKeyType(const SecKeyRef& key);
// kSecAttrKeySizeInBits: the modulus or the curve's size; 0 for null.
long SecKeyGetKeySizeInBits(const SecKeyRef& key);
// The public key as DER SubjectPublicKeyInfo.
NSData SecKeyCopyExternalRepresentation(const SecKeyRef& key);

// Checks a signature with a public key: the PKCS#1 v1.5 and X9.62 (DER
// ECDSA) message algorithms over SHA-1 to SHA-512. False with error -8 of
// the framework for another algorithm or a key of the wrong type.
bool SecKeyVerifySignature(const SecKeyRef& key, SecKeyAlgorithm algorithm, const NSData& signedData,
                           const NSData& signature, NSError* error);
