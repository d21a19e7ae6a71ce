/*
 * Takes an operation with a key from its init to its end. OperationInit finds the session and the
 * object, and KeyFits then judges the key by its attributes. Later calls come through Running, get
 * an OpenSSL key from OperationKey and finish with EndOperation. The session stores only the key's
 * handle, so the object is resolved again each time the key is needed.
 */
#include "operations.h"

namespace simtoken::dispatch {
using namespace simtoken::module;

namespace {

// Builds an OpenSSL key from attributes, for public and private keys alike: for a public key the
// private parts simply stay empty. Other key types give nullptr.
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
        // CompleteObject stores an empty exponent when a private RSA key came without one; 01 00
        // 01, that is 65537, stands in for it.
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

}  // namespace

CK_RV OperationInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key, const char* call,
                    Session*& s, ObjectRef& ref) {
    Module& m = M();
    CK_RV rv = m.SessionFor(h, s);
    if (rv != CKR_OK) return rv;
    if (mech == nullptr) return CKR_ARGUMENTS_BAD;
    // Comes before the fault check, so a call refused for a running operation does not use up an
    // injected fault.
    if (s->op != Session::Op::None) return CKR_OPERATION_ACTIVE;
    if ((rv = m.Fault(s->slot, call)) != CKR_OK) return rv;
    // Every failure becomes the key-handle error, including the device error for an object that
    // cannot be unsealed.
    if (m.ResolveObject(*s, key, ref) != CKR_OK) return CKR_KEY_HANDLE_INVALID;
    return CKR_OK;
}

CK_RV KeyFits(const ObjectRef& ref, CK_MECHANISM_TYPE mech, CK_OBJECT_CLASS cls, CK_KEY_TYPE type,
              CK_ATTRIBUTE_TYPE usage) {
    const AttrMap& a = ref.Attrs();
    if (!MechanismAllowed(a, mech)) return CKR_MECHANISM_INVALID;
    // Key material still sealed: only a user login opens it.
    if (ref.IsToken() && !ref.token->stored.sealed.empty() && !ref.token->unsealed)
        return CKR_USER_NOT_LOGGED_IN;
    CK_OBJECT_CLASS have = AsUlong(a, CKA_CLASS);
    // A certificate or data object is no key at all and gives the handle error; a key of the wrong
    // class or type gives the inconsistent one below.
    if (have != CKO_PRIVATE_KEY && have != CKO_PUBLIC_KEY) return CKR_KEY_HANDLE_INVALID;
    if (have != cls || AsUlong(a, CKA_KEY_TYPE) != type) return CKR_KEY_TYPE_INCONSISTENT;
    if (!AsBool(a, usage, false)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    return CKR_OK;
}

CK_RV OperationKey(Session& s, RunningKey& out) {
    // The object may have been destroyed, or the login may have ended, since the init; then the
    // operation ends too.
    if (M().ResolveObject(s, s.key, out.ref) != CKR_OK) return EndOperation(s, CKR_KEY_HANDLE_INVALID);
    if (out.ref.IsToken()) {
        CachedObject& o = *out.ref.token;
        // Built on first use and shared by later operations until EndLogin resets it.
        if (!o.key) o.key = KeyFromAttrs(out.ref.Attrs());
        out.key = o.key.get();
        out.signing = &o.signing;
    } else {
        // A session object's key is built anew on each call and lives as long as out; signing
        // stays null.
        out.holder = KeyFromAttrs(out.ref.Attrs());
        out.key = out.holder.get();
    }
    return out.key ? CKR_OK : EndOperation(s, CKR_KEY_TYPE_INCONSISTENT);
}

// Returns rv unchanged, so a caller can end the operation and answer in one statement. A digest
// running in the same session is not touched.
CK_RV EndOperation(Session& s, CK_RV rv) {
    s.op = Session::Op::None;
    s.buffer.clear();
    s.opHash.Reset();
    s.parts = false;
    return rv;
}

CK_RV Running(CK_SESSION_HANDLE h, Session::Op op, Session*& s) {
    CK_RV rv = M().SessionFor(h, s);
    if (rv != CKR_OK) return rv;
    return s->op == op ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED;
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

std::size_t ModulusBytes(const AttrMap& attrs) {
    auto it = attrs.find(CKA_MODULUS);
    // Rounds up to whole bytes: 2048 bits and 2041 bits both give 256. Without a modulus the size
    // is 0.
    return it == attrs.end() ? 0 : (ModulusBits(it->second) + 7) / 8;
}

}  // namespace simtoken::dispatch
