// One reader slot and the token in it.
#pragma once

#include <list>
#include <string>
#include <vector>

#include "pkcs11.h"
#include "token_module.h"
#include "vendor_table.h"

// One object found on a token. Records keep their address until the slot's
// list is cleared (LoadTokenData, token removal).
struct MGR_P11_OBJ {
    CK_OBJECT_HANDLE handle = 0;    // valid within the slot's current session
    CK_OBJECT_CLASS objClass = 0;
    std::vector<unsigned char> id;  // CKA_ID bytes
    std::string label;              // CKA_LABEL up to the first zero byte; never empty
};

// The cached picture of one slot. All methods serialise on the slot manager's
// lock (CMgr_SlotMgr::Lock(), a recursive mutex), so they may be called from
// any thread; code that reads the fields directly must hold that lock while it
// reads (see slotmgr.h). Called without the lock held (as the watcher threads
// do), the reading steps ask the library first and take the lock only to
// store the answers, so a slow token never keeps the GUI thread waiting.
class CMgr_Slot {
public:
    explicit CMgr_Slot(CK_SLOT_ID id);
    ~CMgr_Slot();  // closes the session and releases the library reference
    CMgr_Slot(const CMgr_Slot&) = delete;
    CMgr_Slot& operator=(const CMgr_Slot&) = delete;

    std::string model;       // 16 chars as reported
    std::string utcTime;     // 16 chars as reported
    CK_ULONG totalPrivateMemory = 0;
    CK_ULONG freePrivateMemory = 0;
    CK_ULONG freePublicMemory = 0;
    CK_ULONG totalPublicMemory = 0;
    CK_ULONG minPinLen = 0;
    CK_ULONG maxPinLen = 0;
    CK_ULONG rwSessionCount = 0;
    CK_ULONG maxRwSessionCount = 0;
    CK_ULONG sessionCount = 0;
    CK_ULONG maxSessionCount = 0;
    CK_FLAGS slotFlags = 0;
    CK_FLAGS tokenFlags = 0;
    CK_SLOT_ID slotId = 0;
    CK_ULONG rsaMaxKeyBits = 0;
    CK_ULONG rsaMinKeyBits = 0;
    std::string slotDescription;   // trailing blanks removed
    std::string slotManufacturer;  // trailing blanks removed
    CK_SESSION_HANDLE session = 0;  // the shared session; 0 = none
    CK_VERSION slotHardwareVersion{0, 0};
    CK_VERSION slotFirmwareVersion{0, 0};
    std::string tokenLabel;    // trailing blanks removed
    std::string serialNumber;  // 16 chars as reported
    CK_VERSION tokenHardwareVersion{0, 0};
    CK_VERSION tokenFirmwareVersion{0, 0};
    bool tokenPresent = false;
    bool tokenInfoValid = false;
    std::list<MGR_P11_OBJ> objects;
    VendorExtensionTable* auxFunctionList = nullptr;  // this slot's own pointer (into `library`)
    keydesk::TokenModule library;                     // this slot's own load of the library

    // What the library answered about the slot or its token, read without the
    // lock (Query*) and stored under it (_Store*).
    struct SlotReading {
        CK_RV rv = CKR_GENERAL_ERROR;
        CK_SLOT_INFO info{};
    };
    struct TokenReading {
        CK_RV rv = CKR_GENERAL_ERROR;
        CK_TOKEN_INFO info{};
        CK_RV mechanismRv = CKR_GENERAL_ERROR;
        CK_MECHANISM_INFO mechanism{};
    };
    static SlotReading QuerySlot(CK_SLOT_ID id);
    static TokenReading QueryToken(CK_SLOT_ID id);

    // Construction and reading.
    bool _Initialize();
    bool _ReadSlotInfo();
    bool _ReadTokenInfo();
    bool _OnTokenInserted();
    // The same with the slot information the caller has just read. A token
    // that arrives while the slot still holds a session (a swap, or a quick
    // removal and insertion reported as one event) ends that session and
    // drops the object list when the serial number changed or the session
    // is no longer valid.
    bool _OnTokenInserted(const SlotReading& slotInfo);
    void _OnTokenRemoved();
    void _ClearUp();
    bool RefreshTokenInfo();
    bool RefreshSlotInfo();

    // Session and login.
    CK_RV GetSessionHandle(CK_SESSION_HANDLE* out);
    void CloseSessionHandle();
    bool IsLoginAsUser();
    CK_RV LoginUser(const unsigned char* pin, CK_ULONG pinLen);
    CK_RV LogoutUser();

    // Objects.
    bool LoadTokenData();
    bool _AddP11Obj(CK_OBJECT_HANDLE handle, CK_OBJECT_CLASS objClass);

    // Accessors: selectors 0-10 (numbers) and 11-17 (texts); others give 0 / "".
    CK_ULONG GetTokenRetLongInfo(unsigned int selector);
    std::string GetTokenRetStrInfo(unsigned int selector);
    std::string SlotHardwareVersion();
    std::string SlotFirmwareVersion();
    CK_FLAGS GetSlotFlags();
    // AuxSetTokenInfo(slotId, label item, no PIN, label) through this slot's table.
    CK_RV SetTokenName(const char* label);

    // "%d.%d", with "%d.0%d" when the minor number is below 10 (1.5 -> "1.05").
    static std::string VersionText(const CK_VERSION& v);

    // True when the library still knows `handle` as a session on this slot.
    bool _SessionAlive(CK_SESSION_HANDLE handle) const;

private:
    CK_RV _OpenSession();
    void _StoreSlotInfo(const CK_SLOT_INFO& info);
    void _StoreTokenInfo(const TokenReading& reading);
};
