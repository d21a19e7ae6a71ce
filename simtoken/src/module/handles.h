// The one place that maps PKCS#11 handles to sessions and session objects
// and forgets them when a session closes, all sessions close or a token
// leaves its slot.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "../crypto/crypto.h"
#include "../objects/attributes.h"
#include "pkcs11.h"

namespace simtoken::module {

struct Session {
    CK_SESSION_HANDLE handle = 0;
    CK_SLOT_ID slot = 0;
    std::int64_t tokenId = 0;
    std::uint64_t slotEvents = 0;  // the slot's event count when opened
    bool rw = false;

    bool findActive = false;
    std::vector<CK_OBJECT_HANDLE> found;
    std::size_t findPos = 0;

    enum class Op { None, Sign, Verify, Encrypt, Decrypt };
    Op op = Op::None;
    CK_MECHANISM_TYPE mech = 0;
    CK_OBJECT_HANDLE key = 0;
    keydesk::SecureBytes buffer;  // data of a multi-part operation without a hash
    std::size_t bufferLimit = 0;  // the most data the operation can take
    crypto::Digest opHash;        // the running hash of a hash-and-sign operation
    CK_RSA_PKCS_PSS_PARAMS pss{};  // of a CKM_RSA_PKCS_PSS operation
    crypto::RsaPadding padding;    // of an encryption or decryption
    bool parts = false;            // the operation took a C_*Update: no single-part call finishes it

    crypto::Digest digest;  // a digest operation, beside a sign or verify one
    bool digestParts = false;  // the digest took a C_DigestUpdate

};

struct SessionObject {
    CK_OBJECT_HANDLE handle = 0;
    CK_SESSION_HANDLE owner = 0;
    CK_SLOT_ID slot = 0;
    AttrMap attrs;
};

// Session objects get handles from here up; token objects use their store ID.
constexpr CK_OBJECT_HANDLE kSessionObjectBase = CK_OBJECT_HANDLE{1} << 40;

class HandleTable {
public:
    Session& AddSession(CK_SLOT_ID slot, std::int64_t tokenId, std::uint64_t events, bool rw);
    Session* FindSession(CK_SESSION_HANDLE h);
    // Closes one session and the session objects it owns.
    void CloseSession(CK_SESSION_HANDLE h);
    // Closes every session on a slot, also those of a removed token;
    // returns how many open ones there were.
    std::size_t CloseSlot(CK_SLOT_ID slot);
    // The token of this session left its slot: the session and its objects
    // are gone, but the handle answers CKR_DEVICE_REMOVED once (TakeRemoved).
    void MarkRemoved(CK_SESSION_HANDLE h);
    bool TakeRemoved(CK_SESSION_HANDLE h);
    void Clear();
    std::vector<Session*> SessionsOf(CK_SLOT_ID slot);
    std::vector<Session*> AllSessions();

    SessionObject& AddObject(CK_SESSION_HANDLE owner, CK_SLOT_ID slot, AttrMap attrs);
    SessionObject* FindObject(CK_OBJECT_HANDLE h);
    void DestroyObject(CK_OBJECT_HANDLE h);
    std::vector<SessionObject*> ObjectsOf(CK_SLOT_ID slot);
    // Private session objects leave with the user's login.
    void DropPrivateObjects(CK_SLOT_ID slot);

private:
    std::map<CK_SESSION_HANDLE, std::unique_ptr<Session>> sessions_;
    std::map<CK_OBJECT_HANDLE, std::unique_ptr<SessionObject>> objects_;
    std::map<CK_SESSION_HANDLE, CK_SLOT_ID> removed_;  // sessions of removed tokens
    CK_SESSION_HANDLE nextSession_ = 1;
    CK_OBJECT_HANDLE nextObject_ = kSessionObjectBase;
};

}  // namespace simtoken::module
