#include "mgr_pkcs.h"

#include "token_library.h"

const char* const NG_MGR_PKLIB_IMAGE_PATH_SYS = "/usr/local/lib/libmorwen.1.0.0.dylib";

CK_FUNCTION_LIST* p11Func = nullptr;

namespace {

mgrCPKCS11& TheBinding() {
    // Never destroyed: static destruction at exit must not unload a library
    // that the monitor thread may still be blocked in.
    static mgrCPKCS11* mgrP11 = new mgrCPKCS11;
    return *mgrP11;
}

}  // namespace

bool mgrCPKCS11::Initialize() {
    loadError.clear();
    if (!Load(keydesk::TokenLibraryPath(), &loadError)) return false;
    if (TakeFunctionList() != CKR_OK) {
        // A table taken from the unloaded image would dangle: Unload clears both.
        Unload();
        return false;
    }
    // Without the vendor table the library stays loaded and functionList set.
    if (TakeAuxFunctionList() != CKR_OK) return false;
    if (InitializeForThreads(functionList) == CKR_OK) return true;
    // Cleared as well: the table belongs to the image unloaded here, and a
    // later Initialize must take it afresh.
    Unload();
    return false;
}

bool mgrCPKCS11::Finalize() {
    if (functionList != nullptr) functionList->C_Finalize(nullptr);
    Unload();
    return true;
}

CK_FUNCTION_LIST* GetP11Func() {
    mgrCPKCS11& b = TheBinding();
    return b.Initialize() ? b.functionList : nullptr;
}

std::string GetP11LoadError() { return TheBinding().loadError; }

VendorExtensionTable* GetP11AuxFunc() {
    mgrCPKCS11& b = TheBinding();
    return b.functionList != nullptr ? b.auxFunctionList : nullptr;
}
