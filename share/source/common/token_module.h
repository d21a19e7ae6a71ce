// One loaded token library: its loader handle, its PKCS#11 function list and
// its vendor table, owned together so they cannot outlive the image they
// point into. Shared by keydesk's binding and slots, the test support and
// (later) the bridge service's handle.
#pragma once

#include <dlfcn.h>

#include <string>
#include <utility>

#include "pkcs11.h"
#include "vendor_table.h"

namespace keydesk {

class TokenModule {
public:
    void* libHandle = nullptr;                      // dlopen handle or null
    CK_FUNCTION_LIST* functionList = nullptr;       // from C_GetFunctionList
    VendorExtensionTable* auxFunctionList = nullptr;  // from E_GetAuxFunctionList

    TokenModule() = default;
    // Unloads (without C_Finalize: whoever initialised the library finalises it).
    ~TokenModule() { Unload(); }
    TokenModule(const TokenModule&) = delete;
    TokenModule& operator=(const TokenModule&) = delete;
    TokenModule(TokenModule&& o) noexcept { *this = std::move(o); }
    TokenModule& operator=(TokenModule&& o) noexcept {
        if (this != &o) {
            Unload();
            std::swap(libHandle, o.libHandle);
            std::swap(functionList, o.functionList);
            std::swap(auxFunctionList, o.auxFunctionList);
        }
        return *this;
    }

    // dlopen with immediate binding, unless already loaded. The dynamic
    // loader's message, when it fails, goes to *error.
    bool Load(const char* path, std::string* error = nullptr) {
        if (libHandle != nullptr) return true;
        libHandle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (libHandle == nullptr && error != nullptr) {
            const char* e = dlerror();
            *error = e != nullptr ? e : path;
        }
        return libHandle != nullptr;
    }

    // C_GetFunctionList into functionList; CKR_FUNCTION_NOT_SUPPORTED when
    // the entry point is missing. functionList stays null on failure.
    CK_RV TakeFunctionList() {
        if (functionList != nullptr) return CKR_OK;
        if (libHandle == nullptr) return CKR_GENERAL_ERROR;
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(libHandle, "C_GetFunctionList"));
        if (get == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
        CK_RV rv = get(&functionList);
        if (rv == CKR_OK && functionList == nullptr) rv = CKR_GENERAL_ERROR;
        if (rv != CKR_OK) functionList = nullptr;
        return rv;
    }

    // E_GetAuxFunctionList into auxFunctionList, as TakeFunctionList.
    CK_RV TakeAuxFunctionList() {
        if (auxFunctionList != nullptr) return CKR_OK;
        if (libHandle == nullptr) return CKR_GENERAL_ERROR;
        auto get = reinterpret_cast<E_GetAuxFunctionList_t>(dlsym(libHandle, "E_GetAuxFunctionList"));
        if (get == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
        CK_RV rv = get(&auxFunctionList);
        if (rv != CKR_OK) auxFunctionList = nullptr;
        return rv;
    }

    // dlclose and forget both tables (they belong to the unloaded image).
    void Unload() {
        if (libHandle != nullptr) dlclose(libHandle);
        libHandle = nullptr;
        functionList = nullptr;
        auxFunctionList = nullptr;
    }

    // C_Initialize telling the library that several threads call it
    // (CKF_OS_LOCKING_OK); a library that answers CKR_CANT_LOCK is
    // initialised with the null argument instead.
    static CK_RV InitializeForThreads(CK_FUNCTION_LIST* list) {
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        CK_RV rv = list->C_Initialize(&args);
        if (rv == CKR_CANT_LOCK) rv = list->C_Initialize(nullptr);
        return rv;
    }
};

}  // namespace keydesk
