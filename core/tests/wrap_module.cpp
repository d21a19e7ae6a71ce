// A PKCS#11 module for the core's tests and benchmark: forwards every call,
// and E_GetAuxFunctionList, to the soft token (or the module named by
// WRAP_TARGET) and changes a few answers as the test asks through the
// exported wrap_* functions (reached with dlsym on this module):
// - the blocking C_WaitForSlotEvent answers CKR_FUNCTION_NOT_SUPPORTED, as
//   some makers' libraries do;
// - C_GetTokenInfo called on any thread other than the one that called
//   C_Initialize (a watcher thread) is held until released, or is slowed by a
//   fixed delay;
// - C_Initialize with arguments answers CKR_CANT_LOCK; the flags it was given
//   are kept for the test to read.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "pkcs11.h"
#include "vendor_table.h"

namespace {

CK_FUNCTION_LIST* g_target = nullptr;
void* g_targetHandle = nullptr;
CK_FUNCTION_LIST g_list;

std::atomic<bool> g_waitUnsupported{false};
std::atomic<bool> g_cantLock{false};
std::atomic<long> g_initFlags{-1};  // -1: C_Initialize(NULL)
std::atomic<int> g_tokenInfoDelayMs{0};
std::thread::id g_initThread;

std::mutex g_holdMutex;
std::condition_variable g_holdCv;
bool g_holdArmed = false;   // the next watcher call of C_GetTokenInfo is held
bool g_holdInside = false;  // a watcher call is held right now
bool g_holdRelease = false;

CK_RV WrapInitialize(CK_VOID_PTR args) {
    g_initThread = std::this_thread::get_id();
    if (args == nullptr) {
        g_initFlags = -1;
    } else {
        g_initFlags = static_cast<long>(static_cast<CK_C_INITIALIZE_ARGS*>(args)->flags);
        if (g_cantLock.load()) return CKR_CANT_LOCK;
    }
    return g_target->C_Initialize(args);
}

CK_RV WrapWaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved) {
    if (g_waitUnsupported.load() && (flags & CKF_DONT_BLOCK) == 0) return CKR_FUNCTION_NOT_SUPPORTED;
    return g_target->C_WaitForSlotEvent(flags, slot, reserved);
}

CK_RV WrapGetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    if (std::this_thread::get_id() != g_initThread) {
        {
            std::unique_lock<std::mutex> lk(g_holdMutex);
            if (g_holdArmed) {
                g_holdArmed = false;
                g_holdInside = true;
                g_holdCv.notify_all();
                // Released by the test; the bound only keeps a broken test from hanging.
                g_holdCv.wait_for(lk, std::chrono::seconds(20), [] { return g_holdRelease; });
                g_holdInside = false;
                g_holdRelease = false;
                g_holdCv.notify_all();
            }
        }
        int ms = g_tokenInfoDelayMs.load();
        if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    return g_target->C_GetTokenInfo(slot, info);
}

bool Load() {
    if (g_target != nullptr) return true;
    const char* path = std::getenv("WRAP_TARGET");
    if (path == nullptr || *path == '\0') path = WRAP_DEFAULT_TARGET;
    g_targetHandle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (g_targetHandle == nullptr) return false;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(g_targetHandle, "C_GetFunctionList"));
    if (get == nullptr || get(&g_target) != CKR_OK || g_target == nullptr) return false;
    g_list = *g_target;  // everything else goes straight to the target
    g_list.C_Initialize = WrapInitialize;
    g_list.C_WaitForSlotEvent = WrapWaitForSlotEvent;
    g_list.C_GetTokenInfo = WrapGetTokenInfo;
    return true;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (list == nullptr) return CKR_ARGUMENTS_BAD;
    if (!Load()) return CKR_GENERAL_ERROR;
    *list = &g_list;
    return CKR_OK;
}

__attribute__((visibility("default"))) CK_RV E_GetAuxFunctionList(VendorExtensionTable** table) {
    if (!Load()) return CKR_GENERAL_ERROR;
    auto get = reinterpret_cast<CK_RV (*)(VendorExtensionTable**)>(dlsym(g_targetHandle, "E_GetAuxFunctionList"));
    return get != nullptr ? get(table) : CKR_FUNCTION_NOT_SUPPORTED;
}

__attribute__((visibility("default"))) void wrap_set_wait_unsupported(int on) { g_waitUnsupported = on != 0; }
__attribute__((visibility("default"))) void wrap_set_cant_lock(int on) { g_cantLock = on != 0; }
__attribute__((visibility("default"))) long wrap_init_flags() { return g_initFlags.load(); }
__attribute__((visibility("default"))) void wrap_set_token_info_delay_ms(int ms) { g_tokenInfoDelayMs = ms; }

// Holds the next C_GetTokenInfo of a watcher thread until wrap_release_token_info.
__attribute__((visibility("default"))) void wrap_hold_token_info() {
    std::lock_guard<std::mutex> lk(g_holdMutex);
    g_holdArmed = true;
    g_holdRelease = false;
}
// Waits up to `ms` for a watcher call to be held; 1 when one is held.
__attribute__((visibility("default"))) int wrap_wait_token_info_held(int ms) {
    std::unique_lock<std::mutex> lk(g_holdMutex);
    return g_holdCv.wait_for(lk, std::chrono::milliseconds(ms), [] { return g_holdInside; }) ? 1 : 0;
}
// 1 while a watcher call is held.
__attribute__((visibility("default"))) int wrap_token_info_held() {
    std::lock_guard<std::mutex> lk(g_holdMutex);
    return g_holdInside ? 1 : 0;
}
__attribute__((visibility("default"))) void wrap_release_token_info() {
    std::lock_guard<std::mutex> lk(g_holdMutex);
    g_holdArmed = false;
    if (g_holdInside) g_holdRelease = true;
    g_holdCv.notify_all();
}

}  // extern "C"
