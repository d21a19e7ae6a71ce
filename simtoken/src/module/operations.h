// What every operation with a key shares (sign, verify, encrypt, decrypt):
// the init checks, the key an operation uses and how an operation ends.
#pragma once

#include "module.h"

namespace simtoken::dispatch {

using module::ObjectRef;
using module::Session;

// The first checks of an init with a key: session, arguments, no operation
// running, injected faults, the key handle. CKR_OK with the session and key.
CK_RV OperationInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key, const char* call,
                    Session*& s, ObjectRef& ref);

// Whether the key fits a mechanism that was found valid: its allowed
// mechanisms, a login for sealed material, its class and type, its usage flag.
CK_RV KeyFits(const ObjectRef& ref, CK_MECHANISM_TYPE mech, CK_OBJECT_CLASS cls, CK_KEY_TYPE type,
              CK_ATTRIBUTE_TYPE usage);

// The key of the running operation: cached on token objects, built for
// session objects (and then held here).
struct RunningKey {
    ObjectRef ref;
    crypto::Pkey holder;
    EVP_PKEY* key = nullptr;
    crypto::SignContexts* signing = nullptr;  // a token object's prepared contexts
};
// CKR_OK with the key, or the answer, which ends the operation.
CK_RV OperationKey(Session& s, RunningKey& out);

// Ends the session's operation and answers rv.
CK_RV EndOperation(Session& s, CK_RV rv);

// Session h with operation op running, or an answer.
CK_RV Running(CK_SESSION_HANDLE h, Session::Op op, Session*& s);

// The OpenSSL name of an MGF1 hash, or nullptr.
const char* MgfDigest(CK_RSA_PKCS_MGF_TYPE mgf);

// Size in bytes of an RSA key's modulus, from its attributes.
std::size_t ModulusBytes(const AttrMap& attrs);

}  // namespace simtoken::dispatch
