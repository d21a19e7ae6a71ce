// Client-side helpers for talking to a PKCS#11 module through its real entry
// points: the loaded module, a session, owning attribute templates and the
// two-call attribute read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkcs11.h"
#include "token_module.h"
#include "vendor_table.h"

namespace keydesk::test {

using Bytes = std::vector<std::uint8_t>;

// A PKCS#11 module loaded with dlopen(RTLD_NOW): takes C_GetFunctionList and,
// when the module has it, E_GetAuxFunctionList; calls C_Initialize(nullptr)
// (or with the given arguments). The destructor calls C_Finalize and dlclose.
//
// dlopen counts references: two P11Module objects for the same path share one
// module, so the second one's C_Initialize answers
// CKR_CRYPTOKI_ALREADY_INITIALIZED. Use one per process and path.
class P11Module {
public:
    explicit P11Module(const std::string& path, CK_C_INITIALIZE_ARGS* initArgs = nullptr);
    ~P11Module();
    P11Module(const P11Module&) = delete;
    P11Module& operator=(const P11Module&) = delete;

    // Loaded, function list taken and C_Initialize answered CKR_OK.
    bool ok() const { return module_.functionList != nullptr && initRv_ == CKR_OK; }
    // Why not ok(): dlopen error, missing symbol or the C_Initialize value.
    const std::string& error() const { return error_; }
    CK_RV initializeResult() const { return initRv_; }

    CK_FUNCTION_LIST_PTR fn() const { return module_.functionList; }
    // The vendor table, or null when the module has none.
    VendorExtensionTable* aux() const { return module_.auxFunctionList; }
    void* handle() const { return module_.libHandle; }

    // Calls C_Finalize now (the destructor then only unloads). For tests of
    // what C_Finalize does to other threads.
    CK_RV Finalize();

    // Slot IDs from C_GetSlotList (tokenPresent as given); empty on failure.
    std::vector<CK_SLOT_ID> Slots(bool tokenPresent = false) const;

private:
    keydesk::TokenModule module_;  // the same owning type keydesk's core uses
    CK_RV initRv_ = CKR_GENERAL_ERROR;
    bool initialized_ = false;
    std::string error_;
};

// An attribute template that owns its values, so the CK_ATTRIBUTE entries
// never point at freed memory. Copyable; data() rebuilds the array.
class AttributeTemplate {
public:
    AttributeTemplate() = default;
    AttributeTemplate& AddULong(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
    AttributeTemplate& AddBool(CK_ATTRIBUTE_TYPE type, bool value);
    AttributeTemplate& AddString(CK_ATTRIBUTE_TYPE type, const std::string& value);
    AttributeTemplate& AddBytes(CK_ATTRIBUTE_TYPE type, const Bytes& value);
    // An entry with pValue = NULL and the given length (length queries, or a
    // deliberately absent value).
    AttributeTemplate& AddNull(CK_ATTRIBUTE_TYPE type, CK_ULONG length = 0);

    CK_ATTRIBUTE_PTR data();
    CK_ULONG size() const { return static_cast<CK_ULONG>(entries_.size()); }

private:
    struct Entry {
        CK_ATTRIBUTE_TYPE type;
        Bytes value;
        bool null;
        CK_ULONG nullLength;
    };
    std::vector<Entry> entries_;
    std::vector<CK_ATTRIBUTE> attrs_;
};

class P11Session;

// What GetAttribute read.
struct AttributeValue {
    CK_RV rv = CKR_GENERAL_ERROR;  // of the last C_GetAttributeValue call
    CK_ULONG length = 0;           // as the module reported it (may be CK_UNAVAILABLE_INFORMATION)
    Bytes value;                   // filled only when rv == CKR_OK
    bool ok() const { return rv == CKR_OK; }
    std::string AsString() const { return std::string(value.begin(), value.end()); }
    // The value as CK_ULONG; 0 when it is not CK_ULONG-sized.
    CK_ULONG AsULong() const;
    bool AsBool() const { return value.size() == 1 && value[0] != 0; }
};

// C_GetAttributeValue for one attribute, asking the length first and then
// reading into a buffer of that size.
AttributeValue GetAttribute(const P11Session& session, CK_OBJECT_HANDLE object,
                            CK_ATTRIBUTE_TYPE type);

// An open session on one slot, closed by the destructor.
class P11Session {
public:
    P11Session(const P11Module& module, CK_SLOT_ID slot,
               CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION);
    ~P11Session();
    P11Session(const P11Session&) = delete;
    P11Session& operator=(const P11Session&) = delete;

    bool ok() const { return openRv_ == CKR_OK; }
    CK_RV openResult() const { return openRv_; }
    CK_SESSION_HANDLE handle() const { return handle_; }
    CK_FUNCTION_LIST_PTR fn() const { return fn_; }
    CK_SLOT_ID slot() const { return slot_; }

    // Logs in with a PIN the test expects to be right. A refused PIN
    // (CKR_PIN_INCORRECT, _INVALID, _LEN_RANGE, _LOCKED) is remembered for
    // this state directory, slot and user type: every later Login with that
    // PIN answers CKR_PIN_INCORRECT at once without reaching the token, so a
    // wrong fixture never uses up the token's tries. Whether code under test
    // retries a PIN is therefore told by the token's try counter, never by
    // this answer. To test wrong PINs on purpose, call fn()->C_Login directly.
    CK_RV Login(CK_USER_TYPE userType, const std::string& pin);
    CK_RV Logout();

    // C_FindObjectsInit / C_FindObjects (in batches) / C_FindObjectsFinal,
    // the last always. *rv (when given) receives the first failure or CKR_OK.
    std::vector<CK_OBJECT_HANDLE> FindObjects(AttributeTemplate tmpl, CK_RV* rv = nullptr) const;
    std::vector<CK_OBJECT_HANDLE> FindObjects(CK_RV* rv = nullptr) const {
        return FindObjects(AttributeTemplate(), rv);
    }

    // C_CreateObject; *object receives the handle.
    CK_RV CreateObject(AttributeTemplate tmpl, CK_OBJECT_HANDLE* object) const;

    // C_SignInit + C_Sign (length query, then the signature).
    CK_RV Sign(CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key, const Bytes& data,
               Bytes* signature) const;

private:
    CK_FUNCTION_LIST_PTR fn_;
    CK_SLOT_ID slot_;
    CK_SESSION_HANDLE handle_ = CK_INVALID_HANDLE;
    CK_RV openRv_ = CKR_GENERAL_ERROR;
};

// The token's label from C_GetTokenInfo with its trailing blanks removed;
// "<unreadable>" when the call fails.
std::string TokenLabelOf(CK_FUNCTION_LIST_PTR fn, CK_SLOT_ID slot);

// A readable name for a CK_RV in failure messages ("CKR_PIN_INCORRECT", or hex).
std::string RvName(CK_RV rv);

}  // namespace keydesk::test
