// The module's per-process state: the store connection, this process's view
// of slots and tokens, login states, cached objects and the event watch.
// Every dispatch function holds the module lock while it works; the
// blocking slot-event wait and the callback thread release it while idle.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "../crypto/crypto.h"
#include "../objects/attributes.h"
#include "../store/store.h"
#include "handles.h"

namespace simtoken::module {

// A user's or SO's login to one token, held by this process.
struct LoginState {
    std::int64_t tokenId = 0;
    CK_USER_TYPE user = CKU_USER;
    std::chrono::steady_clock::time_point since;
    std::uint64_t expireGen = 0;
    std::uint64_t slotEvents = 0;  // the slot's event count: the login ends when it moves
    keydesk::SecureBytes key;  // the token key, unwrapped by the PIN
    Blob keyId;                // its name, see KeyId
};

// A token object as this process last read it.
struct CachedObject {
    StoredObject stored;
    AttrMap clear;       // attributes kept in clear
    AttrMap full;        // with the sealed ones, once unsealed under a login
    bool unsealed = false;
    // The key built on first use while logged in, and its prepared signing
    // contexts: kept for the login's life, freed (OpenSSL clears private key
    // numbers) when it ends, the token leaves or the module finalises.
    crypto::Pkey key;
    crypto::SignContexts signing;
};

struct TokenCache {
    std::uint64_t objGen = ~std::uint64_t{0};
    std::map<std::int64_t, std::unique_ptr<CachedObject>> objects;
    std::uint64_t usedPublic = 0, usedPrivate = 0;
};

// What an object handle resolves to: a token object or a session object.
struct ObjectRef {
    CachedObject* token = nullptr;
    SessionObject* session = nullptr;
    CK_OBJECT_HANDLE handle = 0;
    // The attributes, including sealed ones when they could be opened.
    const AttrMap& Attrs() const { return token ? (token->unsealed ? token->full : token->clear) : session->attrs; }
    bool IsToken() const { return token != nullptr; }
};

class Module {
public:
    static Module& Get();

    std::unique_lock<std::recursive_mutex> Lock() { return std::unique_lock<std::recursive_mutex>(mu_); }

    CK_RV Initialize(CK_VOID_PTR args);
    CK_RV Finalize();
    bool Initialized() const { return initialized_; }

    // Brings the view of slots and tokens up to date when another process
    // committed something (or this one did).
    void Refresh();
    const std::vector<SlotRow>& Slots() { Refresh(); return slots_; }
    const SlotRow* Slot(CK_SLOT_ID id);
    // Preambles: CKR_OK and the target, or the PKCS#11 error.
    CK_RV SlotFor(CK_SLOT_ID id, const SlotRow*& out);
    CK_RV TokenFor(CK_SLOT_ID id, TokenRow*& out);
    CK_RV SessionFor(CK_SESSION_HANDLE h, Session*& out);
    TokenRow* Token(std::int64_t id);

    // An injected fault for the next call of this kind, CKR_OK when none.
    CK_RV Fault(CK_SLOT_ID slot, const char* call, CK_ULONG cls = CK_UNAVAILABLE_INFORMATION);

    // Runs fn in a write transaction; commits only when it answers CKR_OK.
    // durable: on disk when it returns (see Store::Txn).
    CK_RV Write(const std::function<CK_RV()>& fn, bool durable = false);
    // Runs fn in a write transaction and commits whatever it answers.
    CK_RV WriteAlways(const std::function<CK_RV()>& fn);
    Store& Db() { return *store_; }
    // This process wrote to the store: read it again before trusting the view.
    void MarkDirty() { dirty_ = true; }

    LoginState* LoginOf(CK_SLOT_ID slot);
    bool UserLoggedIn(CK_SLOT_ID slot) {
        LoginState* l = LoginOf(slot);
        return l && l->user == CKU_USER;
    }
    void SetLogin(CK_SLOT_ID slot, LoginState state);
    // Ends the login on a slot: wipes the key, forgets unsealed values and
    // private session objects, ends operations.
    void EndLogin(CK_SLOT_ID slot);
    // Closes every session on a slot (and so ends its login); C_CloseAllSessions.
    void CloseSlotSessions(CK_SLOT_ID slot);
    CK_ULONG SessionState(const Session& s);

    HandleTable& Handles() { return handles_; }

    TokenCache& Objects(std::int64_t tokenId);
    // Resolves an object handle seen through a session; CKR_OBJECT_HANDLE_INVALID
    // when it does not exist or is private and the user is not logged in.
    CK_RV ResolveObject(Session& s, CK_OBJECT_HANDLE h, ObjectRef& out);
    // Opens the sealed attributes of a token object under the login.
    bool Unseal(CK_SLOT_ID slot, CachedObject& o);
    bool Visible(CK_SLOT_ID slot, const AttrMap& attrs) {
        return !AsBool(attrs, CKA_PRIVATE) || UserLoggedIn(slot);
    }

    // Slot events for C_WaitForSlotEvent.
    CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot);

private:
    Module() = default;
    ~Module();
    void PollEvents();
    void CallbackLoop(std::uint64_t gen);

    std::recursive_mutex mu_;
    std::condition_variable_any wake_;
    bool initialized_ = false;
    std::uint64_t generation_ = 0;  // grows with every C_Initialize and C_Finalize
    std::unique_ptr<Store> store_;
    std::int64_t dataVersion_ = -1;
    bool dirty_ = true;
    std::vector<SlotRow> slots_;
    std::map<std::int64_t, TokenRow> tokens_;
    std::map<std::int64_t, TokenCache> objectCache_;
    std::map<CK_SLOT_ID, LoginState> logins_;
    HandleTable handles_;

    std::map<CK_SLOT_ID, std::uint64_t> seenEvents_;
    std::deque<CK_SLOT_ID> pendingEvents_;

    using CallbackFn = void (*)(CK_SLOT_ID, unsigned long*);
    CallbackFn callback_ = nullptr;
    std::thread callbackThread_;
    bool stopCallbacks_ = false;
    std::int64_t lastCallback_ = 0;
};

inline Module& M() { return Module::Get(); }

}  // namespace simtoken::module
