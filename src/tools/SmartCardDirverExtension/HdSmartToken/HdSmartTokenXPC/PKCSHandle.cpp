#include "PKCSHandle.h"

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "module_choice.h"
#include "token_module.h"

PKCS_Handle* pkcs11_handle = nullptr;

namespace {

std::atomic<std::int64_t> g_waitedNs{0};

void Wait(std::chrono::milliseconds ms) {
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(ms);
    g_waitedNs += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

// A size that stands for "no value": 0, the 32-bit marker, or the
// CK_UNAVAILABLE_INFORMATION of this platform's CK_ULONG.
bool NoValue(CK_ULONG size) {
    return size == 0 || size == 0xFFFFFFFFUL || size == CK_UNAVAILABLE_INFORMATION;
}

}  // namespace

std::chrono::nanoseconds PKCS_Handle::TimeWaited() { return std::chrono::nanoseconds(g_waitedNs.load()); }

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
    // The library keydesk would load: the environment's, else the user's choice.
    void* handle = dlopen(keydesk::ResolveTokenModule("").path.c_str(), RTLD_NOW);
    if (handle == nullptr) return false;

    CK_FUNCTION_LIST_PTR list = nullptr;
    VendorExtensionTable* aux = nullptr;
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    auto getAux = reinterpret_cast<E_GetAuxFunctionList_t>(dlsym(handle, "E_GetAuxFunctionList"));
    bool ok = getList != nullptr && getList(&list) == CKR_OK && list != nullptr;
    // Without the vendor entry the library is another maker's module: the
    // handle uses only standard calls, none of which needs the table. With
    // it, the maker's library must hand the table out.
    if (ok && getAux != nullptr) {
        CK_RV rv = getAux(&aux);
        ok = rv == CKR_OK || aux != nullptr;
    }
    if (ok) {
        // The service calls the library from more than one thread (one turn
        // at a time, but not always the same thread).
        CK_RV rv = keydesk::TokenModule::InitializeForThreads(list);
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

void PKCS_Handle::LoginEnded() {
    loggedIn_ = false;
    ++loginEpoch_;
}

bool PKCS_Handle::SessionStillUsable(CK_SLOT_ID firstSlot) {
    if (previousSession == 0) return false;
    CK_SESSION_INFO info{};
    if (functionList->C_GetSessionInfo(previousSession, &info) != CKR_OK) {
        // The token went away (and may be back): its sessions and the login
        // with them are gone. Closed before a new one is opened, so that a
        // handle number the library gives again is never closed by mistake.
        functionList->C_CloseSession(previousSession);
        previousSession = 0;
        LoginEnded();
        return false;
    }
    const bool user = info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS;
    if (loggedIn_ && !user) LoginEnded();  // logged out meanwhile (expiry)
    if (!loggedIn_ && user) loggedIn_ = true;
    return info.slotID == firstSlot && (info.flags & CKF_RW_SESSION) != 0;
}

unsigned long PKCS_Handle::getTokenCount(int* count) {
    // The earlier session stays open until a newer one is: the login belongs
    // to the application and lasts while any of its sessions is open.
    if (session != 0) previousSession = session;
    session = 0;
    appData = 0;

    if (!Initialize() || libHandle == nullptr || functionList == nullptr) {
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

    // The session of the last command serves again while it stands: opening
    // one per command cost more than the signature itself.
    if (SessionStillUsable(slots[0])) {
        session = previousSession;
        previousSession = 0;
        return PKCS_HANDLE_OK;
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
    // Still logged in after the old session went: the login belongs to the
    // application, not to a session.
    CK_SESSION_INFO info{};
    const bool user = functionList->C_GetSessionInfo(session, &info) == CKR_OK &&
                      (info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS);
    if (loggedIn_ && !user) LoginEnded();
    return PKCS_HANDLE_OK;
}

unsigned long PKCS_Handle::loginToken(const unsigned char* pin, unsigned long pinLen) {
    if (functionList == nullptr) return PKCS_HANDLE_LOGIN_FAILED;
    // The driver pads the PIN to 8 bytes with 0xFF, which the maker's library
    // takes off itself; another maker's module gets the PIN as typed (0xFF is
    // never part of UTF-8 text).
    if (standardMode()) {
        while (pinLen > 0 && pin[pinLen - 1] == 0xFF) --pinLen;
    }
    switch (LoginProvingPin(pin, pinLen)) {
    case CKR_OK:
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

CK_RV PKCS_Handle::LoginProvingPin(const unsigned char* pin, unsigned long pinLen) {
    // A login of an earlier command says nothing about this PIN, and PKCS#11
    // has no way to check a PIN beside a login, so that login ends first and
    // this PIN has to open a new one (a wrong one then fails and counts a
    // try). Ended before the C_Login rather than after its
    // CKR_USER_ALREADY_LOGGED_IN, so that the token checks the PIN once. The
    // right PIN opens the login again at once and it goes on for everyone
    // who proved it; a wrong one ends it, and every client is asked for its
    // PIN again. Still logged in after the logout: not proven.
    const bool wasLoggedIn = loggedIn_;
    auto login = [&] { return functionList->C_Login(session, CKU_USER, const_cast<CK_UTF8CHAR_PTR>(pin), pinLen); };
    if (wasLoggedIn) functionList->C_Logout(session);
    CK_RV rv = login();
    if (rv == CKR_USER_ALREADY_LOGGED_IN && !wasLoggedIn) {
        // Logged in without this handle knowing (its state was stale).
        functionList->C_Logout(session);
        rv = login();
    }
    if (rv == CKR_OK) {
        loggedIn_ = true;
        return rv;
    }
    if (wasLoggedIn || rv == CKR_USER_ALREADY_LOGGED_IN) LoginEnded();
    return rv == CKR_USER_ALREADY_LOGGED_IN ? CKR_GENERAL_ERROR : rv;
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
    listedIds_.clear();
    if (!FindCertificates(found, &count)) return PKCS_HANDLE_FAILED;

    const unsigned long capacity = *length;
    unsigned long used = 0;
    std::vector<unsigned char> value;
    std::vector<std::vector<unsigned char>> ids;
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
        // The key of the certificate at this place of the list: a skipped
        // certificate without value takes no place, so the identifiers keep
        // counting what the reader of the list sees.
        ids.emplace_back();
        if (ReadAttribute(found[i], CKA_ID, &ids.back()) != Read::Ok) ids.back().clear();
    }
    *length = used;
    listedIds_ = std::move(ids);
    return PKCS_HANDLE_OK;
}

bool PKCS_Handle::KeyIdToCkaId(unsigned char keyId, std::vector<unsigned char>* id) {
    if (keyId < kFirstKeyIdentifier) return false;
    const CK_ULONG position = keyId - kFirstKeyIdentifier;
    if (publishedIds_ != nullptr) {
        // The certificate the caller published under this identifier, whatever
        // the search gives now (a private certificate appears after login, a
        // certificate may have been added or deleted since).
        if (position >= publishedIds_->size()) return false;
        *id = (*publishedIds_)[position];
        return !id->empty();
    }
    CK_OBJECT_HANDLE found[kMaxCertificates];
    CK_ULONG count = 0;
    if (!FindCertificates(found, &count) || position >= count) return false;
    return ReadAttribute(found[position], CKA_ID, id) == Read::Ok;
}

unsigned long PKCS_Handle::generateSign(unsigned char keyId, const unsigned char* data, unsigned long dataLen,
                                        unsigned char* signature, unsigned long* signatureLen) {
    if (functionList == nullptr || signature == nullptr || signatureLen == nullptr) return PKCS_HANDLE_FAILED;
    std::vector<unsigned char> id;
    if (!KeyIdToCkaId(keyId, &id)) return PKCS_HANDLE_FAILED;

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
