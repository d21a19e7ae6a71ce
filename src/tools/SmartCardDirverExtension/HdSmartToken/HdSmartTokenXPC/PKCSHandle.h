// The bridge service's one PKCS#11 handle: loads the token library, finds a
// token, logs in, reads the certificate list and signs.
#pragma once

#include <chrono>
#include <vector>

#include "pkcs11.h"
#include "vendor_table.h"

// Result codes of the operations (0 is success).
enum : unsigned long {
    PKCS_HANDLE_OK = 0,
    PKCS_HANDLE_FAILED = 1002,          // search, attribute read, key lookup or signing failed; no certificate
    PKCS_HANDLE_NO_TOKEN = 1003,        // no slot with a token, or the slot list cannot be read
    PKCS_HANDLE_NO_LIBRARY = 1005,      // the library cannot be loaded and initialised
    PKCS_HANDLE_BUFFER_SMALL = 1008,    // the certificates do not fit the caller's buffer
    PKCS_HANDLE_LOGIN_REFUSED = 1012,   // C_Login returned the vendor value 0x80466F87
    PKCS_HANDLE_LOGIN_CANCEL = 1013,    // C_Login returned CKR_CANCEL
    PKCS_HANDLE_PIN_LOCKED = 1014,      // C_Login returned CKR_PIN_LOCKED
    PKCS_HANDLE_LOGIN_FAILED = 1015,    // any other failed login
    PKCS_HANDLE_NO_SESSION = 8888,      // C_OpenSession failed
};

// Separator between two certificates of the list.
constexpr unsigned char kCertSeparator = 0x7C;
// The list holds at most this many certificates; key identifiers start at 16.
constexpr unsigned long kMaxCertificates = 10;
constexpr unsigned char kFirstKeyIdentifier = 16;

class PKCS_Handle {
public:
    // The single object of the process (pkcs11_handle), created on first use.
    static PKCS_Handle* getInstance();

    PKCS_Handle() = default;
    ~PKCS_Handle();
    PKCS_Handle(const PKCS_Handle&) = delete;
    PKCS_Handle& operator=(const PKCS_Handle&) = delete;

    // Loads and initialises the library unless it is loaded already. A
    // library without the maker's vendor table is taken in standard mode.
    bool Initialize();
    // Loaded without the maker's vendor table: only standard PKCS#11 calls.
    bool standardMode() const { return libHandle != nullptr && auxFunctionList == nullptr; }
    // Finds a token and opens a new session on it. count is written only
    // (as 0) on the paths that find no token.
    unsigned long getTokenCount(int* count = nullptr);
    unsigned long loginToken(const unsigned char* pin, unsigned long pinLen);
    // buffer/length: capacity in, bytes used out.
    unsigned long readTokenCertificate(unsigned char* buffer, unsigned long* length);
    // signature/signatureLen: capacity in, signature length out.
    unsigned long generateSign(unsigned char keyId, const unsigned char* data, unsigned long dataLen,
                               unsigned char* signature, unsigned long* signatureLen);

    // The session the operations use (0 before a token was found).
    CK_SESSION_HANDLE currentSession() const { return session; }

    // The CKA_ID of each certificate of the last list read, by its position
    // in that list (empty where it could not be read).
    const std::vector<std::vector<unsigned char>>& listedIds() const { return listedIds_; }
    // With a list set, generateSign takes key identifier 16 + i for the key
    // of the certificate at position i of that list (the one the caller
    // published under it) instead of searching the certificates again.
    void setPublishedIds(const std::vector<std::vector<unsigned char>>* ids) { publishedIds_ = ids; }

    // The token's login as this process holds it. loginEpoch() changes every
    // time a login ends (logout, wrong PIN after a login, expiry, removal of
    // the token), so whoever logged in under one number knows that the login
    // it proved is still the one in force.
    bool loggedIn() const { return loggedIn_; }
    unsigned long loginEpoch() const { return loginEpoch_; }

    // The fixed waits of the token search, summed over all handles.
    static std::chrono::nanoseconds TimeWaited();

private:
    void Unload();
    // C_FindObjects for up to maxCount objects of the template.
    bool FindObjects(CK_ATTRIBUTE* templ, CK_ULONG templCount, CK_OBJECT_HANDLE* found, CK_ULONG maxCount,
                     CK_ULONG* foundCount);
    // The two-call read of one attribute: the size first, then the value into
    // a buffer of the size plus one byte.
    enum class Read { Ok, Failed, Empty };
    Read ReadAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, std::vector<unsigned char>* value);
    // The certificates of the token in search order, up to kMaxCertificates.
    bool FindCertificates(CK_OBJECT_HANDLE* found, CK_ULONG* count);
    // C_Login as the user that proves the PIN even when already logged in.
    CK_RV LoginProvingPin(const unsigned char* pin, unsigned long pinLen);
    // The login ended: a new epoch begins.
    void LoginEnded();
    // Whether the session of the last command still stands on the first slot;
    // notes a login that ended meanwhile.
    bool SessionStillUsable(CK_SLOT_ID firstSlot);
    // The CKA_ID of the certificate behind key identifier keyId.
    bool KeyIdToCkaId(unsigned char keyId, std::vector<unsigned char>* id);

    VendorExtensionTable* auxFunctionList = nullptr;
    CK_FUNCTION_LIST_PTR functionList = nullptr;
    void* libHandle = nullptr;
    unsigned long lastError = 0;
    unsigned long lastRv = 0;
    unsigned long appData = 0;
    CK_SESSION_HANDLE session = 0;
    // The session opened by the command before: kept while it stands on the
    // first slot; otherwise closed once a newer one is open, so that sessions
    // do not pile up while the login stays.
    CK_SESSION_HANDLE previousSession = 0;
    bool loggedIn_ = false;
    unsigned long loginEpoch_ = 1;
    std::vector<std::vector<unsigned char>> listedIds_;
    const std::vector<std::vector<unsigned char>>* publishedIds_ = nullptr;
};

// The process-wide single handle; null until the first command. It lives as
// long as the service process, so the library stays initialised and the
// token's login stays while clients come and go.
extern PKCS_Handle* pkcs11_handle;
