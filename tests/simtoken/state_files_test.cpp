// What the soft token leaves on disk and prints: file modes, no PIN in any
// output, no PIN or private value in clear in the state files.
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

#include "simtoken_fixture.h"
#include "verify.h"

namespace keydesk::test {
namespace {

namespace fs = std::filesystem;

// A private data object on the token holding value.
AttributeTemplate PrivateTokenData(const std::string& value) {
    // Creating this object takes a session with the user logged in, because CKA_PRIVATE is true.
    return AttributeTemplate()
        .AddULong(CKA_CLASS, CKO_DATA)
        .AddBool(CKA_TOKEN, true)
        .AddBool(CKA_PRIVATE, true)
        .AddString(CKA_VALUE, value);
}

// Searches the raw bytes under dir_ instead of asking the module, so the tests see what another
// process reading the files would see. Each search reads the files again and therefore reflects
// the moment of the call, including side files that exist only while the module is loaded.
class SimTokenStateFiles : public SimTokenTest {
protected:
    // Every file and folder in the state directory, with its bytes for files.
    std::vector<std::pair<fs::path, Bytes>> Contents() {
        std::vector<std::pair<fs::path, Bytes>> out;
        for (auto& e : fs::recursive_directory_iterator(dir_.path())) {
            // Folders are walked into but get no entry of their own; the result holds regular
            // files only.
            if (e.is_regular_file()) out.emplace_back(e.path(), TestCerts::ReadFile(e.path().string()));
        }
        return out;
    }
    // Which state files hold needle.
    std::vector<std::string> FilesHolding(const Bytes& needle) {
        // An empty needle matches every non-empty file, so callers that take the needle from the
        // database first assert that it is not empty.
        std::vector<std::string> hits;
        for (auto& [path, bytes] : Contents())
            if (std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end()) != bytes.end())
                hits.push_back(path.filename().string());
        return hits;
    }
    static Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
    // No state file holds any of secrets, while the module is loaded (a
    // write-ahead log may hold them) and after it is unloaded.
    void ExpectInNoFile(const std::vector<Bytes>& secrets, const char* what) {
        // Pass 0 searches with the module still loaded, pass 1 after the Unload at the end of pass
        // 0. The second Unload resets a pointer that is already null. On return the module is
        // gone, so a test must not use fn() or module() after this call.
        for (int pass = 0; pass < 2; ++pass) {
            for (size_t i = 0; i < secrets.size(); ++i)
                EXPECT_TRUE(FilesHolding(secrets[i]).empty()) << what << " " << i << " in clear, pass " << pass;
            Unload();
        }
    }
};

TEST_F(SimTokenStateFiles, StateDirectoryIs0700AndFiles0600EvenWithAPermissiveUmask) {
    // With a mask of 0 the modes on disk are exactly those the creating code asked for. Under a
    // mask of 077 a file created with 0666 would still end up as 0600 and the test would miss it.
    // The tool inherits the mask as a child process, and the module runs in this one.
    mode_t old = umask(0);
    Setup(2, {1});
    ImportRsa(1, "perm", "01");
    Load();
    {
        // Makes the module write as well, not just the tool. The session closes at the end of the
        // block but the module stays loaded, so files it keeps only while it is open are checked
        // too.
        P11Session s(module(), 1);
        CK_OBJECT_HANDLE h;
        s.CreateObject(AttributeTemplate().AddULong(CKA_CLASS, CKO_DATA).AddBool(CKA_TOKEN, true), &h);
    }
    umask(old);
    int files = 0;
    struct stat st {};
    ASSERT_EQ(0, stat(dir_.path().c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    for (auto& e : fs::recursive_directory_iterator(dir_.path())) {
        // lstat does not follow links, so a symbolic link shows up as itself and fails the regular
        // file check below.
        ASSERT_EQ(0, lstat(e.path().c_str(), &st));
        if (S_ISDIR(st.st_mode)) {
            EXPECT_EQ(0700u, st.st_mode & 0777) << e.path();
        } else {
            EXPECT_TRUE(S_ISREG(st.st_mode)) << e.path();
            EXPECT_EQ(0600u, st.st_mode & 0777) << e.path();
            ++files;
        }
    }
    // Without this an empty directory would pass, as the loop would have checked no file.
    EXPECT_GT(files, 0);
}

TEST_F(SimTokenStateFiles, DefaultStateDirectoryIsCreated0700) {
    // Without SIMTOKEN_DIR the state goes under $XDG_DATA_HOME/keydesk/simtoken.
    TempDir home("xdg");
    // Declared after home, so the variable is put back before the folder it names is destroyed.
    ScopedEnv xdg("XDG_DATA_HOME", home.path());
    ScopedEnv none("SIMTOKEN_DIR", std::nullopt);
    mode_t old = umask(0);
    CmdResult r = CtlRaw({"init", "--slots", "1"});
    umask(old);
    ASSERT_EQ(0, r.exitCode) << Describe(r);
    struct stat st {};
    ASSERT_EQ(0, stat((home.path() + "/keydesk/simtoken").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
}

TEST_F(SimTokenStateFiles, NoPinInAnyOutputOrStateFile) {
    ASSERT_NO_FATAL_FAILURE(Setup(2, {1}));
    ImportRsa(1, "p", "01");
    ASSERT_NO_FATAL_FAILURE(Load());
    // A third PIN, so the checks below cover a value set through C_SetPIN as well as those given
    // at insertion.
    const std::string changed = "418529";
    {
        P11Session s(module(), 1);
        ASSERT_EQ(CKR_OK, s.Login(CKU_USER, kUserPin));
        // Copies, because C_SetPIN takes pointers to non-const characters and the PINs are
        // constants.
        std::string o = kUserPin, n = changed;
        ASSERT_EQ(CKR_OK, fn()->C_SetPIN(s.handle(), reinterpret_cast<CK_UTF8CHAR_PTR>(&o[0]), o.size(),
                                         reinterpret_cast<CK_UTF8CHAR_PTR>(&n[0]), n.size()));
    }
    for (const auto& args : std::vector<std::vector<std::string>>{{"status"}, {"expire", "1"}, {"touch", "1"}}) {
        // The raw call is used because only the text matters here, and because Ctl would print the
        // whole output when a command fails.
        CmdResult r = CtlRaw(args);
        for (const std::string& pin : {kUserPin, kSoPin, changed}) {
            // Not printed; failure messages here must not print it either.
            EXPECT_EQ(std::string::npos, r.out.find(pin)) << args[0] << ": a PIN is in the output";
            EXPECT_EQ(std::string::npos, r.err.find(pin)) << args[0] << ": a PIN is in the error output";
        }
    }
    // The import and insert commands take PINs but do not echo them.
    CmdResult ins = CtlRaw({"insert", "2", "--new", "--user-pin", "553311", "--so-pin", "77441188"});
    EXPECT_EQ(std::string::npos, (ins.out + ins.err).find("553311"));
    EXPECT_EQ(std::string::npos, (ins.out + ins.err).find("77441188"));
    // Covers the replaced PIN as well as the current ones. The module is still loaded, so its open
    // side files are searched too.
    for (const std::string& pin : {kUserPin, kSoPin, changed, std::string("553311"), std::string("77441188")})
        EXPECT_TRUE(FilesHolding(B(pin)).empty()) << "a PIN is stored in clear";
}

TEST_F(SimTokenStateFiles, PrivateValuesAreEncryptedAtRest) {
    ASSERT_NO_FATAL_FAILURE(Setup(1, {1}));
    KeyFiles rsa = ImportRsa(1, "secret-key", "01");
    ASSERT_NO_FATAL_FAILURE(Load());
    // Long, distinctive text, so that a match in a file cannot be chance.
    const std::string secretValue = "PRIVATE-DATA-7f3a9c1e55d2b8046e";
    const std::string changedValue = "CHANGED-DATA-0b9d44e1a7c35f2e19";
    {
        P11Session s(module(), 1);
        ASSERT_EQ(CKR_OK, s.Login(CKU_USER, kUserPin));
        CK_OBJECT_HANDLE h, h2;
        ASSERT_EQ(CKR_OK, s.CreateObject(AttributeTemplate()
                                             .AddULong(CKA_CLASS, CKO_DATA)
                                             .AddBool(CKA_TOKEN, true)
                                             .AddBool(CKA_PRIVATE, true)
                                             .AddString(CKA_LABEL, "secret")
                                             .AddString(CKA_VALUE, secretValue),
                                         &h));
        // A value written later by C_SetAttributeValue is protected the same way.
        ASSERT_EQ(CKR_OK, s.CreateObject(AttributeTemplate()
                                             .AddULong(CKA_CLASS, CKO_DATA)
                                             .AddBool(CKA_TOKEN, true)
                                             .AddBool(CKA_PRIVATE, true)
                                             .AddString(CKA_LABEL, "changed")
                                             .AddString(CKA_VALUE, "first"),
                                         &h2));
        AttributeTemplate t;
        t.AddString(CKA_VALUE, changedValue);
        ASSERT_EQ(CKR_OK, fn()->C_SetAttributeValue(s.handle(), h2, t.data(), t.size()));
        // Proves that the new value was really stored. If the change had been lost, finding no
        // trace of it in the files would mean nothing.
        EXPECT_EQ(changedValue, GetAttribute(s, h2, CKA_VALUE).AsString());
    }
    // The private exponent and first prime of the imported key.
    FILE* f = std::fopen(rsa.keyPem.c_str(), "r");
    ASSERT_NE(nullptr, f);
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(nullptr, key);
    std::vector<Bytes> secrets;
    // Both numbers are private, and either one is enough to rebuild the key together with the
    // public part.
    for (const char* param : {OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1}) {
        BIGNUM* bn = nullptr;
        // With bn null OpenSSL allocates the number, and the caller has to free it.
        ASSERT_EQ(1, EVP_PKEY_get_bn_param(key, param, &bn));
        // BN_num_bytes leaves out leading zeros, and BN_bn2bin writes the highest byte first. DER
        // integers use the same byte order, so the prefix also matches where a file has an extra
        // zero byte in front.
        Bytes b(BN_num_bytes(bn));
        BN_bn2bin(bn, b.data());
        BN_clear_free(bn);
        secrets.push_back(Bytes(b.begin(), b.begin() + 24));  // a prefix is enough to recognise it
    }
    EVP_PKEY_free(key);
    secrets.push_back(B(secretValue));
    secrets.push_back(B(changedValue));
    // This unloads the module, so what follows works on files alone.
    ExpectInNoFile(secrets, "secret");
    // Sanity: the search finds what is stored in clear, such as the certificate.
    Bytes cert = TestCerts::ReadFile(rsa.certDer);
    EXPECT_FALSE(FilesHolding(Bytes(cert.begin() + 40, cert.begin() + 80)).empty());
}

// Splits at line breaks without an empty entry for a final one: "a\nb\n" gives "a" and "b", and so
// does "a\nb". Empty lines in the middle are kept.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// A text shorter than the prefix compares as different and does not throw. Callers end the prefix
// with a space so that "slot 1 " does not match a line for slot 10.
bool StartsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// Brings the token into a known state, one import and one wrong PIN, and compares the status text
// with it.
TEST_F(SimTokenStateFiles, StatusIsOneRecordALine) {
    ASSERT_NO_FATAL_FAILURE(Setup(2, {1}));
    ImportRsa(1, "st", "5a");
    ASSERT_NO_FATAL_FAILURE(Load());
    {
        P11Session s(module(), 1);
        std::string wrong = kWrongPin;
        // Fixes the starting point: 10 tries before the wrong login, so the status must show
        // user_tries=9/10 while the SO count stays at 10/10.
        ASSERT_EQ(10, PinTries(1).second);
        ASSERT_EQ(CKR_PIN_INCORRECT, fn()->C_Login(s.handle(), CKU_USER,
                                                   reinterpret_cast<CK_UTF8CHAR_PTR>(&wrong[0]), wrong.size()));
    }
    CmdResult r = Ctl({"status"});
    auto lines = Lines(r.out);
    int slotLines = 0, objectLines = 0;
    for (const auto& l : lines) {
        if (StartsWith(l, "slot 1 ")) {
            ++slotLines;
            EXPECT_NE(std::string::npos, l.find("present")) << l;
            EXPECT_NE(std::string::npos, l.find("label=\"token1\"")) << l;
            EXPECT_NE(std::string::npos, l.find("user_tries=9/10")) << l;
            EXPECT_NE(std::string::npos, l.find("so_tries=10/10")) << l;
            // The single import accounts for all three objects, and each of them carries the label
            // and ID given to it.
            EXPECT_NE(std::string::npos, l.find("objects=3")) << l;
        } else if (StartsWith(l, "slot 2 ")) {
            ++slotLines;
            // An exact match, so an empty slot shows no label, counters or other fields.
            EXPECT_EQ("slot 2 empty", l);
        } else if (StartsWith(l, "object 1 ")) {
            ++objectLines;
            EXPECT_NE(std::string::npos, l.find("label=\"st\"")) << l;
            EXPECT_NE(std::string::npos, l.find("id=5a")) << l;
        }
    }
    // The checks in the loop run only for lines that exist. These counts fail the test when
    // records are missing, doubled or start differently.
    EXPECT_EQ(2, slotLines) << r.out;
    EXPECT_EQ(3, objectLines) << r.out;
    // Private objects are listed by the tool without their values.
    EXPECT_NE(std::string::npos, r.out.find("class=privkey private=yes")) << r.out;
}

TEST_F(SimTokenStateFiles, LabelsCannotForgeStatusRecords) {
    // A token label or object label with a quote and a line break must not
    // make the status text show a record that does not exist.
    ASSERT_NO_FATAL_FAILURE(Setup(2, {1}));
    ASSERT_NO_FATAL_FAILURE(Load());
    // The quote would end the label field early and the line break would start a record for a slot
    // that does not exist. At 24 characters it fits the 32-byte label field, so the comparison at
    // the end can expect all of it back.
    const std::string forged = "x\" fake=1\nslot 7 present";
    ASSERT_EQ(CKR_OK, aux()->AuxSetTokenInfo(1, AUX_TOKEN_INFO_LABEL, nullptr, 0, forged.c_str()));
    {
        P11Session s(module(), 1);
        CK_OBJECT_HANDLE h;
        // Written out raw, this label would add a second line starting with "object ", making the
        // count below 2 instead of 1.
        ASSERT_EQ(CKR_OK, s.CreateObject(AttributeTemplate()
                                             .AddULong(CKA_CLASS, CKO_DATA)
                                             .AddBool(CKA_TOKEN, true)
                                             .AddString(CKA_LABEL, "y\nobject 1 handle=99 class=privkey"),
                                         &h));
    }
    CmdResult r = Ctl({"status"});
    int objectLines = 0;
    for (const auto& l : Lines(r.out)) {
        EXPECT_FALSE(StartsWith(l, "slot 7")) << r.out;
        if (StartsWith(l, "object ")) ++objectLines;
        EXPECT_EQ(std::string::npos, l.find("handle=99 class=privkey private=")) << r.out;
    }
    EXPECT_EQ(1, objectLines) << r.out;
    // The label itself is kept as given, for PKCS#11 clients.
    std::string label = Trim(TokenInfo(1).label, 32);
    EXPECT_EQ(forged, label);
}

// A blob column of the state database, as another reader of the file sees it.
Bytes Column(const std::string& dbPath, const std::string& sql) {
    // Opens its own read-only connection, so it sees committed data even while the module has the
    // database open. Returns the first column of the first row. A failed open, a bad statement, no
    // row and a NULL column all give an empty result, so callers must assert that a value they
    // rely on is not empty.
    sqlite3* db = nullptr;
    Bytes out;
    if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
            const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 0));
            // The blob belongs to the statement and is gone after finalize, so it is copied here.
            out.assign(p, p + sqlite3_column_bytes(st, 0));
        }
        sqlite3_finalize(st);
    }
    // SQLite normally hands out a handle even when opening fails, so the close is outside the
    // branch.
    sqlite3_close(db);
    return out;
}

// The RSA key of a PEM file as a PKCS#11 private key template.
AttributeTemplate RsaPrivateTemplate(const std::string& keyPem, std::vector<Bytes>& secrets) {
    // Adds the key's numbers to the template and collects the start of each private one in secrets
    // for a later file search. If the file cannot be read or parsed, the template has just class
    // and key type and secrets gains nothing; the callers notice by asserting six entries.
    AttributeTemplate t;
    t.AddULong(CKA_CLASS, CKO_PRIVATE_KEY).AddULong(CKA_KEY_TYPE, CKK_RSA);
    FILE* f = std::fopen(keyPem.c_str(), "r");
    if (f == nullptr) return t;
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (key == nullptr) return t;
    const std::pair<const char*, CK_ATTRIBUTE_TYPE> parts[] = {
        {OSSL_PKEY_PARAM_RSA_N, CKA_MODULUS},          {OSSL_PKEY_PARAM_RSA_E, CKA_PUBLIC_EXPONENT},
        {OSSL_PKEY_PARAM_RSA_D, CKA_PRIVATE_EXPONENT}, {OSSL_PKEY_PARAM_RSA_FACTOR1, CKA_PRIME_1},
        {OSSL_PKEY_PARAM_RSA_FACTOR2, CKA_PRIME_2},    {OSSL_PKEY_PARAM_RSA_EXPONENT1, CKA_EXPONENT_1},
        {OSSL_PKEY_PARAM_RSA_EXPONENT2, CKA_EXPONENT_2}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, CKA_COEFFICIENT}};
    for (const auto& [param, type] : parts) {
        BIGNUM* bn = nullptr;
        // A part the key does not have is left out of the template and of secrets.
        if (EVP_PKEY_get_bn_param(key, param, &bn) != 1) continue;
        Bytes b(BN_num_bytes(bn));
        BN_bn2bin(bn, b.data());
        BN_clear_free(bn);
        t.AddBytes(type, b);
        // Modulus and public exponent may appear in clear, for example in a certificate, so they
        // are not searched for. That leaves 6 of the 8 parts. A public exponent would also be too
        // short for the slice: 65537 takes 3 bytes, not 24.
        if (type != CKA_MODULUS && type != CKA_PUBLIC_EXPONENT) secrets.push_back(Bytes(b.begin(), b.begin() + 24));
    }
    EVP_PKEY_free(key);
    return t;
}

// Follows a key whose object anyone may see but whose values still depend on the user's login,
// both for creating it and for signing with it.
TEST_F(SimTokenStateFiles, KeyValuesAreSealedAlsoOnAPublicKeyObject) {
    ASSERT_NO_FATAL_FAILURE(Setup(1, {1}));
    ASSERT_NO_FATAL_FAILURE(Load());
    KeyFiles rsa = certs_.MakeRsa("open", "Open Key");
    std::vector<Bytes> secrets;
    AttributeTemplate t = RsaPrivateTemplate(rsa.keyPem, secrets);
    // Stops here if the key file was not fully read; with no secrets the final search would pass
    // without checking anything.
    ASSERT_EQ(6u, secrets.size());
    // CKA_PRIVATE false; CKA_SENSITIVE is true by default.
    t.AddBool(CKA_TOKEN, true).AddBool(CKA_PRIVATE, false).AddBool(CKA_SIGN, true).AddBytes(CKA_ID, Bytes{0x44});
    {
        P11Session s(module(), 1);
        CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
        // Sealing needs the token key, which only a login opens.
        EXPECT_EQ(RvName(CKR_USER_NOT_LOGGED_IN), RvName(s.CreateObject(t, &h)));
        ASSERT_EQ(CKR_OK, s.Login(CKU_USER, kUserPin));
        ASSERT_EQ(CKR_OK, s.CreateObject(t, &h));
        // Being logged in does not help: a sensitive key never gives out its private exponent.
        EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, GetAttribute(s, h, CKA_PRIVATE_EXPONENT).rv);
        Bytes data{'o', 'p', 'e', 'n'}, sig;
        ASSERT_EQ(CKR_OK, s.Sign(CKM_SHA256_RSA_PKCS, h, data, &sig));
        // The signature is checked against the certificate made with the key, which shows that the
        // material survived being sealed and opened.
        EXPECT_TRUE(VerifyRsaSha256(TestCerts::ReadFile(rsa.certDer), data, sig));
        ASSERT_EQ(CKR_OK, s.Logout());
        // Visible without a login, as it is not private, but not usable.
        EXPECT_EQ(1u, s.FindObjects(AttributeTemplate().AddBytes(CKA_ID, Bytes{0x44})).size());
        CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
        EXPECT_EQ(RvName(CKR_USER_NOT_LOGGED_IN), RvName(fn()->C_SignInit(s.handle(), &m, h)));
    }
    ExpectInNoFile(secrets, "key part");
}

// Copies in a chain, from session object to token object to a token object that is not private,
// and checks that each copy on the token works while its material stays out of the files.
TEST_F(SimTokenStateFiles, CopiesOfAKeyKeepItsMaterialSealed) {
    ASSERT_NO_FATAL_FAILURE(Setup(1, {1}));
    ASSERT_NO_FATAL_FAILURE(Load());
    KeyFiles rsa = certs_.MakeRsa("copied", "Copied Key");
    std::vector<Bytes> secrets;
    AttributeTemplate t = RsaPrivateTemplate(rsa.keyPem, secrets);
    // All six private parts must be there for the search at the end to mean anything.
    ASSERT_EQ(6u, secrets.size());
    // Made as a session object, whose material was never sealed, then copied to the token.
    t.AddBool(CKA_TOKEN, false).AddBytes(CKA_ID, Bytes{0x45});
    {
        P11Session s(module(), 1);
        ASSERT_EQ(CKR_OK, s.Login(CKU_USER, kUserPin));
        CK_OBJECT_HANDLE session = CK_INVALID_HANDLE, token = CK_INVALID_HANDLE, open = CK_INVALID_HANDLE;
        ASSERT_EQ(CKR_OK, s.CreateObject(t, &session));
        AttributeTemplate toToken, toPublic;
        toToken.AddBool(CKA_TOKEN, true).AddString(CKA_LABEL, "token copy");
        // Says nothing about CKA_TOKEN, so the copy takes it over from its source, the token copy;
        // the loop below confirms that.
        toPublic.AddBool(CKA_PRIVATE, false).AddString(CKA_LABEL, "public copy");
        ASSERT_EQ(CKR_OK, fn()->C_CopyObject(s.handle(), session, toToken.data(), toToken.size(), &token));
        // A copy of the token copy that is not CKA_PRIVATE keeps its material sealed as well.
        ASSERT_EQ(CKR_OK, fn()->C_CopyObject(s.handle(), token, toPublic.data(), toPublic.size(), &open));
        for (CK_OBJECT_HANDLE h : {token, open}) {
            EXPECT_TRUE(GetAttribute(s, h, CKA_TOKEN).AsBool());
            Bytes data{'c', 'o', 'p', 'y'}, sig;
            // Signing needs the real key material, so a copy made without it, or with damaged
            // material, fails here or at the verification.
            ASSERT_EQ(CKR_OK, s.Sign(CKM_SHA256_RSA_PKCS, h, data, &sig));
            EXPECT_TRUE(VerifyRsaSha256(TestCerts::ReadFile(rsa.certDer), data, sig));
        }
        // Without the login the public copy is seen but not copied: its material stays shut.
        ASSERT_EQ(CKR_OK, s.Logout());
        CK_OBJECT_HANDLE again = CK_INVALID_HANDLE;
        // A null template with count 0 asks for a copy without changes, so a refusal can only come
        // from the missing login and not from an attribute.
        EXPECT_EQ(RvName(CKR_USER_NOT_LOGGED_IN), RvName(fn()->C_CopyObject(s.handle(), open, nullptr, 0, &again)));
    }
    ExpectInNoFile(secrets, "key part");
    // Sanity: the copies are in the files, by their labels.
    EXPECT_FALSE(FilesHolding(B("public copy")).empty());
}

TEST_F(SimTokenStateFiles, AnExistingStateDirectoryKeepsItsMode) {
    // SIMTOKEN_DIR=$HOME must not make the home folder owner-only.
    TempDir home("home");
    // chmod is not subject to the umask, so the starting mode is exactly 0755.
    ASSERT_EQ(0, chmod(home.path().c_str(), 0755));
    ScopedEnv env("SIMTOKEN_DIR", home.path());
    CmdResult r = CtlRaw({"init", "--slots", "1"});
    ASSERT_EQ(0, r.exitCode) << Describe(r);
    // Both the tool and the module have opened the directory before its mode is checked, so a
    // change by either would show.
    ASSERT_NO_FATAL_FAILURE(Load());
    Unload();
    struct stat st {};
    ASSERT_EQ(0, stat(home.path().c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 0777);
    ASSERT_EQ(0, stat((home.path() + "/simtoken.db").c_str(), &st));
    // The directory stays readable for others, so the file's own mode has to keep them out.
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(SimTokenStateFiles, AStateDirectoryOfAnotherUserIsRefused) {
    TempDir other("other");
    // Only root can give a directory away, so the test is skipped for other users.
    if (geteuid() == 0) {
        ASSERT_EQ(0, chown(other.path().c_str(), 65534, 65534));
    } else {
        GTEST_SKIP() << "needs root to give a directory to another user";
    }
    ScopedEnv env("SIMTOKEN_DIR", other.path());
    CmdResult r = CtlRaw({"init", "--slots", "1"});
    EXPECT_EQ(1, r.exitCode) << Describe(r);
    // A local module instead of Load, which would fail the test: here a failed initialization is
    // the expected result.
    P11Module m(SimTokenLibraryPath());
    EXPECT_EQ(RvName(CKR_FUNCTION_FAILED), RvName(m.initializeResult()));
    struct stat st {};
    // A non-zero result means the file is not there, so the refusal came before anything was
    // created.
    EXPECT_NE(0, stat((other.path() + "/simtoken.db").c_str(), &st)) << "a state file was made there";
}

TEST_F(SimTokenStateFiles, WithoutHomeThereIsNoStateDirectory) {
    // All three are unset together, because each of them alone could still lead to a state
    // directory.
    ScopedEnv noDir("SIMTOKEN_DIR", std::nullopt), noXdg("XDG_DATA_HOME", std::nullopt),
        noHome("HOME", std::nullopt);
    // The status command covers opening existing state, the init command below covers creating it;
    // neither may fall back to another place.
    CmdResult r = CtlRaw({"status"});
    EXPECT_EQ(1, r.exitCode) << Describe(r);
    r = CtlRaw({"init", "--slots", "1"});
    EXPECT_EQ(1, r.exitCode) << Describe(r);
    // Catches a silent fallback to the shared temporary folder, as far as the output names it.
    EXPECT_EQ(std::string::npos, (r.out + r.err).find("/tmp")) << Describe(r);
    P11Module m(SimTokenLibraryPath());
    EXPECT_EQ(RvName(CKR_FUNCTION_FAILED), RvName(m.initializeResult()));
}

// Writes blobs into the state database, as a process restoring a saved copy
// of some of its columns would.
bool WriteColumns(const std::string& dbPath, const std::string& sql, const std::vector<Bytes>& values) {
    // Binds values to ?1, ?2 and so on, in order. The result tells whether the statement ran to
    // its end; an UPDATE that matches no row also returns true.
    sqlite3* db = nullptr;
    bool ok = false;
    if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        // The module has the same database open, so wait up to 15 seconds for a lock instead of
        // failing at once.
        sqlite3_busy_timeout(db, 15000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
            // SQLite counts parameters from 1, hence i + 1. SQLITE_TRANSIENT makes it keep its own
            // copy of the bytes.
            for (size_t i = 0; i < values.size(); ++i)
                sqlite3_bind_blob(st, static_cast<int>(i + 1), values[i].data(),
                                  static_cast<int>(values[i].size()), SQLITE_TRANSIENT);
            ok = sqlite3_step(st) == SQLITE_DONE;
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return ok;
}

// A PIN change gives the token a new key: the old PIN together with a saved
// copy of its old record opens nothing any more, while every current way in
// (the new PIN, the other party's PIN, the sensor) still opens the objects.
TEST_F(SimTokenStateFiles, AnOldPinWithASavedCopyOfItsRecordOpensNothingAfterAChange) {
    const std::string newPin = "529731";
    // Two of these act for the user, with and without a login. The other two need the SO logged
    // in, but only SoSetPin changes the SO's own PIN.
    enum class Change { UserSetPin, UserSetPinLoggedOut, SoSetPin, SoInitPin };
    struct Case {
        const char* name;
        Change change;
    } cases[] = {{"the user's C_SetPIN", Change::UserSetPin},
                 {"C_SetPIN in a public session", Change::UserSetPinLoggedOut},
                 {"the SO's C_SetPIN", Change::SoSetPin},
                 {"the SO's C_InitPIN", Change::SoInitPin}};
    auto pinOf = [](std::string& pin) { return reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round runs init again and starts from the fixture's PINs. The fingerprint options
        // are needed for the login by touch further down.
        ASSERT_NO_FATAL_FAILURE(Setup(1, {1}, {"--fingerprint", "--fingers", "0"}));
        ASSERT_NO_FATAL_FAILURE(Load());
        const std::string db = dir_.path() + "/simtoken.db";
        const std::string value = "sealed-under-the-token-key";
        {
            P11Session s(module(), 1);
            ASSERT_EQ(CKR_OK, s.Login(CKU_USER, kUserPin));
            CK_OBJECT_HANDLE h;
            ASSERT_EQ(CKR_OK, s.CreateObject(PrivateTokenData(value), &h));
        }
        // Decides whose record is saved and put back. SoInitPin counts as a user change: the SO
        // carries it out, but it replaces the user's PIN.
        bool soChanges = c.change == Change::SoSetPin;
        const std::string party = soChanges ? "so" : "user";
        // Must be read before the change, since this is the copy that gets restored later. The
        // party name picks the column, so_pin or user_pin.
        Bytes oldRecord = Column(db, "SELECT " + party + "_pin FROM tokens");
        Bytes oldEscrow = Column(db, "SELECT " + party + "_escrow FROM tokens");
        ASSERT_FALSE(oldRecord.empty());
        // The PINs valid after the change. For SoSetPin the user keeps kUserPin and the SO gets
        // 529731; in the other three cases the user gets 529731 and the SO keeps kSoPin.
        std::string userPin = soChanges ? kUserPin : newPin, soPin = soChanges ? newPin : kSoPin;
        {
            P11Session s(module(), 1);
            std::string oldPin = soChanges ? kSoPin : kUserPin, pin = newPin;
            // UserSetPinLoggedOut matches neither branch, so C_SetPIN runs in a public session,
            // where PKCS#11 applies it to the user PIN.
            if (c.change == Change::UserSetPin) {
                ASSERT_EQ(CKR_OK, s.Login(CKU_USER, kUserPin));
            }
            if (soChanges || c.change == Change::SoInitPin) {
                ASSERT_EQ(CKR_OK, s.Login(CKU_SO, kSoPin));
            }
            CK_RV rv = c.change == Change::SoInitPin
                           ? fn()->C_InitPIN(s.handle(), pinOf(pin), pin.size())
                           : fn()->C_SetPIN(s.handle(), pinOf(oldPin), oldPin.size(), pinOf(pin), pin.size());
            ASSERT_EQ(CKR_OK, rv);
            // The login that made the change goes on under the new key.
            if (c.change == Change::UserSetPin) {
                auto found = s.FindObjects(AttributeTemplate().AddULong(CKA_CLASS, CKO_DATA));
                ASSERT_EQ(1u, found.size());
                EXPECT_EQ(value, GetAttribute(s, found[0], CKA_VALUE).AsString());
            }
        }
        // Gives an empty text unless exactly one data object is visible, so a failed search can
        // never pass for the stored value.
        auto readValue = [&](P11Session& s) {
            auto found = s.FindObjects(AttributeTemplate().AddULong(CKA_CLASS, CKO_DATA));
            return found.size() == 1 ? GetAttribute(s, found[0], CKA_VALUE).AsString() : std::string();
        };
        {
            P11Session s(module(), 1);
            ASSERT_EQ(CKR_OK, s.Login(CKU_USER, userPin));
            EXPECT_EQ(value, readValue(s));
        }
        {
            P11Session s(module(), 1);
            // Only the login is checked, because an SO session has no access to private objects.
            EXPECT_EQ(CKR_OK, s.Login(CKU_SO, soPin));
        }
        {
            P11Session s(module(), 1);
            // The touch is given before the login that uses it. A null PIN tells C_Login to rely
            // on the token's own input, here the sensor.
            Ctl({"touch", "1", "0"});
            ASSERT_EQ(CKR_OK, fn()->C_Login(s.handle(), CKU_USER, nullptr, 0));
            EXPECT_EQ(value, readValue(s));
        }
        // If the record had not changed, writing the old one back would alter nothing and the rest
        // would prove nothing.
        EXPECT_NE(oldRecord, Column(db, "SELECT " + party + "_pin FROM tokens"));
        // Someone who kept a copy of the old record and knows the old PIN.
        ASSERT_TRUE(WriteColumns(db, "UPDATE tokens SET " + party + "_pin=?1, " + party + "_escrow=?2",
                                 {oldRecord, oldEscrow}));
        {
            P11Session s(module(), 1);
            std::string oldPin = soChanges ? kSoPin : kUserPin;
            CK_RV rv = fn()->C_Login(s.handle(), soChanges ? CKU_SO : CKU_USER, pinOf(oldPin), oldPin.size());
            // The old PIN fits the restored record, so the login itself may succeed; what matters
            // is that it opens nothing. The SO cannot read private objects, so that case tries to
            // set a user PIN instead, which must fail.
            if (rv == CKR_OK && soChanges) {
                std::string pin = "111111";
                EXPECT_NE(CKR_OK, fn()->C_InitPIN(s.handle(), pinOf(pin), pin.size()));
            } else if (rv == CKR_OK) {
                EXPECT_NE(value, readValue(s));
            }
        }
        // The next round recreates the state with init, so the module must have let go of it
        // first.
        Unload();
    }
}

// Looks for the leftovers of replaced data, such as old database pages or log entries, by
// searching the files for the exact bytes read from the database beforehand.
TEST_F(SimTokenStateFiles, ReplacedPinRecordsAndErasedValuesLeaveNoTrace) {
    ASSERT_NO_FATAL_FAILURE(Setup(1, {1}));
    ASSERT_NO_FATAL_FAILURE(Load());
    const std::string db = dir_.path() + "/simtoken.db";
    const std::string newPin = "629174";
    Bytes oldUser = Column(db, "SELECT user_pin FROM tokens");
    ASSERT_FALSE(oldUser.empty());
    {
        P11Session s(module(), 1);
        ASSERT_EQ(CKR_OK, s.Login(CKU_USER, kUserPin));
        CK_OBJECT_HANDLE h;
        // Gives the token a sealed value that C_InitToken will have to erase later.
        ASSERT_EQ(CKR_OK, s.CreateObject(PrivateTokenData("sealed-before-init"), &h));
        std::string o = kUserPin, n = newPin;
        ASSERT_EQ(CKR_OK, fn()->C_SetPIN(s.handle(), reinterpret_cast<CK_UTF8CHAR_PTR>(&o[0]), o.size(),
                                         reinterpret_cast<CK_UTF8CHAR_PTR>(&n[0]), n.size()));
    }
    // Searched while the module is still loaded, so the old record must be gone without waiting
    // for a shutdown.
    EXPECT_TRUE(FilesHolding(oldUser).empty()) << "the old user PIN record stays readable";
    // C_InitToken replaces the SO record and erases the sealed values.
    Bytes oldSo = Column(db, "SELECT so_pin FROM tokens");
    // Read after the PIN change, because the change gives the token a new key and what counts is
    // the value stored just before the erasure.
    Bytes sealed = Column(db, "SELECT sealed FROM objects WHERE private=1");
    ASSERT_FALSE(oldSo.empty());
    // The search below leaves out the first 12 bytes, so this ensures a needle of at least 17
    // bytes, too long to match by chance.
    ASSERT_GT(sealed.size(), 28u);
    std::string so = kSoPin;
    unsigned char label[32];
    // C_InitToken expects exactly 32 characters padded with blanks and without a terminator.
    std::memset(label, ' ', sizeof label);
    // PKCS#11 refuses this call while a session is open on the token, which is why the session
    // above lives in its own block.
    ASSERT_EQ(CKR_OK, fn()->C_InitToken(1, reinterpret_cast<CK_UTF8CHAR_PTR>(&so[0]), so.size(), label));
    // The first pass runs with the module loaded and the second after it is unloaded, so neither
    // state may leave the old bytes behind.
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_TRUE(FilesHolding(oldSo).empty()) << "the old SO PIN record stays readable, pass " << pass;
        EXPECT_TRUE(FilesHolding(Bytes(sealed.begin() + 12, sealed.end())).empty())
            << "an erased sealed value stays readable, pass " << pass;
        Unload();
    }
}

}  // namespace
}  // namespace keydesk::test
