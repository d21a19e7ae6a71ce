#include "mgr_pkcs.h"

#include "module_choice.h"

const char* const NG_MGR_PKLIB_IMAGE_PATH_SYS = "/usr/local/lib/libmorwen.1.0.0.dylib";

CK_FUNCTION_LIST* p11Func = nullptr;

namespace {

std::string& CommandLineModule() {
    static auto* path = new std::string;  // never destroyed, like the binding
    return *path;
}

mgrCPKCS11& TheBinding() {
    // Never destroyed: static destruction at exit must not unload a library
    // that the monitor thread may still be blocked in.
    static mgrCPKCS11* mgrP11 = new mgrCPKCS11;
    return *mgrP11;
}

}  // namespace

void SetP11CommandLineModule(const std::string& path) { CommandLineModule() = path; }

std::string P11ModulePath() { return keydesk::ResolveTokenModule(CommandLineModule()).path; }

bool mgrCPKCS11::Initialize() {
    if (!Load(P11ModulePath().c_str())) return false;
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

VendorExtensionTable* GetP11AuxFunc() {
    mgrCPKCS11& b = TheBinding();
    return b.functionList != nullptr ? b.auxFunctionList : nullptr;
}
