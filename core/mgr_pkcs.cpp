#include "mgr_pkcs.h"

#include <dlfcn.h>

#include "token_library.h"

const char* const NG_MGR_PKLIB_IMAGE_PATH_SYS = "/usr/local/lib/libmorwen.1.0.0.dylib";

CK_FUNCTION_LIST* p11Func = nullptr;

namespace {

mgrCPKCS11& TheBinding() {
    static mgrCPKCS11 mgrP11;
    return mgrP11;
}

}  // namespace

bool mgrCPKCS11::Initialize() {
    if (libHandle == nullptr) {
        libHandle = dlopen(keydesk::TokenLibraryPath(), RTLD_NOW);
        if (libHandle == nullptr) return false;
    }
    if (functionList == nullptr) {
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(libHandle, "C_GetFunctionList"));
        if (getList == nullptr) {
            dlclose(libHandle);
            libHandle = nullptr;
            // A table taken from the unloaded image would dangle.
            auxFunctionList = nullptr;
            return false;
        }
        if (getList(&functionList) != CKR_OK || functionList == nullptr) {
            dlclose(libHandle);
            functionList = nullptr;
            libHandle = nullptr;
            auxFunctionList = nullptr;
            return false;
        }
    }
    if (auxFunctionList == nullptr) {
        auto getAux = reinterpret_cast<E_GetAuxFunctionList_t>(dlsym(libHandle, "E_GetAuxFunctionList"));
        if (getAux == nullptr) return false;
        if (getAux(&auxFunctionList) != CKR_OK) {
            auxFunctionList = nullptr;
            return false;
        }
    }
    if (functionList->C_Initialize(nullptr) == CKR_OK) return true;
    dlclose(libHandle);
    functionList = nullptr;
    libHandle = nullptr;
    // Cleared as well: the table belongs to the image just unloaded, and a
    // later Initialize must take it afresh.
    auxFunctionList = nullptr;
    return false;
}

bool mgrCPKCS11::Finalize() {
    if (functionList != nullptr) functionList->C_Finalize(nullptr);
    if (libHandle != nullptr) {
        dlclose(libHandle);
        libHandle = nullptr;
        functionList = nullptr;
        auxFunctionList = nullptr;
    }
    return true;
}

CK_FUNCTION_LIST* GetP11Func() {
    mgrCPKCS11& b = TheBinding();
    return b.Initialize() ? b.functionList : nullptr;
}

VendorExtensionTable* GetP11AuxFunc() {
    mgrCPKCS11& b = TheBinding();
    return b.functionList != nullptr ? b.auxFunctionList : nullptr;
}
