// Digests with CKM_SHA_1, CKM_SHA224, CKM_SHA256, CKM_SHA384 and CKM_SHA512,
// single and multi-part. Any failing call after the init ends the operation;
// a length query or a short buffer does not.
#include <cstring>

#include "dispatch.h"
#include "module.h"

namespace simtoken::dispatch {
using namespace simtoken::module;

namespace {

// Drops the hash state and the multi-part flag together, so the next DigestInit starts from a
// clean session. Handing rv back lets a caller end the operation and answer in one return
// statement.
CK_RV EndDigest(Session& s, CK_RV rv) {
    s.digest.Reset();
    s.digestParts = false;
    return rv;
}

// The running digest of session h, or an answer.
CK_RV DigestSession(CK_SESSION_HANDLE h, Session*& s) {
    CK_RV rv = M().SessionFor(h, s);
    if (rv != CKR_OK) return rv;
    return s->digest.Active() ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED;
}

// Shared last step of Digest and DigestFinal. The length answers return before anything is
// finalised, so the hash stays active for another call. With SHA-256, a null out sets *outLen to
// 32 and returns CKR_OK; a buffer of 20 also sets 32 but returns CKR_BUFFER_TOO_SMALL. The caller
// must have checked outLen, which is dereferenced here without a test.
CK_RV FinishDigest(Session& s, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    std::size_t size = s.digest.Size();
    if (out == nullptr) {
        *outLen = size;
        return CKR_OK;
    }
    if (*outLen < size) {
        *outLen = size;
        return CKR_BUFFER_TOO_SMALL;
    }
    crypto::Bytes value;
    if (!s.digest.Finish(value)) return EndDigest(s, CKR_FUNCTION_FAILED);
    std::memcpy(out, value.data(), value.size());
    *outLen = value.size();
    return EndDigest(s, CKR_OK);
}

}  // namespace

// The null answer for any other mechanism is what DigestInit turns into CKR_MECHANISM_INVALID.
const char* DigestAlgorithm(CK_MECHANISM_TYPE mech) {
    switch (mech) {
    case CKM_SHA_1: return "SHA1";
    case CKM_SHA224: return "SHA224";
    case CKM_SHA256: return "SHA256";
    case CKM_SHA384: return "SHA384";
    case CKM_SHA512: return "SHA512";
    default: return nullptr;
    }
}

CK_RV DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech) {
    Module& m = M();
    auto lk = m.Lock();
    Session* s = nullptr;
    CK_RV rv = m.SessionFor(h, s);
    if (rv != CKR_OK) return rv;
    if (mech == nullptr) return CKR_ARGUMENTS_BAD;
    // A digest already running is refused but left as it was, so its caller can still go on with
    // it.
    if (s->digest.Active()) return CKR_OPERATION_ACTIVE;
    const char* algorithm = DigestAlgorithm(mech->mechanism);
    if (algorithm == nullptr) return CKR_MECHANISM_INVALID;
    if (mech->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
    s->digestParts = false;
    return s->digest.Start(algorithm) ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV Digest(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    auto lk = M().Lock();
    Session* s = nullptr;
    CK_RV rv = DigestSession(h, s);
    if (rv != CKR_OK) return rv;
    // Null data is accepted when len is 0, which hashes an empty message. The outLen test has to
    // come before the line that reads *outLen.
    if (outLen == nullptr || (data == nullptr && len != 0)) return EndDigest(*s, CKR_ARGUMENTS_BAD);
    // A multi-part digest ends only with C_DigestFinal.
    if (s->digestParts) return EndDigest(*s, CKR_OPERATION_ACTIVE);
    // A length query hashes nothing yet: the data comes again with the buffer.
    if (out == nullptr || *outLen < s->digest.Size()) return FinishDigest(*s, out, outLen);
    if (!s->digest.Update(data, len)) return EndDigest(*s, CKR_FUNCTION_FAILED);
    return FinishDigest(*s, out, outLen);
}

CK_RV DigestUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len) {
    auto lk = M().Lock();
    Session* s = nullptr;
    CK_RV rv = DigestSession(h, s);
    if (rv != CKR_OK) return rv;
    if (data == nullptr && len != 0) return EndDigest(*s, CKR_ARGUMENTS_BAD);
    // Set before the update, so even a zero-length part commits the session to DigestFinal and a
    // later Digest is refused.
    s->digestParts = true;
    return s->digest.Update(data, len) ? CKR_OK : EndDigest(*s, CKR_FUNCTION_FAILED);
}

// Does not look at digestParts, so a final straight after the init is accepted without any update.
CK_RV DigestFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    auto lk = M().Lock();
    Session* s = nullptr;
    CK_RV rv = DigestSession(h, s);
    if (rv != CKR_OK) return rv;
    if (outLen == nullptr) return EndDigest(*s, CKR_ARGUMENTS_BAD);
    return FinishDigest(*s, out, outLen);
}

}  // namespace simtoken::dispatch
