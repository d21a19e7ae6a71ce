// Signing and verifying (single and multi-part) with CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS,
// CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS, CKM_RSA_PKCS_PSS and CKM_ECDSA. Any failing call after the init ends the operation; a length query or a short
// buffer does not.
#include <cstring>

#include "dispatch.h"
#include "module.h"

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

const char* MgfDigest(CK_RSA_PKCS_MGF_TYPE mgf) {
    switch (mgf) {
    case CKG_MGF1_SHA1: return "SHA1";
    case CKG_MGF1_SHA224: return "SHA224";
    case CKG_MGF1_SHA256: return "SHA256";
    case CKG_MGF1_SHA384: return "SHA384";
    case CKG_MGF1_SHA512: return "SHA512";
    default: return nullptr;
    }
}

// CKM_RSA_PKCS_PSS and CKM_ECDSA take one finished hash in one call.
bool SinglePart(CK_MECHANISM_TYPE t) { return t == CKM_ECDSA || t == CKM_RSA_PKCS_PSS; }

// RSA-PSS over the session's buffered hash, which must be as long as the named digest's.
bool PssInput(const Session& s, const char*& digest, const char*& mgf) {
    digest = DigestAlgorithm(s.pss.hash_alg);
    mgf = MgfDigest(s.pss.mgf);
    crypto::Digest d;
    return digest && mgf && d.Start(digest) && d.Size() == s.buffer.size();
}

// Ends the session's operation and answers rv.
CK_RV EndOperation(Session& s, CK_RV rv) {
    s.op = Session::Op::None;
    s.buffer.clear();
    return rv;
}

crypto::Pkey KeyFromAttrs(const AttrMap& a) {
    auto get = [&](CK_ATTRIBUTE_TYPE t) {
        auto it = a.find(t);
        return it == a.end() ? Value() : it->second;
    };
    CK_OBJECT_CLASS cls = AsUlong(a, CKA_CLASS);
    CK_KEY_TYPE kt = AsUlong(a, CKA_KEY_TYPE);
    if (kt == CKK_RSA) {
        crypto::RsaParts p;
        Value n = get(CKA_MODULUS), e = get(CKA_PUBLIC_EXPONENT);
        p.n.assign(n.begin(), n.end());
        p.e.assign(e.begin(), e.end());
        if (p.e.empty()) p.e = {0x01, 0x00, 0x01};
        if (cls == CKO_PRIVATE_KEY) {
            p.d = get(CKA_PRIVATE_EXPONENT);
            p.p = get(CKA_PRIME_1);
            p.q = get(CKA_PRIME_2);
            p.dp = get(CKA_EXPONENT_1);
            p.dq = get(CKA_EXPONENT_2);
            p.qinv = get(CKA_COEFFICIENT);
        }
        return crypto::RsaPrivateFromParts(p);
    }
    if (kt == CKK_EC) {
        crypto::EcParts p;
        Value params = get(CKA_EC_PARAMS), point = get(CKA_EC_POINT);
        p.params.assign(params.begin(), params.end());
        p.point.assign(point.begin(), point.end());
        if (cls == CKO_PRIVATE_KEY) p.d = get(CKA_VALUE);
        return crypto::EcPrivateFromParts(p);
    }
    return nullptr;
}

// The key of an operation: cached on token objects, built for session objects.
EVP_PKEY* OperationKey(Session& s, ObjectRef& ref, crypto::Pkey& holder, CK_RV& rv) {
    rv = M().ResolveObject(s, s.key, ref);
    if (rv != CKR_OK) {
        rv = CKR_KEY_HANDLE_INVALID;
        return nullptr;
    }
    if (ref.IsToken()) {
        if (!ref.token->key) ref.token->key = KeyFromAttrs(ref.Attrs());
        if (!ref.token->key) rv = CKR_KEY_TYPE_INCONSISTENT;
        return ref.token->key.get();
    }
    holder = KeyFromAttrs(ref.Attrs());
    if (!holder) rv = CKR_KEY_TYPE_INCONSISTENT;
    return holder.get();
}

CK_RV StartOperation(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key,
                     Session::Op op) {
    Module& m = M();
    Session* s = nullptr;
    CK_RV rv = m.SessionFor(h, s);
    if (rv != CKR_OK) return rv;
    if (mech == nullptr) return CKR_ARGUMENTS_BAD;
    if (s->op != Session::Op::None) return CKR_OPERATION_ACTIVE;
    const char* call = op == Session::Op::Sign ? "C_SignInit" : "C_VerifyInit";
    if ((rv = m.Fault(s->slot, call)) != CKR_OK) return rv;
    ObjectRef ref;
    if (m.ResolveObject(*s, key, ref) != CKR_OK) return CKR_KEY_HANDLE_INVALID;
    const AttrMap& a = ref.Attrs();
    CK_OBJECT_CLASS cls = AsUlong(a, CKA_CLASS);
    CK_KEY_TYPE kt = AsUlong(a, CKA_KEY_TYPE);
    CK_MECHANISM_TYPE t = mech->mechanism;
    if (t != CKM_RSA_PKCS && t != CKM_ECDSA && t != CKM_RSA_PKCS_PSS && !Pkcs1Digest(t))
        return CKR_MECHANISM_INVALID;
    CK_RSA_PKCS_PSS_PARAMS pss{};
    if (t == CKM_RSA_PKCS_PSS) {
        if (mech->pParameter == nullptr || mech->ulParameterLen != sizeof pss)
            return CKR_MECHANISM_PARAM_INVALID;
        std::memcpy(&pss, mech->pParameter, sizeof pss);
        if (!DigestAlgorithm(pss.hash_alg) || !MgfDigest(pss.mgf)) return CKR_MECHANISM_PARAM_INVALID;
    } else if (mech->ulParameterLen != 0) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    if (!MechanismAllowed(a, t)) return CKR_MECHANISM_INVALID;
    // Key material still sealed: only a user login opens it.
    if (ref.IsToken() && !ref.token->stored.sealed.empty() && !ref.token->unsealed)
        return CKR_USER_NOT_LOGGED_IN;
    bool wantRsa = t != CKM_ECDSA;
    if (cls != CKO_PRIVATE_KEY && cls != CKO_PUBLIC_KEY) return CKR_KEY_HANDLE_INVALID;
    if (cls != (op == Session::Op::Sign ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY))
        return CKR_KEY_TYPE_INCONSISTENT;
    if ((wantRsa && kt != CKK_RSA) || (!wantRsa && kt != CKK_EC)) return CKR_KEY_TYPE_INCONSISTENT;
    if (!AsBool(a, op == Session::Op::Sign ? CKA_SIGN : CKA_VERIFY, false))
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    s->op = op;
    s->mech = t;
    s->key = key;
    s->pss = pss;
    s->buffer.clear();
    return CKR_OK;
}

CK_RV FinishSign(Session& s, CK_BYTE_PTR sig, CK_ULONG_PTR sigLen) {
    ObjectRef ref;
    crypto::Pkey holder;
    CK_RV rv = CKR_OK;
    EVP_PKEY* key = OperationKey(s, ref, holder, rv);
    if (key == nullptr) return EndOperation(s, rv);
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
        ok = crypto::SignRsaPkcs1(key, digest, s.buffer.data(), s.buffer.size(), out);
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
    ObjectRef ref;
    crypto::Pkey holder;
    CK_RV rv = CKR_OK;
    EVP_PKEY* key = OperationKey(s, ref, holder, rv);
    if (key == nullptr) return EndOperation(s, rv);
    if (sigLen != crypto::SignatureSize(key)) return EndOperation(s, CKR_SIGNATURE_LEN_RANGE);
    const unsigned char* data = s.buffer.data();
    std::size_t len = s.buffer.size();
    if (s.mech == CKM_RSA_PKCS_PSS) {
        const char *digest = nullptr, *mgf = nullptr;
        if (!PssInput(s, digest, mgf)) return EndOperation(s, CKR_DATA_LEN_RANGE);
        bool ok = crypto::VerifyRsaPss(key, digest, mgf, s.pss.s_len, data, len, sig, sigLen);
        return EndOperation(s, ok ? CKR_OK : CKR_SIGNATURE_INVALID);
    }
    const char* digest = Pkcs1Digest(s.mech);
    bool ok = s.mech == CKM_RSA_PKCS ? crypto::VerifyRsaPkcs1Raw(key, data, len, sig, sigLen)
              : digest != nullptr    ? crypto::VerifyRsaPkcs1(key, digest, data, len, sig, sigLen)
                                     : crypto::VerifyEcdsa(key, data, len, sig, sigLen);
    return EndOperation(s, ok ? CKR_OK : CKR_SIGNATURE_INVALID);
}

// Session h with operation op running, or an answer.
CK_RV Running(CK_SESSION_HANDLE h, Session::Op op, Session*& s) {
    CK_RV rv = M().SessionFor(h, s);
    if (rv != CKR_OK) return rv;
    return s->op == op ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED;
}

// A single-part call: its data replaces anything buffered.
void TakeWhole(Session& s, const CK_BYTE* data, CK_ULONG len) {
    if (len) s.buffer.assign(data, data + len);
    else s.buffer.clear();
}

// One part of a multi-part operation.
CK_RV AddPart(Session& s, const CK_BYTE* data, CK_ULONG len) {
    if (data == nullptr && len != 0) return EndOperation(s, CKR_ARGUMENTS_BAD);
    if (SinglePart(s.mech)) return EndOperation(s, CKR_FUNCTION_NOT_SUPPORTED);
    s.buffer.insert(s.buffer.end(), data, data + len);
    return CKR_OK;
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
    TakeWhole(*s, data, len);
    return FinishSign(*s, sig, sigLen);
}

CK_RV SignUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len) {
    auto lk = M().Lock();
    Session* s = nullptr;
    CK_RV rv = Running(h, Session::Op::Sign, s);
    return rv != CKR_OK ? rv : AddPart(*s, data, len);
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
    TakeWhole(*s, data, len);
    return FinishVerify(*s, sig, sigLen);
}

CK_RV VerifyUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len) {
    auto lk = M().Lock();
    Session* s = nullptr;
    CK_RV rv = Running(h, Session::Op::Verify, s);
    return rv != CKR_OK ? rv : AddPart(*s, data, len);
}

CK_RV VerifyFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR sig, CK_ULONG sigLen) {
    auto lk = M().Lock();
    Session* s = nullptr;
    CK_RV rv = Running(h, Session::Op::Verify, s);
    return rv != CKR_OK ? rv : FinishVerify(*s, sig, sigLen);
}

}  // namespace simtoken::dispatch
