// The system's side: extension loading, tokens, sessions, PIN operation and
// signing through the algorithm chain.
#include "tokenkit/TKHost.h"

#include <dlfcn.h>
#include <openssl/evp.h>

#include "algorithms.h"

using tokenkit::AlgorithmKind;

// Opens the module and calls its entry function once to get the principal. It is accepted only
// when its version equals kTKExtensionVersion and it has a create function; otherwise the result
// is null and the reason goes to why, if given.
std::unique_ptr<TKExtensionModule> TKExtensionModule::Load(const std::string& path, std::string* why) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* e = dlerror();
        if (why != nullptr) *why = e != nullptr ? e : "cannot load " + path;
        return nullptr;
    }
    auto entry = reinterpret_cast<TKExtensionMainFunction>(dlsym(handle, kTKExtensionEntry));
    const TKExtensionPrincipal* principal = entry != nullptr ? entry() : nullptr;
    if (principal == nullptr || principal->version != kTKExtensionVersion || principal->create == nullptr) {
        if (why != nullptr) *why = path + " has no usable " + kTKExtensionEntry;
        dlclose(handle);
        return nullptr;
    }
    // Never unloaded: the extension's objects and threads live with the process.
    return std::unique_ptr<TKExtensionModule>(new TKExtensionModule(principal));
}

// The driver's delegate builds the token; a null driver or one without a delegate is reported as
// not implemented.
std::shared_ptr<TKSmartCardToken> TKHostCreateToken(const std::shared_ptr<TKSmartCardTokenDriver>& driver,
                                                    const std::shared_ptr<TKSmartCard>& card, NSError* error) {
    if (!driver || driver->delegate() == nullptr) {
        TKErrorReport(error, TKErrorCodeNotImplemented);
        return nullptr;
    }
    return driver->delegate()->tokenDriverCreateTokenForSmartCard(*driver, card, nullptr, error);
}

std::shared_ptr<TKTokenSession> TKHostCreateSession(const std::shared_ptr<TKToken>& token, NSError* error) {
    if (!token || token->delegate() == nullptr) {
        TKErrorReport(error, TKErrorCodeNotImplemented);
        return nullptr;
    }
    return token->delegate()->tokenCreateSessionWithError(*token, error);
}

// Returns true without using the PIN or the session when the key has no constraint for the
// operation. Otherwise the session's delegate begins an operation for that constraint, and
// finishWithError decides the result.
bool TKHostAuthenticate(TKTokenSession& session, const TKTokenKeychainKey& key, TKTokenOperation operation,
                        const keydesk::SecureString& pin, NSError* error) {
    auto constraint = key.constraints().find(operation);
    if (constraint == key.constraints().end()) return true;  // nothing to authenticate
    if (session.delegate() == nullptr) {
        TKErrorReport(error, TKErrorCodeNotImplemented);
        return false;
    }
    std::shared_ptr<TKTokenAuthOperation> op =
        session.delegate()->tokenSessionBeginAuthForOperation(session, operation, constraint->second, error);
    if (!op) return false;
    // The system's PIN prompt fills the PIN of a PIN operation.
    if (auto* pinOp = dynamic_cast<TKTokenSmartCardPINAuthOperation*>(op.get())) pinOp->setPIN(pin);
    return op->finishWithError(error);
}

// Lists the forms in which a signature can be asked of a token, from the requested one down to the
// rawest. The switch enters at the requested kind and falls through the rest: the RSA message
// algorithm with SHA-256 gives message, SHA-256 digest, raw digest and raw RSA, while the SHA-256
// digest algorithm gives only the last three.
std::vector<SecKeyAlgorithm> TKSignatureAlgorithmChain(SecKeyAlgorithm requested) {
    const tokenkit::AlgorithmInfo info = tokenkit::DescribeAlgorithm(requested);
    std::vector<SecKeyAlgorithm> chain;
    switch (info.kind) {
    case AlgorithmKind::RsaMessage:
        chain.push_back(requested);
        chain.push_back(tokenkit::AlgorithmOf(AlgorithmKind::RsaDigest, info.digest));
        [[fallthrough]];
    case AlgorithmKind::RsaDigest:
        // The chain is empty only when the switch entered here; coming from the message case, the
        // digest step is already in it.
        if (chain.empty()) chain.push_back(requested);
        [[fallthrough]];
    case AlgorithmKind::RsaDigestRaw:
        chain.push_back(kSecKeyAlgorithmRSASignatureDigestPKCS1v15Raw);
        [[fallthrough]];
    case AlgorithmKind::RsaRaw:
        chain.push_back(kSecKeyAlgorithmRSASignatureRaw);
        break;
    case AlgorithmKind::EcMessage:
        chain.push_back(requested);
        chain.push_back(tokenkit::AlgorithmOf(AlgorithmKind::EcDigest, info.digest));
        [[fallthrough]];
    case AlgorithmKind::EcDigest:
        if (chain.empty()) chain.push_back(requested);
        [[fallthrough]];
    case AlgorithmKind::EcDigestRaw:
        chain.push_back(kSecKeyAlgorithmECDSASignatureDigestX962);
        break;
    // The empty chain makes TKHostSign refuse the algorithm.
    case AlgorithmKind::Other:
        break;
    }
    return chain;
}

namespace {

// Hashes into a buffer of the largest digest size and cuts it to the length OpenSSL wrote, 32
// bytes for SHA-256. An unknown name or a failed hash gives empty data.
NSData Digest(const char* name, const NSData& data) {
    const EVP_MD* md = tokenkit::DigestByName(name);
    NSData out(static_cast<std::size_t>(EVP_MAX_MD_SIZE));
    unsigned int n = 0;
    if (md == nullptr || EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1) return {};
    out.resize(n);
    return out;
}

bool IsRsaKind(AlgorithmKind k) {
    return k == AlgorithmKind::RsaMessage || k == AlgorithmKind::RsaDigest || k == AlgorithmKind::RsaDigestRaw ||
           k == AlgorithmKind::RsaRaw;
}

}  // namespace

// The data each step of the chain receives. For RSA the chain ends with the
// raw RSA step; the framework hands that step the DigestInfo, not a padded
// block, because the key's raw operation behind a token driver pads with
// PKCS#1 v1.5 type 1 itself (README.md). Nothing here pads.
std::optional<NSData> TKHostSign(TKTokenSession& session, const TKTokenKeychainKey& key, SecKeyAlgorithm algorithm,
                                 const NSData& data, NSError* error) {
    const tokenkit::AlgorithmInfo info = tokenkit::DescribeAlgorithm(algorithm);
    const std::vector<SecKeyAlgorithm> chain = TKSignatureAlgorithmChain(algorithm);
    // A kind that is not RSA maps to the EC type, Other included; Other is still refused below
    // because its chain is empty.
    const SecKeyType wanted = IsRsaKind(info.kind) ? kSecAttrKeyTypeRSA : kSecAttrKeyTypeECSECPrimeRandom;
    if (chain.empty() || key.keyType() != wanted) {
        TKErrorReport(error, TKErrorCodeBadParameter, "algorithm not usable with this key");
        return std::nullopt;
    }
    // A digest passed in by the caller must match its hash, 32 bytes for SHA-256. Messages may
    // have any length, and the raw kinds are not checked here.
    if (info.kind == AlgorithmKind::RsaDigest || info.kind == AlgorithmKind::EcDigest) {
        if (data.size() != tokenkit::DigestSize(info.digest)) {
            TKErrorReport(error, TKErrorCodeBadParameter, "digest of the wrong length");
            return std::nullopt;
        }
    }
    // stepData[i]: the data as it stands at chain[i].
    std::vector<NSData> stepData;
    NSData current = data;
    for (SecKeyAlgorithm step : chain) {
        const tokenkit::AlgorithmInfo s = tokenkit::DescribeAlgorithm(step);
        // The first step takes the caller's data as it is. Without this test a requested digest
        // algorithm would hash the digest a second time.
        if (step != chain.front()) {
            if (s.kind == AlgorithmKind::RsaDigest || s.kind == AlgorithmKind::EcDigest) {
                current = Digest(s.digest, current);
            } else if (s.kind == AlgorithmKind::RsaDigestRaw && info.digest != nullptr) {
                // The raw digest step is the same algorithm for every hash, so the hash name comes
                // from the requested algorithm. With SHA-256 the 32-byte digest becomes a 51-byte
                // DigestInfo: 19 bytes of DER header, then the hash.
                current = tokenkit::DigestInfo(info.digest, current);
            }
        }
        stepData.push_back(current);
    }
    if (session.delegate() == nullptr) {
        TKErrorReport(error, TKErrorCodeNotImplemented);
        return std::nullopt;
    }
    // The first step the token supports is used: one that takes messages gets the message, one
    // that knows only raw RSA gets the DigestInfo at i = 3. If that step fails, the later ones are
    // not tried.
    for (std::size_t i = 0; i < chain.size(); ++i) {
        TKTokenKeyAlgorithm step(chain, i);
        if (!session.delegate()->tokenSessionSupportsOperation(session, TKTokenOperationSignData, key.objectID(), step))
            continue;
        return session.delegate()->tokenSessionSignData(session, stepData[i], key.objectID(), step, error);
    }
    TKErrorReport(error, TKErrorCodeNotImplemented, "the token supports no step of this algorithm");
    return std::nullopt;
}
