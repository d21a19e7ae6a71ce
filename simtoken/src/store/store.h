// The one storage interface of the soft token: an SQLite database shared by
// every process that loads the module and by simtokenctl. Writes happen in
// transactions, so a process killed mid-write loses nothing committed.
// Failures throw StoreError; the module's C boundary turns them into
// return values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "secure_buffer.h"

typedef struct sqlite3 sqlite3;
typedef struct sqlite3_stmt sqlite3_stmt;

namespace simtoken {

using Blob = std::vector<unsigned char>;

class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where the state lives: SIMTOKEN_DIR, else $XDG_DATA_HOME/keydesk/simtoken,
// else $HOME/.local/share/keydesk/simtoken; empty when none of them is set
// (never a shared fallback).
std::string StateDir();

struct SlotRow {
    std::uint64_t id = 0;
    std::int64_t tokenId = 0;      // 0: the slot is empty
    std::int64_t lastTokenId = 0;  // the token removed last, 0: none
    std::uint64_t events = 0;      // grows with every insertion and removal
    std::uint64_t faults = 0;      // pending injected faults for this slot
};

struct TokenRow {
    std::int64_t id = 0;
    std::string label;
    Blob model;  // exactly 16 bytes as reported
    std::string serial;
    std::string manufacturer;
    unsigned long minPin = 4, maxPin = 16;
    bool userPinInitialized = true;
    Blob userPin, soPin;  // PIN records (salted hashes and key wraps)
    keydesk::SecureBytes sensorWrap;  // the sensor's own wrap of the token key
    unsigned userMax = 10, userLeft = 10, soMax = 10, soLeft = 10;
    unsigned long publicTotal = 0, privateTotal = 0;
    unsigned long rsaMin = 1024, rsaMax = 2048;
    unsigned long loginTimeout = 0;  // milliseconds, 0: none
    std::uint64_t expireGen = 0;     // grows with `simtokenctl expire`
    bool fingerprint = false;
    Blob fingers;  // 32-byte bitmap
    int enrollFinger = -1;
    unsigned enrollSteps = 0;
    std::uint64_t objGen = 0;  // grows with every object change
    Blob keyId;  // names the current token key (a PIN change or C_InitToken makes a new one)
    Blob userEscrow, soEscrow;  // the token key sealed to each party (see MakeGuard)
    // How the objects' sealed values are sealed: kSealUnbound (state written
    // before binding; migrated at the next login) or kSealBound.
    int sealFormat = 0;
};
constexpr int kSealUnbound = 0;
constexpr int kSealBound = 1;

struct StoredObject {
    std::int64_t id = 0;
    std::int64_t tokenId = 0;
    bool isPrivate = false;
    std::uint64_t size = 0;
    Blob attrs;   // serialized clear attributes
    Blob sealed;  // encrypted secret attributes, empty when none
};

struct CallbackRow {
    std::int64_t id = 0;
    std::uint64_t slot = 0;
    unsigned long code = 0;
};

class Store {
public:
    // Opens (creating the directory 0700 and the file 0600 when `create`)
    // the database in dir. A directory that exists keeps its mode, but must
    // belong to this user and be writable by no one else; the database files
    // must be this user's regular files, never reached through a symbolic
    // link. Throws StoreError.
    static std::unique_ptr<Store> Open(const std::string& dir, bool create);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // A write transaction (BEGIN IMMEDIATE); rolled back unless committed.
    // A durable one (PIN changes, new token keys) is on disk when Commit
    // returns, so a power cut after success cannot bring the old PIN back.
    class Txn {
    public:
        explicit Txn(Store& s, bool durable = false);
        ~Txn();
        void Commit();
        Txn(const Txn&) = delete;
        Txn& operator=(const Txn&) = delete;
    private:
        Store& s_;
        bool durable_;
        bool done_ = false;
    };

    // Changes when another connection commits (cheap: no disk read).
    std::int64_t DataVersion();

    bool Initialized();
    // Empties everything and makes `slots` empty reader slots.
    void Reset(unsigned slots);

    std::vector<SlotRow> Slots();
    std::optional<SlotRow> Slot(std::uint64_t id);
    // Puts a token into a slot (0 empties it) and counts the event.
    void SetSlotToken(std::uint64_t slot, std::int64_t tokenId, std::int64_t lastTokenId);

    std::optional<TokenRow> Token(std::int64_t id);
    std::int64_t AddToken(const TokenRow& t);
    void UpdateToken(const TokenRow& t);

    std::vector<StoredObject> Objects(std::int64_t tokenId);
    std::optional<StoredObject> Object(std::int64_t id);
    std::int64_t AddObject(const StoredObject& o);
    void UpdateObject(const StoredObject& o);
    void DeleteObject(std::int64_t id);
    void DeleteObjects(std::int64_t tokenId);
    std::uint64_t UsedMemory(std::int64_t tokenId, bool isPrivate);
    void BumpObjGen(std::int64_t tokenId);
    std::uint64_t ObjGen(std::int64_t tokenId);

    void AddTouch(std::int64_t tokenId, int finger);
    // Takes the oldest waiting touch: a finger ID, or -1 for a wrong finger.
    std::optional<int> TakeTouch(std::int64_t tokenId);
    void ClearTouches(std::int64_t tokenId);

    void AddFault(std::uint64_t slot, const std::string& call, unsigned long cls, unsigned long rv);
    // Takes the oldest fault for this call (and class, when given).
    std::optional<unsigned long> TakeFault(std::uint64_t slot, const std::string& call,
                                           unsigned long cls);

    void AddCallback(std::uint64_t slot, unsigned long code);
    std::vector<CallbackRow> CallbacksAfter(std::int64_t id);
    std::int64_t LastCallbackId();

    // Folds the write-ahead log into the database and empties it, so that
    // replaced PIN records and erased values stay in neither (deleted content
    // is zeroed: secure_delete). Best effort: busy readers may keep it.
    void Scrub();

    void Exec(const char* sql);

private:
    explicit Store(sqlite3* db);
    sqlite3_stmt* Prepare(const char* sql);
    sqlite3* db_;
    std::vector<std::pair<const char*, sqlite3_stmt*>> cache_;
};

}  // namespace simtoken
