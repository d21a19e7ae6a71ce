// One function per PKCS#11 and vendor entry, split by group across
// dispatch_*.cpp. Each takes the module lock and follows the same preamble:
// initialised, arguments, session, object, access; then the work.
#pragma once

#include "pkcs11.h"
#include "vendor_table.h"

namespace simtoken::dispatch {

// General, slots and tokens (dispatch_slots.cpp).
CK_RV Initialize(CK_VOID_PTR args);
CK_RV Finalize(CK_VOID_PTR reserved);
CK_RV GetInfo(CK_INFO_PTR info);
CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count);
CK_RV GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info);
CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info);
CK_RV GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count);
CK_RV GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info);
// The label has no length parameter because PKCS#11 fixes it at 32 bytes, filled up with blanks
// and without a terminator. It must not be read as a C string.
CK_RV InitToken(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG len, CK_UTF8CHAR_PTR label);
CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved);

// Sessions, login and PINs (dispatch_sessions.cpp).
CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify,
                  CK_SESSION_HANDLE_PTR session);
CK_RV CloseSession(CK_SESSION_HANDLE session);
CK_RV CloseAllSessions(CK_SLOT_ID slot);
CK_RV GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info);
// The PIN comes as a pointer and a length, with no promise of a terminating zero, so len alone
// marks its end.
CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG len);
CK_RV Logout(CK_SESSION_HANDLE session);
CK_RV InitPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR pin, CK_ULONG len);
CK_RV SetPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen,
             CK_UTF8CHAR_PTR newPin, CK_ULONG newLen);

// Objects (dispatch_objects.cpp).
CK_RV CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                   CK_OBJECT_HANDLE_PTR object);
CK_RV DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);
CK_RV GetObjectSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG_PTR size);
CK_RV GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl,
                        CK_ULONG count);
CK_RV SetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl,
                        CK_ULONG count);
CK_RV FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count);
CK_RV FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max,
                  CK_ULONG_PTR count);
CK_RV FindObjectsFinal(CK_SESSION_HANDLE session);
CK_RV CopyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl,
                 CK_ULONG count, CK_OBJECT_HANDLE_PTR copy);
// The public half comes before the private half, both for the templates and for the handles. The
// types are the same, so a swapped pair would compile unnoticed.
CK_RV GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mech, CK_ATTRIBUTE_PTR pubTmpl,
                      CK_ULONG pubCount, CK_ATTRIBUTE_PTR privTmpl, CK_ULONG privCount,
                      CK_OBJECT_HANDLE_PTR pub, CK_OBJECT_HANDLE_PTR priv);
CK_RV GenerateRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG len);
CK_RV SeedRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR seed, CK_ULONG len);

// Signing and verifying (dispatch_sign.cpp).
CK_RV SignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key);
CK_RV Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig,
           CK_ULONG_PTR sigLen);
CK_RV SignUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG len);
CK_RV SignFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR sig, CK_ULONG_PTR sigLen);
CK_RV VerifyInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key);
// The signature is input here, so sigLen is passed by value. Sign takes a pointer instead, because
// it has to report a length back.
CK_RV Verify(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig,
             CK_ULONG sigLen);
CK_RV VerifyUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG len);
CK_RV VerifyFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR sig, CK_ULONG sigLen);

// Encryption and decryption (dispatch_crypt.cpp).
CK_RV EncryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key);
// Checks the running operation, then the arguments, an injected fault, the key and the data
// length, and only then the buffer. With RSA-2048 and CKM_RSA_PKCS, 245 bytes fit: a null out sets
// *outLen to 256 and keeps the operation, while 246 bytes give CKR_DATA_LEN_RANGE and end it, even
// in a length query.
CK_RV Encrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out,
              CK_ULONG_PTR outLen);
// Ignores the data and answers CKR_FUNCTION_NOT_SUPPORTED. That also ends a running encryption, so
// the caller has to start again with EncryptInit.
CK_RV EncryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out,
                    CK_ULONG_PTR outLen);
// Behaves as EncryptUpdate does, also when no update came before it.
CK_RV EncryptFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR outLen);
// Needs a private RSA key that passes the CKA_DECRYPT check, where EncryptInit needs a public one
// and CKA_ENCRYPT. Mechanism and padding parameters are checked before the key's fitness, and the
// session receives the new operation only after all the checks have passed.
CK_RV DecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key);
// The input must be exactly as long as the key, 256 bytes for RSA-2048. A null out gets the
// longest possible plaintext, 245 with CKM_RSA_PKCS, without decrypting. A short buffer is noticed
// only after decryption: a 32-byte plaintext and room for 20 set *outLen to 32, answer
// CKR_BUFFER_TOO_SMALL and keep the operation.
CK_RV Decrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out,
              CK_ULONG_PTR outLen);
CK_RV DecryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out,
                    CK_ULONG_PTR outLen);
// Ends a running decryption without output, as DecryptUpdate does; the plaintext comes only from
// Decrypt.
CK_RV DecryptFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR outLen);

// Digests (dispatch_digest.cpp).
CK_RV DigestInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mech);
CK_RV Digest(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out,
             CK_ULONG_PTR outLen);
CK_RV DigestUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG len);
CK_RV DigestFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR outLen);
// The OpenSSL name of a digest mechanism, or nullptr.
const char* DigestAlgorithm(CK_MECHANISM_TYPE mech);

// Vendor table (dispatch_vendor.cpp).
CK_RV AuxSetTokenInfo(CK_SLOT_ID slot, CK_ULONG item, CK_BYTE_PTR pin, CK_ULONG pinLen,
                      const char* value);
CK_RV AuxGetPinInfo(CK_SLOT_ID slot, CK_BYTE_PTR record);
CK_RV AuxSetLoginTimeout(CK_SLOT_ID slot, CK_ULONG ms);
CK_RV AuxGetLoginTimeout(CK_SLOT_ID slot, CK_ULONG_PTR ms);
CK_RV AuxQueryLoginExpired(CK_SLOT_ID slot, CK_ULONG query, CK_ULONG_PTR value, CK_ULONG_PTR len);
CK_RV AuxGetFingerList(CK_SLOT_ID slot, CK_BYTE_PTR bitmap, CK_ULONG_PTR len);
// finger and step have the same type, so the compiler does not notice when they are swapped.
CK_RV AuxEnrollFinger(CK_SLOT_ID slot, CK_BYTE finger, CK_BYTE step);
CK_RV AuxDeleteFinger(CK_SLOT_ID slot, CK_BYTE finger);
CK_RV AuxFormatFingers(CK_SLOT_ID slot);
// Has no error code to return. If it throws, the wrapper in boundary.cpp answers CK_FALSE.
CK_BBOOL AuxHasFingerprint(CK_SLOT_ID slot);

}  // namespace simtoken::dispatch
