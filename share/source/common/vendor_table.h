// The token maker's table of extension functions, returned by the library's
// E_GetAuxFunctionList entry point. The table starts with a 2-byte version and
// continues with 8-byte function pointers packed without alignment, so entry k
// lies at byte offset 2 + 8k.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pkcs11.h"

// Vendor return values that callers test.
constexpr CK_RV CKR_VENDOR_FINGER_WAITING = 0x80464450UL;     // AuxEnrollFinger: no touch yet
constexpr CK_RV CKR_VENDOR_LAST_FINGER = 0x80464451UL;        // AuxDeleteFinger: last finger kept
constexpr CK_RV CKR_VENDOR_LOGIN_FINGER_WAITING = 0x80464453UL;  // C_Login without PIN: no touch yet
constexpr CK_RV CKR_VENDOR_LOGIN_REFUSED = 0x80466F87UL;      // C_Login refused by the token

// Item of AuxSetTokenInfo that changes the token label.
constexpr CK_ULONG AUX_TOKEN_INFO_LABEL = 1;
// Query of AuxQueryLoginExpired that asks whether the login time-out ran out.
constexpr CK_ULONG AUX_QUERY_LOGIN_EXPIRED = 1;
// Size of the record AuxGetPinInfo fills, and the bytes callers read.
constexpr std::size_t AUX_PIN_INFO_SIZE = 12;
constexpr std::size_t AUX_PIN_INFO_SO_TRIES = 1;
constexpr std::size_t AUX_PIN_INFO_USER_TRIES = 3;
// Size of the finger bitmap of AuxGetFingerList (finger IDs 0 to 255).
constexpr std::size_t AUX_FINGER_LIST_SIZE = 32;

// The CKA_ vendor attribute holding an object's container name.
constexpr CK_ATTRIBUTE_TYPE CKA_VENDOR_CONTAINER_NAME = 0x8054564FUL;

extern "C" {
typedef void (*AuxUnusedEntry)(void);
typedef CK_RV (*AuxSetTokenInfo_t)(CK_SLOT_ID slot, CK_ULONG item, CK_BYTE_PTR pin,
                                   CK_ULONG pinLen, const char* value);
typedef CK_RV (*AuxGetPinInfo_t)(CK_SLOT_ID slot, CK_BYTE_PTR record12);
typedef CK_RV (*AuxSetLoginTimeout_t)(CK_SLOT_ID slot, CK_ULONG milliseconds);
typedef CK_RV (*AuxGetLoginTimeout_t)(CK_SLOT_ID slot, CK_ULONG_PTR milliseconds);
typedef CK_RV (*AuxQueryLoginExpired_t)(CK_SLOT_ID slot, CK_ULONG query, CK_ULONG_PTR value,
                                        CK_ULONG_PTR length);
typedef CK_RV (*AuxGetFingerList_t)(CK_SLOT_ID slot, CK_BYTE_PTR bitmap, CK_ULONG_PTR length);
typedef CK_RV (*AuxEnrollFinger_t)(CK_SLOT_ID slot, CK_BYTE fingerId, CK_BYTE step);
typedef CK_RV (*AuxDeleteFinger_t)(CK_SLOT_ID slot, CK_BYTE fingerId);
typedef CK_RV (*AuxFormatFingers_t)(CK_SLOT_ID slot);
typedef CK_BBOOL (*AuxHasFingerprint_t)(CK_SLOT_ID slot);
}

#pragma pack(push, 1)
struct VendorExtensionTable {
    std::uint16_t version;
    AuxUnusedEntry reserved0;                    // 0
    AuxSetTokenInfo_t AuxSetTokenInfo;           // 1
    AuxGetPinInfo_t AuxGetPinInfo;               // 2
    AuxUnusedEntry reserved3;                    // 3
    AuxUnusedEntry reserved4;                    // 4
    AuxSetLoginTimeout_t AuxSetLoginTimeout;     // 5
    AuxGetLoginTimeout_t AuxGetLoginTimeout;     // 6
    AuxQueryLoginExpired_t AuxQueryLoginExpired; // 7
    AuxUnusedEntry reserved8_16[9];              // 8 to 16
    AuxGetFingerList_t AuxGetFingerList;         // 17
    AuxUnusedEntry reserved18;                   // 18
    AuxEnrollFinger_t AuxEnrollFinger;           // 19
    AuxDeleteFinger_t AuxDeleteFinger;           // 20
    AuxFormatFingers_t AuxFormatFingers;         // 21
    AuxHasFingerprint_t AuxHasFingerprint;       // 22
};
#pragma pack(pop)

static_assert(offsetof(VendorExtensionTable, AuxSetTokenInfo) == 2 + 8 * 1, "entry 1");
static_assert(offsetof(VendorExtensionTable, AuxQueryLoginExpired) == 2 + 8 * 7, "entry 7");
static_assert(offsetof(VendorExtensionTable, AuxGetFingerList) == 2 + 8 * 17, "entry 17");
static_assert(offsetof(VendorExtensionTable, AuxHasFingerprint) == 2 + 8 * 22, "entry 22");

extern "C" {
// Signature of the library's E_GetAuxFunctionList entry point.
typedef CK_RV (*E_GetAuxFunctionList_t)(VendorExtensionTable** table);
}
