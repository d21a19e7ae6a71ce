#include "mgr_pkcs.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "module_choice.h"

const char* const NG_MGR_PKLIB_IMAGE_PATH_SYS = "/usr/local/lib/libmorwen.1.0.0.dylib";

CK_FUNCTION_LIST* p11Func = nullptr;

namespace {
// Whether the library last bound gives no vendor table. A test may bind
// with a binding of its own; what counts is the library actually bound.
std::atomic<bool> g_boundWithoutVendorTable{false};
}  // namespace

namespace {

std::string& CommandLineModule() {
    static auto* path = new std::string;  // never destroyed, like the binding
    return *path;
}

// The path of the library last bound (empty while none is): slots that
// appear later load that same library, even when the user has chosen
// another one for the next start meanwhile.
std::mutex g_boundPathLock;
std::string& BoundPath() {
    static auto* path = new std::string;
    return *path;
}

void SetBoundPath(const std::string& path) {
    std::lock_guard<std::mutex> guard(g_boundPathLock);
    BoundPath() = path;
}

mgrCPKCS11& TheBinding() {
    // Never destroyed: static destruction at exit must not unload a library
    // that the monitor thread may still be blocked in.
    static mgrCPKCS11* mgrP11 = new mgrCPKCS11;
    return *mgrP11;
}

}  // namespace

void SetP11CommandLineModule(const std::string& path) { CommandLineModule() = path; }

std::string P11ModulePath() {
    {
        std::lock_guard<std::mutex> guard(g_boundPathLock);
        if (!BoundPath().empty()) return BoundPath();
    }
    return keydesk::ResolveTokenModule(CommandLineModule()).path;
}

bool mgrCPKCS11::Initialize() {
    loadError.clear();
    const std::string path = P11ModulePath();
    if (!Load(path.c_str(), &loadError)) return false;
    if (TakeFunctionList() != CKR_OK) {
        loadError = "it hands out no PKCS#11 function list (C_GetFunctionList)";
        // A table taken from the unloaded image would dangle: Unload clears both.
        Unload();
        return false;
    }
    // A library without the vendor table runs in standard mode. One that has
    // it but cannot hand it out stays refused (the library stays loaded and
    // functionList set).
    if (ExportsVendorTable(*this) && TakeAuxFunctionList() != CKR_OK) {
        loadError = "it does not hand out its vendor table (E_GetAuxFunctionList)";
        return false;
    }
    const CK_RV rv = InitializeForThreads(functionList);
    if (rv == CKR_OK) {
        g_boundWithoutVendorTable = auxFunctionList == nullptr;
        SetBoundPath(path);
        return true;
    }
    char text[64];
    std::snprintf(text, sizeof text, "C_Initialize answered 0x%08lX", static_cast<unsigned long>(rv));
    loadError = text;
    // Cleared as well: the table belongs to the image unloaded here, and a
    // later Initialize must take it afresh.
    Unload();
    return false;
}

bool mgrCPKCS11::Finalize() {
    if (functionList != nullptr) functionList->C_Finalize(nullptr);
    if (libHandle != nullptr) SetBoundPath(std::string());
    Unload();
    return true;
}

bool ExportsVendorTable(const keydesk::TokenModule& module) {
    return module.libHandle != nullptr && dlsym(module.libHandle, "E_GetAuxFunctionList") != nullptr;
}

bool IsStandardMode() { return p11Func != nullptr && g_boundWithoutVendorTable.load(); }

CK_FUNCTION_LIST* GetP11Func() {
    mgrCPKCS11& b = TheBinding();
    return b.Initialize() ? b.functionList : nullptr;
}

std::string GetP11LoadError() { return TheBinding().loadError; }

VendorExtensionTable* GetP11AuxFunc() {
    mgrCPKCS11& b = TheBinding();
    return b.functionList != nullptr ? b.auxFunctionList : nullptr;
}
