// A PKCS#11 module for tests only: SoftHSM2 behind the token maker's entry
// points. C_GetFunctionList hands out SoftHSM2's own function list, and
// E_GetAuxFunctionList a vendor table whose every entry answers
// CKR_FUNCTION_NOT_SUPPORTED, so keydesk binds a library nobody here wrote.
#include <dlfcn.h>

#include <mutex>

#include "pkcs11.h"
#include "vendor_table.h"

#ifndef SOFTHSM_FORWARD_TARGET
#define SOFTHSM_FORWARD_TARGET "/usr/lib/softhsm/libsofthsm2.so"
#endif

namespace {

CK_C_GetFunctionList Target() {
    static CK_C_GetFunctionList fn = [] {
        // Kept loaded until the process ends: SoftHSM2 must not vanish under
        // a function list somebody still holds.
        void* h = dlopen(SOFTHSM_FORWARD_TARGET, RTLD_NOW | RTLD_LOCAL);
        return h == nullptr ? nullptr
                            : reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"));
    }();
    return fn;
}

void NotSupported() {}
CK_RV SetTokenInfo(CK_SLOT_ID, CK_ULONG, CK_BYTE_PTR, CK_ULONG, const char*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV GetPinInfo(CK_SLOT_ID, CK_BYTE_PTR) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV SetLoginTimeout(CK_SLOT_ID, CK_ULONG) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV GetLoginTimeout(CK_SLOT_ID, CK_ULONG_PTR) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV QueryLoginExpired(CK_SLOT_ID, CK_ULONG, CK_ULONG_PTR, CK_ULONG_PTR) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV GetFingerList(CK_SLOT_ID, CK_BYTE_PTR, CK_ULONG_PTR) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV EnrollFinger(CK_SLOT_ID, CK_BYTE, CK_BYTE) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV DeleteFinger(CK_SLOT_ID, CK_BYTE) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV FormatFingers(CK_SLOT_ID) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_BBOOL HasFingerprint(CK_SLOT_ID) { return CK_FALSE; }

VendorExtensionTable MakeTable() {
    VendorExtensionTable t;
    t.version = 0x0100;
    t.reserved0 = NotSupported;
    t.AuxSetTokenInfo = SetTokenInfo;
    t.AuxGetPinInfo = GetPinInfo;
    t.reserved3 = NotSupported;
    t.reserved4 = NotSupported;
    t.AuxSetLoginTimeout = SetLoginTimeout;
    t.AuxGetLoginTimeout = GetLoginTimeout;
    t.AuxQueryLoginExpired = QueryLoginExpired;
    // Indexed, not by reference: a reference into the packed table would be misaligned.
    for (std::size_t i = 0; i < sizeof t.reserved8_16 / sizeof t.reserved8_16[0]; ++i)
        t.reserved8_16[i] = NotSupported;
    t.AuxGetFingerList = GetFingerList;
    t.reserved18 = NotSupported;
    t.AuxEnrollFinger = EnrollFinger;
    t.AuxDeleteFinger = DeleteFinger;
    t.AuxFormatFingers = FormatFingers;
    t.AuxHasFingerprint = HasFingerprint;
    return t;
}

VendorExtensionTable g_table = MakeTable();

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (list == nullptr) return CKR_ARGUMENTS_BAD;
    CK_C_GetFunctionList fn = Target();
    if (fn == nullptr) return CKR_GENERAL_ERROR;
    return fn(list);
}

extern "C" __attribute__((visibility("default"))) CK_RV E_GetAuxFunctionList(VendorExtensionTable** table) {
    if (table == nullptr) return CKR_ARGUMENTS_BAD;
    *table = &g_table;
    return CKR_OK;
}
