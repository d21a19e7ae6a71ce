// A PKCS#11 module for the benchmark only: forwards every call to the module
// named by P11COUNT_TARGET and, at C_Finalize, writes the number of calls it
// forwarded to the file named by P11COUNT_OUT. Lets the benchmark count the
// calls of a program nobody here wrote (pkcs11-tool).
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "pkcs11.h"

namespace {

// g_target is the real module's list and g_list the counted copy that callers receive. A call goes
// from g_list through a trampoline to g_target, so both must be filled by Load before g_list is
// handed out.
CK_FUNCTION_LIST* g_target = nullptr;
CK_FUNCTION_LIST g_list;
std::atomic<unsigned long> g_count{0};

template <typename T, T CK_FUNCTION_LIST::*M>
struct Tramp;
// Deduces the argument types from the member's own type, so one template serves functions of every
// signature: for C_CloseSession, A is the single CK_SESSION_HANDLE. M is a template argument, not
// stored state, so Call is a plain static function whose address fits a list entry.
template <typename... A, CK_RV (*CK_FUNCTION_LIST::*M)(A...)>
struct Tramp<CK_RV (*)(A...), M> {
    static CK_RV Call(A... a) {
        // Atomic, because a PKCS#11 caller may be multithreaded.
        ++g_count;
        return (g_target->*M)(a...);
    }
};

// Counts itself before writing, so the figure includes the finalize call. The file is written
// whatever rv is, and skipped if P11COUNT_OUT is unset or cannot be opened. The count is not
// reset: a second finalize overwrites the file with the running total.
CK_RV CountedFinalize(CK_VOID_PTR reserved) {
    ++g_count;
    CK_RV rv = g_target->C_Finalize(reserved);
    if (const char* out = std::getenv("P11COUNT_OUT")) {
        if (FILE* f = std::fopen(out, "w")) {
            std::fprintf(f, "%lu\n", g_count.load());
            std::fclose(f);
        }
    }
    return rv;
}

bool Load() {
    // A target that is already bound is kept, so the trampolines are installed once.
    if (g_target != nullptr) return true;
    const char* path = std::getenv("P11COUNT_TARGET");
    if (path == nullptr) return false;
    // The handle is not closed, since g_target and its function pointers lie inside the loaded
    // library.
    void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) return false;
    // Looked up through h, which yields the target's C_GetFunctionList and not the function of the
    // same name exported below.
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"));
    if (get == nullptr || get(&g_target) != CKR_OK || g_target == nullptr) return false;
    // The copy must come before the WRAP lines, or it would overwrite the trampolines. Fields not
    // replaced below, such as the version, keep the target's values.
    g_list = *g_target;
#define WRAP(name) g_list.name = Tramp<decltype(CK_FUNCTION_LIST::name), &CK_FUNCTION_LIST::name>::Call;
    WRAP(C_Initialize)
    WRAP(C_GetInfo)
    WRAP(C_GetSlotList)
    WRAP(C_GetSlotInfo)
    WRAP(C_GetTokenInfo)
    WRAP(C_GetMechanismList)
    WRAP(C_GetMechanismInfo)
    WRAP(C_InitToken)
    WRAP(C_InitPIN)
    WRAP(C_SetPIN)
    WRAP(C_OpenSession)
    WRAP(C_CloseSession)
    WRAP(C_CloseAllSessions)
    WRAP(C_GetSessionInfo)
    WRAP(C_GetOperationState)
    WRAP(C_SetOperationState)
    WRAP(C_Login)
    WRAP(C_Logout)
    WRAP(C_CreateObject)
    WRAP(C_CopyObject)
    WRAP(C_DestroyObject)
    WRAP(C_GetObjectSize)
    WRAP(C_GetAttributeValue)
    WRAP(C_SetAttributeValue)
    WRAP(C_FindObjectsInit)
    WRAP(C_FindObjects)
    WRAP(C_FindObjectsFinal)
    WRAP(C_EncryptInit)
    WRAP(C_Encrypt)
    WRAP(C_EncryptUpdate)
    WRAP(C_EncryptFinal)
    WRAP(C_DecryptInit)
    WRAP(C_Decrypt)
    WRAP(C_DecryptUpdate)
    WRAP(C_DecryptFinal)
    WRAP(C_DigestInit)
    WRAP(C_Digest)
    WRAP(C_DigestUpdate)
    WRAP(C_DigestKey)
    WRAP(C_DigestFinal)
    WRAP(C_SignInit)
    WRAP(C_Sign)
    WRAP(C_SignUpdate)
    WRAP(C_SignFinal)
    WRAP(C_SignRecoverInit)
    WRAP(C_SignRecover)
    WRAP(C_VerifyInit)
    WRAP(C_Verify)
    WRAP(C_VerifyUpdate)
    WRAP(C_VerifyFinal)
    WRAP(C_VerifyRecoverInit)
    WRAP(C_VerifyRecover)
    WRAP(C_DigestEncryptUpdate)
    WRAP(C_DecryptDigestUpdate)
    WRAP(C_SignEncryptUpdate)
    WRAP(C_DecryptVerifyUpdate)
    WRAP(C_GenerateKey)
    WRAP(C_GenerateKeyPair)
    WRAP(C_WrapKey)
    WRAP(C_UnwrapKey)
    WRAP(C_DeriveKey)
    WRAP(C_SeedRandom)
    WRAP(C_GenerateRandom)
    WRAP(C_GetFunctionStatus)
    WRAP(C_CancelFunction)
    WRAP(C_WaitForSlotEvent)
#undef WRAP
    g_list.C_Finalize = CountedFinalize;
    return true;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (list == nullptr) return CKR_ARGUMENTS_BAD;
    if (!Load()) return CKR_GENERAL_ERROR;
    // Counted although the target is not called again: a program that calls this once, then
    // C_Initialize and C_Finalize, reports 3.
    ++g_count;
    *list = &g_list;
    return CKR_OK;
}
