#include "PKCSHandle.h"

#include <dlfcn.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "token_library.h"

PKCS_Handle* pkcs11_handle = nullptr;

namespace {

void Wait(std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }

// A size that stands for "no value": 0, the 32-bit marker, or the
// CK_UNAVAILABLE_INFORMATION of this platform's CK_ULONG.
bool NoValue(CK_ULONG size) {
    return size == 0 || size == 0xFFFFFFFFUL || size == CK_UNAVAILABLE_INFORMATION;
}

}  // namespace

PKCS_Handle* PKCS_Handle::getInstance() {
    if (pkcs11_handle == nullptr) pkcs11_handle = new PKCS_Handle();
    return pkcs11_handle;
}

PKCS_Handle::~PKCS_Handle() {
    if (libHandle == nullptr) return;
    if (session != 0) functionList->C_CloseSession(session);
    if (previousSession != 0) functionList->C_CloseSession(previousSession);
    functionList->C_Finalize(nullptr);
    Unload();
}

void PKCS_Handle::Unload() {
    if (libHandle != nullptr) dlclose(libHandle);
    libHandle = nullptr;
    functionList = nullptr;
    auxFunctionList = nullptr;
    session = 0;
    previousSession = 0;
}

bool PKCS_Handle::Initialize() {
    if (libHandle != nullptr) return true;
    void* handle = dlopen(keydesk::TokenLibraryPath(), RTLD_NOW);
    if (handle == nullptr) return false;

    CK_FUNCTION_LIST_PTR list = nullptr;
    VendorExtensionTable* aux = nullptr;
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    auto getAux = reinterpret_cast<E_GetAuxFunctionList_t>(dlsym(handle, "E_GetAuxFunctionList"));
    bool ok = getList != nullptr && getList(&list) == CKR_OK && list != nullptr && getAux != nullptr;
    if (ok) {
        CK_RV rv = getAux(&aux);
        ok = rv == CKR_OK || aux != nullptr;
    }
    if (ok) {
        CK_RV rv = list->C_Initialize(nullptr);
        ok = rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED;
    }
    if (!ok) {
        dlclose(handle);
        return false;
    }
    libHandle = handle;
    functionList = list;
    auxFunctionList = aux;
    return true;
}

unsigned long PKCS_Handle::getTokenCount(int* count) {
    // The earlier session stays open until a newer one is: the login belongs
    // to the application and lasts while any of its sessions is open.
    if (session != 0) previousSession = session;
    session = 0;
    appData = 0;

    if (!Initialize() || libHandle == nullptr || functionList == nullptr || auxFunctionList == nullptr) {
        lastError = PKCS_HANDLE_NO_LIBRARY;
        return PKCS_HANDLE_NO_LIBRARY;
    }

    Wait(std::chrono::milliseconds(500));
    CK_ULONG slotCount = 0;
    CK_RV rv = functionList->C_GetSlotList(CK_TRUE, nullptr, &slotCount);
    if (rv != CKR_OK) {
        lastRv = rv;
        lastError = PKCS_HANDLE_NO_TOKEN;
        return PKCS_HANDLE_NO_TOKEN;
    }
    if (slotCount == 0) {
        Wait(std::chrono::milliseconds(500));
        rv = functionList->C_GetSlotList(CK_TRUE, nullptr, &slotCount);
        if (rv != CKR_OK) {
            lastRv = rv;
            lastError = PKCS_HANDLE_NO_TOKEN;
            return PKCS_HANDLE_NO_TOKEN;
        }
        if (slotCount == 0) {
            if (count != nullptr) *count = 0;
            return PKCS_HANDLE_NO_TOKEN;
        }
    }

    std::vector<CK_SLOT_ID> slots(slotCount);
    rv = functionList->C_GetSlotList(CK_TRUE, slots.data(), &slotCount);
    if (rv != CKR_OK) {
        lastRv = rv;
        lastError = PKCS_HANDLE_NO_TOKEN;
        return PKCS_HANDLE_NO_TOKEN;
    }
    // The token went away between the two queries: wait for it to come back.
    // Once the count is not 0 the list is read again, so the session is
    // opened on a slot ID the library gave and not on an unread entry.
    for (int tries = 0; slotCount == 0; ++tries) {
        if (tries == 5) {
            if (count != nullptr) *count = 0;
            return PKCS_HANDLE_NO_TOKEN;
        }
        Wait(std::chrono::seconds(1));
        CK_ULONG n = 0;
        if (functionList->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK || n == 0) continue;
        slots.assign(n, 0);
        if (functionList->C_GetSlotList(CK_TRUE, slots.data(), &n) == CKR_OK) slotCount = n;
    }

    rv = functionList->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, &appData, nullptr, &session);
    if (rv != CKR_OK) {
        session = 0;
        return PKCS_HANDLE_NO_SESSION;
    }
    if (previousSession != 0) {
        functionList->C_CloseSession(previousSession);
        previousSession = 0;
    }
    return PKCS_HANDLE_OK;
}

unsigned long PKCS_Handle::loginToken(const unsigned char* pin, unsigned long pinLen) {
    if (functionList == nullptr) return PKCS_HANDLE_LOGIN_FAILED;
    CK_RV rv = functionList->C_Login(session, CKU_USER, const_cast<CK_UTF8CHAR_PTR>(pin), pinLen);
    switch (rv) {
    case CKR_OK:
    case CKR_USER_ALREADY_LOGGED_IN:
        return PKCS_HANDLE_OK;
    case CKR_CANCEL:
        return PKCS_HANDLE_LOGIN_CANCEL;
    case CKR_PIN_LOCKED:
        return PKCS_HANDLE_PIN_LOCKED;
    case CKR_VENDOR_LOGIN_REFUSED:
        return PKCS_HANDLE_LOGIN_REFUSED;
    default:
        return PKCS_HANDLE_LOGIN_FAILED;
    }
}

bool PKCS_Handle::FindObjects(CK_ATTRIBUTE* templ, CK_ULONG templCount, CK_OBJECT_HANDLE* found,
                              CK_ULONG maxCount, CK_ULONG* foundCount) {
    *foundCount = 0;
    if (functionList->C_FindObjectsInit(session, templ, templCount) != CKR_OK) return false;
    CK_RV rv = functionList->C_FindObjects(session, found, maxCount, foundCount);
    functionList->C_FindObjectsFinal(session);  // in every case, so no search stays open
    return rv == CKR_OK;
}

PKCS_Handle::Read PKCS_Handle::ReadAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                                             std::vector<unsigned char>* value) {
    CK_ATTRIBUTE attr{type, nullptr, 0};
    if (functionList->C_GetAttributeValue(session, object, &attr, 1) != CKR_OK) return Read::Failed;
    if (NoValue(attr.ulValueLen)) return Read::Empty;
    value->assign(attr.ulValueLen + 1, 0);
    attr.pValue = value->data();
    if (functionList->C_GetAttributeValue(session, object, &attr, 1) != CKR_OK) return Read::Failed;
    if (attr.ulValueLen > value->size()) return Read::Failed;
    value->resize(attr.ulValueLen);
    return Read::Ok;
}

bool PKCS_Handle::FindCertificates(CK_OBJECT_HANDLE* found, CK_ULONG* count) {
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &certClass, sizeof certClass}};
    return FindObjects(templ, 1, found, kMaxCertificates, count) && *count > 0;
}

unsigned long PKCS_Handle::readTokenCertificate(unsigned char* buffer, unsigned long* length) {
    if (functionList == nullptr || buffer == nullptr || length == nullptr) return PKCS_HANDLE_FAILED;
    CK_OBJECT_HANDLE found[kMaxCertificates];
    CK_ULONG count = 0;
    if (!FindCertificates(found, &count)) return PKCS_HANDLE_FAILED;

    const unsigned long capacity = *length;
    unsigned long used = 0;
    std::vector<unsigned char> value;
    for (CK_ULONG i = 0; i < count; ++i) {
        Read r = ReadAttribute(found[i], CKA_VALUE, &value);
        if (r == Read::Failed) return PKCS_HANDLE_FAILED;
        if (r == Read::Empty) continue;
        // used + size must stay below capacity - 2; written without the
        // subtraction so that a capacity below 2 cannot wrap around.
        if (used + value.size() + 2 >= capacity) return PKCS_HANDLE_BUFFER_SMALL;
        std::memcpy(buffer + used, value.data(), value.size());
        used += value.size();
        if (i + 1 != count) {
            buffer[used++] = kCertSeparator;
            buffer[used++] = kCertSeparator;
        }
    }
    *length = used;
    return PKCS_HANDLE_OK;
}

unsigned long PKCS_Handle::generateSign(unsigned char keyId, const unsigned char* data, unsigned long dataLen,
                                        unsigned char* signature, unsigned long* signatureLen) {
    if (functionList == nullptr || signature == nullptr || signatureLen == nullptr) return PKCS_HANDLE_FAILED;
    CK_OBJECT_HANDLE found[kMaxCertificates];
    CK_ULONG count = 0;
    if (!FindCertificates(found, &count)) return PKCS_HANDLE_FAILED;
    if (keyId < kFirstKeyIdentifier) return PKCS_HANDLE_FAILED;
    const CK_ULONG position = keyId - kFirstKeyIdentifier;
    if (position >= count) return PKCS_HANDLE_FAILED;

    std::vector<unsigned char> id;
    if (ReadAttribute(found[position], CKA_ID, &id) != Read::Ok) return PKCS_HANDLE_FAILED;

    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_ID, id.data(), id.size()}};
    // Up to two, so that two keys with one CKA_ID are seen and refused.
    CK_OBJECT_HANDLE keys[2];
    CK_ULONG keyCount = 0;
    if (!FindObjects(templ, 2, keys, 2, &keyCount) || keyCount != 1) return PKCS_HANDLE_FAILED;

    // The key's type picks the mechanism: an EC key signs the digest with
    // CKM_ECDSA, any other key with CKM_RSA_PKCS.
    CK_KEY_TYPE keyType = CKK_RSA;
    CK_ATTRIBUTE typeAttr{CKA_KEY_TYPE, &keyType, sizeof keyType};
    if (functionList->C_GetAttributeValue(session, keys[0], &typeAttr, 1) != CKR_OK) return PKCS_HANDLE_FAILED;
    CK_MECHANISM mechanism{keyType == CKK_EC ? CKM_ECDSA : CKM_RSA_PKCS, nullptr, 0};
    if (functionList->C_SignInit(session, &mechanism, keys[0]) != CKR_OK) return PKCS_HANDLE_FAILED;
    CK_ULONG sigLen = *signatureLen;
    if (functionList->C_Sign(session, const_cast<CK_BYTE_PTR>(data), dataLen, signature, &sigLen) != CKR_OK)
        return PKCS_HANDLE_FAILED;
    *signatureLen = sigLen;
    return PKCS_HANDLE_OK;
}
