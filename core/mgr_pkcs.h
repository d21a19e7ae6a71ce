// Binding of keydesk to the token's PKCS#11 library.
#pragma once

#include <string>

#include "pkcs11.h"
#include "token_module.h"
#include "vendor_table.h"

#include <string>

// The absolute path the token maker installs the library at. What is actually
// loaded is P11ModulePath() (module_choice.h says in which order --module,
// KEYDESK_TOKEN_LIBRARY, the user's choice and the compiled-in default count).
extern const char* const NG_MGR_PKLIB_IMAGE_PATH_SYS;

// --module PATH of this run (empty: not given). Set before the library is bound.
void SetP11CommandLineModule(const std::string& path);
// The module this process binds (and each slot loads): while a library is
// bound, that library's path; otherwise the one module_choice.h's order gives.
std::string P11ModulePath();

// The library binding: the loaded library with both tables (libHandle,
// functionList, auxFunctionList, from keydesk::TokenModule). The process uses
// one object (behind GetP11Func), which is never destroyed, so a watcher
// thread still inside the library at exit keeps running code that is mapped;
// tests may build their own, which unload when destroyed.
class mgrCPKCS11 : public keydesk::TokenModule {
public:
    // Loads the library, takes both tables and calls C_Initialize with
    // CKF_OS_LOCKING_OK (the null argument when the library answers
    // CKR_CANT_LOCK): the GUI thread and both watchers call it.
    // Steps whose field is already set are skipped; C_Initialize runs on every
    // call. Any failure returns false (CKR_CRYPTOKI_ALREADY_INITIALIZED too).
    // A library that does not export E_GetAuxFunctionList at all is bound
    // without a vendor table (standard mode); one that exports it and fails
    // to hand it out is refused.
    bool Initialize();
    // C_Finalize(NULL) when bound, then unloads the library. Returns true.
    bool Finalize();
    VendorExtensionTable* GetP11AuxFunc() { return auxFunctionList; }
    // The dynamic loader's reason when the last Initialize could not load the
    // library at all; empty otherwise.
    std::string loadError;
};

// True when the loaded library exports E_GetAuxFunctionList, the maker's
// vendor table. Without it keydesk runs on standard PKCS#11 alone.
bool ExportsVendorTable(const keydesk::TokenModule& module);

// The process-wide function list every standard PKCS#11 call goes through.
// Set once at start-up (before any watcher thread starts) from GetP11Func().
extern CK_FUNCTION_LIST* p11Func;

// Binds the process's library (mgrCPKCS11::Initialize on the singleton);
// returns the function list or null.
CK_FUNCTION_LIST* GetP11Func();
// Why the process's library could not be loaded at all (the loader's
// message), after GetP11Func failed; empty when it was loaded.
std::string GetP11LoadError();
// The vendor table of the process's binding while it is bound, else null.
// Never loads anything.
VendorExtensionTable* GetP11AuxFunc();
// True while a library is bound (p11Func set) whose binding found no vendor
// table (standard mode): only what standard PKCS#11 offers is shown.
bool IsStandardMode();
