/*
 * Owns the open sessions and their session objects and finds them by handle. Entries are held
 * through unique_ptr, so the references and pointers handed out stay good until the entry is
 * closed, destroyed or cleared. Closing a session also takes its objects, while a removed session
 * leaves its handle behind until TakeRemoved or CloseSlot collects it.
 */
#include "handles.h"

namespace simtoken::module {

Session& HandleTable::AddSession(CK_SLOT_ID slot, std::int64_t tokenId, std::uint64_t events, bool rw) {
    auto s = std::make_unique<Session>();
    s->handle = nextSession_++;
    s->slot = slot;
    s->tokenId = tokenId;
    s->slotEvents = events;
    s->rw = rw;
    // Taken before the move, after which s is empty.
    Session& ref = *s;
    sessions_[ref.handle] = std::move(s);
    return ref;
}

Session* HandleTable::FindSession(CK_SESSION_HANDLE h) {
    auto it = sessions_.find(h);
    return it == sessions_.end() ? nullptr : it->second.get();
}

// Erases the objects the session owns as well, so pointers to them and to the session are dead
// afterwards.
void HandleTable::CloseSession(CK_SESSION_HANDLE h) {
    for (auto it = objects_.begin(); it != objects_.end();)
        it = it->second->owner == h ? objects_.erase(it) : std::next(it);
    sessions_.erase(h);
}

std::size_t HandleTable::CloseSlot(CK_SLOT_ID slot) {
    std::size_t n = 0;
    // SessionsOf returns a separate vector, so erasing from sessions_ inside the loop is fine.
    for (Session* s : SessionsOf(slot)) {
        CloseSession(s->handle);
        ++n;
    }
    for (auto it = removed_.begin(); it != removed_.end();)
        it = it->second == slot ? removed_.erase(it) : std::next(it);
    return n;
}

void HandleTable::MarkRemoved(CK_SESSION_HANDLE h) {
    auto it = sessions_.find(h);
    if (it == sessions_.end()) return;
    // The slot has to be noted before CloseSession destroys the session.
    removed_[h] = it->second->slot;
    CloseSession(h);
}

// True only once per mark, since asking erases it.
bool HandleTable::TakeRemoved(CK_SESSION_HANDLE h) { return removed_.erase(h) != 0; }

// The handle counters are not reset, so handles from before are not given out again.
void HandleTable::Clear() {
    objects_.clear();
    sessions_.clear();
    removed_.clear();
}

std::vector<Session*> HandleTable::SessionsOf(CK_SLOT_ID slot) {
    std::vector<Session*> out;
    for (auto& kv : sessions_)
        if (kv.second->slot == slot) out.push_back(kv.second.get());
    return out;
}

std::vector<Session*> HandleTable::AllSessions() {
    std::vector<Session*> out;
    for (auto& kv : sessions_) out.push_back(kv.second.get());
    return out;
}

SessionObject& HandleTable::AddObject(CK_SESSION_HANDLE owner, CK_SLOT_ID slot, AttrMap attrs) {
    auto o = std::make_unique<SessionObject>();
    o->handle = nextObject_++;
    o->owner = owner;
    o->slot = slot;
    o->attrs = std::move(attrs);
    SessionObject& ref = *o;
    objects_[ref.handle] = std::move(o);
    return ref;
}

SessionObject* HandleTable::FindObject(CK_OBJECT_HANDLE h) {
    auto it = objects_.find(h);
    return it == objects_.end() ? nullptr : it->second.get();
}

void HandleTable::DestroyObject(CK_OBJECT_HANDLE h) { objects_.erase(h); }

std::vector<SessionObject*> HandleTable::ObjectsOf(CK_SLOT_ID slot) {
    std::vector<SessionObject*> out;
    for (auto& kv : objects_)
        if (kv.second->slot == slot) out.push_back(kv.second.get());
    return out;
}

// Goes by slot, not by owner: the private objects of all its sessions go, and the sessions stay
// open.
void HandleTable::DropPrivateObjects(CK_SLOT_ID slot) {
    for (auto it = objects_.begin(); it != objects_.end();)
        it = (it->second->slot == slot && AsBool(it->second->attrs, CKA_PRIVATE))
                 ? objects_.erase(it)
                 : std::next(it);
}

}  // namespace simtoken::module
