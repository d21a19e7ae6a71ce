// A minimal token library for the bridge handle's start-up: it records how
// C_Initialize was called and answers as INIT_PROBE_MODE says ("cantlock":
// CKR_CANT_LOCK to the system's locks, "badargs": CKR_ARGUMENTS_BAD to any
// argument; otherwise CKR_OK). It has no slots.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "pkcs11.h"
#include "vendor_table.h"

namespace {

std::mutex g_mutex;
std::vector<long> g_calls;  // per call: -1 for the NULL argument, else the flags
bool g_initialized = false;

CK_RV Initialize(CK_VOID_PTR arg) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto* args = static_cast<CK_C_INITIALIZE_ARGS*>(arg);
    g_calls.push_back(args == nullptr ? -1 : static_cast<long>(args->flags));
    const char* mode = std::getenv("INIT_PROBE_MODE");
    const std::string m = mode != nullptr ? mode : "";
    if (g_initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    if (args != nullptr && m == "badargs") return CKR_ARGUMENTS_BAD;
    if (args != nullptr && m == "cantlock" && (args->flags & CKF_OS_LOCKING_OK) != 0 && args->CreateMutex == nullptr)
        return CKR_CANT_LOCK;
    g_initialized = true;
    return CKR_OK;
}

CK_RV Finalize(CK_VOID_PTR) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_initialized = false;
    return CKR_OK;
}

CK_RV GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR, CK_ULONG_PTR count) {
    *count = 0;
    return CKR_OK;
}

CK_FUNCTION_LIST MakeList() {
    CK_FUNCTION_LIST l;
    std::memset(&l, 0, sizeof l);
    l.version = {2, 40};
    l.C_Initialize = Initialize;
    l.C_Finalize = Finalize;
    l.C_GetSlotList = GetSlotList;
    return l;
}

CK_FUNCTION_LIST g_list = MakeList();
VendorExtensionTable g_aux{};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    *list = &g_list;
    return CKR_OK;
}

__attribute__((visibility("default"))) CK_RV E_GetAuxFunctionList(VendorExtensionTable** table) {
    *table = &g_aux;
    return CKR_OK;
}

// For the tests: the C_Initialize calls so far, and forget them.
__attribute__((visibility("default"))) std::size_t InitProbeCalls(long* out, std::size_t max) {
    std::lock_guard<std::mutex> lock(g_mutex);
    const std::size_t n = g_calls.size();
    for (std::size_t i = 0; i < n && i < max; ++i) out[i] = g_calls[i];
    g_calls.clear();
    return n;
}
}
