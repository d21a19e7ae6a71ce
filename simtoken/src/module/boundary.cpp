// The C boundary: exported C_* functions, the function list and the vendor
// table. Each is a one-line trampoline; nothing thrown crosses it.
#include <new>

#include "../store/store.h"
#include "dispatch.h"

namespace {

// Gives a C host its way into C++ code: calls go through a wrapper to the function of the same
// purpose in dispatch, and exceptions come back as return codes. The host finds the exported names
// directly or fetches a table of function pointers from C_GetFunctionList or E_GetAuxFunctionList.
// The wrappers keep no state of their own; sessions, locking and most argument checks belong to
// dispatch. The two tables are filled from the wrappers, not from the dispatch functions, so a
// call through a table has the same protection as a call by name.
template <typename F>
CK_RV Guard(F&& f) noexcept {
    // The enclosing function is noexcept, so an exception that got past the handlers would end the
    // host process. The last handler catches whatever the first two do not.
    try {
        // A code returned normally passes through unchanged; only exceptions are translated. When
        // one is thrown, the locals of the dispatch function are destroyed before a handler here
        // runs.
        return f();
    } catch (const simtoken::StoreError&) {
        return CKR_DEVICE_ERROR;  // the state database failed
    } catch (const std::bad_alloc&) {
        // Kept apart from the general error so that the host can tell its own lack of memory from
        // a failure of the token.
        return CKR_HOST_MEMORY;
    } catch (...) {
        // Must stay the last handler, as C++ allows none after it. What was thrown is not reported
        // further.
        return CKR_GENERAL_ERROR;
    }
}

namespace d = simtoken::dispatch;

}  // namespace

// extern "C" keeps the plain name, which a host needs to look the function up by name. The
// visibility attribute exports it even where the build hides symbols by default.
#define EXPORT extern "C" __attribute__((visibility("default")))
// Expands to a whole function body, so no semicolon follows its uses. The lambda captures the
// parameters by reference, which holds because Guard calls it before the function returns. Commas
// inside the inner call's parentheses do not split the macro argument.
#define TRAMPOLINE(call) { return Guard([&] { return call; }); }
// Answers at once without taking the lock or looking at the session, so the code is the same for a
// valid handle, a bad handle or a module that is not initialised. The parameters of its users are
// unnamed because nothing reads them.
#define UNSUPPORTED { return CKR_FUNCTION_NOT_SUPPORTED; }

// These wrappers pass their arguments on in the same order and unchecked, null pointers included,
// so checks belong in dispatch. A new supported call needs a declaration in dispatch.h and a
// wrapper here in place of UNSUPPORTED.
EXPORT CK_RV C_Initialize(void* a) TRAMPOLINE(d::Initialize(a))
EXPORT CK_RV C_Finalize(void* r) TRAMPOLINE(d::Finalize(r))
EXPORT CK_RV C_GetInfo(CK_INFO* i) TRAMPOLINE(d::GetInfo(i))
EXPORT CK_RV C_GetSlotList(CK_BBOOL p, CK_SLOT_ID* l, CK_ULONG* c) TRAMPOLINE(d::GetSlotList(p, l, c))
EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID s, CK_SLOT_INFO* i) TRAMPOLINE(d::GetSlotInfo(s, i))
EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID s, CK_TOKEN_INFO* i) TRAMPOLINE(d::GetTokenInfo(s, i))
EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS f, CK_SLOT_ID* s, void* r) TRAMPOLINE(d::WaitForSlotEvent(f, s, r))
EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID s, CK_MECHANISM_TYPE* l, CK_ULONG* c) TRAMPOLINE(d::GetMechanismList(s, l, c))
EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID s, CK_MECHANISM_TYPE t, CK_MECHANISM_INFO* i) TRAMPOLINE(d::GetMechanismInfo(s, t, i))
EXPORT CK_RV C_InitToken(CK_SLOT_ID s, unsigned char* p, CK_ULONG n, unsigned char* l) TRAMPOLINE(d::InitToken(s, p, n, l))
EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE h, unsigned char* p, CK_ULONG n) TRAMPOLINE(d::InitPIN(h, p, n))
EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE h, unsigned char* o, CK_ULONG on, unsigned char* p, CK_ULONG n) TRAMPOLINE(d::SetPIN(h, o, on, p, n))
EXPORT CK_RV C_OpenSession(CK_SLOT_ID s, CK_FLAGS f, void* a, CK_NOTIFY n, CK_SESSION_HANDLE* h) TRAMPOLINE(d::OpenSession(s, f, a, n, h))
EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE h) TRAMPOLINE(d::CloseSession(h))
EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID s) TRAMPOLINE(d::CloseAllSessions(s))
EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO* i) TRAMPOLINE(d::GetSessionInfo(h, i))
EXPORT CK_RV C_GetOperationState(CK_SESSION_HANDLE, unsigned char*, CK_ULONG*) UNSUPPORTED
EXPORT CK_RV C_SetOperationState(CK_SESSION_HANDLE, unsigned char*, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) UNSUPPORTED
EXPORT CK_RV C_Login(CK_SESSION_HANDLE h, CK_USER_TYPE u, unsigned char* p, CK_ULONG n) TRAMPOLINE(d::Login(h, u, p, n))
EXPORT CK_RV C_Logout(CK_SESSION_HANDLE h) TRAMPOLINE(d::Logout(h))
EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE* t, CK_ULONG n, CK_OBJECT_HANDLE* o) TRAMPOLINE(d::CreateObject(h, t, n, o))
EXPORT CK_RV C_CopyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE* t, CK_ULONG n, CK_OBJECT_HANDLE* c) TRAMPOLINE(d::CopyObject(h, o, t, n, c))
EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o) TRAMPOLINE(d::DestroyObject(h, o))
EXPORT CK_RV C_GetObjectSize(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ULONG* s) TRAMPOLINE(d::GetObjectSize(h, o, s))
EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE* t, CK_ULONG n) TRAMPOLINE(d::GetAttributeValue(h, o, t, n))
EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE* t, CK_ULONG n) TRAMPOLINE(d::SetAttributeValue(h, o, t, n))
EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE* t, CK_ULONG n) TRAMPOLINE(d::FindObjectsInit(h, t, n))
EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE* o, CK_ULONG m, CK_ULONG* c) TRAMPOLINE(d::FindObjects(h, o, m, c))
EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE h) TRAMPOLINE(d::FindObjectsFinal(h))
EXPORT CK_RV C_EncryptInit(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_OBJECT_HANDLE k) TRAMPOLINE(d::EncryptInit(h, m, k))
EXPORT CK_RV C_Encrypt(CK_SESSION_HANDLE h, unsigned char* x, CK_ULONG n, unsigned char* o, CK_ULONG* on) TRAMPOLINE(d::Encrypt(h, x, n, o, on))
EXPORT CK_RV C_EncryptUpdate(CK_SESSION_HANDLE h, unsigned char* x, CK_ULONG n, unsigned char* o, CK_ULONG* on) TRAMPOLINE(d::EncryptUpdate(h, x, n, o, on))
EXPORT CK_RV C_EncryptFinal(CK_SESSION_HANDLE h, unsigned char* o, CK_ULONG* on) TRAMPOLINE(d::EncryptFinal(h, o, on))
EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_OBJECT_HANDLE k) TRAMPOLINE(d::DecryptInit(h, m, k))
EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE h, unsigned char* x, CK_ULONG n, unsigned char* o, CK_ULONG* on) TRAMPOLINE(d::Decrypt(h, x, n, o, on))
EXPORT CK_RV C_DecryptUpdate(CK_SESSION_HANDLE h, unsigned char* x, CK_ULONG n, unsigned char* o, CK_ULONG* on) TRAMPOLINE(d::DecryptUpdate(h, x, n, o, on))
EXPORT CK_RV C_DecryptFinal(CK_SESSION_HANDLE h, unsigned char* o, CK_ULONG* on) TRAMPOLINE(d::DecryptFinal(h, o, on))
EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM* m) TRAMPOLINE(d::DigestInit(h, m))
EXPORT CK_RV C_Digest(CK_SESSION_HANDLE h, unsigned char* x, CK_ULONG n, unsigned char* o, CK_ULONG* on) TRAMPOLINE(d::Digest(h, x, n, o, on))
EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE h, unsigned char* x, CK_ULONG n) TRAMPOLINE(d::DigestUpdate(h, x, n))
EXPORT CK_RV C_DigestKey(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) UNSUPPORTED
EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE h, unsigned char* o, CK_ULONG* on) TRAMPOLINE(d::DigestFinal(h, o, on))
EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_OBJECT_HANDLE k) TRAMPOLINE(d::SignInit(h, m, k))
EXPORT CK_RV C_Sign(CK_SESSION_HANDLE h, unsigned char* x, CK_ULONG n, unsigned char* s, CK_ULONG* sn) TRAMPOLINE(d::Sign(h, x, n, s, sn))
EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE h, unsigned char* x, CK_ULONG n) TRAMPOLINE(d::SignUpdate(h, x, n))
EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE h, unsigned char* s, CK_ULONG* sn) TRAMPOLINE(d::SignFinal(h, s, sn))
EXPORT CK_RV C_SignRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM*, CK_OBJECT_HANDLE) UNSUPPORTED
EXPORT CK_RV C_SignRecover(CK_SESSION_HANDLE, unsigned char*, CK_ULONG, unsigned char*, CK_ULONG*) UNSUPPORTED
EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_OBJECT_HANDLE k) TRAMPOLINE(d::VerifyInit(h, m, k))
EXPORT CK_RV C_Verify(CK_SESSION_HANDLE h, unsigned char* x, CK_ULONG n, unsigned char* s, CK_ULONG sn) TRAMPOLINE(d::Verify(h, x, n, s, sn))
EXPORT CK_RV C_VerifyUpdate(CK_SESSION_HANDLE h, unsigned char* x, CK_ULONG n) TRAMPOLINE(d::VerifyUpdate(h, x, n))
EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE h, unsigned char* s, CK_ULONG n) TRAMPOLINE(d::VerifyFinal(h, s, n))
EXPORT CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM*, CK_OBJECT_HANDLE) UNSUPPORTED
EXPORT CK_RV C_VerifyRecover(CK_SESSION_HANDLE, unsigned char*, CK_ULONG, unsigned char*, CK_ULONG*) UNSUPPORTED
EXPORT CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE, unsigned char*, CK_ULONG, unsigned char*, CK_ULONG*) UNSUPPORTED
EXPORT CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE, unsigned char*, CK_ULONG, unsigned char*, CK_ULONG*) UNSUPPORTED
EXPORT CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE, unsigned char*, CK_ULONG, unsigned char*, CK_ULONG*) UNSUPPORTED
EXPORT CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE, unsigned char*, CK_ULONG, unsigned char*, CK_ULONG*) UNSUPPORTED
EXPORT CK_RV C_GenerateKey(CK_SESSION_HANDLE, CK_MECHANISM*, CK_ATTRIBUTE*, CK_ULONG, CK_OBJECT_HANDLE*) UNSUPPORTED
EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_ATTRIBUTE* pt, CK_ULONG pn, CK_ATTRIBUTE* kt, CK_ULONG kn, CK_OBJECT_HANDLE* p, CK_OBJECT_HANDLE* k) TRAMPOLINE(d::GenerateKeyPair(h, m, pt, pn, kt, kn, p, k))
EXPORT CK_RV C_WrapKey(CK_SESSION_HANDLE, CK_MECHANISM*, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, unsigned char*, CK_ULONG*) UNSUPPORTED
EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE, CK_MECHANISM*, CK_OBJECT_HANDLE, unsigned char*, CK_ULONG, CK_ATTRIBUTE*, CK_ULONG, CK_OBJECT_HANDLE*) UNSUPPORTED
EXPORT CK_RV C_DeriveKey(CK_SESSION_HANDLE, CK_MECHANISM*, CK_OBJECT_HANDLE, CK_ATTRIBUTE*, CK_ULONG, CK_OBJECT_HANDLE*) UNSUPPORTED
EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE h, unsigned char* x, CK_ULONG n) TRAMPOLINE(d::SeedRandom(h, x, n))
EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE h, unsigned char* o, CK_ULONG n) TRAMPOLINE(d::GenerateRandom(h, o, n))
EXPORT CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_PARALLEL; }
// Like C_GetFunctionStatus, a leftover of parallel sessions in PKCS#11. Both give this fixed
// answer without looking at the handle, and not the code that UNSUPPORTED gives.
EXPORT CK_RV C_CancelFunction(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_PARALLEL; }

// Declared ahead because of a circle: the table below holds this function's address, and the
// function's body returns the table's address.
EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list);

namespace {

// The initialiser goes by position, so the order must match the fields of CK_FUNCTION_LIST,
// beginning with version 2.40. The compiler catches a mix-up only where the signatures differ:
// C_Encrypt and C_Sign have the same parameter types, so swapping them would build and send the
// host to the wrong call. Unsupported functions are listed too, so that the host finds a callable
// pointer there instead of null. C_WaitForSlotEvent stands last, as in the standard's structure,
// although it is defined earlier above.
CK_FUNCTION_LIST kFunctionList = {
    {2, 40},
    C_Initialize, C_Finalize, C_GetInfo, C_GetFunctionList, C_GetSlotList, C_GetSlotInfo,
    C_GetTokenInfo, C_GetMechanismList, C_GetMechanismInfo, C_InitToken, C_InitPIN, C_SetPIN,
    C_OpenSession, C_CloseSession, C_CloseAllSessions, C_GetSessionInfo, C_GetOperationState,
    C_SetOperationState, C_Login, C_Logout, C_CreateObject, C_CopyObject, C_DestroyObject,
    C_GetObjectSize, C_GetAttributeValue, C_SetAttributeValue, C_FindObjectsInit, C_FindObjects,
    C_FindObjectsFinal, C_EncryptInit, C_Encrypt, C_EncryptUpdate, C_EncryptFinal, C_DecryptInit,
    C_Decrypt, C_DecryptUpdate, C_DecryptFinal, C_DigestInit, C_Digest, C_DigestUpdate,
    C_DigestKey, C_DigestFinal, C_SignInit, C_Sign, C_SignUpdate, C_SignFinal, C_SignRecoverInit,
    C_SignRecover, C_VerifyInit, C_Verify, C_VerifyUpdate, C_VerifyFinal, C_VerifyRecoverInit,
    C_VerifyRecover, C_DigestEncryptUpdate, C_DecryptDigestUpdate, C_SignEncryptUpdate,
    C_DecryptVerifyUpdate, C_GenerateKey, C_GenerateKeyPair, C_WrapKey, C_UnwrapKey, C_DeriveKey,
    C_SeedRandom, C_GenerateRandom, C_GetFunctionStatus, C_CancelFunction, C_WaitForSlotEvent,
};

extern "C" {
// The d:: prefix matters in this group, as wrapper and dispatch function share a name: without it
// the wrapper would call itself without end. They are not marked EXPORT; the host reaches them
// through kVendorTable.
CK_RV AuxSetTokenInfo(CK_SLOT_ID s, CK_ULONG i, CK_BYTE_PTR p, CK_ULONG n, const char* v) TRAMPOLINE(d::AuxSetTokenInfo(s, i, p, n, v))
CK_RV AuxGetPinInfo(CK_SLOT_ID s, CK_BYTE_PTR r) TRAMPOLINE(d::AuxGetPinInfo(s, r))
CK_RV AuxSetLoginTimeout(CK_SLOT_ID s, CK_ULONG ms) TRAMPOLINE(d::AuxSetLoginTimeout(s, ms))
CK_RV AuxGetLoginTimeout(CK_SLOT_ID s, CK_ULONG_PTR ms) TRAMPOLINE(d::AuxGetLoginTimeout(s, ms))
CK_RV AuxQueryLoginExpired(CK_SLOT_ID s, CK_ULONG q, CK_ULONG_PTR v, CK_ULONG_PTR n) TRAMPOLINE(d::AuxQueryLoginExpired(s, q, v, n))
CK_RV AuxGetFingerList(CK_SLOT_ID s, CK_BYTE_PTR b, CK_ULONG_PTR n) TRAMPOLINE(d::AuxGetFingerList(s, b, n))
CK_RV AuxEnrollFinger(CK_SLOT_ID s, CK_BYTE f, CK_BYTE st) TRAMPOLINE(d::AuxEnrollFinger(s, f, st))
CK_RV AuxDeleteFinger(CK_SLOT_ID s, CK_BYTE f) TRAMPOLINE(d::AuxDeleteFinger(s, f))
CK_RV AuxFormatFingers(CK_SLOT_ID s) TRAMPOLINE(d::AuxFormatFingers(s))
CK_BBOOL AuxHasFingerprint(CK_SLOT_ID s) {
    // Guard does not fit here because the result is a truth value, not a CK_RV. An error code such
    // as CKR_DEVICE_ERROR (0x30) is not zero, so a host would read it as true.
    try {
        return d::AuxHasFingerprint(s);
    } catch (...) {
        // A failed query therefore looks the same to the host as a token without a fingerprint
        // sensor.
        return CK_FALSE;
    }
}
// Fills the reserved entries of the vendor table, so that a host calling one gets a plain return
// instead of a jump through a null pointer. It returns no value, so such a caller learns nothing
// from it.
void AuxUnused() {}
}

// The lambda is called on the spot, by the parentheses after its body, and its result initialises
// the table once. Fields are set by name, so the order of the lines here does not have to follow
// the layout of the structure.
VendorExtensionTable kVendorTable = [] {
    // The empty braces set all fields to zero first. A function field added to the structure but
    // not assigned below would thus be a null pointer.
    VendorExtensionTable t{};
    t.version = 0x0100;
    t.reserved0 = AuxUnused;
    // The name on the right is the wrapper above, not the dispatch function, which would let
    // exceptions through to the host.
    t.AuxSetTokenInfo = AuxSetTokenInfo;
    t.AuxGetPinInfo = AuxGetPinInfo;
    // The assignment works from right to left and copies the pointer, so both entries end up with
    // the same filler.
    t.reserved3 = t.reserved4 = AuxUnused;
    t.AuxSetLoginTimeout = AuxSetLoginTimeout;
    t.AuxGetLoginTimeout = AuxGetLoginTimeout;
    t.AuxQueryLoginExpired = AuxQueryLoginExpired;
    // The number of entries comes from the array's declared size, so the loop follows if the array
    // changes length. Indexing replaces a range-based loop, which would bind a reference to the
    // packed array.
    for (std::size_t i = 0; i < sizeof t.reserved8_16 / sizeof(AuxUnusedEntry); ++i)
        t.reserved8_16[i] = AuxUnused;  // packed: no references to members
    t.AuxGetFingerList = AuxGetFingerList;
    t.reserved18 = AuxUnused;
    t.AuxEnrollFinger = AuxEnrollFinger;
    t.AuxDeleteFinger = AuxDeleteFinger;
    t.AuxFormatFingers = AuxFormatFingers;
    // The one entry here that answers CK_BBOOL instead of CK_RV, so zero means no and not success.
    t.AuxHasFingerprint = AuxHasFingerprint;
    return t;
}();

}  // namespace

// Can be called before C_Initialize, which a host needs, as it usually finds C_Initialize through
// this very table. The host gets a pointer to the module's own static table: it must not free it,
// and the pointer is good only while the library stays loaded.
EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
    // Checked here because the call does not go through dispatch, where the other entries have
    // their arguments checked.
    if (list == nullptr) return CKR_ARGUMENTS_BAD;
    *list = &kFunctionList;
    return CKR_OK;
}

// Works as C_GetFunctionList does, with the same ownership, but has no place in the standard's
// function list. A host has to look it up by its exported name.
EXPORT CK_RV E_GetAuxFunctionList(VendorExtensionTable** table) {
    // The null test is the only way this call can fail; it takes no lock and reads no token state.
    if (table == nullptr) return CKR_ARGUMENTS_BAD;
    *table = &kVendorTable;
    return CKR_OK;
}
