// A PKCS#11 module for tests only: SoftHSM2 with the first slot it lists
// numbered 0, as OpenSC numbers its first reader, and no vendor table. The
// slot that SoftHSM2 numbers 0 (if any) takes the first slot's number, so
// the numbering stays one to one. Every call that names a slot, or answers
// one, is translated; everything else is SoftHSM2's own.
#include <dlfcn.h>

#include <mutex>

#include "pkcs11.h"

#ifndef SLOT_ZERO_TARGET
#define SLOT_ZERO_TARGET "/usr/lib/softhsm/libsofthsm2.so"
#endif

namespace {

CK_FUNCTION_LIST* g_target = nullptr;
CK_FUNCTION_LIST g_list;
std::mutex g_firstMutex;
bool g_firstKnown = false;
CK_SLOT_ID g_first = 0;  // SoftHSM2's number of the slot shown as 0

// The first slot SoftHSM2 lists, asked once after C_Initialize.
CK_SLOT_ID First() {
    std::lock_guard<std::mutex> lock(g_firstMutex);
    if (!g_firstKnown) {
        CK_SLOT_ID ids[16];
        CK_ULONG n = 16;
        if (g_target->C_GetSlotList(CK_FALSE, ids, &n) == CKR_OK && n > 0) {
            g_first = ids[0];
            g_firstKnown = true;
        }
    }
    return g_first;
}

// Its own inverse: SoftHSM2's number to the caller's and back.
CK_SLOT_ID Swap(CK_SLOT_ID id) {
    const CK_SLOT_ID first = First();
    if (id == first) return 0;
    if (id == 0) return first;
    return id;
}

CK_RV Finalize(CK_VOID_PTR reserved) {
    {
        std::lock_guard<std::mutex> lock(g_firstMutex);
        g_firstKnown = false;
    }
    return g_target->C_Finalize(reserved);
}

CK_RV GetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    const CK_RV rv = g_target->C_GetSlotList(present, list, count);
    if (rv == CKR_OK && list != nullptr)
        for (CK_ULONG i = 0; i < *count; ++i) list[i] = Swap(list[i]);
    return rv;
}

CK_RV GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info) { return g_target->C_GetSlotInfo(Swap(id), info); }
CK_RV GetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info) { return g_target->C_GetTokenInfo(Swap(id), info); }

CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved) {
    const CK_RV rv = g_target->C_WaitForSlotEvent(flags, slot, reserved);
    if (rv == CKR_OK && slot != nullptr) *slot = Swap(*slot);
    return rv;
}

CK_RV GetMechanismList(CK_SLOT_ID id, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    return g_target->C_GetMechanismList(Swap(id), list, count);
}

CK_RV GetMechanismInfo(CK_SLOT_ID id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    return g_target->C_GetMechanismInfo(Swap(id), type, info);
}

CK_RV InitToken(CK_SLOT_ID id, CK_UTF8CHAR_PTR pin, CK_ULONG len, CK_UTF8CHAR_PTR label) {
    return g_target->C_InitToken(Swap(id), pin, len, label);
}

CK_RV OpenSession(CK_SLOT_ID id, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify, CK_SESSION_HANDLE_PTR session) {
    return g_target->C_OpenSession(Swap(id), flags, app, notify, session);
}

CK_RV CloseAllSessions(CK_SLOT_ID id) { return g_target->C_CloseAllSessions(Swap(id)); }

CK_RV GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
    const CK_RV rv = g_target->C_GetSessionInfo(session, info);
    if (rv == CKR_OK && info != nullptr) info->slotID = Swap(info->slotID);
    return rv;
}

bool Load() {
    if (g_target != nullptr) return true;
    // Kept loaded until the process ends, as the forwarding module does.
    void* h = dlopen(SLOT_ZERO_TARGET, RTLD_NOW | RTLD_LOCAL);
    auto get = h == nullptr ? nullptr : reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"));
    if (get == nullptr || get(&g_target) != CKR_OK || g_target == nullptr) return false;
    g_list = *g_target;
    g_list.C_Finalize = Finalize;
    g_list.C_GetSlotList = GetSlotList;
    g_list.C_GetSlotInfo = GetSlotInfo;
    g_list.C_GetTokenInfo = GetTokenInfo;
    g_list.C_WaitForSlotEvent = WaitForSlotEvent;
    g_list.C_GetMechanismList = GetMechanismList;
    g_list.C_GetMechanismInfo = GetMechanismInfo;
    g_list.C_InitToken = InitToken;
    g_list.C_OpenSession = OpenSession;
    g_list.C_CloseAllSessions = CloseAllSessions;
    g_list.C_GetSessionInfo = GetSessionInfo;
    return true;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (list == nullptr) return CKR_ARGUMENTS_BAD;
    if (!Load()) return CKR_GENERAL_ERROR;
    *list = &g_list;
    return CKR_OK;
}
