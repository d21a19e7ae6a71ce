// Objects: create, find, read, change, destroy, generate.
#include <cstring>

#include "../objects/object_codec.h"
#include "dispatch.h"
#include "module.h"

namespace simtoken::dispatch {
using namespace simtoken::module;

namespace {

// Finds the object class a template asks for, which CreateObject passes to Fault before the
// template is parsed. The first well-formed CKA_CLASS wins; one with a null value or a wrong
// length is passed over, and without a usable one the answer is CK_UNAVAILABLE_INFORMATION.
CK_ULONG TemplateClass(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    for (CK_ULONG i = 0; tmpl && i < count; ++i)
        if (tmpl[i].type == CKA_CLASS && tmpl[i].pValue && tmpl[i].ulValueLen == sizeof(CK_ULONG))
            return *static_cast<const CK_ULONG*>(tmpl[i].pValue);
    return CK_UNAVAILABLE_INFORMATION;
}

// Whether the key material of a key object makes a usable key.
CK_RV CheckKeyMaterial(const AttrMap& a, const TokenRow& t) {
    // An object in none of the four key families tested below passes unchecked.
    unsigned fam = FamilyOf(a);
    // Answers an empty Value for a missing attribute, so the checks below need no separate test
    // for presence.
    auto get = [&](CK_ATTRIBUTE_TYPE type) {
        auto it = a.find(type);
        return it == a.end() ? Value() : it->second;
    };
    if (fam & (kPubRsa | kPrivRsa)) {
        unsigned bits = ModulusBits(get(CKA_MODULUS));
        // Both limits come from the token row and are inclusive: with limits 1024 and 4096, a
        // 1024-bit key passes and a 1023-bit one does not.
        if (bits < t.rsaMin || bits > t.rsaMax) return CKR_KEY_SIZE_RANGE;
        if (fam & kPrivRsa) {
            crypto::RsaParts p;
            Value n = get(CKA_MODULUS), e = get(CKA_PUBLIC_EXPONENT);
            p.n.assign(n.begin(), n.end());
            p.e.assign(e.begin(), e.end());
            // A private key without a public exponent is tested with 65537 (0x010001). Only the
            // local copy gets it; the object's attributes stay as they were.
            if (p.e.empty()) p.e = {0x01, 0x00, 0x01};
            p.d = get(CKA_PRIVATE_EXPONENT);
            if (!crypto::RsaPrivateFromParts(p)) return CKR_ATTRIBUTE_VALUE_INVALID;
        }
    }
    if (fam & (kPubEc | kPrivEc)) {
        crypto::EcParts p;
        Value params = get(CKA_EC_PARAMS), point = get(CKA_EC_POINT);
        p.params.assign(params.begin(), params.end());
        p.point.assign(point.begin(), point.end());
        // Tested before the key is built, so an unsupported curve gets its own answer instead of a
        // general complaint about the value.
        if (!crypto::OfferedCurve(p.params)) return CKR_CURVE_NOT_SUPPORTED;
        if (fam & kPrivEc) p.d = get(CKA_VALUE);
        if (!crypto::EcPrivateFromParts(p)) return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return CKR_OK;
}

// Stores new objects (all or none) and hands out their handles.
CK_RV AddObjects(Session& s, const std::vector<AttrMap*>& objs,
                 const std::vector<CK_OBJECT_HANDLE*>& outs) {
    // Works in three steps: check all objects, write the token objects in one database write, then
    // add the session objects and fill in the handles. Nothing is stored until the checks have
    // passed for all of them.
    Module& m = M();
    TokenRow* t = m.Token(s.tokenId);
    if (t == nullptr) return CKR_DEVICE_REMOVED;
    LoginState* l = m.LoginOf(s.slot);
    // Counted apart because public and private objects have separate memory totals on the token.
    std::uint64_t addPub = 0, addPriv = 0;
    bool sealing = false;
    for (AttrMap* a : objs) {
        bool token = AsBool(*a, CKA_TOKEN), priv = AsBool(*a, CKA_PRIVATE);
        if (token && !s.rw) return CKR_SESSION_READ_ONLY;
        bool seal = token && NeedsTokenKey(*a);
        // A private object needs the user's login even when it is a session object, and so does a
        // token object with parts to seal. An SO login does not satisfy this.
        if ((priv || seal) && !(l && l->user == CKU_USER)) return CKR_USER_NOT_LOGGED_IN;
        sealing |= seal;
        CK_RV rv = CheckKeyMaterial(*a, *t);
        if (rv != CKR_OK) return rv;
        // Session objects add nothing here, as they take no token memory.
        if (token) (priv ? addPriv : addPub) += ObjectSize(*a);
    }
    std::int64_t tokenId = s.tokenId;
    std::vector<CK_OBJECT_HANDLE> handles(objs.size(), 0);
    // With session objects alone both sums stay 0 and the database is not touched.
    if (addPub || addPriv) {
        CK_RV rv = m.Write([&]() -> CK_RV {
            // Reads the row again inside the write, so totals and key id are those stored now and
            // not those of the row looked up earlier.
            auto row = m.Db().Token(tokenId);
            if (!row) return CKR_DEVICE_REMOVED;
            // The new objects are measured together, not one by one. With a total of 1000 and 800
            // in use, 200 more bytes fit exactly and 201 are refused.
            if (addPub && m.Db().UsedMemory(tokenId, false) + addPub > row->publicTotal)
                return CKR_DEVICE_MEMORY;
            if (addPriv && m.Db().UsedMemory(tokenId, true) + addPriv > row->privateTotal)
                return CKR_DEVICE_MEMORY;
            // Never seal under a key the token replaced since this login.
            if (sealing && l && !row->keyId.empty() && row->keyId != l->keyId)
                return CKR_USER_NOT_LOGGED_IN;
            for (std::size_t i = 0; i < objs.size(); ++i) {
                if (!AsBool(*objs[i], CKA_TOKEN)) continue;
                // The key pointer is null without a login; the checks above have let such objects
                // through only if they need no sealing. An id of 0 means the object was not
                // stored.
                std::int64_t id = AddEncodedObject(m.Db(), tokenId, *objs[i], l ? &l->key : nullptr);
                if (id == 0) return CKR_FUNCTION_FAILED;
                // The row id of a token object serves as its handle, which is also how
                // FindObjectsInit reports it.
                handles[i] = static_cast<CK_OBJECT_HANDLE>(id);
            }
            return CKR_OK;
        });
        if (rv != CKR_OK) return rv;
    }
    // Runs only after the write has succeeded, so a failure leaves no session object behind and
    // the caller's handles untouched. Results keep the order of objs, whichever kind each object
    // is.
    for (std::size_t i = 0; i < objs.size(); ++i) {
        if (!AsBool(*objs[i], CKA_TOKEN))
            handles[i] = m.Handles().AddObject(s.handle, s.slot, *objs[i]).handle;
        *outs[i] = handles[i];
    }
    return CKR_OK;
}

// Tells whether a search template names an attribute that is stored sealed, so that
// FindObjectsInit opens objects only when the comparison needs it. Types without a rule are
// skipped.
bool NeedsSealed(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    for (CK_ULONG i = 0; i < count; ++i) {
        const AttrRule* r = AnyRule(tmpl[i].type);
        if (r == nullptr) continue;
        // Tries each family that may hold sealed values, because a search template need not say
        // which class it is looking for. One hit is enough.
        for (unsigned fam : {kData, kCert, kPrivRsa, kPrivEc})
            if (IsSealedAttribute(tmpl[i].type, fam)) return true;
    }
    return false;
}

}  // namespace

// Parses the template into a full attribute map before AddObjects sees it, so a bad template
// stores nothing. The handle is written by AddObjects, and only on success.
CK_RV CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                   CK_OBJECT_HANDLE_PTR object) {
    Module& m = M();
    auto lk = m.Lock();
    Session* s = nullptr;
    CK_RV rv = m.SessionFor(h, s);
    if (rv != CKR_OK) return rv;
    if (object == nullptr || CheckTemplate(tmpl, count) != CKR_OK) return CKR_ARGUMENTS_BAD;
    // Comes after the argument checks but before BuildObject, so a fault set for this call hides
    // later errors in the template.
    if ((rv = m.Fault(s->slot, "C_CreateObject", TemplateClass(tmpl, count))) != CKR_OK) return rv;
    AttrMap attrs;
    if ((rv = BuildObject(tmpl, count, attrs)) != CKR_OK) return rv;
    return AddObjects(*s, {&attrs}, {object});
}

CK_RV DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object) {
    Module& m = M();
    auto lk = m.Lock();
    Session* s = nullptr;
    CK_RV rv = m.SessionFor(h, s);
    if (rv != CKR_OK) return rv;
    ObjectRef ref;
    if ((rv = m.ResolveObject(*s, object, ref)) != CKR_OK) return rv;
    if ((rv = m.Fault(s->slot, "C_DestroyObject", AsUlong(ref.Attrs(), CKA_CLASS))) != CKR_OK)
        return rv;
    // Asked before the kind of object matters, so it holds for session objects too. The last
    // argument is the value to assume when the attribute is absent.
    if (!AsBool(ref.Attrs(), CKA_DESTROYABLE, true)) return CKR_ACTION_PROHIBITED;
    // A session object lives in the handle table alone, so it needs neither a read/write session
    // nor a database write.
    if (!ref.IsToken()) {
        m.Handles().DestroyObject(object);
        return CKR_OK;
    }
    if (!s->rw) return CKR_SESSION_READ_ONLY;
    // Takes the row id out first, so the write does not reach through ref into the cached object.
    std::int64_t id = ref.token->stored.id;
    return m.Write([&] {
        m.Db().DeleteObject(id);
        return CKR_OK;
    });
}

// A token object answers with the size recorded in its row, the same figure SetAttributeValue uses
// for memory accounting. A session object has no row and is measured from its attributes.
CK_RV GetObjectSize(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object, CK_ULONG_PTR size) {
    Module& m = M();
    auto lk = m.Lock();
    Session* s = nullptr;
    CK_RV rv = m.SessionFor(h, s);
    if (rv != CKR_OK) return rv;
    if (size == nullptr) return CKR_ARGUMENTS_BAD;
    ObjectRef ref;
    if ((rv = m.ResolveObject(*s, object, ref)) != CKR_OK) return rv;
    *size = ref.IsToken() ? ref.token->stored.size : ObjectSize(ref.Attrs());
    return CKR_OK;
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl,
                        CK_ULONG count) {
    Module& m = M();
    auto lk = m.Lock();
    Session* s = nullptr;
    CK_RV rv = m.SessionFor(h, s);
    if (rv != CKR_OK) return rv;
    // A null template with count 0 is allowed and ends in CKR_OK if the object resolves and no
    // fault is set.
    if (tmpl == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
    ObjectRef ref;
    if ((rv = m.ResolveObject(*s, object, ref)) != CKR_OK) return rv;
    if ((rv = m.Fault(s->slot, "C_GetAttributeValue")) != CKR_OK) return rv;
    const AttrMap& attrs = ref.Attrs();
    unsigned family = FamilyOf(attrs);
    // Holds the first error while the loop goes on, so the remaining entries are still answered.
    // Asked for a secret value, an absent attribute and a readable ID, the call fills in the ID,
    // marks the other two unavailable and returns CKR_ATTRIBUTE_SENSITIVE.
    CK_RV result = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& a = tmpl[i];
        const AttrRule* rule = FindRule(a.type, family);
        auto it = attrs.find(a.type);
        // Must come before the test for a missing attribute: a secret that is not in the map, for
        // example because it is still sealed, is then reported as sensitive and not as a type the
        // object lacks.
        if (rule && (rule->flags & kSecret) && !SecretReadable(attrs)) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            if (result == CKR_OK) result = CKR_ATTRIBUTE_SENSITIVE;
            continue;
        }
        if (it == attrs.end()) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            if (result == CKR_OK) result = CKR_ATTRIBUTE_TYPE_INVALID;
            continue;
        }
        const Value& v = it->second;
        // A null pointer asks for the length alone and is not an error.
        if (a.pValue == nullptr) {
            a.ulValueLen = v.size();
        } else if (a.ulValueLen < v.size()) {
            // A short buffer gets the unavailable mark, not the needed length. The caller learns
            // the length by asking again with a null pointer.
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            if (result == CKR_OK) result = CKR_BUFFER_TOO_SMALL;
        } else {
            // An empty value may have a null data pointer, which memcpy must not be given even for
            // 0 bytes.
            if (!v.empty()) std::memcpy(a.pValue, v.data(), v.size());
            a.ulValueLen = v.size();
        }
    }
    return result;
}

// Session objects are changed in memory; token objects are decoded, changed and encoded again
// within one database write. In both cases the whole template is read and checked before the first
// value is changed.
CK_RV SetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl,
                        CK_ULONG count) {
    Module& m = M();
    auto lk = m.Lock();
    Session* s = nullptr;
    CK_RV rv = m.SessionFor(h, s);
    if (rv != CKR_OK) return rv;
    if (CheckTemplate(tmpl, count) != CKR_OK) return CKR_ARGUMENTS_BAD;
    ObjectRef ref;
    if ((rv = m.ResolveObject(*s, object, ref)) != CKR_OK) return rv;
    if ((rv = m.Fault(s->slot, "C_SetAttributeValue")) != CKR_OK) return rv;
    if (!AsBool(ref.Attrs(), CKA_MODIFIABLE, true)) return CKR_ATTRIBUTE_READ_ONLY;
    if (ref.IsToken() && !s->rw) return CKR_SESSION_READ_ONLY;
    // Kept by value, as the write below uses it after the stored row has been read again.
    const unsigned family = FamilyOf(ref.Attrs());
    AttrMap changes;
    if ((rv = ReadTemplate(tmpl, count, family, false, changes)) != CKR_OK) return rv;
    if (!ref.IsToken()) {
        // Checks all changes before the loop applies any, so a refused one leaves the object as it
        // was.
        if ((rv = CheckChanges(ref.Attrs(), changes, family)) != CKR_OK) return rv;
        for (auto& kv : changes) ref.session->attrs[kv.first] = kv.second;
        return CKR_OK;
    }
    LoginState* l = m.LoginOf(s->slot);
    // May be null without a login. That is an error only if the stored row, or its new encoding,
    // has a sealed part.
    const SecureBytes* key = l ? &l->key : nullptr;
    std::int64_t tokenId = s->tokenId, id = ref.token->stored.id;
    // The change applies to the row as stored now: another process may have
    // changed or deleted it since this one read it.
    return m.Write([&]() -> CK_RV {
        auto stored = m.Db().Object(id);
        // The row id alone is not enough; the row must still belong to the token this session was
        // opened on.
        if (!stored || stored->tokenId != tokenId) return CKR_OBJECT_HANDLE_INVALID;
        AttrMap merged;
        if (!DecodeClear(*stored, merged)) return CKR_DEVICE_ERROR;
        // Must come before the next line, which dereferences key. The sealed values are then
        // decoded into the same map as the clear ones, so the checks below see the whole object.
        if (!stored->sealed.empty() && key == nullptr) return CKR_USER_NOT_LOGGED_IN;
        if (!stored->sealed.empty() && !DecodeSealed(*stored, *key, merged)) return CKR_DEVICE_ERROR;
        // Repeats the earlier test, which looked at the cached object; the stored one may have
        // been made unmodifiable since.
        if (!AsBool(merged, CKA_MODIFIABLE, true)) return CKR_ATTRIBUTE_READ_ONLY;
        CK_RV crv = CheckChanges(merged, changes, family);
        if (crv != CKR_OK) return crv;
        for (auto& kv : changes) merged[kv.first] = kv.second;
        // Starts from the stored row so that its id and whatever the encoding does not set carry
        // over to the update.
        StoredObject so = *stored;
        if (!EncodeObject(merged, key, so)) return CKR_USER_NOT_LOGGED_IN;
        auto row = m.Db().Token(tokenId);
        if (!row) return CKR_DEVICE_REMOVED;
        // The rule AddObjects follows as well: a login whose key id differs from the token's must
        // not write sealed data, since the token's present key could not open it.
        if (!so.sealed.empty() && l && !row->keyId.empty() && row->keyId != l->keyId)
            return CKR_USER_NOT_LOGGED_IN;
        std::uint64_t used = m.Db().UsedMemory(tokenId, so.isPrivate);
        // Takes the old version out of the sum. The min keeps the unsigned value from wrapping:
        // 100 in use less a recorded size of 150 gives 0, not a huge number.
        used -= std::min(used, stored->size);
        unsigned long total = so.isPrivate ? row->privateTotal : row->publicTotal;
        // An object that shrinks or keeps its size is let through even on a token over its total.
        // With a total of 1000, 950 in use and an old size of 100, a new size of 150 fits exactly
        // and 151 is refused.
        if (so.size > stored->size && used + so.size > total) return CKR_DEVICE_MEMORY;
        m.Db().UpdateObject(so);
        return CKR_OK;
    });
}

// Collects all matching handles now and keeps them in the session; FindObjects merely hands them
// out. Objects created after this call are not in the list, and one destroyed meanwhile can still
// be.
CK_RV FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    Module& m = M();
    auto lk = m.Lock();
    Session* s = nullptr;
    CK_RV rv = m.SessionFor(h, s);
    if (rv != CKR_OK) return rv;
    if (CheckTemplate(tmpl, count) != CKR_OK) return CKR_ARGUMENTS_BAD;
    if (s->findActive) return CKR_OPERATION_ACTIVE;
    if ((rv = m.Fault(s->slot, "C_FindObjectsInit")) != CKR_OK) return rv;
    bool user = m.UserLoggedIn(s->slot);
    bool sealed = NeedsSealed(tmpl, count);
    s->found.clear();
    for (auto& kv : m.Objects(s->tokenId).objects) {
        CachedObject& o = *kv.second;
        const AttrMap* a = &o.clear;
        // Without a user login private objects are left out silently, not reported as an error.
        if (o.stored.isPrivate && !user) continue;
        // Opens the object only if the template asks for a sealed attribute. One that cannot be
        // opened is skipped, as it could not be compared. Without a user login the comparison uses
        // the clear attributes.
        if (sealed && user && !o.stored.sealed.empty()) {
            if (!m.Unseal(s->slot, o)) continue;
            a = &o.full;
        }
        if (Matches(*a, tmpl, count)) s->found.push_back(static_cast<CK_OBJECT_HANDLE>(kv.first));
    }
    // Takes the session objects of the whole slot, not just those made by this session, and
    // applies the visibility rule to each.
    for (SessionObject* o : m.Handles().ObjectsOf(s->slot))
        if (m.Visible(s->slot, o->attrs) && Matches(o->attrs, tmpl, count))
            s->found.push_back(o->handle);
    // Reached on success only, so a failed init leaves no search active.
    s->findPos = 0;
    s->findActive = true;
    return CKR_OK;
}

// Hands out the next part of the list and moves findPos on. With 5 matches and max 2, successive
// calls return 2, 2, 1 and then 0. The search stays active after the last one until
// FindObjectsFinal.
CK_RV FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max,
                  CK_ULONG_PTR count) {
    Module& m = M();
    auto lk = m.Lock();
    Session* s = nullptr;
    CK_RV rv = m.SessionFor(h, s);
    if (rv != CKR_OK) return rv;
    if (count == nullptr || (objects == nullptr && max != 0)) return CKR_ARGUMENTS_BAD;
    if (!s->findActive) return CKR_OPERATION_NOT_INITIALIZED;
    CK_ULONG n = 0;
    while (n < max && s->findPos < s->found.size()) objects[n++] = s->found[s->findPos++];
    *count = n;
    return CKR_OK;
}

// Needed before the session can search again, because FindObjectsInit refuses while findActive is
// set.
CK_RV FindObjectsFinal(CK_SESSION_HANDLE h) {
    Module& m = M();
    auto lk = m.Lock();
    Session* s = nullptr;
    CK_RV rv = m.SessionFor(h, s);
    if (rv != CKR_OK) return rv;
    if (!s->findActive) return CKR_OPERATION_NOT_INITIALIZED;
    s->findActive = false;
    s->found.clear();
    return CKR_OK;
}

// Builds the copy as a plain attribute map and stores it through AddObjects, so the rules on
// login, read-only sessions, key material and memory apply to it as to a new object.
CK_RV CopyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                 CK_OBJECT_HANDLE_PTR copy) {
    Module& m = M();
    auto lk = m.Lock();
    Session* s = nullptr;
    CK_RV rv = m.SessionFor(h, s);
    if (rv != CKR_OK) return rv;
    if (copy == nullptr || CheckTemplate(tmpl, count) != CKR_OK) return CKR_ARGUMENTS_BAD;
    ObjectRef ref;
    if ((rv = m.ResolveObject(*s, object, ref)) != CKR_OK) return rv;
    if ((rv = m.Fault(s->slot, "C_CopyObject", AsUlong(ref.Attrs(), CKA_CLASS))) != CKR_OK) return rv;
    if (!AsBool(ref.Attrs(), CKA_COPYABLE, true)) return CKR_ACTION_PROHIBITED;
    // Sealed key material is copied only when a login has opened it.
    if (ref.IsToken() && !ref.token->unsealed && !m.Unseal(s->slot, *ref.token)) return CKR_USER_NOT_LOGGED_IN;
    // A copy of the map, so the original stays unchanged whatever follows. It has to be taken
    // after the unsealing above, to include the opened key material.
    AttrMap attrs = ref.Attrs();
    const unsigned family = FamilyOf(attrs);
    // Where the copy lives and who sees it may change; so may what could be
    // changed on the original (one-way attributes only their way); the copy
    // may also be made unchangeable or uncopyable.
    std::vector<CK_ATTRIBUTE> rest;
    // Holds the four attributes treated apart: CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE and
    // CKA_COPYABLE. The loop checks them here, and the others go to rest for the normal rules.
    AttrMap placement;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE_TYPE t = tmpl[i].type;
        bool oneWay = t == CKA_MODIFIABLE || t == CKA_COPYABLE;
        if (t != CKA_TOKEN && t != CKA_PRIVATE && !oneWay) {
            rest.push_back(tmpl[i]);
            continue;
        }
        // Accepts one byte holding 0 or 1; a value of 2 is refused and not read as true.
        if (tmpl[i].ulValueLen != sizeof(CK_BBOOL) || *static_cast<const CK_BBOOL*>(tmpl[i].pValue) > CK_TRUE)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        Value v = BoolValue(*static_cast<const CK_BBOOL*>(tmpl[i].pValue) == CK_TRUE);
        // These two may go from true to false but not back: a copy of an unmodifiable object
        // cannot ask for CKA_MODIFIABLE true, while asking for false is fine.
        if (oneWay && v[0] == CK_TRUE && !AsBool(attrs, t, true)) return CKR_ATTRIBUTE_READ_ONLY;
        auto it = placement.find(t);
        // The same attribute given twice is accepted if both values agree.
        if (it != placement.end() && it->second != v) return CKR_TEMPLATE_INCONSISTENT;
        placement[t] = v;
    }
    AttrMap changes;
    if ((rv = ReadTemplate(rest.data(), rest.size(), family, false, changes)) != CKR_OK) return rv;
    // An unmodifiable object can still be copied, for example from session to token, as long as no
    // other attribute is changed.
    if (!changes.empty() && !AsBool(attrs, CKA_MODIFIABLE, true)) return CKR_ATTRIBUTE_READ_ONLY;
    if ((rv = CheckChanges(attrs, changes, family)) != CKR_OK) return rv;
    for (auto& kv : changes) attrs[kv.first] = kv.second;
    // Applied after CheckChanges, which therefore does not see these four; the loop above has
    // checked them already.
    for (auto& kv : placement) attrs[kv.first] = kv.second;
    // CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE stay the original's: a
    // copy made sensitive or unextractable was not always so.
    return AddObjects(*s, {&attrs}, {copy});
}

// Sorts both templates into generation parameters and ordinary attributes, checks everything it
// can, and generates the key only then, so a bad template costs no key generation. The two halves
// are filled in, completed and stored in one AddObjects call.
CK_RV GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_ATTRIBUTE_PTR pubTmpl,
                      CK_ULONG pubCount, CK_ATTRIBUTE_PTR privTmpl, CK_ULONG privCount,
                      CK_OBJECT_HANDLE_PTR pub, CK_OBJECT_HANDLE_PTR priv) {
    Module& m = M();
    auto lk = m.Lock();
    Session* s = nullptr;
    CK_RV rv = m.SessionFor(h, s);
    if (rv != CKR_OK) return rv;
    if (mech == nullptr || pub == nullptr || priv == nullptr || CheckTemplate(pubTmpl, pubCount) != CKR_OK ||
        CheckTemplate(privTmpl, privCount) != CKR_OK)
        return CKR_ARGUMENTS_BAD;
    if ((rv = m.Fault(s->slot, "C_GenerateKeyPair")) != CKR_OK) return rv;
    TokenRow* t = m.Token(s->tokenId);
    if (t == nullptr) return CKR_DEVICE_REMOVED;
    bool rsa = mech->mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN;
    if (!rsa && mech->mechanism != CKM_EC_KEY_PAIR_GEN) return CKR_MECHANISM_INVALID;
    CK_KEY_TYPE kt = rsa ? CKK_RSA : CKK_EC;
    // Split off the generation parameters; the rest follows the creation rules.
    std::vector<CK_ATTRIBUTE> pubRest, privRest;
    CK_ULONG bits = 0;
    // The default exponent is 65537, used when the public template names none. EC parameters have
    // no default.
    Value exponent{0x01, 0x00, 0x01}, ecParams;
    // Tells a missing CKA_MODULUS_BITS, which is an incomplete template, from a given size of 0,
    // which goes on to the range check.
    bool haveBits = false;
    for (CK_ULONG i = 0; i < pubCount; ++i) {
        const CK_ATTRIBUTE& a = pubTmpl[i];
        // Taken for RSA only. In an EC template it falls through to pubRest, where ReadTemplate
        // judges it like any other attribute.
        if (rsa && a.type == CKA_MODULUS_BITS) {
            if (a.ulValueLen != sizeof(CK_ULONG) || !a.pValue) return CKR_ATTRIBUTE_VALUE_INVALID;
            bits = *static_cast<const CK_ULONG*>(a.pValue);
            haveBits = true;
        } else if (rsa && a.type == CKA_PUBLIC_EXPONENT) {
            // At most 8 bytes, because the exponent is later folded into one integer.
            if (!a.pValue || a.ulValueLen == 0 || a.ulValueLen > 8) return CKR_ATTRIBUTE_VALUE_INVALID;
            exponent = BytesValue(a.pValue, a.ulValueLen);
        } else if (!rsa && a.type == CKA_EC_PARAMS) {
            if (!a.pValue) return CKR_ATTRIBUTE_VALUE_INVALID;
            ecParams = BytesValue(a.pValue, a.ulValueLen);
        } else if (a.type == CKA_CLASS || a.type == CKA_KEY_TYPE) {
            if (a.ulValueLen != sizeof(CK_ULONG) || !a.pValue) return CKR_ATTRIBUTE_VALUE_INVALID;
            CK_ULONG v = *static_cast<const CK_ULONG*>(a.pValue);
            // Class and key type may be left out, but if given they must match the mechanism. They
            // are not passed on, since the code sets both itself.
            if (v != (a.type == CKA_CLASS ? CKO_PUBLIC_KEY : kt)) return CKR_TEMPLATE_INCONSISTENT;
        } else {
            pubRest.push_back(a);
        }
    }
    // The private template supplies no generation parameters, so only class and key type are taken
    // out of it.
    for (CK_ULONG i = 0; i < privCount; ++i) {
        const CK_ATTRIBUTE& a = privTmpl[i];
        if (a.type == CKA_CLASS || a.type == CKA_KEY_TYPE) {
            if (a.ulValueLen != sizeof(CK_ULONG) || !a.pValue) return CKR_ATTRIBUTE_VALUE_INVALID;
            CK_ULONG v = *static_cast<const CK_ULONG*>(a.pValue);
            if (v != (a.type == CKA_CLASS ? CKO_PRIVATE_KEY : kt)) return CKR_TEMPLATE_INCONSISTENT;
        } else {
            privRest.push_back(a);
        }
    }
    if (rsa && !haveBits) return CKR_TEMPLATE_INCOMPLETE;
    if (!rsa && ecParams.empty()) return CKR_TEMPLATE_INCOMPLETE;
    // Asked before generation, so that an unsupported curve is refused with the same answer
    // CheckKeyMaterial would give.
    if (!rsa && !crypto::OfferedCurve(crypto::Bytes(ecParams.begin(), ecParams.end())))
        return CKR_CURVE_NOT_SUPPORTED;
    if (rsa && (bits < t->rsaMin || bits > t->rsaMax)) return CKR_KEY_SIZE_RANGE;

    AttrMap pa, ka;
    // Each half is read under the rules of its own family, so an attribute may be allowed in one
    // template and refused in the other.
    if ((rv = ReadTemplate(pubRest.data(), pubRest.size(), rsa ? kPubRsa : kPubEc, true, pa)) != CKR_OK)
        return rv;
    if ((rv = ReadTemplate(privRest.data(), privRest.size(), rsa ? kPrivRsa : kPrivEc, true, ka)) != CKR_OK)
        return rv;
    pa[CKA_CLASS] = UlongValue(CKO_PUBLIC_KEY);
    ka[CKA_CLASS] = UlongValue(CKO_PRIVATE_KEY);
    pa[CKA_KEY_TYPE] = ka[CKA_KEY_TYPE] = UlongValue(kt);
    Value publicBytes;
    if (rsa) {
        unsigned long e = 0;
        // Reads the bytes with the most significant first: 01 00 01 gives 1, then 256, then 65537.
        for (unsigned char c : exponent) e = (e << 8) | c;
        crypto::Pkey key = crypto::GenerateRsa(static_cast<unsigned>(bits), e);
        crypto::RsaParts p;
        // The test for a null key has to come first, as the second call uses key.get().
        if (!key || !crypto::RsaPartsOf(key.get(), p, true)) return CKR_FUNCTION_FAILED;
        // The private half also carries the modulus and public exponent. CheckKeyMaterial needs
        // the modulus there to check the key size.
        pa[CKA_MODULUS] = ka[CKA_MODULUS] = BytesValue(p.n.data(), p.n.size());
        pa[CKA_PUBLIC_EXPONENT] = ka[CKA_PUBLIC_EXPONENT] = BytesValue(p.e.data(), p.e.size());
        ka[CKA_PRIVATE_EXPONENT] = p.d;
        ka[CKA_PRIME_1] = p.p;
        ka[CKA_PRIME_2] = p.q;
        ka[CKA_EXPONENT_1] = p.dp;
        ka[CKA_EXPONENT_2] = p.dq;
        ka[CKA_COEFFICIENT] = p.qinv;
        // Remembers the public value, here the modulus and for EC the point, from which the
        // default ID is derived below.
        publicBytes = pa[CKA_MODULUS];
    } else {
        crypto::Pkey key = crypto::GenerateEc(crypto::Bytes(ecParams.begin(), ecParams.end()));
        if (!key) return CKR_CURVE_NOT_SUPPORTED;
        crypto::EcParts p;
        if (!crypto::EcPartsOf(key.get(), p, true)) return CKR_FUNCTION_FAILED;
        pa[CKA_EC_PARAMS] = ka[CKA_EC_PARAMS] = ecParams;
        pa[CKA_EC_POINT] = BytesValue(p.point.data(), p.point.size());
        ka[CKA_VALUE] = p.d;
        publicBytes = pa[CKA_EC_POINT];
    }
    pa[CKA_KEY_GEN_MECHANISM] = ka[CKA_KEY_GEN_MECHANISM] = UlongValue(mech->mechanism);
    // A pair without an ID gets one from its public key, so both share a container.
    if (!pa.count(CKA_ID) && !ka.count(CKA_ID)) {
        // Uses the first 20 of the 32 bytes of the SHA-256 hash, so the ID depends on the public
        // key alone.
        auto digest = crypto::Sha256(publicBytes.data(), publicBytes.size());
        pa[CKA_ID] = ka[CKA_ID] = BytesValue(digest.data(), 20);
    } else if (!pa.count(CKA_ID)) {
        // An ID given for one half is copied to the other. If both templates give one, each keeps
        // its own, even if they differ.
        pa[CKA_ID] = ka[CKA_ID];
    } else if (!ka.count(CKA_ID)) {
        ka[CKA_ID] = pa[CKA_ID];
    }
    if ((rv = CompleteObject(pa, true)) != CKR_OK) return rv;
    if ((rv = CompleteObject(ka, true)) != CKR_OK) return rv;
    // Set again after CompleteObject, so the stored mechanism is this one whatever that call
    // filled in.
    pa[CKA_KEY_GEN_MECHANISM] = ka[CKA_KEY_GEN_MECHANISM] = UlongValue(mech->mechanism);
    // One call for both halves, so a refusal of either keeps the pair from being stored. The order
    // of the handles must match the order of the objects.
    return AddObjects(*s, {&pa, &ka}, {pub, priv});
}

CK_RV GenerateRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG len) {
    Module& m = M();
    auto lk = m.Lock();
    Session* s = nullptr;
    CK_RV rv = m.SessionFor(h, s);
    if (rv != CKR_OK) return rv;
    if (out == nullptr && len != 0) return CKR_ARGUMENTS_BAD;
    // A request for 0 bytes succeeds without calling the generator, which also covers the null
    // buffer allowed above.
    return len == 0 || crypto::Random(out, len) ? CKR_OK : CKR_FUNCTION_FAILED;
}

// OpenSSL seeds itself; a caller's seed is refused only after the usual checks.
CK_RV SeedRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR seed, CK_ULONG len) {
    Module& m = M();
    auto lk = m.Lock();
    Session* s = nullptr;
    CK_RV rv = m.SessionFor(h, s);
    if (rv != CKR_OK) return rv;
    if (seed == nullptr && len != 0) return CKR_ARGUMENTS_BAD;
    return CKR_RANDOM_SEED_NOT_SUPPORTED;
}

}  // namespace simtoken::dispatch
