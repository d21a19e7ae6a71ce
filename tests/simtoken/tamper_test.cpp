// A state file changed by someone who can write it (a restored backup, a
// shared home folder, another program of the same user): sealed values stay
// sealed, planted keys get no token key, absurd derivation parameters are
// refused, and the state folder and files are checked before use. Also the
// migration of a state file written before sealed values were bound.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "simtoken_fixture.h"
#include "verify.h"

namespace keydesk::test {
namespace {

namespace fs = std::filesystem;

// The state database as another program sees it.
class StateDb {
public:
    // Opened read-write without the create flag, so a wrong path is an error and not a new empty
    // database. On failure nothing is thrown: later statements do not prepare, so Get gives no
    // bytes and Run gives false, which the tests' assertions catch. The 15-second timeout lets a
    // statement wait out a lock held by another connection.
    explicit StateDb(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK)
            sqlite3_busy_timeout(db_, 15000);
    }
    ~StateDb() { sqlite3_close(db_); }
    StateDb(const StateDb&) = delete;
    StateDb& operator=(const StateDb&) = delete;

    // The first column of the first row, as bytes.
    Bytes Get(const std::string& sql) {
        // An empty result stands for a failed statement, no row, NULL and a zero-length value
        // alike, so callers that need a value check its size or compare its content.
        Bytes out;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
            // SQLite owns this memory and may release it when the statement is finalized, so the
            // bytes are copied out first. The blob is fetched before its length, the order SQLite
            // asks for.
            const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 0));
            out.assign(p, p + sqlite3_column_bytes(st, 0));
        }
        sqlite3_finalize(st);
        return out;
    }
    std::int64_t GetInt(const std::string& sql) {
        std::int64_t v = -1;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            v = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return v;
    }
    // Runs sql with blobs bound to ?1, ?2, ...
    bool Run(const std::string& sql, const std::vector<Bytes>& blobs = {}) {
        // Success means the statement ran to its end, not that it touched a row: an UPDATE whose
        // WHERE matches nothing also returns true. A statement that yields a row returns false.
        sqlite3_stmt* st = nullptr;
        bool ok = sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK;
        // SQL parameters count from 1, the vector from 0. SQLITE_TRANSIENT makes SQLite take its
        // own copy of the bytes, so the statement does not depend on how long the vector lives.
        for (size_t i = 0; ok && i < blobs.size(); ++i)
            sqlite3_bind_blob(st, static_cast<int>(i + 1), blobs[i].data(), static_cast<int>(blobs[i].size()),
                              SQLITE_TRANSIENT);
        ok = ok && sqlite3_step(st) == SQLITE_DONE;
        sqlite3_finalize(st);
        return ok;
    }

private:
    sqlite3* db_ = nullptr;
};

// An object's clear attributes as stored: a count, then per attribute its
// type, length and value, the numbers 64-bit little-endian.
using StoredAttrs = std::map<CK_ATTRIBUTE_TYPE, Bytes>;

std::uint64_t Get64(const Bytes& b, size_t at) {
    // Reads from the highest byte down, so the bytes 03 01 followed by six zeros give 0x0103, or
    // 259. There is no range check: the caller must have made sure that eight bytes follow at.
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + static_cast<size_t>(i)];
    return v;
}
// The inverse of Get64: appends the lowest byte first and always eight bytes, small numbers
// included.
void Put64(Bytes& b, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Accepts only input that is used up exactly. One attribute with a one-byte value takes 8 + 16 + 1
// = 25 bytes; with 24 or 26 bytes the result is false. On failure out may already hold the
// attributes read so far.
bool ParseAttrs(const Bytes& b, StoredAttrs& out) {
    if (b.size() < 8) return false;
    size_t at = 8;
    for (std::uint64_t n = Get64(b, 0); n > 0; --n) {
        // The subtraction cannot wrap: at starts at 8 in a buffer of at least 8 bytes and moves on
        // only after the remaining length was checked. The 16 bytes are the type and the length.
        if (b.size() - at < 16) return false;
        CK_ATTRIBUTE_TYPE type = Get64(b, at);
        std::uint64_t len = Get64(b, at + 8);
        at += 16;
        // The length is compared with what is left, not added to at first, because a huge length
        // would overflow that sum and slip past the check.
        if (len > b.size() - at) return false;
        // A type that occurs twice keeps its last value only. WriteAttrs would then give fewer
        // bytes than were read, which the comparison in ChangeAttrs notices.
        out[type] = Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + len));
        at += len;
    }
    return at == b.size();
}
// The map hands out its entries by ascending type, so the output equals the stored bytes only if
// those are in that order too. ChangeAttrs relies on this and checks it before it edits anything.
Bytes WriteAttrs(const StoredAttrs& a) {
    Bytes b;
    Put64(b, a.size());
    for (const auto& [type, value] : a) {
        Put64(b, type);
        Put64(b, value.size());
        b.insert(b.end(), value.begin(), value.end());
    }
    return b;
}
// Gives a number in the width and byte order of CK_ULONG in memory, the form in which PKCS#11
// passes numeric attribute values such as CKA_CLASS.
Bytes UlongBytes(CK_ULONG v) {
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

// Recognisable prefixes of the private parts of a PEM key: RSA's d, p, q,
// dp, dq, qinv or EC's private scalar.
std::vector<Bytes> PrivateParts(const std::string& keyPem) {
    // An unreadable file or key gives an empty list and no error. A search for no secrets would
    // succeed trivially, so the tests first assert the number of parts: six for RSA, one for EC.
    std::vector<Bytes> out;
    FILE* f = std::fopen(keyPem.c_str(), "r");
    if (f == nullptr) return out;
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (key == nullptr) return out;
    for (const char* name : {OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                             OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                             OSSL_PKEY_PARAM_RSA_COEFFICIENT1, OSSL_PKEY_PARAM_PRIV_KEY}) {
        BIGNUM* bn = nullptr;
        // A key lacks the parameters of the other key type, and those are skipped, so one list of
        // names serves both kinds. Starting from a null bn makes OpenSSL allocate the number,
        // which is why it is freed below.
        if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) continue;
        // BN_num_bytes leaves out leading zero bytes, so the prefix starts at the first nonzero
        // byte. It is therefore found in a value padded with zeros or wrapped in another encoding
        // as well.
        Bytes b(static_cast<size_t>(BN_num_bytes(bn)));
        BN_bn2bin(bn, b.data());
        BN_clear_free(bn);
        // Sixteen bytes are too many to match by chance, and a value that gives away only the
        // beginning of a number is still noticed.
        b.resize(std::min<size_t>(b.size(), 16));
        out.push_back(b);
    }
    EVP_PKEY_free(key);
    return out;
}

// An empty needle would be found in anything, since std::search then returns the start of the
// range. It counts as not held.
bool Holds(const Bytes& hay, const Bytes& needle) {
    return !needle.empty() && std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// CKA_VALUE is here for the EC private scalar and for data objects. Certificates answer it too,
// which does no harm, as the answer is only searched for private parts.
const CK_ATTRIBUTE_TYPE kSecretTypes[] = {CKA_PRIVATE_EXPONENT, CKA_PRIME_1,     CKA_PRIME_2, CKA_EXPONENT_1,
                                          CKA_EXPONENT_2,       CKA_COEFFICIENT, CKA_VALUE};

// The cases share one cycle: SaveState once, then RestoreState, a change to the closed file, Load,
// and the checks through the module. Changing the file between Unload and Load means the module
// has to read the changed rows afresh.
class SimTokenTamper : public SimTokenTest {
protected:
    std::string DbPath() const { return dir_.path() + "/simtoken.db"; }

    // The database file while no module has it open.
    Bytes SaveState() {
        // Unloading comes first because committed changes may still sit in the write-ahead log.
        // When the last connection closes, SQLite normally folds the log into the main file, so
        // that this one file holds the whole state.
        Unload();
        return TestCerts::ReadFile(DbPath());
    }
    void RestoreState(const Bytes& saved) {
        Unload();
        // A log left over from the previous case would be applied to the restored file and bring
        // changes of that case back. Removing a file that does not exist is no error.
        for (const char* side : {"-wal", "-shm"}) fs::remove(DbPath() + side);
        // Writing into the existing file keeps its owner and mode. The stream is flushed and
        // closed when the function returns, before a caller opens the database.
        std::ofstream out(DbPath(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(saved.data()), static_cast<std::streamsize>(saved.size()));
    }
    // Changes the clear attributes of object row id in the file.
    void ChangeAttrs(std::int64_t id, const std::function<void(StoredAttrs&)>& change) {
        StateDb db(DbPath());
        const std::string where = " FROM objects WHERE id=" + std::to_string(id);
        Bytes stored = db.Get("SELECT attrs" + where);
        StoredAttrs attrs;
        ASSERT_TRUE(ParseAttrs(stored, attrs)) << "object " << id;
        // Writing back what was parsed must give the same bytes. Otherwise the rewriting alone
        // would alter the row, and a refusal by the module would say nothing about the change
        // under test.
        ASSERT_EQ(stored, WriteAttrs(attrs)) << "the stored form was not read as it is";
        change(attrs);
        ASSERT_TRUE(db.Run("UPDATE objects SET attrs=?1 WHERE id=" + std::to_string(id), {WriteAttrs(attrs)}));
    }

    // After a user login: no object answers a secret attribute with one of
    // the known private values.
    void ExpectNothingSecretComesOut(const std::vector<Bytes>& secrets, const std::string& what) {
        P11Session s(module(), 1);
        CK_RV rv = s.Login(CKU_USER, kUserPin);  // or the process is logged in already
        // PKCS#11 shares the login state among an application's sessions on a token. The test that
        // moves sealed values calls this with its own session still logged in, hence the second
        // accepted result.
        ASSERT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << what << ": " << RvName(rv);
        for (CK_OBJECT_HANDLE h : s.FindObjects()) {
            for (CK_ATTRIBUTE_TYPE type : kSecretTypes) {
                AttributeValue v = GetAttribute(s, h, type);
                // A refused attribute is a good outcome whatever the error code. Only values that
                // were handed out are searched.
                if (!v.ok()) continue;
                for (const Bytes& secret : secrets)
                    EXPECT_FALSE(Holds(v.value, secret))
                        << what << ": object " << h << " gives attribute 0x" << std::hex << type << " away";
            }
        }
    }
    // An object the file changed is unusable: it answers CKR_DEVICE_ERROR or is gone.
    void ExpectUnusable(P11Session& s, CK_OBJECT_HANDLE h, const std::string& what) {
        // The label is not secret, so an ordinary object would give it even when its key material
        // is withheld. An error here shows that the object as a whole was rejected.
        AttributeValue label = GetAttribute(s, h, CKA_LABEL);
        EXPECT_TRUE(label.rv == CKR_DEVICE_ERROR || label.rv == CKR_OBJECT_HANDLE_INVALID)
            << what << ": " << RvName(label.rv);
        // An RSA mechanism does not fit an EC key or a data object, so for those this call fails
        // in any case and the label check above is the one that tells. For the RSA key it shows
        // that signing is refused.
        CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
        CK_RV rv = fn()->C_SignInit(s.handle(), &m, h);
        EXPECT_NE(CKR_OK, rv) << what;
        if (rv == CKR_OK) {
            Bytes data{1}, sig;
            s.Sign(CKM_SHA256_RSA_PKCS, h, data, &sig);
        }
    }
    // Expects exactly one match but does not stop the test otherwise: it returns the first match,
    // or CK_INVALID_HANDLE if there is none, and the failure is recorded.
    CK_OBJECT_HANDLE Find(P11Session& s, CK_OBJECT_CLASS cls, const Bytes& id) {
        auto found = s.FindObjects(AttributeTemplate().AddULong(CKA_CLASS, cls).AddBytes(CKA_ID, id));
        EXPECT_EQ(1u, found.size());
        return found.empty() ? CK_INVALID_HANDLE : found[0];
    }
    CK_OBJECT_HANDLE PrivateData(P11Session& s, const std::string& label, const std::string& value) {
        // CKA_TOKEN makes the object outlive the session and the unloading of the module, which
        // the tests need in order to change it in the file. CKA_PRIVATE requires the user to be
        // logged in first.
        CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
        EXPECT_EQ(CKR_OK, s.CreateObject(AttributeTemplate()
                                             .AddULong(CKA_CLASS, CKO_DATA)
                                             .AddBool(CKA_TOKEN, true)
                                             .AddBool(CKA_PRIVATE, true)
                                             .AddString(CKA_LABEL, label)
                                             .AddString(CKA_VALUE, value),
                                         &h));
        return h;
    }
};

TEST_F(SimTokenTamper, ChangedClearAttributesMakeAKeyUnusableNeverReadable) {
    ASSERT_NO_FATAL_FAILURE(Setup(1, {1}));
    KeyFiles rsa = ImportRsa(1, "victim", "01");
    std::vector<Bytes> secrets = PrivateParts(rsa.keyPem);
    ASSERT_EQ(6u, secrets.size());
    ASSERT_NO_FATAL_FAILURE(Load());
    CK_OBJECT_HANDLE key, cert;
    {
        P11Session s(module(), 1);
        ASSERT_EQ(CKR_OK, s.Login(CKU_USER, kUserPin));
        // The handle of a token object is also used as its row id in the objects table. That lets
        // the cases address the row in SQL after unloading, and the same handle find the object
        // after the next Load.
        key = Find(s, CKO_PRIVATE_KEY, Bytes{0x01});
        cert = Find(s, CKO_CERTIFICATE, Bytes{0x01});
        Bytes data{'x'}, sig;
        ASSERT_EQ(CKR_OK, s.Sign(CKM_SHA256_RSA_PKCS, key, data, &sig));  // works before the change
    }
    const Bytes saved = SaveState();
    // Builds a change that sets one boolean attribute to a single byte, 0 or 1, adding the
    // attribute if the object does not have it.
    auto flag = [](CK_ATTRIBUTE_TYPE type, bool value) {
        return [type, value](StoredAttrs& a) { a[type] = Bytes{static_cast<std::uint8_t>(value)}; };
    };
    struct Case {
        const char* name;
        std::function<void(StoredAttrs&)> change;
        // True leaves the column as stored, false sets it to 0. "not private" clears it together
        // with CKA_PRIVATE, so the two agree; "private column cleared" leaves the attributes
        // alone, so the two contradict each other.
        bool privateColumn;  // the private column of the row, beside CKA_PRIVATE
    } cases[] = {
        {"not sensitive and extractable",
         [](StoredAttrs& a) { a[CKA_SENSITIVE] = {0}; a[CKA_EXTRACTABLE] = {1}; }, true},
        {"not sensitive", flag(CKA_SENSITIVE, false), true},
        {"extractable", flag(CKA_EXTRACTABLE, true), true},
        {"not private", flag(CKA_PRIVATE, false), false},
        {"private column cleared", [](StoredAttrs&) {}, false},
        {"class data", [](StoredAttrs& a) { a[CKA_CLASS] = UlongBytes(CKO_DATA); }, true},
        {"key type EC", [](StoredAttrs& a) { a[CKA_KEY_TYPE] = UlongBytes(CKK_EC); }, true},
        {"not always sensitive", flag(CKA_ALWAYS_SENSITIVE, true), true},
        {"never extractable", flag(CKA_NEVER_EXTRACTABLE, true), true},
        {"not modifiable", flag(CKA_MODIFIABLE, false), true},
        {"allowed mechanisms", [](StoredAttrs& a) { a[CKA_ALLOWED_MECHANISMS] = UlongBytes(CKM_RSA_PKCS); }, true},
        {"sign recover", flag(CKA_SIGN_RECOVER, true), true},
        {"no decrypt", flag(CKA_DECRYPT, false), true},
        {"label", [](StoredAttrs& a) { a[CKA_LABEL] = {'m', 'i', 'n', 'e'}; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from the saved bytes keeps the changes from adding up, so a refusal is due to
        // this case's change alone.
        RestoreState(saved);
        ASSERT_NO_FATAL_FAILURE(ChangeAttrs(static_cast<std::int64_t>(key), c.change));
        if (!c.privateColumn) {
            // The temporary StateDb lives until the end of this statement, so the connection is
            // closed before the module loads the file.
            ASSERT_TRUE(StateDb(DbPath()).Run("UPDATE objects SET private=0 WHERE id=" + std::to_string(key)));
        }
        ASSERT_NO_FATAL_FAILURE(Load());
        ExpectNothingSecretComesOut(secrets, c.name);
        P11Session s(module(), 1);
        ASSERT_EQ(CKR_OK, s.Login(CKU_USER, kUserPin));
        ExpectUnusable(s, key, c.name);
        // What the file did not change stays usable.
        EXPECT_TRUE(GetAttribute(s, cert, CKA_VALUE).ok());
    }
}

TEST_F(SimTokenTamper, ASealedValueMovedToAnotherObjectDoesNotOpenThere) {
    ASSERT_NO_FATAL_FAILURE(Setup(1, {1}));
    KeyFiles rsa = ImportRsa(1, "rsa", "01");
    KeyFiles ec = ImportEc(1, "ec", "02");
    std::vector<Bytes> secrets = PrivateParts(rsa.keyPem), ecParts = PrivateParts(ec.keyPem);
    // The curve has one private scalar. It joins the six RSA parts so that a value that ends up in
    // the wrong object is recognised whichever key it came from.
    ASSERT_EQ(1u, ecParts.size());
    secrets.push_back(ecParts[0]);
    ASSERT_NO_FATAL_FAILURE(Load());
    CK_OBJECT_HANDLE rsaKey, ecKey, alpha, beta;
    {
        P11Session s(module(), 1);
        ASSERT_EQ(CKR_OK, s.Login(CKU_USER, kUserPin));
        rsaKey = Find(s, CKO_PRIVATE_KEY, Bytes{0x01});
        ecKey = Find(s, CKO_PRIVATE_KEY, Bytes{0x02});
        alpha = PrivateData(s, "alpha", "alpha-value-3e1f");
        beta = PrivateData(s, "beta", "beta-value-77c0");
    }
    const Bytes saved = SaveState();
    struct Case {
        const char* name;
        // The sealed value of from replaces that of to; the row of from stays as it is.
        CK_OBJECT_HANDLE from, to;
    } cases[] = {
        {"EC private key into a private data object", ecKey, beta},
        {"RSA private key into a private data object", rsaKey, beta},
        {"RSA private key into the EC private key", rsaKey, ecKey},
        {"one data object into another", alpha, beta},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RestoreState(saved);
        // Only the sealed column is copied. The target keeps its own clear attributes, unchanged,
        // so the mismatch lies entirely between those and the sealed bytes. The last case is the
        // closest one: both objects are private data and differ in little more than label and
        // value.
        ASSERT_TRUE(StateDb(DbPath()).Run("UPDATE objects SET sealed=(SELECT sealed FROM objects WHERE id=" +
                                          std::to_string(c.from) + ") WHERE id=" + std::to_string(c.to)));
        ASSERT_NO_FATAL_FAILURE(Load());
        P11Session s(module(), 1);
        ASSERT_EQ(CKR_OK, s.Login(CKU_USER, kUserPin));
        ExpectUnusable(s, c.to, c.name);
        AttributeValue moved = GetAttribute(s, c.to, CKA_VALUE);
        EXPECT_FALSE(moved.ok()) << moved.AsString();
        // The value stays where it belongs; no key part comes out anywhere.
        if (c.from == alpha) {
            // The source row was not touched, so its value must still open. This separates a
            // refusal of the moved copy from a token key that no longer works.
            EXPECT_EQ("alpha-value-3e1f", GetAttribute(s, alpha, CKA_VALUE).AsString());
        }
        ExpectNothingSecretComesOut(secrets, c.name);
    }
}

// The attacker's side: an X25519 key pair whose public half it writes into
// the file, hoping the token seals its next key to it.
struct Planted {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    Bytes pub = Bytes(32);
    Planted() {
        // OpenSSL takes the buffer size in n and fails if it is too small. On failure pub is
        // emptied, which the test notices by asserting 32 bytes before it uses the pair.
        size_t n = pub.size();
        if (key == nullptr || EVP_PKEY_get_raw_public_key(key, pub.data(), &n) != 1) pub.clear();
    }
    ~Planted() { EVP_PKEY_free(key); }
    // Whether any sealing in escrow opens with the planted key. A sealing to
    // a public key: ephemeral public key, 12-byte nonce, AES-256-GCM
    // ciphertext and tag, under SHA-256 of a label, the shared secret and
    // both public keys.
    bool Opens(const Bytes& escrow) const {
        // That is 92 bytes: the 32-byte ephemeral key, the nonce, a sealed value of 32 bytes and
        // the 16-byte tag.
        const size_t sealing = 32 + 12 + 32 + 16;
        // The start of a sealing differs between the stored forms, so each offset is tried: an
        // escrow of 158 bytes gives offsets 0 to 66. Input shorter than 92 bytes, an empty column
        // included, gives no offset and the result false.
        for (size_t at = 0; at + sealing <= escrow.size(); ++at) {
            const std::uint8_t* p = escrow.data() + at;
            EVP_PKEY* eph = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, p, 32);
            EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
            Bytes shared(32);
            size_t n = shared.size();
            bool ok = eph && ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, eph) == 1 &&
                      EVP_PKEY_derive(ctx, shared.data(), &n) == 1;
            EVP_PKEY_CTX_free(ctx);
            EVP_PKEY_free(eph);
            // Most windows are not a sealing at all, so a failed derivation only means trying the
            // next offset. Both objects are freed before this point, so neither way out of the
            // iteration leaks them.
            if (!ok) continue;
            const std::string label = "simtoken sealed to a key";
            // The order label, shared secret, ephemeral key, own public key is part of the format.
            // It has to follow any change of that format: with a different hash no window would
            // open, and the test's EXPECT_FALSE would hold without testing anything.
            Bytes in(label.begin(), label.end());
            in.insert(in.end(), shared.begin(), shared.end());
            in.insert(in.end(), p, p + 32);
            in.insert(in.end(), pub.begin(), pub.end());
            Bytes aes = Sha256(in);
            EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
            Bytes plain(32);
            int len = 0;
            // The offsets follow the layout: nonce at 32, ciphertext at 44, tag at 76, ending at
            // 92. The tag must be set before the final call, which returns 1 only if it matches,
            // so a random window does not count as opened.
            ok = c && EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, aes.data(), p + 32) == 1 &&
                 EVP_DecryptUpdate(c, plain.data(), &len, p + 44, 32) == 1 &&
                 EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(p + 76)) == 1 &&
                 EVP_DecryptFinal_ex(c, plain.data() + len, &len) == 1;
            EVP_CIPHER_CTX_free(c);
            if (ok) return true;
        }
        return false;
    }
};

TEST_F(SimTokenTamper, APlantedEscrowKeyIsNeverGivenTheTokenKey) {
    const std::string newPin = "461937";
    enum class Change { SoInitPin, UserSetPin, SoSetPin };
    // EarlierKind writes only a public key and a sealing. Checked keeps the marker, the party and
    // the check around the replaced key.
    enum class Form { EarlierKind, Checked };
    struct Case {
        const char* name;
        Change change;
        Form form;
    } cases[] = {
        {"the SO's C_InitPIN, escrow of the earlier kind", Change::SoInitPin, Form::EarlierKind},
        {"the SO's C_InitPIN, escrow with a check", Change::SoInitPin, Form::Checked},
        {"the user's C_SetPIN, escrow of the earlier kind", Change::UserSetPin, Form::EarlierKind},
        {"the user's C_SetPIN, escrow with a check", Change::UserSetPin, Form::Checked},
        {"the SO's C_SetPIN, escrow of the earlier kind", Change::SoSetPin, Form::EarlierKind},
        {"the SO's C_SetPIN, escrow with a check", Change::SoSetPin, Form::Checked},
    };
    // The PKCS#11 functions take non-const pointers, so the PINs are copied into local strings.
    // The pointer refers to the caller's string, which must live until the call returns.
    auto pinOf = [](std::string& pin) { return reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Planted attacker;
        ASSERT_EQ(32u, attacker.pub.size());
        ASSERT_NO_FATAL_FAILURE(Setup(1, {1}));
        ASSERT_NO_FATAL_FAILURE(Load());
        {
            P11Session s(module(), 1);
            ASSERT_EQ(CKR_OK, s.Login(CKU_USER, kUserPin));
            // A private value that can be read only while the token's data still opens. It is read
            // again at the end to show that the attempted PIN change, refused or not, did not lose
            // it.
            PrivateData(s, "kept", "kept-value-5a90");
        }
        Unload();
        // The escrow of the party that does not change its PIN, as stored:
        // 0x02, the party, its public key, the sealing, the check. The earlier
        // kind is the public key and the sealing alone.
        const std::string column = c.change == Change::SoSetPin ? "user_escrow" : "so_escrow";
        {
            StateDb db(DbPath());
            Bytes escrow = db.Get("SELECT " + column + " FROM tokens");
            // The two accepted sizes are 158 and 124 bytes. The sealing starts after the two
            // header bytes and the public key in the first, after the public key alone in the
            // second. Another size stops the test, as the offsets below would be wrong.
            const bool checked = escrow.size() == 2u + 32 + 92 + 32;
            ASSERT_TRUE(checked || escrow.size() == 32u + 92) << escrow.size();
            const long sealing = checked ? 34 : 32;
            Bytes planted;
            if (c.form == Form::Checked && checked) {
                planted = escrow;
                // Only the 32 key bytes after the marker and the party are replaced. The check at
                // the end still belongs to the former key.
                std::copy(attacker.pub.begin(), attacker.pub.end(), planted.begin() + 2);
            } else {
                // Drops marker, party and check, leaving 32 + 92 = 124 bytes. A file that stores
                // no check takes this way for both forms, as there is no check to keep.
                planted = attacker.pub;
                planted.insert(planted.end(), escrow.begin() + sealing, escrow.begin() + sealing + 92);
            }
            ASSERT_TRUE(db.Run("UPDATE tokens SET " + column + "=?1", {planted}));
        }
        ASSERT_NO_FATAL_FAILURE(Load());
        CK_RV rv;
        {
            P11Session s(module(), 1);
            std::string pin = newPin, user = kUserPin, so = kSoPin;
            if (c.change == Change::UserSetPin) {
                // Called without a login, where C_SetPIN changes the user's PIN. After an SO login
                // the same function changes the SO's PIN, which is why the other branch logs in
                // first.
                rv = fn()->C_SetPIN(s.handle(), pinOf(user), user.size(), pinOf(pin), pin.size());
            } else {
                ASSERT_EQ(CKR_OK, s.Login(CKU_SO, kSoPin));
                rv = c.change == Change::SoInitPin
                         ? fn()->C_InitPIN(s.handle(), pinOf(pin), pin.size())
                         : fn()->C_SetPIN(s.handle(), pinOf(so), so.size(), pinOf(pin), pin.size());
            }
        }
        // Refused (the check fails) or done without sealing to the planted key.
        EXPECT_TRUE(rv == CKR_OK || rv == CKR_DEVICE_ERROR) << RvName(rv);
        Unload();
        {
            StateDb db(DbPath());
            // All five columns are searched, not just the changed one, because the token key might
            // have been sealed to the planted key in another place.
            for (const char* col : {"user_escrow", "so_escrow", "user_pin", "so_pin", "sensor_wrap"})
                EXPECT_FALSE(attacker.Opens(db.Get(std::string("SELECT ") + col + " FROM tokens"))) << col;
        }
        ASSERT_NO_FATAL_FAILURE(Load());
        {
            P11Session s(module(), 1);
            // The new PIN is valid only if the call succeeded and concerned the user. After a
            // refusal, or after a change of the SO's PIN, the user still has the old one.
            bool userChanged = rv == CKR_OK && c.change != Change::SoSetPin;
            ASSERT_EQ(CKR_OK, s.Login(CKU_USER, userChanged ? newPin : kUserPin));
            auto found = s.FindObjects(AttributeTemplate().AddString(CKA_LABEL, "kept"));
            ASSERT_EQ(1u, found.size());
            EXPECT_EQ("kept-value-5a90", GetAttribute(s, found[0], CKA_VALUE).AsString());
        }
        Unload();
    }
}

TEST_F(SimTokenTamper, AbsurdPinDerivationParametersAreRefusedWithoutCostingATry) {
    ASSERT_NO_FATAL_FAILURE(Setup(1, {1}));
    ASSERT_NO_FATAL_FAILURE(Load());
    Unload();
    const Bytes record = StateDb(DbPath()).Get("SELECT user_pin FROM tokens");
    // The cases overwrite the first four bytes in place, so the record must be longer than that.
    ASSERT_GT(record.size(), 4u);
    // The first four bytes of a PIN record: 0x02, log2 of the scrypt cost,
    // block size, parallelism; or, in records of the earlier kind, a
    // big-endian PBKDF2 iteration count.
    struct Case {
        const char* name;
        // Scrypt needs about 128 * cost * block size bytes. {2, 17, 8, 1} gives 128 * 131072 * 8,
        // or 128 MiB, and {2, 30, 8, 1} a whole TiB. {0, 0xFF, 0xFF, 0xFF} read as a big-endian
        // count is 16777215.
        Bytes header;
        // CKR_DEVICE_ERROR is a refusal of the record itself; CKR_PIN_INCORRECT means that the
        // derivation ran and its result did not match.
        CK_RV expected;
    } cases[] = {
        {"scrypt cost 2^30", {2, 30, 8, 1}, CKR_DEVICE_ERROR},
        {"scrypt with 128 MiB", {2, 17, 8, 1}, CKR_DEVICE_ERROR},
        {"block size 255", {2, 15, 255, 1}, CKR_DEVICE_ERROR},
        {"parallelism 255", {2, 15, 8, 255}, CKR_DEVICE_ERROR},
        {"block size 0", {2, 15, 0, 1}, CKR_DEVICE_ERROR},
        {"scrypt cost 2^4", {2, 4, 8, 1}, CKR_DEVICE_ERROR},
        {"16.7 million PBKDF2 iterations", {0, 0xFF, 0xFF, 0xFF}, CKR_DEVICE_ERROR},
        {"no PBKDF2 iterations", {0, 0, 0, 0}, CKR_DEVICE_ERROR},
        {"an unknown kind", {7, 15, 8, 1}, CKR_DEVICE_ERROR},
        // Within the bounds, but not what the record was made with: the PIN
        // does not match it.
        {"other scrypt parameters", {2, 13, 8, 1}, CKR_PIN_INCORRECT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes changed = record;
        std::copy(c.header.begin(), c.header.end(), changed.begin());
        // The counter is set back to 10 with the record, so a try lost in an earlier case does not
        // show up in this one.
        ASSERT_TRUE(StateDb(DbPath()).Run("UPDATE tokens SET user_pin=?1, user_left=10", {changed}));
        ASSERT_NO_FATAL_FAILURE(Load());
        {
            // Straight to the module: the session helper remembers a refused PIN.
            P11Session s(module(), 1);
            std::string pin = kUserPin;
            EXPECT_EQ(RvName(c.expected), RvName(fn()->C_Login(s.handle(), CKU_USER,
                                                                reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size())));
        }
        // Only the case whose parameters are accepted costs a try, leaving 9. A damaged record
        // says nothing about the PIN that was entered, so the count stays at 10.
        EXPECT_EQ(c.expected == CKR_PIN_INCORRECT ? 9 : 10, PinTries(1).second);
        Unload();
    }
    // The record as it was still opens.
    ASSERT_TRUE(StateDb(DbPath()).Run("UPDATE tokens SET user_pin=?1", {record}));
    // Run also succeeds when no row matched, so the record is read back before the login depends
    // on it.
    ASSERT_EQ(record, StateDb(DbPath()).Get("SELECT user_pin FROM tokens"));
    ASSERT_NO_FATAL_FAILURE(Load());
    P11Session s(module(), 1);
    std::string pin = kUserPin;
    EXPECT_EQ(RvName(CKR_OK),
              RvName(fn()->C_Login(s.handle(), CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size())));
}

TEST_F(SimTokenTamper, StateInAFolderOthersCanWriteOrFilesNotTheUsersIsRefused) {
    TempDir elsewhere("elsewhere");
    enum class Change { DirMode, OtherOwner, DatabaseLink, LogLink };
    struct Case {
        const char* name;
        Change change;
        // Used by the DirMode cases only. They cover write permission for group and others, for
        // the group alone, and, with 0702, for others alone.
        mode_t mode;
    } cases[] = {
        {"folder 0777", Change::DirMode, 0777},
        {"folder 0770", Change::DirMode, 0770},
        {"folder 0702", Change::DirMode, 0702},
        {"database of another user", Change::OtherOwner, 0},
        {"database through a link", Change::DatabaseLink, 0},
        {"write-ahead log through a link", Change::LogLink, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.change == Change::OtherOwner && geteuid() != 0) {
            // Reported as a failure and not skipped, so that a run without root does not pass for
            // one in which ownership was tested.
            ADD_FAILURE() << "needs root to give a file to another user";
            continue;
        }
        ASSERT_NO_FATAL_FAILURE(Setup(1, {1}));
        const std::string db = DbPath();
        const std::string moved = elsewhere.path() + "/moved.db";
        switch (c.change) {
        case Change::DirMode: ASSERT_EQ(0, chmod(dir_.path().c_str(), c.mode)); break;
        // The test runs as root here, and root could open the file whoever owns it. The refusal
        // therefore has to come from a look at the owner and not from a failed open.
        case Change::OtherOwner: ASSERT_EQ(0, chown(db.c_str(), 65534, 65534)); break;
        case Change::DatabaseLink:
            // The link leads to the complete, valid database, so simply following it would work.
            // Only a check for the link itself can refuse it.
            fs::rename(db, moved);
            fs::create_symlink(moved, db);
            break;
        case Change::LogLink:
            // The target exists, so the link does not dangle. The stream is a temporary and closes
            // the file at the end of the statement.
            std::ofstream(elsewhere.path() + "/log").put('x');
            fs::create_symlink(elsewhere.path() + "/log", db + "-wal");
            break;
        }
        // The command line tool and the module both open the state, so both must refuse it: the
        // tool with exit code 1, the module already at initialization.
        CmdResult r = CtlRaw({"status"});
        EXPECT_EQ(1, r.exitCode) << Describe(r);
        {
            P11Module m(SimTokenLibraryPath());
            EXPECT_EQ(RvName(CKR_FUNCTION_FAILED), RvName(m.initializeResult()));
        }
        // Put back, so the next case starts from a usable folder.
        ASSERT_EQ(0, chmod(dir_.path().c_str(), 0700));
        // Removing a symbolic link removes the link and not its target, so the moved database is
        // removed separately. In cases that did not create one of these paths the call does
        // nothing.
        fs::remove(db + "-wal");
        fs::remove(db);
        fs::remove(moved);
    }
}

// A state file written before sealed values were bound (tests/simtoken/fixtures).
TEST_F(SimTokenTamper, AStateFileOfTheEarlierFormIsMigratedAtLoginAndThenResistsChanges) {
    const std::string fixture = std::string(SIMTOKEN_FIXTURES_DIR) + "/unbound-sealing.db";
    ASSERT_TRUE(fs::exists(fixture)) << fixture;
    fs::copy_file(fixture, DbPath(), fs::copy_options::overwrite_existing);
    // The copy takes over the permission bits of the fixture, which depend on how the source tree
    // was checked out. Only the owner's read and write bits are left, so that the mode cannot be
    // what decides this test.
    fs::permissions(DbPath(), fs::perms::owner_read | fs::perms::owner_write);
    const std::string userPin = "123456", soPin = "12345678";
    ASSERT_NO_FATAL_FAILURE(Load());
    CK_OBJECT_HANDLE rsaKey;
    {
        P11Session s(module(), 1);
        ASSERT_EQ(CKR_OK, s.Login(CKU_USER, userPin));
        auto data = s.FindObjects(AttributeTemplate().AddString(CKA_LABEL, "Demo Data"));
        ASSERT_EQ(1u, data.size());
        // The first login must open values sealed in the earlier form. The signatures below are
        // verified against the certificates to show that the private keys came through intact too,
        // and not merely that signing returns success.
        EXPECT_EQ("fixture-private-value-4b1d", GetAttribute(s, data[0], CKA_VALUE).AsString());
        rsaKey = Find(s, CKO_PRIVATE_KEY, Bytes{0x01});
        CK_OBJECT_HANDLE ecKey = Find(s, CKO_PRIVATE_KEY, Bytes{0x02});
        Bytes rsaCert = GetAttribute(s, Find(s, CKO_CERTIFICATE, Bytes{0x01}), CKA_VALUE).value;
        Bytes ecCert = GetAttribute(s, Find(s, CKO_CERTIFICATE, Bytes{0x02}), CKA_VALUE).value;
        Bytes data1{'m', 'i', 'g'}, sig;
        ASSERT_EQ(CKR_OK, s.Sign(CKM_SHA256_RSA_PKCS, rsaKey, data1, &sig));
        EXPECT_TRUE(VerifyRsaSha256(rsaCert, data1, sig));
        // CKM_ECDSA signs the bytes it is given without hashing them, so the digest is made here
        // and the same digest is used for the verification.
        Bytes hash = Sha256(data1);
        ASSERT_EQ(CKR_OK, s.Sign(CKM_ECDSA, ecKey, hash, &sig));
        EXPECT_TRUE(VerifyEcdsaRaw(ecCert, hash, sig));
        EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, GetAttribute(s, rsaKey, CKA_PRIVATE_EXPONENT).rv);
    }
    {
        // The fingerprint token of the same file: the sensor opens it.
        P11Session s(module(), 2);
        // The touch is given before the login because the call below passes no PIN: a null pointer
        // asks for login through the token's own means, here the sensor.
        Ctl({"touch", "2", "0"});
        EXPECT_EQ(CKR_OK, fn()->C_Login(s.handle(), CKU_USER, nullptr, 0));
    }
    // Read through a second connection while the module stays loaded, and kept for comparison with
    // the value after the PIN change.
    Bytes keyId = StateDb(DbPath()).Get("SELECT key_id FROM tokens WHERE id=1");
    {
        // Once the SO has logged in too, a PIN change gives the token a new key.
        P11Session s(module(), 1);
        ASSERT_EQ(CKR_OK, s.Login(CKU_SO, soPin));
        std::string pin = "654321";
        ASSERT_EQ(CKR_OK, fn()->C_InitPIN(s.handle(), reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size()));
    }
    EXPECT_NE(keyId, StateDb(DbPath()).Get("SELECT key_id FROM tokens WHERE id=1"));
    // Taken after the PIN change, so both attempts below start from the migrated file with the
    // token's new key and the new user PIN.
    const Bytes migrated = SaveState();
    // Now what undid the sealing before: the private key made readable in the file.
    ASSERT_NO_FATAL_FAILURE(ChangeAttrs(static_cast<std::int64_t>(rsaKey), [](StoredAttrs& a) {
        a[CKA_SENSITIVE] = {0};
        a[CKA_EXTRACTABLE] = {1};
    }));
    ASSERT_NO_FATAL_FAILURE(Load());
    {
        P11Session s(module(), 1);
        ASSERT_EQ(CKR_OK, s.Login(CKU_USER, "654321"));
        AttributeValue d = GetAttribute(s, rsaKey, CKA_PRIVATE_EXPONENT);
        // Any error code will do, but no bytes may come along with it.
        EXPECT_NE(CKR_OK, d.rv);
        EXPECT_TRUE(d.value.empty());
        ExpectUnusable(s, rsaKey, "migrated key made readable in the file");
        // The data object's row was not changed, so its value still opens after the migration, the
        // new token key and the change to the key's row.
        auto data = s.FindObjects(AttributeTemplate().AddString(CKA_LABEL, "Demo Data"));
        ASSERT_EQ(1u, data.size());
        EXPECT_EQ("fixture-private-value-4b1d", GetAttribute(s, data[0], CKA_VALUE).AsString());
    }
    // Marking the token as not yet migrated brings nothing back either.
    RestoreState(migrated);
    ASSERT_NO_FATAL_FAILURE(ChangeAttrs(static_cast<std::int64_t>(rsaKey), [](StoredAttrs& a) {
        a[CKA_SENSITIVE] = {0};
        a[CKA_EXTRACTABLE] = {1};
    }));
    // The row is changed in the same way as before, and the token now also claims the earlier
    // form. The login that follows must not take that as a reason to accept the changed
    // attributes, so the private exponent still has to be refused.
    ASSERT_TRUE(StateDb(DbPath()).Run("UPDATE tokens SET seal_format=0"));
    ASSERT_NO_FATAL_FAILURE(Load());
    P11Session s(module(), 1);
    ASSERT_EQ(CKR_OK, s.Login(CKU_USER, "654321"));
    EXPECT_NE(CKR_OK, GetAttribute(s, rsaKey, CKA_PRIVATE_EXPONENT).rv);
}

}  // namespace
}  // namespace keydesk::test
