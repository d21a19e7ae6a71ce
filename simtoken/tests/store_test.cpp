// The store: files and modes, transactions, queues, counters, and a writer
// killed in the middle of its work.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <type_traits>

#include "store/store.h"
#include "objects/object_codec.h"
#include "token/pin_change.h"
#include "token/pin_check.h"
#include "token/token_setup.h"

namespace simtoken {
namespace {

// Quick PIN records for tests of what happens around them.
constexpr PinKdf kCheapKdf{10, 8, 1};

// The sensor's wrap of the token key is a secret in memory as well.
static_assert(std::is_same_v<decltype(TokenRow::sensorWrap), keydesk::SecureBytes>,
              "the sensor wrap travels in a wiping buffer");

// Only the root directory exists when a test starts; the store's own directory, two levels below
// it, is left for Store::Open to create.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/simtoken-store-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root_ = tmpl;
        dir_ = root_ + "/state/simtoken";
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    std::string root_, dir_;
};

TEST_F(StoreTest, CreatesPrivateDirectoryAndFile) {
    // With false, opening a store that does not exist throws; with true, the directory and the
    // database are created.
    EXPECT_THROW(Store::Open(dir_, false), StoreError);
    auto s = Store::Open(dir_, true);
    struct stat st{};
    ASSERT_EQ(0, stat(dir_.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    ASSERT_EQ(0, stat((dir_ + "/simtoken.db").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // Creating the database does not initialise the store. That takes a committed Reset, which
    // here makes three slots numbered from 1.
    EXPECT_FALSE(s->Initialized());
    {
        Store::Txn t(*s);
        s->Reset(3);
        t.Commit();
    }
    EXPECT_TRUE(s->Initialized());
    ASSERT_EQ(3u, s->Slots().size());
    EXPECT_EQ(1u, s->Slots()[0].id);
    // Files SQLite adds (write-ahead log) are not readable by others either.
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
        ASSERT_EQ(0, stat(e.path().c_str(), &st));
        EXPECT_EQ(0u, st.st_mode & 0077) << e.path();
    }
}

// Tokens whose records wrap the token key itself (made before escrows): a
// PIN change keeps the key while the other party's record still wraps it,
// and the token gets a new key once both parties have escrows.
TEST_F(StoreTest, PinChangesOnATokenWithRecordsWithoutEscrows) {
    auto s = Store::Open(dir_, true);
    TokenSettings settings;
    SecureBytes key;
    TokenRow t = NewToken(settings, key);
    const unsigned char user[] = "123456", so[] = "12345678", user2[] = "654321", so2[] = "87654321";
    // Passing the token key itself to MakePinRecord and emptying both escrows below gives the
    // older form of token that this test needs.
    t.userPin = MakePinRecord(user, 6, key, kCheapKdf);
    t.soPin = MakePinRecord(so, 8, key, kCheapKdf);
    t.userEscrow.clear();
    t.soEscrow.clear();
    AttrMap attrs{{CKA_CLASS, Value(sizeof(CK_ULONG), 0)}, {CKA_PRIVATE, Value{1}},
                  {CKA_VALUE, Value{'s', 'e', 'c', 'r', 'e', 't'}}};
    {
        Store::Txn txn(*s);
        t.id = s->AddToken(t);
        ASSERT_NE(0, AddEncodedObject(*s, t.id, attrs, &key));
        txn.Commit();
    }
    // The attributes were added as private and with a key, so part of the object must have been
    // stored sealed. Without this the later checks of which key opens it would prove nothing.
    ASSERT_FALSE(s->Objects(t.id).at(0).sealed.empty());
    // Makes one PIN change for either party. The new guard is built around a fresh key first, then
    // ApplyNewPin decides within the transaction whether the token moves to that key. A false
    // return there leaves txn uncommitted, so the stored row and objects stay as they were.
    auto change = [&](bool soChanges, const unsigned char* pin, std::size_t len, const SecureBytes& oldKey,
                      SecureBytes& keyAfter) {
        PinGuard g;
        SecureBytes fresh = NewTokenKey();
        if (!MakeGuard(pin, len, fresh, soChanges ? Party::So : Party::User, g.record, g.escrow, kCheapKdf))
            return false;
        Store::Txn txn(*s);
        auto row = s->Token(t.id);
        bool rekeyed = false;
        if (ApplyNewPin(*s, *row, soChanges, g, oldKey, fresh, rekeyed) != CKR_OK) return false;
        s->UpdateToken(*row);
        txn.Commit();
        // The fresh key counts only when ApplyNewPin reports a rekey; otherwise the token still
        // uses the old one.
        keyAfter = rekeyed ? fresh : oldKey;
        return true;
    };
    // Opens one party's record and escrow as stored now, and puts the token key they yield into
    // out.
    auto opens = [&](const unsigned char* pin, std::size_t len, bool soParty, SecureBytes& out) {
        auto row = s->Token(t.id);
        return OpenGuard(soParty ? row->soPin : row->userPin, soParty ? row->soEscrow : row->userEscrow, pin,
                         len, &out) == PinCheck::Ok;
    };
    // The clear part is decoded first and the sealed part is added to the same map, so CKA_VALUE
    // must be there once the key fits.
    auto valueOpensUnder = [&](const SecureBytes& k) {
        AttrMap out;
        StoredObject o = s->Objects(t.id).at(0);
        return DecodeClear(o, out) && DecodeSealed(o, k, out) && out.count(CKA_VALUE) == 1;
    };
    // The user's change: the SO's record wraps the key, so it stays.
    SecureBytes afterUser;
    ASSERT_TRUE(change(false, user2, 6, key, afterUser));
    EXPECT_EQ(key, afterUser);
    SecureBytes k1, k2;
    ASSERT_TRUE(opens(user2, 6, false, k1));
    ASSERT_TRUE(opens(so, 8, true, k2));
    // The user's new guard was built around the fresh key, yet it must yield the kept key, the
    // same one the SO's untouched record gives.
    EXPECT_EQ(key, k1);
    EXPECT_EQ(key, k2);
    // The SO's change: now both have escrows, and the token a new key.
    SecureBytes afterSo;
    ASSERT_TRUE(change(true, so2, 8, key, afterSo));
    EXPECT_NE(key, afterSo);
    // The row's key id has to follow the new key.
    EXPECT_EQ(KeyId(afterSo), s->Token(t.id)->keyId);
    ASSERT_TRUE(opens(user2, 6, false, k1));
    ASSERT_TRUE(opens(so2, 8, true, k2));
    EXPECT_EQ(afterSo, k1);
    EXPECT_EQ(afterSo, k2);
    EXPECT_TRUE(valueOpensUnder(afterSo));
    // The object was sealed again under the new key, so the old key must no longer open it.
    EXPECT_FALSE(valueOpensUnder(key));
    // A change made with a key the token no longer has changes nothing.
    SecureBytes ignored;
    auto before = s->Token(t.id);
    // key has been out of date since the SO's change, so ApplyNewPin must refuse it, and the
    // user's record must stay the same.
    EXPECT_FALSE(change(false, user, 6, key, ignored));
    EXPECT_EQ(before->userPin, s->Token(t.id)->userPin);
}

TEST_F(StoreTest, UncommittedTransactionLeavesNothing) {
    auto s = Store::Open(dir_, true);
    {
        Store::Txn t(*s);
        s->Reset(2);
        t.Commit();
    }
    {
        // This transaction ends without Commit, so leaving the scope must undo both the fault and
        // the slot's token.
        Store::Txn t(*s);
        s->AddFault(1, "C_Login", CK_UNAVAILABLE_INFORMATION, CKR_DEVICE_ERROR);
        s->SetSlotToken(1, 42, 0);
    }  // rolled back
    EXPECT_EQ(0, s->Slots()[0].tokenId);
    EXPECT_EQ(0u, s->Slots()[0].faults);
    EXPECT_FALSE(s->TakeFault(1, "C_Login", CK_UNAVAILABLE_INFORMATION));
}

TEST_F(StoreTest, FaultsAreTakenOnceByCallAndClass) {
    auto s = Store::Open(dir_, true);
    Store::Txn t(*s);
    s->Reset(2);
    // A fault is matched by slot, call name and object class together. The C_Login fault carries
    // CK_UNAVAILABLE_INFORMATION in place of a class.
    s->AddFault(1, "C_CreateObject", CKO_PUBLIC_KEY, CKR_DEVICE_MEMORY);
    s->AddFault(1, "C_Login", CK_UNAVAILABLE_INFORMATION, 0x80466F87UL);
    EXPECT_EQ(2u, s->Slot(1)->faults);
    EXPECT_FALSE(s->TakeFault(2, "C_Login", CK_UNAVAILABLE_INFORMATION));       // other slot
    EXPECT_FALSE(s->TakeFault(1, "C_CreateObject", CKO_CERTIFICATE));           // other class
    // value_or(0) turns a missing fault into 0, which is CKR_OK and so can't pass for the expected
    // error.
    EXPECT_EQ(CKR_DEVICE_MEMORY, s->TakeFault(1, "C_CreateObject", CKO_PUBLIC_KEY).value_or(0));
    EXPECT_FALSE(s->TakeFault(1, "C_CreateObject", CKO_PUBLIC_KEY));            // only once
    EXPECT_EQ(0x80466F87UL, s->TakeFault(1, "C_Login", CK_UNAVAILABLE_INFORMATION).value_or(0));
    EXPECT_EQ(0u, s->Slot(1)->faults);
    t.Commit();
}

TEST_F(StoreTest, TouchesAreFirstInFirstOut) {
    auto s = Store::Open(dir_, true);
    Store::Txn t(*s);
    s->AddTouch(7, 3);
    s->AddTouch(7, -1);
    s->AddTouch(8, 1);
    // The default 99 was never queued, so it shows an empty queue apart from the stored -1. The
    // entry under 8 must not turn up among those under 7.
    EXPECT_EQ(3, s->TakeTouch(7).value_or(99));
    EXPECT_EQ(-1, s->TakeTouch(7).value_or(99));
    EXPECT_FALSE(s->TakeTouch(7));
    s->ClearTouches(8);
    EXPECT_FALSE(s->TakeTouch(8));
    t.Commit();
}

TEST_F(StoreTest, OtherConnectionsSeeCommitsThroughDataVersion) {
    auto a = Store::Open(dir_, true);
    auto b = Store::Open(dir_, true);
    std::int64_t before = a->DataVersion();
    // Two reads with no commit in between give the same number; after b commits, a must see a
    // different one.
    EXPECT_EQ(before, a->DataVersion());
    {
        Store::Txn t(*b);
        b->AddCallback(1, 5);
        t.Commit();
    }
    EXPECT_NE(before, a->DataVersion());
    auto rows = a->CallbacksAfter(0);
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(5u, rows[0].code);
    EXPECT_EQ(rows[0].id, a->LastCallbackId());
}

TEST_F(StoreTest, PinTriesCountLockAndReset) {
    auto s = Store::Open(dir_, true);
    TokenSettings ts;
    ts.userPin = "1111";
    ts.soPin = "22222222";
    ts.userTries = 3;
    SecureBytes key;
    TokenRow row = NewToken(ts, key);
    std::int64_t id;
    {
        Store::Txn t(*s);
        id = s->AddToken(row);
        t.Commit();
    }
    auto check = [&](const std::string& pin) {
        return CheckPinCounted(*s, id, false, reinterpret_cast<const unsigned char*>(pin.data()), pin.size(),
                               nullptr);
    };
    // The first wrong PIN takes the user's tries from 3 to 2.
    EXPECT_EQ(CKR_PIN_INCORRECT, check("9999"));
    EXPECT_EQ(2u, s->Token(id)->userLeft);
    EXPECT_EQ(CKR_PIN_LEN_RANGE, check("99"));  // a length the token refuses costs no try
    EXPECT_EQ(2u, s->Token(id)->userLeft);
    std::string padded = "1111";
    // Four 0xFF bytes fill the PIN to 8 bytes, and it must still be accepted as 1111.
    padded.append(4, '\xFF');
    SecureBytes out;
    EXPECT_EQ(CKR_OK, CheckPinCounted(*s, id, false, reinterpret_cast<const unsigned char*>(padded.data()),
                                      padded.size(), &out));
    EXPECT_EQ(key, out);
    // The correct PIN puts the counter back from 2 to the full 3.
    EXPECT_EQ(3u, s->Token(id)->userLeft);
    // These three failures use up all the tries, so even the correct PIN is then answered with
    // CKR_PIN_LOCKED.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(CKR_PIN_INCORRECT, check("0000"));
    EXPECT_EQ(CKR_PIN_LOCKED, check("1111"));
    EXPECT_EQ(10u, s->Token(id)->soLeft);  // the SO counter is its own
}

TEST_F(StoreTest, ModelFieldPadding) {
    struct Case {
        bool fingerprint, chosen, zero;
        // The expected padding: without a chosen one, a fingerprint token gets zero bytes and
        // others get spaces. Once chosen, zero decides, whatever fingerprint says, as the last two
        // rows show.
        char pad;
    } cases[] = {
        {false, false, false, ' '},
        {true, false, false, '\0'},
        {true, true, false, ' '},
        {false, true, true, '\0'},
    };
    for (const auto& c : cases) {
        TokenSettings ts;
        ts.model = "Fendrel5500";
        ts.fingerprint = c.fingerprint;
        ts.modelPadChosen = c.chosen;
        ts.zeroPaddedModel = c.zero;
        SecureBytes key;
        TokenRow row = NewToken(ts, key);
        // The model has 11 characters, so 5 padding bytes fill the 16-byte field.
        EXPECT_EQ(std::string("Fendrel5500") + std::string(5, c.pad), std::string(row.model.begin(), row.model.end()));
        EXPECT_EQ(c.fingerprint, !row.sensorWrap.empty());
    }
}

// A writer killed at a random moment: every commit it reported is there and
// the database is intact.
TEST_F(StoreTest, KilledWriterLosesNothingCommitted) {
    {
        auto s = Store::Open(dir_, true);
        Store::Txn t(*s);
        s->Reset(1);
        t.Commit();
    }
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        // The child opens its own connection after the fork, because an SQLite connection must not
        // be carried across one. The parent's was closed at the end of the block above.
        auto s = Store::Open(dir_, true);
        for (;;) {
            StoredObject o;
            o.tokenId = 1;
            o.attrs.assign(2000, 0x5A);
            std::int64_t id;
            {
                Store::Txn t(*s);
                id = s->AddObject(o);
                t.Commit();
            }
            // The id is sent only after Commit returned, so each id in the pipe stands for a
            // finished commit.
            if (write(fds[1], &id, sizeof id) != sizeof id) _exit(1);
        }
    }
    // The parent must close its copy of the write end, or the reading loop below would never see
    // the end of the pipe.
    close(fds[1]);
    // Kill it once it is busy writing: after its first commit and a while more.
    std::vector<std::int64_t> reported;
    std::int64_t id;
    pollfd pfd{fds[0], POLLIN, 0};
    // Waits up to 20 seconds for the first id, so the kill can't come before anything was
    // committed.
    bool started = poll(&pfd, 1, 20000) == 1 && read(fds[0], &id, sizeof id) == sizeof id;
    if (started) reported.push_back(id);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // Checked after the kill and the wait, so a failure here leaves no writer running.
    ASSERT_TRUE(started) << "the writer never committed";
    while (read(fds[0], &id, sizeof id) == sizeof id) reported.push_back(id);
    close(fds[0]);
    ASSERT_FALSE(reported.empty());
    auto s = Store::Open(dir_, true);
    auto objects = s->Objects(1);
    // There may be more objects than ids: the writer can be killed between a commit and its
    // report.
    ASSERT_GE(objects.size(), reported.size());
    for (std::size_t i = 0; i < reported.size(); ++i) EXPECT_EQ(reported[i], objects[i].id);
    // An object has to be there with all its 2000 bytes, including one whose id was never
    // reported.
    for (const auto& o : objects) EXPECT_EQ(2000u, o.attrs.size());
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open((dir_ + "/simtoken.db").c_str(), &db));
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr));
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(st));
    // SQLite answers with the single row "ok" when it finds no damage.
    EXPECT_STREQ("ok", reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
}

}  // namespace
}  // namespace simtoken
