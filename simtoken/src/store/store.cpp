#include "store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace simtoken {
namespace {

// Each CREATE has IF NOT EXISTS, so this runs at every opening and leaves existing tables as they
// are; a new token column therefore also needs an entry in the list in Store::Open. AUTOINCREMENT
// keeps the ID of a deleted row from being given out again, which matters because object sealing
// binds token and object IDs.
const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER);
CREATE TABLE IF NOT EXISTS slots(
  id INTEGER PRIMARY KEY, token_id INTEGER NOT NULL DEFAULT 0,
  last_token_id INTEGER NOT NULL DEFAULT 0, events INTEGER NOT NULL DEFAULT 0,
  faults INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS tokens(
  id INTEGER PRIMARY KEY AUTOINCREMENT, label TEXT, model BLOB, serial TEXT, manufacturer TEXT,
  min_pin INTEGER, max_pin INTEGER, user_init INTEGER, user_pin BLOB, so_pin BLOB,
  sensor_wrap BLOB, user_max INTEGER, user_left INTEGER, so_max INTEGER, so_left INTEGER,
  pub_total INTEGER, priv_total INTEGER, rsa_min INTEGER, rsa_max INTEGER,
  login_timeout INTEGER, expire_gen INTEGER, fingerprint INTEGER, fingers BLOB,
  enroll_finger INTEGER, enroll_steps INTEGER, obj_gen INTEGER NOT NULL DEFAULT 0, key_id BLOB,
  user_escrow BLOB, so_escrow BLOB, seal_format INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS objects(
  id INTEGER PRIMARY KEY AUTOINCREMENT, token_id INTEGER NOT NULL, private INTEGER NOT NULL,
  size INTEGER NOT NULL, attrs BLOB, sealed BLOB);
CREATE INDEX IF NOT EXISTS objects_by_token ON objects(token_id);
CREATE TABLE IF NOT EXISTS touches(
  id INTEGER PRIMARY KEY AUTOINCREMENT, token_id INTEGER NOT NULL, finger INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS faults(
  id INTEGER PRIMARY KEY AUTOINCREMENT, slot INTEGER NOT NULL, call TEXT NOT NULL,
  class INTEGER NOT NULL, rv INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS callbacks(
  id INTEGER PRIMARY KEY AUTOINCREMENT, slot INTEGER NOT NULL, code INTEGER NOT NULL);
)SQL";

// A cached statement in use: reset and unbound when it goes out of scope.
class Stmt {
public:
    Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
    ~Stmt() {
        // Resetting ends a query that stopped before its last row, so it no longer holds a read
        // open; clearing drops the bindings, which a reset alone keeps.
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    Stmt& Int(int i, std::int64_t v) {
        sqlite3_bind_int64(s_, i, v);
        return *this;
    }
    Stmt& Text(int i, const std::string& v) {
        sqlite3_bind_text(s_, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    template <typename Bytes>
    Stmt& Data(int i, const Bytes& v) {
        // An empty container may give a null pointer, which SQLite would bind as NULL; a non-null
        // pointer with length zero stores an empty blob instead.
        sqlite3_bind_blob(s_, i, v.empty() ? "" : static_cast<const void*>(v.data()),
                          static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // True while a row is available.
    bool Step() {
        int rc = sqlite3_step(s_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw StoreError(std::string("database: ") + sqlite3_errmsg(db_));
    }
    void Run() {
        while (Step()) {
        }
    }
    std::int64_t ColInt(int i) { return sqlite3_column_int64(s_, i); }
    std::string ColText(int i) {
        const unsigned char* t = sqlite3_column_text(s_, i);
        return t ? std::string(reinterpret_cast<const char*>(t),
                               static_cast<std::size_t>(sqlite3_column_bytes(s_, i)))
                 : std::string();
    }
    template <typename Bytes = Blob>
    Bytes ColBlob(int i) {
        const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(s_, i));
        int n = sqlite3_column_bytes(s_, i);
        // SQLite returns a null pointer both for NULL and for a zero-length blob, so columns never
        // filled and empty values read back alike as empty.
        return p ? Bytes(p, p + n) : Bytes();
    }

private:
    sqlite3* db_;
    sqlite3_stmt* s_;
};

void MakeDirs(const std::string& dir) {
    std::string cur;
    std::size_t pos = 0;
    bool created = false;
    while (pos != std::string::npos) {
        // Searching from pos + 1 skips a leading slash: for /a/b the first pass makes /a, the
        // second finds no further slash and makes /a/b, since substr with npos takes the whole
        // string.
        pos = dir.find('/', pos + 1);
        cur = dir.substr(0, pos);
        if (cur.empty()) continue;
        created = mkdir(cur.c_str(), 0700) == 0;
        // A part that exists already is normal, any other failure stops here. After the loop,
        // created speaks for the last part of the path alone.
        if (!created && errno != EEXIST)
            throw StoreError("cannot create the state directory " + dir + ": " + std::strerror(errno));
    }
    // A directory made here holds secrets: owner only, whatever the umask.
    // One that existed (SIMTOKEN_DIR=$HOME) keeps the mode its owner gave it.
    if (created) chmod(dir.c_str(), 0700);
}

// The state directory must be this user's, and no one else may add, remove
// or replace files in it.
void CheckDir(const std::string& dir) {
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw StoreError("the state directory " + dir + " is not a directory");
    if (st.st_uid != geteuid())
        throw StoreError("the state directory " + dir + " belongs to another user");
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        throw StoreError("the state directory " + dir + " is writable by other users");
}

// A database file must be a regular file of this user, not a link.
void CheckFile(const std::string& path, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) throw StoreError(path + " is not a regular file");
    if (st.st_uid != geteuid()) throw StoreError(path + " belongs to another user");
}

// Opens (or creates) the database file without following a link and checks it.
void CheckDatabaseFile(const std::string& path, bool create) {
    struct Fd {
        int fd;
        ~Fd() { if (fd >= 0) ::close(fd); }
    } f{::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0600)};
    if (f.fd < 0) throw StoreError("cannot open " + path + ": " + std::strerror(errno));
    struct stat st {};
    // Asks about the open descriptor rather than the path, so the file checked is the file opened,
    // even if the name changes hands meanwhile.
    if (fstat(f.fd, &st) != 0) throw StoreError("cannot read " + path + ": " + std::strerror(errno));
    CheckFile(path, st);
    // The mode given to open is cut by the umask and ignored for an existing file, so it is set
    // here outright.
    if (create) fchmod(f.fd, 0600);
    // The files SQLite keeps beside it, when they exist.
    for (const char* suffix : {"-wal", "-shm"}) {
        std::string side = path + suffix;
        if (lstat(side.c_str(), &st) == 0) CheckFile(side, st);
    }
}

// Three places depend on this order: BindToken numbers it from 1, Token reads it from 0, and
// AddToken needs one placeholder per name. seal_format, the 29th, is bound as 29 and read as 28.
constexpr const char* kTokenCols =
    "label, model, serial, manufacturer, min_pin, max_pin, user_init, user_pin, so_pin, "
    "sensor_wrap, user_max, user_left, so_max, so_left, pub_total, priv_total, rsa_min, rsa_max, "
    "login_timeout, expire_gen, fingerprint, fingers, enroll_finger, enroll_steps, obj_gen, key_id, "
    "user_escrow, so_escrow, seal_format";

void BindToken(Stmt& s, const TokenRow& t) {
    s.Text(1, t.label).Data(2, t.model).Text(3, t.serial).Text(4, t.manufacturer);
    s.Int(5, static_cast<std::int64_t>(t.minPin)).Int(6, static_cast<std::int64_t>(t.maxPin));
    s.Int(7, t.userPinInitialized).Data(8, t.userPin).Data(9, t.soPin).Data(10, t.sensorWrap);
    s.Int(11, t.userMax).Int(12, t.userLeft).Int(13, t.soMax).Int(14, t.soLeft);
    s.Int(15, static_cast<std::int64_t>(t.publicTotal)).Int(16, static_cast<std::int64_t>(t.privateTotal));
    s.Int(17, static_cast<std::int64_t>(t.rsaMin)).Int(18, static_cast<std::int64_t>(t.rsaMax));
    s.Int(19, static_cast<std::int64_t>(t.loginTimeout)).Int(20, static_cast<std::int64_t>(t.expireGen));
    s.Int(21, t.fingerprint).Data(22, t.fingers).Int(23, t.enrollFinger).Int(24, t.enrollSteps);
    s.Int(25, static_cast<std::int64_t>(t.objGen)).Data(26, t.keyId);
    s.Data(27, t.userEscrow).Data(28, t.soEscrow).Int(29, t.sealFormat);
}

}  // namespace

// An empty variable counts as unset. SIMTOKEN_DIR is used as it is, the others get a subdirectory
// added, and with none of them the empty result makes Store::Open throw.
std::string StateDir() {
    const char* d = std::getenv("SIMTOKEN_DIR");
    if (d && *d) return d;
    const char* x = std::getenv("XDG_DATA_HOME");
    if (x && *x) return std::string(x) + "/keydesk/simtoken";
    const char* h = std::getenv("HOME");
    if (h && *h) return std::string(h) + "/.local/share/keydesk/simtoken";
    return {};
}

// With create false, a missing database is refused before anything is touched. The checks come
// before sqlite3_open_v2, and because CheckDatabaseFile has already created the file when asked
// to, SQLite is opened without its own create flag.
std::unique_ptr<Store> Store::Open(const std::string& dir, bool create) {
    if (dir.empty()) throw StoreError("no state directory: set SIMTOKEN_DIR or HOME");
    std::string path = dir + "/simtoken.db";
    struct stat st {};
    if (!create && lstat(path.c_str(), &st) != 0) throw StoreError("no soft token state in " + dir);
    if (create) MakeDirs(dir);
    CheckDir(dir);
    CheckDatabaseFile(path, create);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw StoreError("cannot open " + path + ": " + msg);
    }
    std::unique_ptr<Store> s(new Store(db));
    sqlite3_busy_timeout(db, 15000);
    s->Exec("PRAGMA journal_mode=WAL");
    s->Exec("PRAGMA synchronous=NORMAL");
    // Overwrites deleted content with zeros instead of leaving it in the file's free space.
    s->Exec("PRAGMA secure_delete=ON");
    {
        // The write lock taken here makes two processes that open old state go one after the
        // other; the second then finds the columns already there.
        Txn t(*s);
        s->Exec(kSchema);
        // State made before tokens carried a key ID or escrows.
        std::vector<std::string> columns;
        {
            static const char* q = "SELECT name FROM pragma_table_info('tokens')";
            Stmt st(s->db_, s->Prepare(q));
            while (st.Step()) columns.push_back(st.ColText(0));
        }
        for (const char* added : {"key_id BLOB", "user_escrow BLOB", "so_escrow BLOB",
                                  "seal_format INTEGER NOT NULL DEFAULT 0"}) {
            // Takes the text up to the first space, so "key_id BLOB" gives key_id. SQLite adds a
            // NOT NULL column only with a non-null default, hence the one on seal_format; rows
            // from before get 0.
            std::string name(added, std::strchr(added, ' '));
            if (std::find(columns.begin(), columns.end(), name) == columns.end())
                s->Exec(("ALTER TABLE tokens ADD COLUMN " + std::string(added)).c_str());
        }
        t.Commit();
    }
    return s;
}

Store::Store(sqlite3* db) : db_(db) {}

Store::~Store() {
    // Statements go first, because sqlite3_close refuses to close a connection that still has
    // unfinalized ones.
    for (auto& c : cache_) sqlite3_finalize(c.second);
    sqlite3_close(db_);
}

void Store::Exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "error";
        sqlite3_free(err);
        throw StoreError("database: " + msg);
    }
}

// Returns a statement that the store keeps and finalizes; callers only borrow it. The same query
// gets the same statement back, so two Stmt objects for one query must not be alive together: the
// inner one would reset the outer one's place and bindings.
sqlite3_stmt* Store::Prepare(const char* sql) {
    for (auto& c : cache_)
        if (c.first == sql) return c.second;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
        throw StoreError(std::string("database: ") + sqlite3_errmsg(db_));
    cache_.emplace_back(sql, s);
    return s;
}

// Copies the write-ahead log into the database and cuts the log to zero length, so replaced pages
// do not linger there. The result is ignored: while other connections are reading, the checkpoint
// may not finish.
void Store::Scrub() {
    sqlite3_exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
}

// synchronous=FULL makes a commit in WAL mode wait until the log is on
// disk; NORMAL (the rest of the time) may lose the last commits in a power
// cut, which is fine for counters and objects but not for a PIN change.
Store::Txn::Txn(Store& s, bool durable) : s_(s), durable_(durable) {
    // Has to precede BEGIN, since SQLite does not change this setting inside a transaction; for
    // the same reason the destructor ends the transaction before putting NORMAL back.
    if (durable_) s_.Exec("PRAGMA synchronous=FULL");
    try {
        // IMMEDIATE takes the write lock at once, so what is read in the transaction cannot be
        // outdated by another writer before it writes.
        s_.Exec("BEGIN IMMEDIATE");
    } catch (...) {
        // The destructor does not run when a constructor throws, so the setting is put back here.
        if (durable_) sqlite3_exec(s_.db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
        throw;
    }
}
Store::Txn::~Txn() {
    if (!done_) sqlite3_exec(s_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
    if (durable_) sqlite3_exec(s_.db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
}
void Store::Txn::Commit() {
    s_.Exec("COMMIT");
    // Set only once COMMIT has succeeded; if that throws, the destructor still rolls back.
    done_ = true;
}

// The number changes when another connection has committed, not for commits on this one, and is
// only worth comparing with earlier values from the same connection.
std::int64_t Store::DataVersion() {
    static const char* q = "PRAGMA data_version";
    Stmt s(db_, Prepare(q));
    return s.Step() ? s.ColInt(0) : 0;
}

bool Store::Initialized() {
    static const char* q = "SELECT value FROM meta WHERE key='slots'";
    Stmt s(db_, Prepare(q));
    return s.Step();
}

void Store::Reset(unsigned slots) {
    // Event counts go on from the highest one: a process that saw a slot's
    // count before must see a change, or it would miss the next insertion.
    std::int64_t events = 0;
    {
        static const char* qe = "SELECT COALESCE(MAX(events),0) FROM slots";
        Stmt s(db_, Prepare(qe));
        if (s.Step()) events = s.ColInt(0);
    }
    Exec("DELETE FROM slots; DELETE FROM tokens; DELETE FROM objects; DELETE FROM touches;"
         "DELETE FROM faults; DELETE FROM meta;");
    static const char* qm = "INSERT INTO meta(key, value) VALUES('slots', ?)";
    Stmt(db_, Prepare(qm)).Int(1, slots).Run();
    static const char* qs = "INSERT INTO slots(id, events) VALUES(?, ?)";
    // Slots are numbered from 1. If the highest count was 7, all new slots start at 8.
    for (unsigned i = 1; i <= slots; ++i) Stmt(db_, Prepare(qs)).Int(1, i).Int(2, events + 1).Run();
}

std::vector<SlotRow> Store::Slots() {
    static const char* q = "SELECT id, token_id, last_token_id, events, faults FROM slots ORDER BY id";
    Stmt s(db_, Prepare(q));
    std::vector<SlotRow> out;
    while (s.Step()) {
        SlotRow r;
        r.id = static_cast<std::uint64_t>(s.ColInt(0));
        r.tokenId = s.ColInt(1);
        r.lastTokenId = s.ColInt(2);
        r.events = static_cast<std::uint64_t>(s.ColInt(3));
        r.faults = static_cast<std::uint64_t>(s.ColInt(4));
        out.push_back(r);
    }
    return out;
}

std::optional<SlotRow> Store::Slot(std::uint64_t id) {
    for (const auto& r : Slots())
        if (r.id == id) return r;
    return std::nullopt;
}

// Raises events on each call, even if both IDs stay the same, so a watcher comparing counts sees a
// change. An unknown slot matches no row and passes silently.
void Store::SetSlotToken(std::uint64_t slot, std::int64_t tokenId, std::int64_t lastTokenId) {
    static const char* q =
        "UPDATE slots SET token_id=?, last_token_id=?, events=events+1 WHERE id=?";
    Stmt(db_, Prepare(q)).Int(1, tokenId).Int(2, lastTokenId).Int(3, static_cast<std::int64_t>(slot)).Run();
}

std::optional<TokenRow> Store::Token(std::int64_t id) {
    static const std::string q = std::string("SELECT ") + kTokenCols + " FROM tokens WHERE id=?";
    Stmt s(db_, Prepare(q.c_str()));
    s.Int(1, id);
    if (!s.Step()) return std::nullopt;
    TokenRow t;
    t.id = id;
    t.label = s.ColText(0);
    t.model = s.ColBlob(1);
    t.serial = s.ColText(2);
    t.manufacturer = s.ColText(3);
    t.minPin = static_cast<unsigned long>(s.ColInt(4));
    t.maxPin = static_cast<unsigned long>(s.ColInt(5));
    t.userPinInitialized = s.ColInt(6) != 0;
    t.userPin = s.ColBlob(7);
    t.soPin = s.ColBlob(8);
    t.sensorWrap = s.ColBlob<keydesk::SecureBytes>(9);
    t.userMax = static_cast<unsigned>(s.ColInt(10));
    t.userLeft = static_cast<unsigned>(s.ColInt(11));
    t.soMax = static_cast<unsigned>(s.ColInt(12));
    t.soLeft = static_cast<unsigned>(s.ColInt(13));
    t.publicTotal = static_cast<unsigned long>(s.ColInt(14));
    t.privateTotal = static_cast<unsigned long>(s.ColInt(15));
    t.rsaMin = static_cast<unsigned long>(s.ColInt(16));
    t.rsaMax = static_cast<unsigned long>(s.ColInt(17));
    t.loginTimeout = static_cast<unsigned long>(s.ColInt(18));
    t.expireGen = static_cast<std::uint64_t>(s.ColInt(19));
    t.fingerprint = s.ColInt(20) != 0;
    t.fingers = s.ColBlob(21);
    t.enrollFinger = static_cast<int>(s.ColInt(22));
    t.enrollSteps = static_cast<unsigned>(s.ColInt(23));
    t.objGen = static_cast<std::uint64_t>(s.ColInt(24));
    t.keyId = s.ColBlob(25);
    t.userEscrow = s.ColBlob(26);
    t.soEscrow = s.ColBlob(27);
    t.sealFormat = static_cast<int>(s.ColInt(28));
    // Callers get 32 bytes whatever was stored: a shorter blob is padded with zeros, a longer one
    // cut.
    t.fingers.resize(32, 0);
    return t;
}

std::int64_t Store::AddToken(const TokenRow& t) {
    static const std::string q = std::string("INSERT INTO tokens(") + kTokenCols +
                                 ") VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
    Stmt s(db_, Prepare(q.c_str()));
    BindToken(s, t);
    s.Run();
    return sqlite3_last_insert_rowid(db_);
}

void Store::UpdateToken(const TokenRow& t) {
    // BindToken also binds t.objGen as 25, which this statement leaves out so that a stale
    // TokenRow cannot turn the counter back. The explicit numbers keep 26 to 29 in step with
    // BindToken despite the gap, and 30 is the row ID.
    static const char* q =
        "UPDATE tokens SET label=?1, model=?2, serial=?3, manufacturer=?4, min_pin=?5, max_pin=?6, "
        "user_init=?7, user_pin=?8, so_pin=?9, sensor_wrap=?10, user_max=?11, user_left=?12, "
        "so_max=?13, so_left=?14, pub_total=?15, priv_total=?16, rsa_min=?17, rsa_max=?18, "
        "login_timeout=?19, expire_gen=?20, fingerprint=?21, fingers=?22, enroll_finger=?23, "
        "enroll_steps=?24, key_id=?26, user_escrow=?27, so_escrow=?28, seal_format=?29 "
        "WHERE id=?30";  // obj_gen moves only with objects
    Stmt s(db_, Prepare(q));
    BindToken(s, t);
    s.Int(30, t.id);
    s.Run();
}

std::vector<StoredObject> Store::Objects(std::int64_t tokenId) {
    static const char* q =
        "SELECT id, private, size, attrs, sealed FROM objects WHERE token_id=? ORDER BY id";
    Stmt s(db_, Prepare(q));
    s.Int(1, tokenId);
    std::vector<StoredObject> out;
    while (s.Step()) {
        StoredObject o;
        o.id = s.ColInt(0);
        o.tokenId = tokenId;
        o.isPrivate = s.ColInt(1) != 0;
        o.size = static_cast<std::uint64_t>(s.ColInt(2));
        o.attrs = s.ColBlob(3);
        o.sealed = s.ColBlob(4);
        out.push_back(std::move(o));
    }
    return out;
}

std::optional<StoredObject> Store::Object(std::int64_t id) {
    static const char* q = "SELECT token_id, private, size, attrs, sealed FROM objects WHERE id=?";
    Stmt s(db_, Prepare(q));
    s.Int(1, id);
    if (!s.Step()) return std::nullopt;
    StoredObject o;
    o.id = id;
    o.tokenId = s.ColInt(0);
    o.isPrivate = s.ColInt(1) != 0;
    o.size = static_cast<std::uint64_t>(s.ColInt(2));
    o.attrs = s.ColBlob(3);
    o.sealed = s.ColBlob(4);
    return o;
}

// The id in o is not used; the row's ID comes from the database and is returned for the caller to
// keep.
std::int64_t Store::AddObject(const StoredObject& o) {
    static const char* q =
        "INSERT INTO objects(token_id, private, size, attrs, sealed) VALUES(?,?,?,?,?)";
    Stmt(db_, Prepare(q)).Int(1, o.tokenId).Int(2, o.isPrivate)
        .Int(3, static_cast<std::int64_t>(o.size)).Data(4, o.attrs).Data(5, o.sealed).Run();
    std::int64_t id = sqlite3_last_insert_rowid(db_);
    BumpObjGen(o.tokenId);
    return id;
}

// The row's token_id is not changed, yet o.tokenId picks the counter to raise, so it must name the
// token the row belongs to.
void Store::UpdateObject(const StoredObject& o) {
    static const char* q = "UPDATE objects SET private=?, size=?, attrs=?, sealed=? WHERE id=?";
    Stmt(db_, Prepare(q)).Int(1, o.isPrivate).Int(2, static_cast<std::int64_t>(o.size))
        .Data(3, o.attrs).Data(4, o.sealed).Int(5, o.id).Run();
    BumpObjGen(o.tokenId);
}

void Store::DeleteObject(std::int64_t id) {
    static const char* q1 = "SELECT token_id FROM objects WHERE id=?";
    std::int64_t token = 0;
    {
        // The token has to be looked up while the row still exists, because its counter is raised
        // afterwards. An unknown ID changes nothing.
        Stmt s(db_, Prepare(q1));
        s.Int(1, id);
        if (!s.Step()) return;
        token = s.ColInt(0);
    }
    static const char* q = "DELETE FROM objects WHERE id=?";
    Stmt(db_, Prepare(q)).Int(1, id).Run();
    BumpObjGen(token);
}

void Store::DeleteObjects(std::int64_t tokenId) {
    static const char* q = "DELETE FROM objects WHERE token_id=?";
    Stmt(db_, Prepare(q)).Int(1, tokenId).Run();
    BumpObjGen(tokenId);
}

std::uint64_t Store::UsedMemory(std::int64_t tokenId, bool isPrivate) {
    static const char* q = "SELECT COALESCE(SUM(size),0) FROM objects WHERE token_id=? AND private=?";
    Stmt s(db_, Prepare(q));
    s.Int(1, tokenId).Int(2, isPrivate);
    return s.Step() ? static_cast<std::uint64_t>(s.ColInt(0)) : 0;
}

// Adds one inside the UPDATE itself, so no value read earlier is written back; a token without a
// row is passed over.
void Store::BumpObjGen(std::int64_t tokenId) {
    static const char* q = "UPDATE tokens SET obj_gen=obj_gen+1 WHERE id=?";
    Stmt(db_, Prepare(q)).Int(1, tokenId).Run();
}

std::uint64_t Store::ObjGen(std::int64_t tokenId) {
    static const char* q = "SELECT obj_gen FROM tokens WHERE id=?";
    Stmt s(db_, Prepare(q));
    s.Int(1, tokenId);
    return s.Step() ? static_cast<std::uint64_t>(s.ColInt(0)) : 0;
}

void Store::AddTouch(std::int64_t tokenId, int finger) {
    static const char* q = "INSERT INTO touches(token_id, finger) VALUES(?,?)";
    Stmt(db_, Prepare(q)).Int(1, tokenId).Int(2, finger).Run();
}

// Takes the oldest touch and removes it. Run it in a transaction, or another process could read
// the same row between the SELECT and the DELETE.
std::optional<int> Store::TakeTouch(std::int64_t tokenId) {
    static const char* q = "SELECT id, finger FROM touches WHERE token_id=? ORDER BY id LIMIT 1";
    std::int64_t id = 0;
    int finger = 0;
    {
        Stmt s(db_, Prepare(q));
        s.Int(1, tokenId);
        if (!s.Step()) return std::nullopt;
        id = s.ColInt(0);
        finger = static_cast<int>(s.ColInt(1));
    }
    static const char* d = "DELETE FROM touches WHERE id=?";
    Stmt(db_, Prepare(d)).Int(1, id).Run();
    return finger;
}

void Store::ClearTouches(std::int64_t tokenId) {
    static const char* q = "DELETE FROM touches WHERE token_id=?";
    Stmt(db_, Prepare(q)).Int(1, tokenId).Run();
}

void Store::AddFault(std::uint64_t slot, const std::string& call, unsigned long cls, unsigned long rv) {
    static const char* q = "INSERT INTO faults(slot, call, class, rv) VALUES(?,?,?,?)";
    Stmt(db_, Prepare(q)).Int(1, static_cast<std::int64_t>(slot)).Text(2, call)
        .Int(3, static_cast<std::int64_t>(cls)).Int(4, static_cast<std::int64_t>(rv)).Run();
    // Keeps the count in slots in step with the rows, so a reader of the slot sees pending faults
    // without querying this table.
    static const char* u = "UPDATE slots SET faults=faults+1 WHERE id=?";
    Stmt(db_, Prepare(u)).Int(1, static_cast<std::int64_t>(slot)).Run();
}

std::optional<unsigned long> Store::TakeFault(std::uint64_t slot, const std::string& call,
                                              unsigned long cls) {
    // Class CK_UNAVAILABLE_INFORMATION in a fault means "any class".
    static const char* q =
        "SELECT id, rv FROM faults WHERE slot=? AND call=? AND (class=? OR class=-1) "
        "ORDER BY id LIMIT 1";
    std::int64_t id = 0;
    unsigned long rv = 0;
    {
        Stmt s(db_, Prepare(q));
        // With a 64-bit unsigned long, the all-ones class is stored as -1, which is what the query
        // compares with. A fault for class 3 and one for any class both match a call with class 3;
        // the lower ID is taken first.
        s.Int(1, static_cast<std::int64_t>(slot)).Text(2, call).Int(3, static_cast<std::int64_t>(cls));
        if (!s.Step()) return std::nullopt;
        id = s.ColInt(0);
        rv = static_cast<unsigned long>(s.ColInt(1));
    }
    static const char* d = "DELETE FROM faults WHERE id=?";
    Stmt(db_, Prepare(d)).Int(1, id).Run();
    static const char* u = "UPDATE slots SET faults=MAX(faults-1,0) WHERE id=?";
    Stmt(db_, Prepare(u)).Int(1, static_cast<std::int64_t>(slot)).Run();
    return rv;
}

void Store::AddCallback(std::uint64_t slot, unsigned long code) {
    static const char* q = "INSERT INTO callbacks(slot, code) VALUES(?,?)";
    Stmt(db_, Prepare(q)).Int(1, static_cast<std::int64_t>(slot)).Int(2, static_cast<std::int64_t>(code)).Run();
    // Keep the queue short: a process that misses this many is not listening.
    static const char* d = "DELETE FROM callbacks WHERE id < (SELECT MAX(id) FROM callbacks) - 1000";
    // With a highest ID of 1500 this removes the IDs below 500, leaving at most 1001 entries.
    Stmt(db_, Prepare(d)).Run();
}

// Pass the highest ID already handled. Reading removes nothing, so several processes can follow
// the queue, each at its own pace.
std::vector<CallbackRow> Store::CallbacksAfter(std::int64_t id) {
    static const char* q = "SELECT id, slot, code FROM callbacks WHERE id>? ORDER BY id";
    Stmt s(db_, Prepare(q));
    s.Int(1, id);
    std::vector<CallbackRow> out;
    while (s.Step())
        out.push_back({s.ColInt(0), static_cast<std::uint64_t>(s.ColInt(1)),
                       static_cast<unsigned long>(s.ColInt(2))});
    return out;
}

// Gives a starting point for CallbacksAfter that skips what is already queued; 0 when the queue is
// empty.
std::int64_t Store::LastCallbackId() {
    static const char* q = "SELECT COALESCE(MAX(id),0) FROM callbacks";
    Stmt s(db_, Prepare(q));
    return s.Step() ? s.ColInt(0) : 0;
}

}  // namespace simtoken
