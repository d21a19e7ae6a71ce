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
//   are kept for the test to read;
// - a fingerprint sensor step (AuxEnrollFinger, or C_Login without a PIN)
//   takes a fixed time, or is held until released, as a real sensor that
//   waits for a finger; C_Logout calls since the last successful finger
//   login are counted;
// - C_GenerateKeyPair and C_Sign, which take seconds on a real card, can be
//   held until released.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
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

// The fingerprint sensor.
std::atomic<int> g_fingerStepMs{0};
std::atomic<int> g_fingerStepsInside{0};
std::atomic<long> g_fingerLoginsOk{0};
std::atomic<long> g_logoutsSinceFingerLogin{0};
bool g_fingerHold = false;  // under g_holdMutex
VendorExtensionTable g_aux;
VendorExtensionTable* g_targetAux = nullptr;

// Runs one sensor step: waits as the test asked, then asks the target.
template <typename Step>
CK_RV SensorStep(Step step) {
    {
        std::unique_lock<std::mutex> lk(g_holdMutex);
        ++g_fingerStepsInside;
        g_holdCv.notify_all();
        // Released by the test; the bound only keeps a broken test from hanging.
        g_holdCv.wait_for(lk, std::chrono::seconds(30), [] { return !g_fingerHold; });
    }
    const int ms = g_fingerStepMs.load();
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    const CK_RV rv = step();
    {
        std::lock_guard<std::mutex> lk(g_holdMutex);
        --g_fingerStepsInside;
        g_holdCv.notify_all();
    }
    return rv;
}

CK_RV WrapLogin(CK_SESSION_HANDLE session, CK_USER_TYPE who, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
    if (pin != nullptr || who != CKU_USER) return g_target->C_Login(session, who, pin, len);
    const CK_RV rv = SensorStep([&] { return g_target->C_Login(session, who, pin, len); });
    if (rv == CKR_OK) {
        g_logoutsSinceFingerLogin = 0;
        ++g_fingerLoginsOk;
    }
    return rv;
}

CK_RV WrapLogout(CK_SESSION_HANDLE session) {
    ++g_logoutsSinceFingerLogin;
    return g_target->C_Logout(session);
}

CK_RV WrapEnrollFinger(CK_SLOT_ID slot, CK_BYTE finger, CK_BYTE step) {
    return SensorStep([&] { return g_targetAux->AuxEnrollFinger(slot, finger, step); });
}

// Key generation and signing.
bool g_longHold = false;  // under g_holdMutex
std::atomic<int> g_longInside{0};

template <typename Call>
CK_RV LongCall(Call call) {
    {
        std::unique_lock<std::mutex> lk(g_holdMutex);
        ++g_longInside;
        g_holdCv.notify_all();
        // Released by the test; the bound only keeps a broken test from hanging.
        g_holdCv.wait_for(lk, std::chrono::seconds(30), [] { return !g_longHold; });
    }
    const CK_RV rv = call();
    {
        std::lock_guard<std::mutex> lk(g_holdMutex);
        --g_longInside;
        g_holdCv.notify_all();
    }
    return rv;
}

CK_RV WrapGenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mech, CK_ATTRIBUTE_PTR pubTemplate,
                          CK_ULONG pubCount, CK_ATTRIBUTE_PTR privTemplate, CK_ULONG privCount,
                          CK_OBJECT_HANDLE_PTR pub, CK_OBJECT_HANDLE_PTR priv) {
    return LongCall([&] {
        return g_target->C_GenerateKeyPair(session, mech, pubTemplate, pubCount, privTemplate, privCount, pub, priv);
    });
}

CK_RV WrapSign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig, CK_ULONG_PTR sigLen) {
    return LongCall([&] { return g_target->C_Sign(session, data, len, sig, sigLen); });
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
    g_list.C_Login = WrapLogin;
    g_list.C_Logout = WrapLogout;
    g_list.C_GenerateKeyPair = WrapGenerateKeyPair;
    g_list.C_Sign = WrapSign;
    auto aux = reinterpret_cast<CK_RV (*)(VendorExtensionTable**)>(dlsym(g_targetHandle, "E_GetAuxFunctionList"));
    if (aux != nullptr && aux(&g_targetAux) == CKR_OK && g_targetAux != nullptr) {
        std::memcpy(&g_aux, g_targetAux, sizeof g_aux);
        if (g_targetAux->AuxEnrollFinger != nullptr) g_aux.AuxEnrollFinger = WrapEnrollFinger;
    }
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
    if (g_targetAux == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
    if (table == nullptr) return CKR_ARGUMENTS_BAD;
    *table = &g_aux;
    return CKR_OK;
}

// Every sensor step takes `ms` before the token answers.
__attribute__((visibility("default"))) void wrap_set_finger_step_ms(int ms) { g_fingerStepMs = ms; }
// 1: sensor steps wait inside until wrap_hold_finger_steps(0).
__attribute__((visibility("default"))) void wrap_hold_finger_steps(int on) {
    std::lock_guard<std::mutex> lk(g_holdMutex);
    g_fingerHold = on != 0;
    g_holdCv.notify_all();
}
// Sensor steps in progress right now.
__attribute__((visibility("default"))) int wrap_finger_steps_inside() { return g_fingerStepsInside.load(); }
// Waits up to `ms` until a sensor step is in progress; 1 when one is.
__attribute__((visibility("default"))) int wrap_wait_finger_step_inside(int ms) {
    std::unique_lock<std::mutex> lk(g_holdMutex);
    return g_holdCv.wait_for(lk, std::chrono::milliseconds(ms), [] { return g_fingerStepsInside.load() > 0; }) ? 1
                                                                                                                : 0;
}
__attribute__((visibility("default"))) long wrap_finger_logins_ok() { return g_fingerLoginsOk.load(); }
__attribute__((visibility("default"))) long wrap_logouts_since_finger_login() {
    return g_logoutsSinceFingerLogin.load();
}

// 1: key generations and signatures wait inside until wrap_hold_long_calls(0).
__attribute__((visibility("default"))) void wrap_hold_long_calls(int on) {
    std::lock_guard<std::mutex> lk(g_holdMutex);
    g_longHold = on != 0;
    g_holdCv.notify_all();
}
__attribute__((visibility("default"))) int wrap_long_calls_inside() { return g_longInside.load(); }
// Waits up to `ms` until a key generation or signature is in progress; 1 when one is.
__attribute__((visibility("default"))) int wrap_wait_long_call_inside(int ms) {
    std::unique_lock<std::mutex> lk(g_holdMutex);
    return g_holdCv.wait_for(lk, std::chrono::milliseconds(ms), [] { return g_longInside.load() > 0; }) ? 1 : 0;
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
