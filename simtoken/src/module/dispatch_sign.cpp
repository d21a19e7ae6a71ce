// Signing and verifying (single and multi-part) with CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS,
// CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS, CKM_RSA_PKCS_PSS and CKM_ECDSA. Any failing call
// after the init ends the operation; a length query or a short buffer does not.
#include <cstdint>
#include <cstring>

#include "dispatch.h"
#include "operations.h"

namespace simtoken::dispatch {
using namespace simtoken::module;

namespace {

// The digest of a hash-and-sign PKCS#1 mechanism, or nullptr.
const char* Pkcs1Digest(CK_MECHANISM_TYPE t) {
    switch (t) {
    case CKM_SHA256_RSA_PKCS: return "SHA256";
    case CKM_SHA384_RSA_PKCS: return "SHA384";
    case CKM_SHA512_RSA_PKCS: return "SHA512";
    default: return nullptr;
    }
}

// CKM_RSA_PKCS_PSS and CKM_ECDSA take one finished hash in one call.
bool SinglePart(CK_MECHANISM_TYPE t) { return t == CKM_ECDSA || t == CKM_RSA_PKCS_PSS; }

// Size in bytes of a hash, 0 for an unknown one.
std::size_t HashSize(const char* digest) {
    crypto::Digest d;
    return digest && d.Start(digest) ? d.Size() : 0;
}

// RSA-PSS over the session's buffered hash, which must be as long as the named digest's.
bool PssInput(const Session& s, const char*& digest, const char*& mgf) {
    digest = DigestAlgorithm(s.pss.hash_alg);
    mgf = MgfDigest(s.pss.mgf);
    return digest && mgf && HashSize(digest) == s.buffer.size();
}

// PSS parameters a key of this modulus can take: the encoded message (one
// bit shorter than the modulus) holds the hash, the salt and two more bytes.
CK_RV CheckPss(const CK_MECHANISM& mech, const AttrMap& key, CK_RSA_PKCS_PSS_PARAMS& pss) {
    if (mech.pParameter == nullptr || mech.ulParameterLen != sizeof pss) return CKR_MECHANISM_PARAM_INVALID;
    std::memcpy(&pss, mech.pParameter, sizeof pss);
    std::size_t hash = HashSize(DigestAlgorithm(pss.hash_alg));
    if (hash == 0 || !MgfDigest(pss.mgf)) return CKR_MECHANISM_PARAM_INVALID;
    auto it = key.find(CKA_MODULUS);
    unsigned bits = it == key.end() ? 0 : ModulusBits(it->second);
    std::size_t emLen = bits > 1 ? (bits - 1 + 7) / 8 : 0;
    if (emLen < hash + 2 || pss.s_len > emLen - hash - 2) return CKR_MECHANISM_PARAM_INVALID;
    return CKR_OK;
}

CK_RV StartOperation(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key, Session::Op op) {
    bool sign = op == Session::Op::Sign;
    Session* s = nullptr;
    ObjectRef ref;
    CK_RV rv = OperationInit(h, mech, key, sign ? "C_SignInit" : "C_VerifyInit", s, ref);
    if (rv != CKR_OK) return rv;
    const AttrMap& a = ref.Attrs();
    CK_MECHANISM_TYPE t = mech->mechanism;
    if (t != CKM_RSA_PKCS && t != CKM_ECDSA && t != CKM_RSA_PKCS_PSS && !Pkcs1Digest(t))
        return CKR_MECHANISM_INVALID;
    CK_RSA_PKCS_PSS_PARAMS pss{};
    if (t == CKM_RSA_PKCS_PSS) {
        // The salt is checked against the key below, once the key is known to be RSA.
        if (mech->pParameter == nullptr || mech->ulParameterLen != sizeof pss) return CKR_MECHANISM_PARAM_INVALID;
    } else if (mech->ulParameterLen != 0) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    rv = KeyFits(ref, t, sign ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY, t == CKM_ECDSA ? CKK_EC : CKK_RSA,
                 sign ? CKA_SIGN : CKA_VERIFY);
    if (rv != CKR_OK) return rv;
    if (t == CKM_RSA_PKCS_PSS && (rv = CheckPss(*mech, a, pss)) != CKR_OK) return rv;
    const char* digest = Pkcs1Digest(t);
    if (digest && !s->opHash.Start(digest)) return CKR_FUNCTION_FAILED;
    s->op = op;
    s->mech = t;
    s->key = key;
    s->pss = pss;
    s->parts = false;
    s->buffer.clear();
    // Raw PKCS#1 input is at most the modulus less 11 bytes; the one-call
    // mechanisms take no parts, so their one input is the caller's.
    std::size_t k = ModulusBytes(a);
    s->bufferLimit = t == CKM_RSA_PKCS ? (k > 11 ? k - 11 : 0) : SIZE_MAX;
    return CKR_OK;
}

CK_RV FinishSign(Session& s, CK_BYTE_PTR sig, CK_ULONG_PTR sigLen) {
    RunningKey running;
    if (CK_RV rv = OperationKey(s, running); rv != CKR_OK) return rv;
    EVP_PKEY* key = running.key;
    std::size_t size = crypto::SignatureSize(key);
    // A length query or a short buffer leaves the operation running.
    if (sig == nullptr) {
        *sigLen = size;
        return CKR_OK;
    }
    if (*sigLen < size) {
        *sigLen = size;
        return CKR_BUFFER_TOO_SMALL;
    }
    crypto::Bytes out;
    bool ok = false;
    if (s.mech == CKM_RSA_PKCS) {
        if (s.buffer.size() + 11 > size) return EndOperation(s, CKR_DATA_LEN_RANGE);
        ok = crypto::SignRsaPkcs1Raw(key, s.buffer.data(), s.buffer.size(), out);
    } else if (s.mech == CKM_RSA_PKCS_PSS) {
        const char *digest = nullptr, *mgf = nullptr;
        if (!PssInput(s, digest, mgf)) return EndOperation(s, CKR_DATA_LEN_RANGE);
        ok = crypto::SignRsaPss(key, digest, mgf, s.pss.s_len, s.buffer.data(), s.buffer.size(), out);
    } else if (const char* digest = Pkcs1Digest(s.mech)) {
        crypto::Bytes hash;
        ok = s.opHash.Finish(hash) &&
             (running.signing ? running.signing->SignRsaPkcs1Hash(key, digest, hash.data(), hash.size(), out)
                              : crypto::SignRsaPkcs1Hash(key, digest, hash.data(), hash.size(), out));
    } else {
        if (s.buffer.empty()) return EndOperation(s, CKR_DATA_LEN_RANGE);
        ok = crypto::SignEcdsa(key, s.buffer.data(), s.buffer.size(), out);
    }
    if (!ok) return EndOperation(s, CKR_FUNCTION_FAILED);
    std::memcpy(sig, out.data(), out.size());
    *sigLen = out.size();
    return EndOperation(s, CKR_OK);
}

// Every verify answer ends the operation: there is no length query.
CK_RV FinishVerify(Session& s, CK_BYTE_PTR sig, CK_ULONG sigLen) {
    if (sig == nullptr) return EndOperation(s, CKR_ARGUMENTS_BAD);
    RunningKey running;
    if (CK_RV rv = OperationKey(s, running); rv != CKR_OK) return rv;
    EVP_PKEY* key = running.key;
    if (sigLen != crypto::SignatureSize(key)) return EndOperation(s, CKR_SIGNATURE_LEN_RANGE);
    const unsigned char* data = s.buffer.data();
    std::size_t len = s.buffer.size();
    bool ok = false;
    if (s.mech == CKM_RSA_PKCS_PSS) {
        const char *digest = nullptr, *mgf = nullptr;
        if (!PssInput(s, digest, mgf)) return EndOperation(s, CKR_DATA_LEN_RANGE);
        ok = crypto::VerifyRsaPss(key, digest, mgf, s.pss.s_len, data, len, sig, sigLen);
    } else if (s.mech == CKM_RSA_PKCS) {
        ok = crypto::VerifyRsaPkcs1Raw(key, data, len, sig, sigLen);
    } else if (const char* digest = Pkcs1Digest(s.mech)) {
        crypto::Bytes hash;
        ok = s.opHash.Finish(hash) && crypto::VerifyRsaPkcs1Hash(key, digest, hash.data(), hash.size(), sig, sigLen);
    } else {
        ok = crypto::VerifyEcdsa(key, data, len, sig, sigLen);
    }
    return EndOperation(s, ok ? CKR_OK : CKR_SIGNATURE_INVALID);
}

// One part of the operation's data: hashed by the hashing mechanisms,
// buffered up to its bound by the others.
CK_RV AddPart(Session& s, const CK_BYTE* data, CK_ULONG len) {
    if (data == nullptr && len != 0) return EndOperation(s, CKR_ARGUMENTS_BAD);
    if (Pkcs1Digest(s.mech)) return s.opHash.Update(data, len) ? CKR_OK : EndOperation(s, CKR_FUNCTION_FAILED);
    if (len > s.bufferLimit - s.buffer.size()) return EndOperation(s, CKR_DATA_LEN_RANGE);
    s.buffer.insert(s.buffer.end(), data, data + len);
    return CKR_OK;
}

// A single-part call: it cannot finish a multi-part operation; its data
// replaces what a length query took before.
CK_RV TakeWhole(Session& s, const CK_BYTE* data, CK_ULONG len) {
    if (s.parts) return EndOperation(s, CKR_OPERATION_ACTIVE);
    s.buffer.clear();
    if (const char* digest = Pkcs1Digest(s.mech))
        if (!s.opHash.Start(digest)) return EndOperation(s, CKR_FUNCTION_FAILED);
    return AddPart(s, data, len);
}

// A multi-part call: refused, ending the operation, by the one-call mechanisms.
CK_RV AddUpdate(Session& s, const CK_BYTE* data, CK_ULONG len) {
    if (data == nullptr && len != 0) return EndOperation(s, CKR_ARGUMENTS_BAD);
    if (SinglePart(s.mech)) return EndOperation(s, CKR_FUNCTION_NOT_SUPPORTED);
    s.parts = true;
    return AddPart(s, data, len);
}

}  // namespace

CK_RV SignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key) {
    auto lk = M().Lock();
    return StartOperation(h, mech, key, Session::Op::Sign);
}

CK_RV Sign(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig, CK_ULONG_PTR sigLen) {
    Module& m = M();
    auto lk = m.Lock();
    Session* s = nullptr;
    CK_RV rv = Running(h, Session::Op::Sign, s);
    if (rv != CKR_OK) return rv;
    if (sigLen == nullptr || (data == nullptr && len != 0)) return EndOperation(*s, CKR_ARGUMENTS_BAD);
    if ((rv = m.Fault(s->slot, "C_Sign")) != CKR_OK) return EndOperation(*s, rv);
    if ((rv = TakeWhole(*s, data, len)) != CKR_OK) return rv;
    return FinishSign(*s, sig, sigLen);
}

CK_RV SignUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len) {
    auto lk = M().Lock();
    Session* s = nullptr;
    CK_RV rv = Running(h, Session::Op::Sign, s);
    return rv != CKR_OK ? rv : AddUpdate(*s, data, len);
}

CK_RV SignFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR sig, CK_ULONG_PTR sigLen) {
    auto lk = M().Lock();
    Session* s = nullptr;
    CK_RV rv = Running(h, Session::Op::Sign, s);
    if (rv != CKR_OK) return rv;
    if (sigLen == nullptr) return EndOperation(*s, CKR_ARGUMENTS_BAD);
    return FinishSign(*s, sig, sigLen);
}

CK_RV VerifyInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key) {
    auto lk = M().Lock();
    return StartOperation(h, mech, key, Session::Op::Verify);
}

CK_RV Verify(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig, CK_ULONG sigLen) {
    auto lk = M().Lock();
    Session* s = nullptr;
    CK_RV rv = Running(h, Session::Op::Verify, s);
    if (rv != CKR_OK) return rv;
    if (data == nullptr && len != 0) return EndOperation(*s, CKR_ARGUMENTS_BAD);
    if ((rv = TakeWhole(*s, data, len)) != CKR_OK) return rv;
    return FinishVerify(*s, sig, sigLen);
}

CK_RV VerifyUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len) {
    auto lk = M().Lock();
    Session* s = nullptr;
    CK_RV rv = Running(h, Session::Op::Verify, s);
    return rv != CKR_OK ? rv : AddUpdate(*s, data, len);
}

CK_RV VerifyFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR sig, CK_ULONG sigLen) {
    auto lk = M().Lock();
    Session* s = nullptr;
    CK_RV rv = Running(h, Session::Op::Verify, s);
    return rv != CKR_OK ? rv : FinishVerify(*s, sig, sigLen);
}

}  // namespace simtoken::dispatch
