/*
 * Keeps a cached picture of one slot and its token, together with one session that login, logout
 * and object listing share. Reading runs in two steps: a Query function asks the library without
 * touching the object, then a _Store function copies the answer into the fields under the slot
 * manager's recursive lock. Slot information raises tokenPresent and _ClearUp lowers it; token
 * reads, login and object loading go no further while it is false. Standard calls go through the
 * process-wide p11Func, while the vendor table comes from the slot's own load of the library,
 * which _Initialize sets up before the slot is entered in the manager's map.
 */
#include "slot.h"

#include <cstdio>
#include <cstring>

#include "mgr_pkcs.h"
#include "slotmgr.h"
#include "token_library.h"

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// A fixed-width blank-padded field without its trailing blanks.
std::string Trimmed(const CK_UTF8CHAR* field, std::size_t width) {
    // A 32-byte label "KEY" followed by 29 blanks gives n = 3. TakeSnapshot in slotmgr.cpp trims
    // labels in the same order, blanks first and then the zero byte, and compares its result with
    // tokenLabel; changing only one of the two could make an unchanged token look changed at each
    // poll.
    std::size_t n = width;
    while (n > 0 && field[n - 1] == ' ') --n;
    std::string s(reinterpret_cast<const char*>(field), n);
    // The field was copied into a zero-terminated buffer: it ends at a zero byte.
    std::size_t nul = s.find('\0');
    if (nul != std::string::npos) s.resize(nul);
    return s;
}

// A fixed-width field exactly as reported (blanks kept), read as a C string.
std::string Raw(const CK_UTF8CHAR* field, std::size_t width) {
    std::string s(reinterpret_cast<const char*>(field), width);
    std::size_t nul = s.find('\0');
    if (nul != std::string::npos) s.resize(nul);
    return s;
}

}  // namespace

CMgr_Slot::CMgr_Slot(CK_SLOT_ID id) : slotId(id) { _ClearUp(); }

// The session is closed before the library reference is dropped, and auxFunctionList is cleared
// first because it points into the image that Unload releases.
CMgr_Slot::~CMgr_Slot() {
    Guard g(CMgr_SlotMgr::Mutex());
    if (session != 0 && p11Func != nullptr) p11Func->C_CloseSession(session);
    session = 0;
    _ClearUp();
    auxFunctionList = nullptr;
    library.Unload();
}

std::string CMgr_Slot::VersionText(const CK_VERSION& v) {
    char buf[16];
    // The padding keeps minor numbers apart: 1.5 gives "1.05" and 1.50 gives "1.50". Both parts
    // are single bytes, so the longest text, "255.255", fits the buffer.
    std::snprintf(buf, sizeof buf, v.minor < 10 ? "%d.0%d" : "%d.%d", v.major, v.minor);
    return buf;
}

// With no library bound, rv keeps its initial CKR_GENERAL_ERROR, so callers need to test only rv.
CMgr_Slot::SlotReading CMgr_Slot::QuerySlot(CK_SLOT_ID id) {
    SlotReading r;
    if (p11Func != nullptr) r.rv = p11Func->C_GetSlotInfo(id, &r.info);
    return r;
}

CMgr_Slot::TokenReading CMgr_Slot::QueryToken(CK_SLOT_ID id) {
    TokenReading r;
    if (p11Func == nullptr) return r;
    r.rv = p11Func->C_GetTokenInfo(id, &r.info);
    // A token whose information cannot be read (one the module does not
    // recognise) is asked nothing more: OpenSC's module crashes when asked
    // for the mechanisms of a card it does not recognise.
    if (r.rv != CKR_OK) return r;
    r.mechanismRv = p11Func->C_GetMechanismInfo(id, CKM_RSA_PKCS_KEY_PAIR_GEN, &r.mechanism);
    return r;
}

void CMgr_Slot::_StoreSlotInfo(const CK_SLOT_INFO& info) {
    slotDescription = Trimmed(info.slotDescription, sizeof info.slotDescription);
    slotManufacturer = Trimmed(info.manufacturerID, sizeof info.manufacturerID);
    slotHardwareVersion = info.hardwareVersion;
    slotFirmwareVersion = info.firmwareVersion;
    slotFlags = info.flags;
    // A missing flag leaves tokenPresent as it was. Lowering it is left to _ClearUp, which
    // _OnTokenRemoved calls in the same locked step that gives up the session.
    if (info.flags & CKF_TOKEN_PRESENT) tokenPresent = true;
}

// The caller holds the lock. A failed reading leaves the former token fields in place and only
// marks them through tokenInfoValid.
void CMgr_Slot::_StoreTokenInfo(const TokenReading& r) {
    if (r.rv == CKR_OK) {
        const CK_TOKEN_INFO& info = r.info;
        tokenLabel = Trimmed(info.label, sizeof info.label);
        utcTime = Raw(info.utcTime, sizeof info.utcTime);
        model = Raw(info.model, sizeof info.model);
        serialNumber = Raw(info.serialNumber, sizeof info.serialNumber);
        tokenHardwareVersion = info.hardwareVersion;
        tokenFirmwareVersion = info.firmwareVersion;
        totalPrivateMemory = info.ulTotalPrivateMemory;
        freePrivateMemory = info.ulFreePrivateMemory;
        freePublicMemory = info.ulFreePublicMemory;
        totalPublicMemory = info.ulTotalPublicMemory;
        minPinLen = info.ulMinPinLen;
        maxPinLen = info.ulMaxPinLen;
        rwSessionCount = info.ulRwSessionCount;
        maxRwSessionCount = info.ulMaxRwSessionCount;
        sessionCount = info.ulSessionCount;
        maxSessionCount = info.ulMaxSessionCount;
        tokenFlags = info.flags;
    }
    // ModelSnapshot leaves serial and label empty when this is false, which matches what
    // TakeSnapshot records for a token it cannot read, so such a token does not count as changed
    // at each poll.
    tokenInfoValid = (r.rv == CKR_OK);
    // Three outcomes: reported bounds are stored; a readable token without an answer for this
    // mechanism gets 512 to 2048; an unreadable token gets those defaults only if no bounds were
    // ever stored. After a token with 1024 to 4096, an unreadable one therefore leaves 1024 to
    // 4096 standing.
    if (r.mechanismRv == CKR_OK) {
        rsaMinKeyBits = r.mechanism.ulMinKeySize;
        rsaMaxKeyBits = r.mechanism.ulMaxKeySize;
    } else if (r.rv == CKR_OK || rsaMaxKeyBits == 0) {
        // Not asked for a token that could not be read: the old bounds stay.
        rsaMinKeyBits = 512;
        rsaMaxKeyBits = 2048;
    }
}

bool CMgr_Slot::_ReadSlotInfo() {
    if (p11Func == nullptr) return false;
    SlotReading r = QuerySlot(slotId);
    if (r.rv != CKR_OK) return false;
    Guard g(CMgr_SlotMgr::Mutex());
    _StoreSlotInfo(r.info);
    return true;
}

// Presence is tested twice because the lock is released while the library answers, and a removal
// handled in that gap must not be followed by storing data of the token that left.
bool CMgr_Slot::_ReadTokenInfo() {
    {
        Guard g(CMgr_SlotMgr::Mutex());
        if (!tokenPresent || p11Func == nullptr) return false;
    }
    TokenReading r = QueryToken(slotId);
    Guard g(CMgr_SlotMgr::Mutex());
    if (!tokenPresent) return false;  // taken out meanwhile
    _StoreTokenInfo(r);
    // True means an answer was stored, not that the token could be read: after a failed
    // C_GetTokenInfo the result is still true and tokenInfoValid is false. _Initialize thus
    // accepts a slot whose token is not recognised.
    return true;
}

bool CMgr_Slot::_Initialize() {
    // Comes first because it sets tokenPresent, which decides below whether the token is read at
    // all.
    if (!_ReadSlotInfo()) return false;
    if (!library.Load(P11ModulePath().c_str())) return false;
    // A library without the vendor table (standard mode) leaves the slot's
    // table null; one that has it must hand it out.
    if (ExportsVendorTable(library) && library.TakeAuxFunctionList() != CKR_OK) {
        library.Unload();
        auxFunctionList = nullptr;
        return false;
    }
    {
        Guard g(CMgr_SlotMgr::Mutex());
        auxFunctionList = library.auxFunctionList;
        if (!tokenPresent) return true;
    }
    return _ReadTokenInfo();
}

bool CMgr_Slot::_SessionAlive(CK_SESSION_HANDLE handle) const {
    if (p11Func == nullptr || handle == 0) return false;
    CK_SESSION_INFO info;
    std::memset(&info, 0, sizeof info);
    // The slot is compared as well, so a handle that the library now uses for a session on another
    // slot does not pass as this slot's session.
    return p11Func->C_GetSessionInfo(handle, &info) == CKR_OK && info.slotID == slotId;
}

bool CMgr_Slot::_OnTokenInserted() {
    if (p11Func == nullptr) return false;
    SlotReading r = QuerySlot(slotId);
    if (r.rv != CKR_OK) return false;
    return _OnTokenInserted(r);
}

// Works in three steps: note the session and presence under the lock, question the library without
// it, then lock again and decide. Since another thread may open or close the session during the
// middle step, the last step compares the current session with the noted one.
bool CMgr_Slot::_OnTokenInserted(const SlotReading& slotInfo) {
    if (p11Func == nullptr || slotInfo.rv != CKR_OK) return false;
    CK_SESSION_HANDLE held = 0;
    bool wasPresent = false;
    {
        Guard g(CMgr_SlotMgr::Mutex());
        held = session;
        wasPresent = tokenPresent;
    }
    // The library's answers first, without the lock.
    TokenReading token;
    // The token is also asked when the model already had one, because _StoreSlotInfo does not
    // lower tokenPresent and the code below would otherwise store an empty, failed reading.
    if ((slotInfo.info.flags & CKF_TOKEN_PRESENT) != 0 || wasPresent) token = QueryToken(slotId);
    const bool heldAlive = held != 0 && _SessionAlive(held);

    CK_SESSION_HANDLE stale = 0;
    {
        Guard g(CMgr_SlotMgr::Mutex());
        _StoreSlotInfo(slotInfo.info);
        if (!tokenPresent) return true;
        const bool otherToken =
            token.rv == CKR_OK && serialNumber != Raw(token.info.serialNumber, sizeof token.info.serialNumber);
        // The liveness answer concerns only the noted handle. If held was 5 and dead but another
        // thread has since opened 6, session differs from held and 6 is kept, unless the serial
        // number shows another token. An unreadable token never counts as another one; then only a
        // dead session leads to the reset.
        if (session != 0 && (otherToken || (session == held && !heldAlive))) {
            // The session and the objects belong to the token that left.
            stale = session;
            session = 0;
            objects.clear();
        }
        // Must follow the serial number comparison, as it overwrites serialNumber with the new
        // token's.
        _StoreTokenInfo(token);
    }
    if (stale != 0) p11Func->C_CloseSession(stale);  // may answer that it is gone already
    return true;
}

void CMgr_Slot::_OnTokenRemoved() {
    if (p11Func == nullptr) return;
    CK_SESSION_HANDLE stale = 0;
    {
        Guard g(CMgr_SlotMgr::Mutex());
        // The handle is taken out of the object under the lock and closed after it is released, so
        // no other thread can pick it up from the slot and a slow library does not hold up the
        // others.
        stale = session;
        session = 0;
        _ClearUp();
    }
    if (stale != 0) p11Func->C_CloseSession(stale);
}

// Leaves the session to the caller. Serial number, memory sizes and flags keep their last values,
// so tokenPresent and tokenInfoValid tell whether they describe a token in the slot.
void CMgr_Slot::_ClearUp() {
    Guard g(CMgr_SlotMgr::Mutex());
    tokenLabel.clear();
    tokenPresent = false;
    tokenInfoValid = false;
    objects.clear();
}

bool CMgr_Slot::RefreshTokenInfo() {
    // _ReadTokenInfo answers false without a token; the lock is not held
    // across the library's answer.
    return _ReadTokenInfo();
}

bool CMgr_Slot::RefreshSlotInfo() { return _ReadSlotInfo(); }

// Callers hold the lock, have checked p11Func and call this only while session is 0; an open
// handle would be overwritten without being closed.
CK_RV CMgr_Slot::_OpenSession() {
    CK_SESSION_HANDLE h = 0;
    CK_RV rv = p11Func->C_OpenSession(slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
    session = (rv == CKR_OK) ? h : 0;
    return rv;
}

// The slot keeps ownership of the handle it gives out, and a token removal or CloseSessionHandle
// makes the caller's copy stale. The lock is held across the opening so that two threads cannot
// each open a session and lose one.
CK_RV CMgr_Slot::GetSessionHandle(CK_SESSION_HANDLE* out) {
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    *out = 0;
    Guard g(CMgr_SlotMgr::Mutex());
    if (p11Func == nullptr) return CKR_GENERAL_ERROR;
    if (session == 0) {
        CK_RV rv = _OpenSession();
        if (rv != CKR_OK) return rv;
    }
    *out = session;
    return CKR_OK;
}

void CMgr_Slot::CloseSessionHandle() {
    Guard g(CMgr_SlotMgr::Mutex());
    if (session != 0 && p11Func != nullptr) p11Func->C_CloseSession(session);
    session = 0;
}

bool CMgr_Slot::IsLoginAsUser() {
    CK_SESSION_HANDLE h = 0;
    {
        Guard g(CMgr_SlotMgr::Mutex());
        h = session;
    }
    if (p11Func == nullptr || h == 0) return false;
    // Asked without the lock: the time-out thread calls this every second.
    CK_SESSION_INFO info;
    std::memset(&info, 0, sizeof info);
    if (p11Func->C_GetSessionInfo(h, &info) != CKR_OK) return false;
    // Any state that is not public counts as logged in, a security officer's session included.
    return info.state != CKS_RO_PUBLIC_SESSION && info.state != CKS_RW_PUBLIC_SESSION;
}

CK_RV CMgr_Slot::LoginUser(const unsigned char* pin, CK_ULONG pinLen) {
    Guard g(CMgr_SlotMgr::Mutex());
    if (!tokenPresent) return CKR_DEVICE_REMOVED;
    if (p11Func == nullptr) return CKR_GENERAL_ERROR;
    if (session == 0) {
        CK_RV rv = _OpenSession();
        if (rv != CKR_OK) return rv;
    }
    // Ends an earlier login so that C_Login really checks this PIN instead of answering
    // CKR_USER_ALREADY_LOGGED_IN. The result is ignored, since having nobody logged in is the
    // usual case. After a wrong PIN the session stays open, without a login.
    p11Func->C_Logout(session);
    return p11Func->C_Login(session, CKU_USER, const_cast<CK_UTF8CHAR_PTR>(pin), pinLen);
}

CK_RV CMgr_Slot::LogoutUser() {
    Guard g(CMgr_SlotMgr::Mutex());
    if (!tokenPresent) return CKR_DEVICE_REMOVED;
    if (p11Func == nullptr) return CKR_GENERAL_ERROR;
    p11Func->C_Logout(session);
    // The caller gets the answer to this call; that of C_Logout is dropped. The next
    // GetSessionHandle or LoginUser opens a new session.
    CK_RV rv = p11Func->C_CloseSession(session);
    session = 0;
    return rv;
}

bool CMgr_Slot::LoadTokenData() {
    Guard g(CMgr_SlotMgr::Mutex());
    if (!tokenPresent) return false;
    objects.clear();
    if (p11Func == nullptr) return false;
    if (session == 0 && _OpenSession() != CKR_OK) return false;
    // A null template with zero attributes matches every object the session may see; under PKCS#11
    // private objects appear only after the user has logged in.
    p11Func->C_FindObjectsInit(session, nullptr, 0);
    bool result = true;
    for (;;) {
        CK_OBJECT_HANDLE h = 0;
        CK_ULONG count = 0;
        if (p11Func->C_FindObjects(session, &h, 1, &count) != CKR_OK) {
            result = false;
            break;
        }
        // A successful call that returns no handle marks the end of the search.
        if (count != 1) break;
        CK_OBJECT_CLASS cls = 0;
        CK_ATTRIBUTE attr{CKA_CLASS, &cls, sizeof cls};
        if (p11Func->C_GetAttributeValue(session, h, &attr, 1) != CKR_OK) {
            result = false;
            break;
        }
        // The result is ignored on purpose of the loop: an object whose ID or label cannot be read
        // is left out and the search goes on, whereas an unreadable class ends it with false.
        // Objects found up to then stay in the list.
        _AddP11Obj(h, cls);
    }
    // Reached from the error exits too; a search left open would make the next C_FindObjectsInit
    // on this shared session answer CKR_OPERATION_ACTIVE.
    p11Func->C_FindObjectsFinal(session);
    return result;
}

bool CMgr_Slot::_AddP11Obj(CK_OBJECT_HANDLE handle, CK_OBJECT_CLASS objClass) {
    Guard g(CMgr_SlotMgr::Mutex());
    if (p11Func == nullptr || session == 0) return false;
    std::vector<unsigned char> id;
    std::string label;
    if (objClass != CKO_DATA) {
        CK_ATTRIBUTE attrs[2] = {{CKA_ID, nullptr, 0}, {CKA_LABEL, nullptr, 0}};
        // With null value pointers the library reports only the lengths; the second call below
        // fetches the values into buffers of that size.
        if (p11Func->C_GetAttributeValue(session, handle, attrs, 2) != CKR_OK) return false;
        // A length of CK_UNAVAILABLE_INFORMATION cannot be allocated; the call
        // above would have failed with it, so both lengths are real here.
        std::vector<unsigned char> idBuf(attrs[0].ulValueLen, 0);
        // The extra byte stays zero because ulValueLen still gives the real length: a 5-byte label
        // gets 6 bytes, and the assignment below stops at the sixth at the latest.
        std::vector<char> labelBuf(attrs[1].ulValueLen + 1, 0);
        attrs[0].pValue = idBuf.empty() ? nullptr : idBuf.data();
        attrs[1].pValue = labelBuf.data();
        if (p11Func->C_GetAttributeValue(session, handle, attrs, 2) != CKR_OK) return false;
        // The second call may report a shorter value than the first, so the ID is cut to what was
        // really written.
        idBuf.resize(attrs[0].ulValueLen);
        id = std::move(idBuf);
        label.assign(labelBuf.data());  // up to the first zero byte
    }
    // Objects without a label are left out but count as success. This covers each CKO_DATA object,
    // whose label is not read above.
    if (label.empty()) return true;
    objects.push_back(MGR_P11_OBJ{handle, objClass, std::move(id), std::move(label)});
    return true;
}

CK_ULONG CMgr_Slot::GetTokenRetLongInfo(unsigned int selector) {
    Guard g(CMgr_SlotMgr::Mutex());
    switch (selector) {
        case 0: return totalPrivateMemory;
        case 1: return totalPublicMemory;
        case 2: return freePrivateMemory;
        case 3: return freePublicMemory;
        case 4: return maxPinLen;
        case 5: return minPinLen;
        case 6: return maxRwSessionCount;
        case 7: return rwSessionCount;
        case 8: return maxSessionCount;
        case 9: return sessionCount;
        case 10: return tokenFlags;
        default: return 0;
    }
}

std::string CMgr_Slot::GetTokenRetStrInfo(unsigned int selector) {
    Guard g(CMgr_SlotMgr::Mutex());
    switch (selector) {
        // This one comes from the slot information; selectors 12 to 17 describe the token.
        case 11: return slotManufacturer;
        case 12: return model;
        case 13: return serialNumber;
        case 14: return tokenLabel;
        case 15: return utcTime;
        case 16: return VersionText(tokenHardwareVersion);
        case 17: return VersionText(tokenFirmwareVersion);
        default: return std::string();
    }
}

// The lock keeps the major and minor numbers from the same reading while a watcher thread may be
// storing a new one.
std::string CMgr_Slot::SlotHardwareVersion() {
    Guard g(CMgr_SlotMgr::Mutex());
    return VersionText(slotHardwareVersion);
}

std::string CMgr_Slot::SlotFirmwareVersion() {
    Guard g(CMgr_SlotMgr::Mutex());
    return VersionText(slotFirmwareVersion);
}

CK_FLAGS CMgr_Slot::GetSlotFlags() {
    Guard g(CMgr_SlotMgr::Mutex());
    return slotFlags;
}

CK_RV CMgr_Slot::SetTokenName(const char* label) {
    Guard g(CMgr_SlotMgr::Mutex());
    // Standard mode: the library has no way to rename a token.
    if (auxFunctionList == nullptr || auxFunctionList->AuxSetTokenInfo == nullptr) return CKR_GENERAL_ERROR;
    // The cached tokenLabel keeps the old text until the token information is read again, for
    // example by RefreshTokenInfo.
    return auxFunctionList->AuxSetTokenInfo(slotId, AUX_TOKEN_INFO_LABEL, nullptr, 0, label);
}
