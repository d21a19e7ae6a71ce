/*
 * Holds this process's view of the slots, tokens, logins, sessions and cached objects, and keeps
 * it in step with a store that other processes also write. Callers enter through SlotFor, TokenFor
 * or SessionFor, which check initialized_ and run Refresh before any lookup, so sessions and
 * logins of a token that left are dropped first. Object access goes on through Objects, which
 * reloads when the token's generation moved, and Unseal, which needs the user's login. Writes set
 * dirty_, which makes the next Refresh read again. Threads that sleep compare generation_ on
 * waking, to notice a finalise or a new initialise.
 */
#include "module.h"

#include <dlfcn.h>

#include "../objects/object_codec.h"
#include "../token/pin.h"

namespace simtoken::module {

Module& Module::Get() {
    static Module m;
    return m;
}

Module::~Module() {
    // Unloaded or exiting without C_Finalize: stop the callback thread first.
    std::thread t;
    {
        // The scope ends before the join below: CallbackLoop must take the lock again to see that
        // initialized_ is false, so joining while holding it would never return.
        auto lk = Lock();
        initialized_ = false;
        ++generation_;
        wake_.notify_all();
        t = std::move(callbackThread_);
    }
    if (t.joinable()) {
        // A thread cannot join itself, so when this runs on the callback thread the thread is
        // detached.
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
}

CK_RV Module::Initialize(CK_VOID_PTR args) {
    auto lk = Lock();
    if (initialized_) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    bool threadsAllowed = true;
    if (args != nullptr) {
        auto* a = static_cast<CK_C_INITIALIZE_ARGS*>(args);
        if (a->pReserved != nullptr) return CKR_ARGUMENTS_BAD;
        int given = (a->CreateMutex != nullptr) + (a->DestroyMutex != nullptr) +
                    (a->LockMutex != nullptr) + (a->UnlockMutex != nullptr);
        // The four mutex callbacks come all together or not at all; one to three of them is a bad
        // argument.
        if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
        // Only the operating system's locks are used.
        if (given == 4 && !(a->flags & CKF_OS_LOCKING_OK)) return CKR_CANT_LOCK;
        threadsAllowed = !(a->flags & CKF_LIBRARY_CANT_CREATE_OS_THREADS);
    }
    try {
        store_ = Store::Open(StateDir(), true);
        // Either of these two settings makes Refresh read the slots, whatever was left from an
        // earlier initialise.
        dirty_ = true;
        dataVersion_ = -1;
        Refresh();
        // Callbacks already recorded in the store count as delivered; the loop starts with the
        // first row after this ID.
        lastCallback_ = store_->LastCallbackId();
    } catch (const StoreError&) {
        // No usable state: a failure of the library, not of a device.
        store_.reset();
        slots_.clear();
        tokens_.clear();
        return CKR_FUNCTION_FAILED;
    }
    seenEvents_.clear();
    pendingEvents_.clear();
    // The current counts are the baseline, so a token that is already in its slot raises no event;
    // only later changes do.
    for (const auto& s : slots_) seenEvents_[s.id] = s.events;
    initialized_ = true;
    ++generation_;
    // The host program may export this function. Without it, or when the caller forbids library
    // threads, no callback thread starts.
    callback_ = reinterpret_cast<CallbackFn>(dlsym(RTLD_DEFAULT, "ProcessCallBack"));
    if (callback_ != nullptr && threadsAllowed) {
        std::uint64_t gen = generation_;
        callbackThread_ = std::thread([this, gen] { CallbackLoop(gen); });
    }
    return CKR_OK;
}

// Drops all state under the lock, then waits for the callback thread without it. The generation
// step also ends a loop or wait that wakes only after a new C_Initialize has set initialized_
// again.
CK_RV Module::Finalize() {
    auto lk = Lock();
    if (!initialized_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    initialized_ = false;
    ++generation_;
    logins_.clear();
    handles_.Clear();
    objectCache_.clear();
    tokens_.clear();
    slots_.clear();
    pendingEvents_.clear();
    store_.reset();
    wake_.notify_all();
    // Moved to a local while locked, so the member is free for a new thread as soon as the lock is
    // released.
    std::thread t = std::move(callbackThread_);
    lk.unlock();
    if (t.joinable()) {
        if (t.get_id() == std::this_thread::get_id())
            t.detach();  // finalised from inside ProcessCallBack
        else
            t.join();
    }
    return CKR_OK;
}

// Looks for new callback rows every 100 ms and hands them to the host function in the order the
// store returned them. It ends once the module is finalised or its generation is no longer the one
// it was started with.
void Module::CallbackLoop(std::uint64_t gen) {
    auto lk = Lock();
    while (initialized_ && generation_ == gen) {
        std::vector<CallbackRow> rows;
        try {
            rows = store_->CallbacksAfter(lastCallback_);
        } catch (...) {
            rows.clear();  // busy or broken store: try again on the next tick
        }
        if (!rows.empty()) {
            // Advanced before the lock is released, so a row is not fetched a second time.
            lastCallback_ = rows.back().id;
            CallbackFn fn = callback_;
            // The host function runs without the lock, so it may call back into the module from
            // any thread, even to finalise it.
            lk.unlock();
            for (const auto& r : rows) {
                // The function takes a writable pointer; a copy keeps its changes out of the row.
                unsigned long code = r.code;
                fn(r.slot, &code);
            }
            lk.lock();
            // Goes back to the loop condition first, because a finalise during the callbacks has
            // reset store_. Rows that arrived meanwhile are then fetched without a pause.
            continue;
        }
        wake_.wait_for(lk, std::chrono::milliseconds(100));
    }
}

void Module::Refresh() {
    // Read before the slots: a commit that lands in between gives a different version next time
    // and so causes another read.
    std::int64_t v = store_->DataVersion();
    if (v == dataVersion_ && !dirty_) return;
    dataVersion_ = v;
    dirty_ = false;
    slots_ = store_->Slots();
    for (auto& kv : tokens_) {
        auto row = store_->Token(kv.first);
        if (row) kv.second = *row;
    }
    // A token that left its slot takes its sessions and login with it, even
    // when it came back before this process looked.
    std::vector<CK_SESSION_HANDLE> removed;
    // Handles are collected first and removed afterwards, since MarkRemoved ends sessions that the
    // list from AllSessions points to.
    for (Session* s : handles_.AllSessions()) {
        const SlotRow* r = Slot(s->slot);
        // The event count catches a token that left and came back: a session opened at count 4 is
        // dropped at count 6, though the token ID is the same.
        if (r == nullptr || r->tokenId != s->tokenId || r->events != s->slotEvents)
            removed.push_back(s->handle);
    }
    for (CK_SESSION_HANDLE h : removed) handles_.MarkRemoved(h);
    // EndLogin erases from logins_, so it must wait until the loop over that map is done.
    std::vector<CK_SLOT_ID> gone;
    for (auto& kv : logins_) {
        const SlotRow* r = Slot(kv.first);
        if (r == nullptr || r->tokenId != kv.second.tokenId || r->events != kv.second.slotEvents) {
            gone.push_back(kv.first);
            continue;
        }
        // C_InitToken in another process gave the token a new key.
        TokenRow* t = Token(kv.second.tokenId);
        if (t && !t->keyId.empty() && t->keyId != kv.second.keyId) gone.push_back(kv.first);
    }
    for (CK_SLOT_ID s : gone) EndLogin(s);
}

// The pointer goes into slots_ and holds only until a Refresh reads the slots again.
const SlotRow* Module::Slot(CK_SLOT_ID id) {
    for (const auto& s : slots_)
        if (s.id == id) return &s;
    return nullptr;
}

CK_RV Module::SlotFor(CK_SLOT_ID id, const SlotRow*& out) {
    if (!initialized_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    Refresh();
    out = Slot(id);
    return out ? CKR_OK : CKR_SLOT_ID_INVALID;
}

CK_RV Module::TokenFor(CK_SLOT_ID id, TokenRow*& out) {
    const SlotRow* s = nullptr;
    CK_RV rv = SlotFor(id, s);
    if (rv != CKR_OK) return rv;
    // Token ID 0 marks an empty slot.
    if (s->tokenId == 0) return CKR_TOKEN_NOT_PRESENT;
    out = Token(s->tokenId);
    return out ? CKR_OK : CKR_TOKEN_NOT_RECOGNIZED;
}

// Loads a token row on first use and keeps it; Refresh updates the kept rows. The pointer stays
// good while other tokens are added, because map nodes do not move.
TokenRow* Module::Token(std::int64_t id) {
    auto it = tokens_.find(id);
    if (it != tokens_.end()) return &it->second;
    auto row = store_->Token(id);
    if (!row) return nullptr;
    return &tokens_.emplace(id, std::move(*row)).first->second;
}

CK_RV Module::SessionFor(CK_SESSION_HANDLE h, Session*& out) {
    if (!initialized_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    // Must come before the lookup, so that a session whose token has just left is already marked
    // as removed.
    Refresh();
    out = handles_.FindSession(h);
    if (out != nullptr) return CKR_OK;
    // A session of a removed token: the first call learns why it is gone.
    return handles_.TakeRemoved(h) ? CKR_DEVICE_REMOVED : CKR_SESSION_HANDLE_INVALID;
}

CK_RV Module::Fault(CK_SLOT_ID slot, const char* call, CK_ULONG cls) {
    const SlotRow* s = Slot(slot);
    // The cached count spares each call a write transaction when no fault is waiting.
    if (s == nullptr || s->faults == 0) return CKR_OK;
    CK_RV out = CKR_OK;
    // Taking the fault is a write that must last although the call itself will fail, so it is
    // committed here and the code travels in out.
    WriteAlways([&] {
        auto rv = store_->TakeFault(slot, call, cls);
        if (rv) out = *rv;
        return CKR_OK;
    });
    return out;
}

CK_RV Module::Write(const std::function<CK_RV()>& fn, bool durable) {
    Store::Txn t(*store_, durable);
    // Set before fn runs, so the view is read again even if fn fails or throws partway.
    dirty_ = true;
    CK_RV rv = fn();
    if (rv == CKR_OK) t.Commit();
    return rv;
}

CK_RV Module::WriteAlways(const std::function<CK_RV()>& fn) {
    Store::Txn t(*store_);
    dirty_ = true;
    CK_RV rv = fn();
    t.Commit();
    return rv;
}

LoginState* Module::LoginOf(CK_SLOT_ID slot) {
    auto it = logins_.find(slot);
    return it == logins_.end() ? nullptr : &it->second;
}

// Fills in the key's name and the slot's event count itself, replacing what the caller put there.
// Refresh later compares both to decide whether the login still holds.
void Module::SetLogin(CK_SLOT_ID slot, LoginState state) {
    state.keyId = KeyId(state.key);
    const SlotRow* r = Slot(slot);
    state.slotEvents = r ? r->events : 0;
    logins_[slot] = std::move(state);
}

void Module::EndLogin(CK_SLOT_ID slot) {
    auto it = logins_.find(slot);
    if (it != logins_.end()) {
        auto cache = objectCache_.find(it->second.tokenId);
        if (cache != objectCache_.end()) {
            // The cached objects stay, with their clear attributes, but everything opened by the
            // login or built from it goes. A later login unseals them again.
            for (auto& kv : cache->second.objects) {
                kv.second->full.clear();
                kv.second->unsealed = false;
                kv.second->signing.Clear();
                kv.second->key.reset();
            }
        }
        logins_.erase(it);
    }
    // Runs even when there was no login, so private session objects and running operations with a
    // key end in either case.
    handles_.DropPrivateObjects(slot);
    for (Session* s : handles_.SessionsOf(slot)) {
        s->findActive = false;
        s->found.clear();
        s->op = Session::Op::None;
        s->buffer.clear();
        s->opHash.Reset();
        s->parts = false;
    }
}

void Module::CloseSlotSessions(CK_SLOT_ID slot) {
    handles_.CloseSlot(slot);
    EndLogin(slot);
}

CK_ULONG Module::SessionState(const Session& s) {
    LoginState* l = LoginOf(s.slot);
    if (l == nullptr) return s.rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    // PKCS#11 has no read-only state for the SO, so rw is not looked at.
    if (l->user == CKU_SO) return CKS_RW_SO_FUNCTIONS;
    return s.rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
}

// Returns the token's objects, reloading them when its generation moved. A reload frees objects
// that changed or vanished, so a CachedObject pointer must not be kept across it.
TokenCache& Module::Objects(std::int64_t tokenId) {
    TokenCache& c = objectCache_[tokenId];
    TokenRow* t = Token(tokenId);
    // A new cache entry starts at the highest 64-bit value, so even generation 0 causes the first
    // load.
    std::uint64_t gen = t ? t->objGen : 0;
    if (c.objGen == gen) return c;
    // Keep what was unsealed for objects that did not change.
    std::map<std::int64_t, std::unique_ptr<CachedObject>> old;
    old.swap(c.objects);
    c.usedPublic = c.usedPrivate = 0;
    for (auto& so : store_->Objects(tokenId)) {
        auto prev = old.find(so.id);
        // Compares the stored encoding, both clear and sealed. An unchanged object keeps its
        // address, its unsealed attributes and its built key.
        if (prev != old.end() && prev->second->stored.attrs == so.attrs &&
            prev->second->stored.sealed == so.sealed) {
            (so.isPrivate ? c.usedPrivate : c.usedPublic) += so.size;
            c.objects[so.id] = std::move(prev->second);
            continue;
        }
        auto o = std::make_unique<CachedObject>();
        if (!DecodeClear(so, o->clear)) continue;  // unreadable record: not shown
        (so.isPrivate ? c.usedPrivate : c.usedPublic) += so.size;
        o->stored = std::move(so);
        // The ID comes from o, because so was moved from on the line before.
        c.objects[o->stored.id] = std::move(o);
    }
    c.objGen = gen;
    return c;
}

// Fills full once per login. An object with nothing sealed needs no login; otherwise the user's
// token key is required, and an SO login is not enough.
bool Module::Unseal(CK_SLOT_ID slot, CachedObject& o) {
    if (o.unsealed) return true;
    if (o.stored.sealed.empty()) {
        o.full = o.clear;
        o.unsealed = true;
        return true;
    }
    LoginState* l = LoginOf(slot);
    if (l == nullptr || l->user != CKU_USER) return false;
    // Decoded into a local map, so a failure leaves the cached object as it was.
    AttrMap full = o.clear;
    if (!DecodeSealed(o.stored, l->key, full)) return false;
    o.full = std::move(full);
    o.unsealed = true;
    return true;
}

CK_RV Module::ResolveObject(Session& s, CK_OBJECT_HANDLE h, ObjectRef& out) {
    out = ObjectRef{};
    out.handle = h;
    // Handles from 2^40 (1099511627776) up are session objects; lower ones are store IDs of token
    // objects.
    if (h >= kSessionObjectBase) {
        SessionObject* so = handles_.FindObject(h);
        // Any session on the same slot may use the object, not just its owner.
        if (so == nullptr || so->slot != s.slot || !Visible(s.slot, so->attrs))
            return CKR_OBJECT_HANDLE_INVALID;
        out.session = so;
        return CKR_OK;
    }
    TokenCache& c = Objects(s.tokenId);
    auto it = c.objects.find(static_cast<std::int64_t>(h));
    if (it == c.objects.end()) return CKR_OBJECT_HANDLE_INVALID;
    CachedObject& o = *it->second;
    if (o.stored.isPrivate) {
        // The same answer as for a handle that does not exist, so a caller without a login cannot
        // tell the two apart.
        if (!UserLoggedIn(s.slot)) return CKR_OBJECT_HANDLE_INVALID;
        if (!Unseal(s.slot, o)) return CKR_DEVICE_ERROR;
    } else if (!o.stored.sealed.empty() && UserLoggedIn(s.slot)) {
        // The key material of a key that is not private: the login opens it,
        // unless the object was changed in the file.
        if (!Unseal(s.slot, o)) return CKR_DEVICE_ERROR;
    }
    out.token = &o;
    return CKR_OK;
}

void Module::PollEvents() {
    Refresh();
    for (const auto& s : slots_) {
        auto it = seenEvents_.find(s.id);
        // A slot not seen before also counts as changed.
        if (it != seenEvents_.end() && it->second == s.events) continue;
        seenEvents_[s.id] = s.events;
        bool queued = false;
        // A slot waits in the queue at most once: if its count goes from 3 to 5 before anyone
        // asks, that is one event.
        for (CK_SLOT_ID p : pendingEvents_) queued |= (p == s.id);
        if (!queued) pendingEvents_.push_back(s.id);
    }
}

CK_RV Module::WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot) {
    // The caller must not hold the lock already. The mutex is recursive and the wait releases one
    // level, so an outer hold would block other threads during the sleep.
    auto lk = Lock();
    if (!initialized_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (slot == nullptr) return CKR_ARGUMENTS_BAD;
    std::uint64_t gen = generation_;
    for (;;) {
        PollEvents();
        if (!pendingEvents_.empty()) {
            *slot = pendingEvents_.front();
            pendingEvents_.pop_front();
            return CKR_OK;
        }
        if (flags & CKF_DONT_BLOCK) return CKR_NO_EVENT;
        // Other processes change the slots: look again every 50 ms, sleeping
        // in between; C_Finalize wakes the wait at once.
        wake_.wait_for(lk, std::chrono::milliseconds(50));
        // Checked before the next PollEvents, which uses store_, and Finalize resets that. The
        // generation also catches a finalise followed by a new initialise during one sleep.
        if (!initialized_ || generation_ != gen) return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
}

}  // namespace simtoken::module
