// PKCS#11 answers to careless or unlucky callers: templates with a missing
// value, context-specific logins, a store that cannot be opened, curves and
// mechanism lists, and C_SetAttributeValue racing another process.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "simtoken_fixture.h"
#include "verify.h"

namespace keydesk::test {
namespace {

// Checks the return codes and stored state a PKCS#11 caller sees, mixing raw calls through the
// function list with the session wrapper where the wrapper would hide nothing. Each test starts
// from one token holding an imported RSA key; the key is imported before the module is loaded, and
// the session opened last, so every test has a session but must log in itself when it needs to.
// The last two tests bypass the module: a second SQLite connection edits the same database inside
// a transaction while a C_SetAttributeValue call waits on another thread.
class SimTokenAnswers : public SimTokenTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Setup(1, {1}));
        rsa_ = ImportRsa(1, "rsa", "11");
        ASSERT_NO_FATAL_FAILURE(Load());
        session_ = std::make_unique<P11Session>(module(), 1);
        ASSERT_TRUE(session_->ok());
    }
    void TearDown() override { session_.reset(); }
    CK_SESSION_HANDLE h() const { return session_->handle(); }
    // The PIN is taken by value because C_Login wants a pointer to non-const characters; the copy
    // gives it a writable buffer.
    CK_RV RawLogin(CK_USER_TYPE user, std::string pin) {
        return fn()->C_Login(h(), user, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size());
    }
    // Finds the key that SetUp imported with the id "11", which is the single byte 0x11. A miss is
    // recorded as a failure and answered with the invalid handle, so the empty result is not
    // indexed.
    CK_OBJECT_HANDLE PrivateKey() {
        auto found = session_->FindObjects(
            AttributeTemplate().AddULong(CKA_CLASS, CKO_PRIVATE_KEY).AddBytes(CKA_ID, Bytes{0x11}));
        EXPECT_EQ(1u, found.size());
        return found.empty() ? CK_INVALID_HANDLE : found[0];
    }
    // CKA_TOKEN makes this a stored object, not a session one; the race tests rely on that, since
    // they reach it as a database row whose id is the handle.
    CK_OBJECT_HANDLE DataObject(const std::string& label, const std::string& app) {
        CK_OBJECT_HANDLE o = CK_INVALID_HANDLE;
        EXPECT_EQ(CKR_OK, session_->CreateObject(AttributeTemplate()
                                                     .AddULong(CKA_CLASS, CKO_DATA)
                                                     .AddBool(CKA_TOKEN, true)
                                                     .AddString(CKA_LABEL, label)
                                                     .AddString(CKA_APPLICATION, app),
                                                 &o));
        return o;
    }
    CK_RV SetString(CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type, const std::string& value) {
        AttributeTemplate t;
        t.AddString(type, value);
        return fn()->C_SetAttributeValue(h(), o, t.data(), t.size());
    }

    KeyFiles rsa_;
    std::unique_ptr<P11Session> session_;
};

TEST_F(SimTokenAnswers, NullValueWithALengthIsRefusedInEveryTemplate) {
    ASSERT_EQ(CKR_OK, session_->Login(CKU_USER, kUserPin));
    // An object whose label has the length of the bad entry: a search that
    // compared against the missing value would read through a null pointer.
    CK_OBJECT_HANDLE obj = DataObject("12345", "app");
    CK_ATTRIBUTE bad{CKA_LABEL, nullptr, 5};
    EXPECT_EQ(RvName(CKR_ARGUMENTS_BAD), RvName(fn()->C_FindObjectsInit(h(), &bad, 1)));
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    // The bad entry comes second, after a valid class, so the check has to cover the entries past
    // the first.
    CK_ATTRIBUTE create[] = {{CKA_CLASS, &dataClass, sizeof dataClass}, bad};
    CK_OBJECT_HANDLE out = CK_INVALID_HANDLE;
    EXPECT_EQ(RvName(CKR_ARGUMENTS_BAD), RvName(fn()->C_CreateObject(h(), create, 2, &out)));
    EXPECT_EQ(RvName(CKR_ARGUMENTS_BAD), RvName(fn()->C_SetAttributeValue(h(), obj, &bad, 1)));
    CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 1024;
    CK_ATTRIBUTE pub[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, bad};
    CK_ATTRIBUTE priv[] = {bad};
    CK_OBJECT_HANDLE hp = CK_INVALID_HANDLE, hk = CK_INVALID_HANDLE;
    // The fault is in the public template here, and the private one is empty. The next call passes
    // a public count of 1, which leaves the bad entry out, so only the private template can cause
    // that refusal.
    EXPECT_EQ(RvName(CKR_ARGUMENTS_BAD), RvName(fn()->C_GenerateKeyPair(h(), &gen, pub, 2, nullptr, 0, &hp, &hk)));
    EXPECT_EQ(RvName(CKR_ARGUMENTS_BAD), RvName(fn()->C_GenerateKeyPair(h(), &gen, pub, 1, priv, 1, &hp, &hk)));
    // Nothing was left running or written, and the label is unchanged.
    EXPECT_EQ(1u, session_->FindObjects(AttributeTemplate().AddString(CKA_LABEL, "12345")).size());
    EXPECT_TRUE(session_->FindObjects(AttributeTemplate().AddULong(CKA_MODULUS_BITS, 1024)).empty());
}

TEST_F(SimTokenAnswers, ContextSpecificLoginWithoutAnOperationCostsNoTry) {
    ASSERT_EQ(CKR_OK, session_->Login(CKU_USER, kUserPin));
    // The wrong and the right PIN must get the same answer, so the refusal comes from the missing
    // operation and not from the PIN.
    for (const std::string& pin : {kWrongPin, kUserPin})
        EXPECT_EQ(RvName(CKR_OPERATION_NOT_INITIALIZED), RvName(RawLogin(CKU_CONTEXT_SPECIFIC, pin)));
    EXPECT_EQ(10, PinTries(1).second);
    // With a signing operation pending the PIN is checked.
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(CKR_OK, fn()->C_SignInit(h(), &m, PrivateKey()));
    EXPECT_EQ(RvName(CKR_OK), RvName(RawLogin(CKU_CONTEXT_SPECIFIC, kUserPin)));
}

TEST_F(SimTokenAnswers, InitializeAnswersFunctionFailedWhenTheStoreCannotBeOpened) {
    // The session belongs to the loaded module, so it is closed before the module is unloaded.
    // TearDown then resets an empty pointer, which does nothing.
    session_.reset();
    Unload();
    TempDir tmp("nostore");
    const std::string file = tmp.File("plain-file");
    // The temporary stream is closed at the end of this statement, so the file exists on disk
    // before the module is told to use it as its directory.
    std::ofstream(file) << "not a directory";
    // Declared before the module, so the variable is set while the module initializes and is
    // restored only after the module has been destroyed.
    ScopedEnv env("SIMTOKEN_DIR", file);
    P11Module broken(SimTokenLibraryPath());
    EXPECT_EQ(RvName(CKR_FUNCTION_FAILED), RvName(broken.initializeResult()));
}

// The hex is a complete DER object identifier, as CKA_EC_PARAMS takes it: in "06052b81040022", 06
// is the tag, 05 the length and the other five bytes the curve's identifier.
Bytes CurveOid(const std::string& hex) { return HexBytes(hex); }

TEST_F(SimTokenAnswers, EcKeysOnlyOnTheAdvertisedCurves) {
    ASSERT_EQ(CKR_OK, session_->Login(CKU_USER, kUserPin));
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(CKR_OK, fn()->C_GetMechanismInfo(1, CKM_EC_KEY_PAIR_GEN, &info));
    // secp256k1 and brainpoolP256r1 have the same size as P-256, so a check of the key size alone
    // would let them through.
    struct Case {
        const char* name;
        std::string oid;
        CK_RV expected;
    } cases[] = {
        {"P-256", "06082a8648ce3d030107", CKR_OK},
        {"P-384", "06052b81040022", CKR_OK},
        {"P-521", "06052b81040023", CKR_CURVE_NOT_SUPPORTED},
        {"secp256k1", "06052b8104000a", CKR_CURVE_NOT_SUPPORTED},
        {"P-192", "06082a8648ce3d030101", CKR_CURVE_NOT_SUPPORTED},
        {"brainpoolP256r1", "06092b2403030208010107", CKR_CURVE_NOT_SUPPORTED},
    };
    for (const auto& c : cases) {
        CK_MECHANISM m{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        AttributeTemplate pub, priv;
        // Both halves are session objects, so the accepted curves leave no keys in the store.
        pub.AddBool(CKA_TOKEN, false).AddBytes(CKA_EC_PARAMS, CurveOid(c.oid));
        priv.AddBool(CKA_TOKEN, false).AddBool(CKA_SIGN, true);
        CK_OBJECT_HANDLE hp = CK_INVALID_HANDLE, hk = CK_INVALID_HANDLE;
        CK_RV rv = fn()->C_GenerateKeyPair(h(), &m, pub.data(), pub.size(), priv.data(), priv.size(), &hp, &hk);
        EXPECT_EQ(RvName(c.expected), RvName(rv)) << c.name;
        if (rv == CKR_OK) {
            Bytes sig;
            EXPECT_EQ(CKR_OK, session_->Sign(CKM_ECDSA, hk, Bytes(32, 0x5a), &sig)) << c.name;
            // An ECDSA signature is r and s side by side, each as long as the curve order, so
            // bytes times 4 gives the curve's bits: 64 * 4 = 256 for P-256 and 96 * 4 = 384 for
            // P-384. The advertised maximum must reach both.
            EXPECT_GE(info.ulMaxKeySize, sig.size() * 4) << c.name;
        }
    }
    // A public key made elsewhere on a curve the token does not offer.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521");
    ASSERT_NE(nullptr, key);
    unsigned char point[200];
    size_t len = 0;
    ASSERT_EQ(1, EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len));
    EVP_PKEY_free(key);
    // An uncompressed P-521 point is 1 + 66 + 66 = 133 bytes. DER lengths of 128 and more need the
    // long form, here 0x81 and one length byte (0x85), so the header takes 3 bytes and the value
    // 136. This layout holds for lengths from 128 to 255.
    Bytes der(3 + len);
    der[0] = 0x04;  // DER OCTET STRING of the uncompressed point
    der[1] = 0x81;
    der[2] = static_cast<std::uint8_t>(len);
    std::memcpy(der.data() + 3, point, len);
    CK_OBJECT_HANDLE o = CK_INVALID_HANDLE;
    EXPECT_EQ(RvName(CKR_CURVE_NOT_SUPPORTED),
              RvName(session_->CreateObject(AttributeTemplate()
                                                .AddULong(CKA_CLASS, CKO_PUBLIC_KEY)
                                                .AddULong(CKA_KEY_TYPE, CKK_EC)
                                                .AddBytes(CKA_EC_PARAMS, CurveOid("06052b81040023"))
                                                .AddBytes(CKA_EC_POINT, der),
                                            &o)));
}

// Packs the mechanisms as the attribute holds them: an array of CK_MECHANISM_TYPE in the machine's
// own byte order and width, with no count in front.
Bytes MechList(std::initializer_list<CK_MECHANISM_TYPE> mechs) {
    std::vector<CK_MECHANISM_TYPE> list(mechs);
    Bytes b(list.size() * sizeof(CK_MECHANISM_TYPE));
    std::memcpy(b.data(), list.data(), b.size());
    return b;
}

TEST_F(SimTokenAnswers, AllowedMechanismsAreKeptAndEnforced) {
    ASSERT_EQ(CKR_OK, session_->Login(CKU_USER, kUserPin));
    CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    const Bytes only = MechList({CKM_SHA256_RSA_PKCS});
    AttributeTemplate pub, priv;
    pub.AddBool(CKA_TOKEN, true).AddULong(CKA_MODULUS_BITS, 1024).AddBytes(CKA_ALLOWED_MECHANISMS, only);
    priv.AddBool(CKA_TOKEN, true).AddBool(CKA_PRIVATE, true).AddBytes(CKA_ALLOWED_MECHANISMS, only);
    CK_OBJECT_HANDLE hp = CK_INVALID_HANDLE, hk = CK_INVALID_HANDLE;
    ASSERT_EQ(RvName(CKR_OK), RvName(fn()->C_GenerateKeyPair(h(), &m, pub.data(), pub.size(), priv.data(),
                                                             priv.size(), &hp, &hk)));
    EXPECT_EQ(only, GetAttribute(*session_, hk, CKA_ALLOWED_MECHANISMS).value);
    // Two matches: the public and the private half each carry the list.
    EXPECT_EQ(2u, session_->FindObjects(AttributeTemplate().AddBytes(CKA_ALLOWED_MECHANISMS, only)).size());
    Bytes sig;
    EXPECT_EQ(CKR_OK, session_->Sign(CKM_SHA256_RSA_PKCS, hk, Bytes{1, 2, 3}, &sig));
    CK_MECHANISM raw{CKM_RSA_PKCS, nullptr, 0};
    // The refusal must come at C_SignInit and leave no operation active, or the next signature in
    // this session could not start.
    EXPECT_EQ(RvName(CKR_MECHANISM_INVALID), RvName(fn()->C_SignInit(h(), &raw, hk)));
    // A key without the attribute allows every mechanism it supports.
    EXPECT_EQ(CKR_OK, session_->Sign(CKM_RSA_PKCS, PrivateKey(), Bytes{1, 2, 3}, &sig));
    // A list is a whole number of mechanism types.
    CK_OBJECT_HANDLE o = CK_INVALID_HANDLE;
    // One byte more than one whole entry. The modulus below comes from the generated key, so the
    // rest of the template is sound and the list is what gets refused.
    Bytes ragged = only;
    ragged.push_back(0);
    EXPECT_EQ(RvName(CKR_ATTRIBUTE_VALUE_INVALID),
              RvName(session_->CreateObject(AttributeTemplate()
                                                .AddULong(CKA_CLASS, CKO_PUBLIC_KEY)
                                                .AddULong(CKA_KEY_TYPE, CKK_RSA)
                                                .AddBytes(CKA_MODULUS, GetAttribute(*session_, hp, CKA_MODULUS).value)
                                                .AddBytes(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1})
                                                .AddBytes(CKA_ALLOWED_MECHANISMS, ragged),
                                            &o)));
}

// A C_SetAttributeValue of this process held up by another process's write:
// the other process commits while this one waits for the store.
class SetAttributeRace {
public:
    // BEGIN IMMEDIATE takes the write lock at once, so other writers wait from construction on; a
    // plain BEGIN would take it only at the first write. Check ok() before use, as it stays false
    // when the open or the BEGIN fails.
    explicit SetAttributeRace(const std::string& dbPath) {
        if (sqlite3_open(dbPath.c_str(), &db_) != SQLITE_OK) return;
        sqlite3_busy_timeout(db_, 15000);
        ok_ = Exec("BEGIN IMMEDIATE");
    }
    // Rolls back only a transaction that is still open, so a test that stops early releases the
    // lock. The handle is closed even after a failed open, because SQLite can hand one out then
    // too.
    ~SetAttributeRace() {
        if (ok_) Exec("ROLLBACK");
        sqlite3_close(db_);
    }
    bool ok() const { return ok_; }
    bool Exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
    // True means the statement ran, not that a row changed: an id with no row also ends in
    // SQLITE_DONE.
    bool SetAttrs(std::int64_t id, const Bytes& attrs) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, "UPDATE objects SET attrs=? WHERE id=?", -1, &st, nullptr) != SQLITE_OK) return false;
        sqlite3_bind_blob(st, 1, attrs.data(), static_cast<int>(attrs.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 2, id);
        bool done = sqlite3_step(st) == SQLITE_DONE;
        sqlite3_finalize(st);
        return done;
    }
    // ok_ stands for "transaction open", so a successful commit clears it and the destructor has
    // nothing to roll back. After a failed commit it stays true and the destructor rolls back.
    bool Commit() {
        ok_ = !Exec("COMMIT");
        return !ok_;
    }

private:
    sqlite3* db_ = nullptr;
    bool ok_ = false;
};

// Reads the raw blob over a connection of its own. An empty result stands for a failed open or
// query as well as a missing row, so callers must check for it.
Bytes StoredAttrs(const std::string& dbPath, std::int64_t id) {
    sqlite3* db = nullptr;
    Bytes out;
    if (sqlite3_open(dbPath.c_str(), &db) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT attrs FROM objects WHERE id=?", -1, &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_int64(st, 1, id);
            if (sqlite3_step(st) == SQLITE_ROW) {
                const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 0));
                out.assign(p, p + sqlite3_column_bytes(st, 0));
            }
            // Finalized before the close, since sqlite3_close refuses to close a connection that
            // still has statements.
            sqlite3_finalize(st);
        }
    }
    sqlite3_close(db);
    return out;
}

// Whether thread tid of this process sleeps in the store's busy wait.
bool Sleeping(long tid) {
    // For a blocked thread Linux starts this file with the system call number; for a running one
    // it holds the word "running", which does not parse as a number, so the answer is false. Both
    // sleep calls are accepted because C libraries differ in which one they use.
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    return (f >> nr) && (nr == SYS_nanosleep || nr == SYS_clock_nanosleep);
}

// Runs C_SetAttributeValue(label) in a thread while `race` holds the store,
// commits the race's change once the call waits for the store, and answers
// the call's result.
CK_RV SetLabelDuringRace(CK_FUNCTION_LIST_PTR fn, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, SetAttributeRace& race) {
    std::promise<long> tidPromise;
    auto tid = tidPromise.get_future();
    // The async policy is required: a deferred call would not start until get(), and the wait for
    // the thread id below would never end.
    auto call = std::async(std::launch::async, [&] {
        // /proc needs the kernel's thread id, which std::thread::id does not give.
        tidPromise.set_value(syscall(SYS_gettid));
        std::string label = "mine";
        CK_ATTRIBUTE a{CKA_LABEL, &label[0], label.size()};
        return fn->C_SetAttributeValue(h, o, &a, 1);
    });
    long t = tid.get();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool waiting = false;
    // Polls about every 2 ms and stops when the call sleeps, when it has already returned, or
    // after 30 seconds.
    while (!waiting && std::chrono::steady_clock::now() < end &&
           call.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready)
        waiting = Sleeping(t);
    EXPECT_TRUE(waiting) << "the call never waited for the store";
    // The commit must come before call.get(), because the call is waiting for the lock this
    // releases. The check above is an EXPECT, so the commit is reached even when it fails.
    EXPECT_TRUE(race.Commit());
    return call.get();
}

TEST_F(SimTokenAnswers, SetAttributeValueKeepsAChangeCommittedMeanwhile) {
    const std::string dbPath = dir_.path() + "/simtoken.db";
    CK_OBJECT_HANDLE o = DataObject("orig", "app1");
    // The stored form of the other process's change: the application "app2".
    ASSERT_EQ(CKR_OK, SetString(o, CKA_APPLICATION, "app2"));
    Bytes changed = StoredAttrs(dbPath, static_cast<std::int64_t>(o));
    ASSERT_FALSE(changed.empty());
    ASSERT_EQ(CKR_OK, SetString(o, CKA_APPLICATION, "app1"));
    {
        // The inner scope closes the second connection before the results are read.
        SetAttributeRace race(dbPath);
        ASSERT_TRUE(race.ok());
        ASSERT_TRUE(race.SetAttrs(static_cast<std::int64_t>(o), changed));
        // Part of the same transaction as the new attributes, so both become visible together at
        // the commit.
        ASSERT_TRUE(race.Exec("UPDATE tokens SET obj_gen=obj_gen+1"));
        EXPECT_EQ(RvName(CKR_OK), RvName(SetLabelDuringRace(fn(), h(), o, race)));
    }
    // The race commits label "orig" with "app2", and the waiting call sets "mine". Had the call
    // written back the attributes as they were before its wait, the application would be "app1"
    // again.
    EXPECT_EQ("mine", GetAttribute(*session_, o, CKA_LABEL).AsString());
    EXPECT_EQ("app2", GetAttribute(*session_, o, CKA_APPLICATION).AsString());
}

TEST_F(SimTokenAnswers, SetAttributeValueOfAnObjectDeletedMeanwhileIsRefused) {
    const std::string dbPath = dir_.path() + "/simtoken.db";
    CK_OBJECT_HANDLE o = DataObject("doomed", "app");
    {
        SetAttributeRace race(dbPath);
        ASSERT_TRUE(race.ok());
        // The handle serves as the row id. The deletion stays invisible to the waiting call until
        // the race commits.
        ASSERT_TRUE(race.Exec("DELETE FROM objects WHERE id=" + std::to_string(o)));
        ASSERT_TRUE(race.Exec("UPDATE tokens SET obj_gen=obj_gen+1"));
        EXPECT_EQ(RvName(CKR_OBJECT_HANDLE_INVALID), RvName(SetLabelDuringRace(fn(), h(), o, race)));
    }
    EXPECT_TRUE(session_->FindObjects(AttributeTemplate().AddString(CKA_LABEL, "doomed")).empty());
    // The refused call must not bring the object back under its new label either.
    EXPECT_TRUE(session_->FindObjects(AttributeTemplate().AddString(CKA_LABEL, "mine")).empty());
}

}  // namespace
}  // namespace keydesk::test
