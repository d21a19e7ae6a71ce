/*
 * Drives a PKCS#11 module through its function list. P11Module loads the library and initializes
 * it, P11Session copies the function list pointer and opens a session on one slot, and the
 * session's methods pass AttributeTemplate arrays to the module. A session must therefore be
 * destroyed before its module, which finalizes and unloads the code behind that pointer. Slot
 * lists, attribute values and signatures are fetched in two calls, first for the length and then
 * for the data. Refused PINs are remembered for the whole process, across sessions.
 */
#include "support/p11.h"

#include <dlfcn.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <tuple>

namespace keydesk::test {

P11Module::P11Module(const std::string& path, CK_C_INITIALIZE_ARGS* initArgs) {
    std::string why;
    if (!module_.Load(path.c_str(), &why)) {
        error_ = "dlopen: " + why;
        return;
    }
    CK_RV rv = module_.TakeFunctionList();
    if (rv == CKR_FUNCTION_NOT_SUPPORTED) {
        error_ = "no C_GetFunctionList in " + path;
        return;
    }
    if (rv != CKR_OK) {
        error_ = "C_GetFunctionList: " + RvName(rv);
        return;
    }
    module_.TakeAuxFunctionList();  // optional: aux() stays null without it
    initRv_ = fn()->C_Initialize(initArgs);
    // Only an object whose own C_Initialize succeeded may finalize. One told
    // CKR_CRYPTOKI_ALREADY_INITIALIZED leaves the library to whoever started it.
    initialized_ = initRv_ == CKR_OK;
    if (!initialized_) error_ = "C_Initialize: " + RvName(initRv_);
}

P11Module::~P11Module() {
    if (initialized_ && fn() != nullptr) fn()->C_Finalize(nullptr);
}

CK_RV P11Module::Finalize() {
    if (!initialized_ || fn() == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
    // Cleared before the call, so the destructor does not finalize again even if C_Finalize fails.
    initialized_ = false;
    return fn()->C_Finalize(nullptr);
}

std::vector<CK_SLOT_ID> P11Module::Slots(bool tokenPresent) const {
    std::vector<CK_SLOT_ID> slots;
    if (!ok()) return slots;
    CK_ULONG count = 0;
    if (fn()->C_GetSlotList(tokenPresent ? CK_TRUE : CK_FALSE, nullptr, &count) != CKR_OK) return {};
    slots.resize(count);
    if (count == 0) return slots;
    if (fn()->C_GetSlotList(tokenPresent ? CK_TRUE : CK_FALSE, slots.data(), &count) != CKR_OK)
        return {};
    // The second call may report fewer slots than the first. If more appeared in between, the
    // buffer is too small and the result is empty.
    slots.resize(count);
    return slots;
}

// --- AttributeTemplate ---

AttributeTemplate& AttributeTemplate::AddULong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    Bytes b(sizeof value);
    std::memcpy(b.data(), &value, sizeof value);
    entries_.push_back({type, std::move(b), false, 0});
    return *this;
}

AttributeTemplate& AttributeTemplate::AddBool(CK_ATTRIBUTE_TYPE type, bool value) {
    entries_.push_back({type, Bytes{static_cast<std::uint8_t>(value ? CK_TRUE : CK_FALSE)}, false, 0});
    return *this;
}

AttributeTemplate& AttributeTemplate::AddString(CK_ATTRIBUTE_TYPE type, const std::string& value) {
    entries_.push_back({type, Bytes(value.begin(), value.end()), false, 0});
    return *this;
}

AttributeTemplate& AttributeTemplate::AddBytes(CK_ATTRIBUTE_TYPE type, const Bytes& value) {
    entries_.push_back({type, value, false, 0});
    return *this;
}

AttributeTemplate& AttributeTemplate::AddNull(CK_ATTRIBUTE_TYPE type, CK_ULONG length) {
    entries_.push_back({type, Bytes(), true, length});
    return *this;
}

// The array points into entries_, so it is good until the template is changed or destroyed or
// data() runs again. size() counts entries_, not attrs_, so the two may be evaluated in either
// order within one call.
CK_ATTRIBUTE_PTR AttributeTemplate::data() {
    attrs_.clear();
    for (auto& e : entries_) {
        CK_ATTRIBUTE a;
        a.type = e.type;
        if (e.null) {
            a.pValue = nullptr;
            a.ulValueLen = e.nullLength;
        } else {
            // A zero-length value still gets a valid pointer.
            a.pValue = e.value.empty() ? static_cast<void*>(&e.nullLength) : e.value.data();
            a.ulValueLen = static_cast<CK_ULONG>(e.value.size());
        }
        attrs_.push_back(a);
    }
    return attrs_.empty() ? nullptr : attrs_.data();
}

CK_ULONG AttributeValue::AsULong() const {
    CK_ULONG v = 0;
    if (value.size() == sizeof v) std::memcpy(&v, value.data(), sizeof v);
    return v;
}

AttributeValue GetAttribute(const P11Session& session, CK_OBJECT_HANDLE object,
                            CK_ATTRIBUTE_TYPE type) {
    AttributeValue result;
    // A null pValue asks for the length only. An 8-byte value gives length 8, then a second call
    // fills 8 bytes; a length of 0 ends after the first call with rv still CKR_OK.
    CK_ATTRIBUTE a{type, nullptr, 0};
    result.rv = session.fn()->C_GetAttributeValue(session.handle(), object, &a, 1);
    result.length = a.ulValueLen;
    if (result.rv != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
        if (result.rv == CKR_OK) result.rv = CKR_GENERAL_ERROR;  // OK with unavailable length is wrong
        return result;
    }
    result.value.resize(a.ulValueLen);
    a.pValue = result.value.empty() ? nullptr : result.value.data();
    if (a.pValue == nullptr) return result;  // empty value: nothing more to read
    result.rv = session.fn()->C_GetAttributeValue(session.handle(), object, &a, 1);
    result.length = a.ulValueLen;
    // The second answer may be shorter, and the value is cut to it. A failure or a larger length
    // leaves the value empty.
    if (result.rv == CKR_OK && a.ulValueLen <= result.value.size())
        result.value.resize(a.ulValueLen);
    else
        result.value.clear();
    return result;
}

// --- P11Session ---

P11Session::P11Session(const P11Module& module, CK_SLOT_ID slot, CK_FLAGS flags)
    : fn_(module.fn()), slot_(slot) {
    if (fn_ == nullptr) {
        openRv_ = CKR_CRYPTOKI_NOT_INITIALIZED;
        return;
    }
    openRv_ = fn_->C_OpenSession(slot, flags, nullptr, nullptr, &handle_);
    if (openRv_ != CKR_OK) handle_ = CK_INVALID_HANDLE;
}

P11Session::~P11Session() {
    if (openRv_ == CKR_OK) fn_->C_CloseSession(handle_);
}

namespace {

std::mutex refusedMutex;
// (state directory, slot, user type, PIN digest) of PINs a token refused.
std::set<std::tuple<std::string, CK_SLOT_ID, CK_USER_TYPE, std::string>> refused;

// Returns the raw 32 bytes of SHA-256, so the set of refused PINs holds none in plain text.
std::string PinDigest(const std::string& pin) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(pin.data()), pin.size(), md);
    return std::string(reinterpret_cast<char*>(md), sizeof md);
}

}  // namespace

CK_RV P11Session::Login(CK_USER_TYPE userType, const std::string& pin) {
    const char* dir = std::getenv("SIMTOKEN_DIR");
    // All four parts must match for a PIN to be held back, so another state directory or user type
    // starts afresh. An unset SIMTOKEN_DIR counts as an empty one.
    auto key = std::make_tuple(std::string(dir ? dir : ""), slot_, userType, PinDigest(pin));
    {
        std::lock_guard<std::mutex> lock(refusedMutex);
        if (refused.count(key) != 0) return CKR_PIN_INCORRECT;
    }
    std::vector<CK_UTF8CHAR> buf(pin.begin(), pin.end());
    CK_RV rv = fn_->C_Login(handle_, userType, buf.empty() ? nullptr : buf.data(),
                            static_cast<CK_ULONG>(buf.size()));
    // Overwrites this local copy only; the caller's string keeps the PIN.
    std::fill(buf.begin(), buf.end(), 0);
    // Other failures, such as CKR_USER_ALREADY_LOGGED_IN, say nothing against the PIN and are not
    // remembered.
    if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE ||
        rv == CKR_PIN_LOCKED) {
        std::lock_guard<std::mutex> lock(refusedMutex);
        refused.insert(key);
    }
    return rv;
}

CK_RV P11Session::Logout() { return fn_->C_Logout(handle_); }

// tmpl is taken by value because data() rebuilds its array. An empty template passes null and 0,
// which matches every object the session can see.
std::vector<CK_OBJECT_HANDLE> P11Session::FindObjects(AttributeTemplate tmpl, CK_RV* rv) const {
    std::vector<CK_OBJECT_HANDLE> found;
    CK_RV r = fn_->C_FindObjectsInit(handle_, tmpl.data(), tmpl.size());
    if (r != CKR_OK) {
        if (rv) *rv = r;
        return found;
    }
    CK_OBJECT_HANDLE batch[64];
    while (true) {
        CK_ULONG n = 0;
        r = fn_->C_FindObjects(handle_, batch, 64, &n);
        // A short batch does not end the search, an empty one does: 150 objects arrive as 64, 64
        // and 22, then 0. On an error, the handles found so far are still returned.
        if (r != CKR_OK || n == 0) break;
        found.insert(found.end(), batch, batch + n);
    }
    // Runs even after an error, since an open search would make the next C_FindObjectsInit answer
    // CKR_OPERATION_ACTIVE. Its own failure is reported only if the search worked.
    CK_RV fin = fn_->C_FindObjectsFinal(handle_);
    if (r == CKR_OK) r = fin;
    if (rv) *rv = r;
    return found;
}

CK_RV P11Session::CreateObject(AttributeTemplate tmpl, CK_OBJECT_HANDLE* object) const {
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    CK_RV rv = fn_->C_CreateObject(handle_, tmpl.data(), tmpl.size(), &h);
    if (object) *object = h;
    return rv;
}

CK_RV P11Session::Sign(CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key, const Bytes& data,
                       Bytes* signature) const {
    CK_MECHANISM mech{mechanism, nullptr, 0};
    CK_RV rv = fn_->C_SignInit(handle_, &mech, key);
    if (rv != CKR_OK) return rv;
    // C_Sign takes a non-const pointer, so it gets a copy.
    Bytes in(data);
    CK_ULONG len = 0;
    // A null signature pointer asks for the length and keeps the operation active, so the second
    // C_Sign needs no new C_SignInit. The length may be an upper bound, hence the resize
    // afterwards.
    rv = fn_->C_Sign(handle_, in.data(), static_cast<CK_ULONG>(in.size()), nullptr, &len);
    if (rv != CKR_OK) return rv;
    signature->assign(len, 0);
    rv = fn_->C_Sign(handle_, in.data(), static_cast<CK_ULONG>(in.size()), signature->data(), &len);
    if (rv == CKR_OK)
        signature->resize(len);
    else
        signature->clear();
    return rv;
}

std::string RvName(CK_RV rv) {
    switch (rv) {
// #x turns the constant's name into the returned string. A value without an entry goes to the hex
// form below, so 0x99 becomes 0x00000099.
#define RV(x) \
    case x:   \
        return #x;
        RV(CKR_OK)
        RV(CKR_CANCEL)
        RV(CKR_HOST_MEMORY)
        RV(CKR_SLOT_ID_INVALID)
        RV(CKR_GENERAL_ERROR)
        RV(CKR_FUNCTION_FAILED)
        RV(CKR_ARGUMENTS_BAD)
        RV(CKR_NO_EVENT)
        RV(CKR_ATTRIBUTE_READ_ONLY)
        RV(CKR_ATTRIBUTE_SENSITIVE)
        RV(CKR_ATTRIBUTE_TYPE_INVALID)
        RV(CKR_ATTRIBUTE_VALUE_INVALID)
        RV(CKR_DATA_LEN_RANGE)
        RV(CKR_DEVICE_ERROR)
        RV(CKR_DEVICE_MEMORY)
        RV(CKR_DEVICE_REMOVED)
        RV(CKR_FUNCTION_NOT_SUPPORTED)
        RV(CKR_KEY_HANDLE_INVALID)
        RV(CKR_KEY_SIZE_RANGE)
        RV(CKR_KEY_TYPE_INCONSISTENT)
        RV(CKR_MECHANISM_INVALID)
        RV(CKR_OBJECT_HANDLE_INVALID)
        RV(CKR_OPERATION_ACTIVE)
        RV(CKR_OPERATION_NOT_INITIALIZED)
        RV(CKR_PIN_INCORRECT)
        RV(CKR_PIN_INVALID)
        RV(CKR_PIN_LEN_RANGE)
        RV(CKR_PIN_LOCKED)
        RV(CKR_SESSION_CLOSED)
        RV(CKR_SESSION_HANDLE_INVALID)
        RV(CKR_SESSION_READ_ONLY)
        RV(CKR_SESSION_EXISTS)
        RV(CKR_SESSION_READ_ONLY_EXISTS)
        RV(CKR_SIGNATURE_INVALID)
        RV(CKR_TEMPLATE_INCOMPLETE)
        RV(CKR_TEMPLATE_INCONSISTENT)
        RV(CKR_TOKEN_NOT_PRESENT)
        RV(CKR_TOKEN_NOT_RECOGNIZED)
        RV(CKR_USER_ALREADY_LOGGED_IN)
        RV(CKR_USER_NOT_LOGGED_IN)
        RV(CKR_USER_PIN_NOT_INITIALIZED)
        RV(CKR_USER_TYPE_INVALID)
        RV(CKR_USER_ANOTHER_ALREADY_LOGGED_IN)
        RV(CKR_BUFFER_TOO_SMALL)
        RV(CKR_CRYPTOKI_NOT_INITIALIZED)
        RV(CKR_CRYPTOKI_ALREADY_INITIALIZED)
#undef RV
        default:
            break;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(rv));
    return buf;
}

}  // namespace keydesk::test

namespace keydesk::test {

std::string TokenLabelOf(CK_FUNCTION_LIST_PTR fn, CK_SLOT_ID slot) {
    CK_TOKEN_INFO info{};
    if (fn == nullptr || fn->C_GetTokenInfo(slot, &info) != CKR_OK) return "<unreadable>";
    // The label field is 32 bytes padded with blanks and has no terminating null, so its length is
    // given. "Test" with 28 blanks becomes "Test"; an all-blank label becomes empty.
    std::string label(reinterpret_cast<const char*>(info.label), sizeof info.label);
    while (!label.empty() && label.back() == ' ') label.pop_back();
    return label;
}

}  // namespace keydesk::test
