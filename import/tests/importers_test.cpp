// The importers against the soft token through its real entry points, with
// files made by openssl; pkcs11-tool reads and signs with what was written
// and openssl verifies.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/ui.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <memory>

#include "impcer.h"
#include "import_journal.h"
#include "import_testkit.h"
#include "imppk12.h"
#include "imppk7.h"
#include "support/command.h"
#include "support/paths.h"
#include "support/simtoken_dir.h"
#include "x509cert.h"

using namespace keydesk::test;

namespace {

// Open logs in with this PIN and SignAndVerify hands it to pkcs11-tool, so it has to be the user
// PIN that a newly inserted token starts with.
const char kPin[] = "123456";
// The first 36 characters of the CKA_ID of a certificate that found no matching key. Tests compare
// this prefix alone, because bytes that differ per certificate can follow it.
const std::string kFixedId = "A22BC348-28EF-4AA9-A7CF-4B56651FBC7E";

struct DuplicateRecorder : ImportNotify {
    int count = 0;
    void OnDuplicateCert() override { ++count; }
};

// C_CreateObject wrapped: the nth call fails with a chosen value, or runs a
// step (pulling the token) before it goes through.
struct CreateHook {
    // A copy of the function list taken by Install, through which Create passes calls on. PKCS#11
    // function pointers carry no user data, so the hook's state has to be static, and one hook can
    // be active at a time.
    static CK_FUNCTION_LIST real;
    static CK_FUNCTION_LIST wrapped;
    static int calls;
    // Positive values are a call number counted from 1, because Create raises calls before it
    // compares. With 0 nothing triggers. A negative value picks an object class: CKO_CERTIFICATE
    // is 1, so -1 waits for the first certificate whatever was written before it.
    static int failAt;
    static CK_RV failWith;
    // When set, it takes the place of failWith: the triggered call runs this step and then still
    // goes to the real function, so the result is whatever the token answers.
    static std::function<void()> before;
    static std::function<void(CK_ATTRIBUTE_PTR, CK_ULONG)> seen;  // every template sent
    static CK_RV Create(CK_SESSION_HANDLE s, CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_OBJECT_HANDLE_PTR h) {
        ++calls;
        if (seen) seen(t, n);
        bool trigger = calls == failAt;
        // failAt < 0: the first write of an object of class -failAt.
        for (CK_ULONG i = 0; failAt < 0 && i < n; ++i)
            if (t[i].type == CKA_CLASS && *static_cast<CK_OBJECT_CLASS*>(t[i].pValue) == CK_OBJECT_CLASS(-failAt)) {
                trigger = true;
                // Setting 0 ends the loop and disarms the hook, so later objects of the same class
                // go through untouched.
                failAt = 0;
            }
        if (trigger) {
            if (before) {
                // No return here: after the step, control falls through to the real call. With the
                // token pulled by the step, the importer sees the token's own error and not an
                // invented one.
                before();
            } else {
                return failWith;
            }
        }
        return real.C_CreateObject(s, t, n, h);
    }
    // Returns a patched copy to hand to an importer, while the module's own list stays unhooked
    // for the fixture's reads and clean-up. Pass the module's list and not the result of an
    // earlier Install: Create would then be stored in real as well and call itself without end.
    static CK_FUNCTION_LIST* Install(CK_FUNCTION_LIST* fn, int at, CK_RV rv, std::function<void()> step = {}) {
        real = *fn;
        wrapped = *fn;
        wrapped.C_CreateObject = &Create;
        calls = 0;
        failAt = at;
        failWith = rv;
        before = std::move(step);
        // Cleared on each Install, so an observer has to be set after it, as EcP256ImportsAndSigns
        // does.
        seen = nullptr;
        return &wrapped;
    }
};
CK_FUNCTION_LIST CreateHook::real;
CK_FUNCTION_LIST CreateHook::wrapped;
int CreateHook::calls = 0;
int CreateHook::failAt = 0;
CK_RV CreateHook::failWith = CKR_OK;
std::function<void()> CreateHook::before;
std::function<void(CK_ATTRIBUTE_PTR, CK_ULONG)> CreateHook::seen;

// A snapshot of the attributes the checks compare. It does not follow later changes on the token,
// and the handle is of no use once the token was pulled or replaced.
struct TokenObject {
    CK_OBJECT_HANDLE handle;
    CK_OBJECT_CLASS cls;
    std::string id;
    std::string label;
};

// The token directory, scratch files, loaded module and shared keys live for the whole suite; each
// test gets its own new token in slot 1 and a logged-in session. A test passes fn() or a
// CreateHook list, together with s(), to an importer and then reads the token back through
// Objects, Count or ExpectKeyPair. Loops whose cases write to the token call FreshToken per case,
// because the checks count the objects on it.
class ImportersTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new SimTokenDir();
        CmdResult r = dir_->Ctl({"init", "--slots", "1"});
        ASSERT_EQ(r.exitCode, 0) << Describe(r);
        files_ = new ImportFiles();
        // Keeps the journal among the scratch files. It lasts for the whole suite and a new token
        // does not empty it, which is why tests look entries up by serial.
        keydesk::import::SetPendingFile(files_->File("pending"));
        module_ = new P11Module(SimTokenLibraryPath());
        rsaKey_ = files_->Key("rsa", "rsa:1024");
        caKey_ = files_->Key("cakey", "rsa:1024");
        // Issuer of the user and EC certificates. Both O and CN are set so that a label shows
        // which one was used: "Example CA" in the expected labels is the O.
        caCert_ = files_->SelfSigned("ca", caKey_, "/O=Example CA/CN=Example Root");
        // The subject also has both names, and here the CN wins: the label becomes "Alice's
        // Example CA ID" and not one with "Alice Org".
        userCert_ = files_->Issued("user", rsaKey_, "/CN=Alice/O=Alice Org", caCert_, caKey_);
        ecKey_ = files_->Key("ec", "ec:P-256");
        ecCert_ = files_->Issued("ecuser", ecKey_, "/CN=Eve EC", caCert_, caKey_);
    }
    static void TearDownTestSuite() {
        // The PKCS#12 reader keeps its results in globals, prikey among them, which outlive a
        // single test. They go first, then the suite's objects in reverse order of creation.
        FreeP12Globals();
        delete module_;
        delete files_;
        delete dir_;
        module_ = nullptr;
        files_ = nullptr;
        dir_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(module_->ok()) << module_->error();
        // A failed ASSERT inside FreshToken leaves FreshToken alone; without this wrapper the test
        // body would go on with no usable session.
        ASSERT_NO_FATAL_FAILURE(FreshToken());
    }
    void TearDown() override { session_.reset(); }

    // Puts an empty token into the slot and logs in. The old session goes first, since it belongs
    // to the token being replaced.
    void FreshToken() {
        session_.reset();
        CmdResult r = dir_->Ctl({"insert", "1", "--new"});
        ASSERT_EQ(r.exitCode, 0) << Describe(r);
        ASSERT_NO_FATAL_FAILURE(Open());
    }
    // Call it with no session still logged in. Login state in PKCS#11 is shared by an
    // application's sessions on a token, so a second login would give CKR_USER_ALREADY_LOGGED_IN
    // and fail the assertion. After a pull the login is gone with the token, so tests call it
    // straight after putting the token back.
    void Open() {
        session_ = std::make_unique<P11Session>(*module_, 1);
        ASSERT_TRUE(session_->ok()) << RvName(session_->openResult());
        ASSERT_EQ(session_->Login(CKU_USER, kPin), CKR_OK);
    }
    CK_FUNCTION_LIST* fn() const { return module_->fn(); }
    CK_SESSION_HANDLE s() const { return session_->handle(); }

    // Depends on the user login: PKCS#11 hides private objects from a session that is not logged
    // in, so an empty result would otherwise say nothing about leftover private keys.
    std::vector<TokenObject> Objects() const {
        std::vector<TokenObject> out;
        for (CK_OBJECT_HANDLE h : session_->FindObjects()) {
            out.push_back({h, GetAttribute(*session_, h, CKA_CLASS).AsULong(),
                           GetAttribute(*session_, h, CKA_ID).AsString(),
                           GetAttribute(*session_, h, CKA_LABEL).AsString()});
        }
        return out;
    }
    int Count(CK_OBJECT_CLASS cls) const {
        int n = 0;
        for (const TokenObject& o : Objects()) n += o.cls == cls;
        return n;
    }
    // Expected labels come from GetCertLabel itself, so ExpectKeyPair shows agreement with that
    // function. The wording is pinned by the literal labels in CertificateFileInEveryForm and
    // EcCertificateWithoutCommonNameImports. EXPECT is used because ASSERT cannot stand in a
    // function that returns a value.
    static std::string Label(const std::string& certPath) {
        X509Ptr x = ImportFiles::LoadCert(certPath);
        std::string label;
        EXPECT_EQ(GetCertLabel(x.get(), label), 0);
        return label;
    }

    // The three objects of one key pair import: one shared 36-character
    // identifier, the certificate's label, the certificate's value.
    void ExpectKeyPair(const std::string& certPath, std::string* idOut = nullptr) {
        std::vector<TokenObject> objs = Objects();
        // Exactly three, so a CA certificate that came along in the PKCS#12 file must not reach
        // the token. It also guards the use of objs[0] below.
        ASSERT_EQ(objs.size(), 3u);
        std::set<CK_OBJECT_CLASS> classes;
        for (const TokenObject& o : objs) {
            classes.insert(o.cls);
            EXPECT_EQ(o.id.size(), 36u);
            EXPECT_EQ(o.id, objs[0].id);
            EXPECT_EQ(o.label, Label(certPath));
        }
        // Three objects and three distinct classes together mean one object of each class.
        EXPECT_EQ(classes, (std::set<CK_OBJECT_CLASS>{CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}));
        for (const TokenObject& o : objs) {
            if (o.cls == CKO_CERTIFICATE) {
                EXPECT_EQ(GetAttribute(*session_, o.handle, CKA_VALUE).value,
                          ImportFiles::Read(files_->ToDer(certPath)));
            }
        }
        // Filled in only if the size assertion held, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE before they use the identifier.
        if (idOut) *idOut = objs[0].id;
    }

    // pkcs11-tool lists the objects and signs with the imported key; openssl
    // verifies with the certificate.
    void SignAndVerify(const std::string& id, const std::string& certPath, bool ec) {
        session_.reset();  // pkcs11-tool is another process; ours logs in again after
        ExpectToolSignsAndOpensslVerifies(*files_, 1, kPin, id, certPath, ec);
        // s() is a different session from here on; session and object handles taken before the
        // call have to be fetched again.
        ASSERT_NO_FATAL_FAILURE(Open());
    }

    static SimTokenDir* dir_;
    static ImportFiles* files_;
    static P11Module* module_;
    static std::string rsaKey_, caKey_, caCert_, userCert_, ecKey_, ecCert_;
    // Null between FreshToken's reset and Open, and while pkcs11-tool runs. Calling s() or Objects
    // then would dereference null.
    std::unique_ptr<P11Session> session_;
};
SimTokenDir* ImportersTest::dir_ = nullptr;
ImportFiles* ImportersTest::files_ = nullptr;
P11Module* ImportersTest::module_ = nullptr;
std::string ImportersTest::rsaKey_, ImportersTest::caKey_, ImportersTest::caCert_, ImportersTest::userCert_,
    ImportersTest::ecKey_, ImportersTest::ecCert_;

// ---- certificate files ----

TEST_F(ImportersTest, CertificateFileInEveryForm) {
    const std::string der = files_->ToDer(userCert_);
    const Bytes pemBytes = ImportFiles::Read(userCert_);
    const std::string text(pemBytes.begin(), pemBytes.end());
    std::string crlf, bare;
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    // Only the Base64 body, on one long line.
    const std::size_t a = text.find('\n') + 1, b = text.find("-----END");
    // The range runs from just after the BEGIN line to just before the END line. With the line
    // breaks dropped, the file has neither marker lines nor line structure.
    for (char c : text.substr(a, b - a))
        if (c != '\n') bare += c;
    ImportFiles::Write(files_->File("crlf.cer"), Bytes(crlf.begin(), crlf.end()));
    ImportFiles::Write(files_->File("bare.crt"), Bytes(bare.begin(), bare.end()));
    ImportFiles::Write(files_->File("der.cer"), ImportFiles::Read(der));
    ImportFiles::Write(files_->File("pem.crt"), pemBytes);
    // The extensions do not follow the contents: .cer holds DER and also PEM with CRLF, .crt holds
    // PEM and also bare Base64. The form therefore has to be found from the bytes.
    for (const char* name : {"der.cer", "pem.crt", "crlf.cer", "bare.crt"}) {
        SCOPED_TRACE(name);
        ASSERT_NO_FATAL_FAILURE(FreshToken());
        CImportCer importer({});
        DuplicateRecorder dup;
        // The third argument is a size limit. 1 << 20 is 1048576, far above these certificates;
        // CertificateFileRefusals passes 100 to cross it.
        EXPECT_EQ(importer.ImportCer(fn(), s(), 1 << 20, files_->File(name), &dup), 0u);
        EXPECT_FALSE(importer.IsNoSaveSameCert());
        std::vector<TokenObject> objs = Objects();
        ASSERT_EQ(objs.size(), 1u);
        EXPECT_EQ(objs[0].cls, CKO_CERTIFICATE);
        EXPECT_EQ(objs[0].label, "Alice's Example CA ID");
        // No key is on the token, so the identifier is the fixed text plus UUID bytes up to their
        // first zero byte. That gives 36 to 36 + 16 = 52 bytes; a first zero at index 5, for
        // example, gives 41.
        EXPECT_EQ(objs[0].id.compare(0, kFixedId.size(), kFixedId), 0) << objs[0].id;
        EXPECT_GE(objs[0].id.size(), 36u);
        EXPECT_LE(objs[0].id.size(), 52u);
        EXPECT_EQ(GetAttribute(*session_, objs[0].handle, CKA_VALUE).value, ImportFiles::Read(der));
        X509Ptr x = ImportFiles::LoadCert(der);
        CX509Cert c;
        ASSERT_EQ(c.Parse(x.get()), 0u);
        // Serial and issuer are compared with what CX509Cert parses from the same DER, so this
        // shows that the stored attributes agree with the parser, not with a separately written
        // encoding.
        EXPECT_EQ(GetAttribute(*session_, objs[0].handle, CKA_SERIAL_NUMBER).value,
                  Bytes(c.GetSerialNumber(), c.GetSerialNumber() + c.GetSerialNumberLength()));
        EXPECT_EQ(GetAttribute(*session_, objs[0].handle, CKA_ISSUER).value,
                  Bytes(c.GetIssuerName(), c.GetIssuerName() + c.GetIssuerNameLength()));
        // A certificate that is not private can be found and read without a login.
        EXPECT_EQ(GetAttribute(*session_, objs[0].handle, CKA_PRIVATE).AsBool(), false);
        EXPECT_EQ(GetAttribute(*session_, objs[0].handle, CKA_CERTIFICATE_TYPE).AsULong(), CKC_X_509);
    }
}

TEST_F(ImportersTest, CertificateFileRefusals) {
    // A DER certificate under 256 bytes (30 81 ...) is read as text and refused.
    std::string edKey = files_->Key("ed", "rsa:1024");
    // Key is called for its path; genpkey then overwrites that RSA key with an Ed25519 one. Its
    // short public key and signature, with the one-letter subject, keep the certificate under 256
    // bytes.
    ImportFiles::OpenSsl({"genpkey", "-algorithm", "ED25519", "-out", edKey});
    std::string csr = files_->File("ed.csr"), small = files_->File("small.cer");
    ImportFiles::OpenSsl({"req", "-new", "-key", edKey, "-subj", "/CN=a", "-out", csr});
    ImportFiles::OpenSsl({"x509", "-req", "-in", csr, "-key", edKey, "-days", "1", "-set_serial", "1", "-outform",
                          "DER", "-out", small});
    Bytes smallBytes = ImportFiles::Read(small);
    ASSERT_LT(smallBytes.size(), 256u);
    // In DER, 81 says that one length byte follows, which covers contents of 128 to 255 bytes;
    // longer certificates start 30 82. The assertion makes sure that the case really tests the
    // short form.
    ASSERT_EQ(smallBytes[1], 0x81);
    // The header promises 0x0100 = 256 content bytes and one follows, so the file starts like an
    // ordinary DER certificate and fails only when decoded.
    ImportFiles::Write(files_->File("garbage.cer"), Bytes{0x30, 0x82, 0x01, 0x00, 0x02});
    ImportFiles::Write(files_->File("text.cer"), Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
    ImportFiles::Write(files_->File("tiny.cer"), Bytes{0x30});
    // In these cases 2 means larger than the limit, 3 means no usable file (missing, or a single
    // byte) and 4 means contents that do not decode as a certificate.
    struct Case {
        std::string path;
        unsigned long limit;
        unsigned long result;
    } cases[] = {
        {small, 1 << 20, 4},
        {files_->File("garbage.cer"), 1 << 20, 4},
        {files_->File("text.cer"), 1 << 20, 4},
        {files_->File("tiny.cer"), 1 << 20, 3},
        {files_->File("missing.cer"), 1 << 20, 3},
        {files_->ToDer(userCert_), 100, 2},
        {userCert_, 100, 2},
    };
    // One token serves all the cases, since none may write; an object left by one case would also
    // fail the cases after it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        CImportCer importer({});
        EXPECT_EQ(importer.ImportCer(fn(), s(), c.limit, c.path, nullptr), c.result);
        EXPECT_TRUE(Objects().empty());
    }
}

TEST_F(ImportersTest, DuplicateCertificateWritesNothing) {
    const std::string der = files_->ToDer(userCert_);
    // The importer compares against this list and not against the token, which is empty here. The
    // match is the second entry, so the search has to go past the first.
    CertValueList onToken{ImportFiles::Read(files_->ToDer(caCert_)), ImportFiles::Read(der)};
    CImportCer importer(onToken);
    DuplicateRecorder dup;
    // A duplicate still returns 0. A caller that wants to know whether something was written has
    // to ask IsNoSaveSameCert or count the notifications.
    EXPECT_EQ(importer.ImportCer(fn(), s(), 1 << 20, der, &dup), 0u);
    EXPECT_TRUE(importer.IsNoSaveSameCert());
    EXPECT_EQ(dup.count, 1);
    EXPECT_TRUE(Objects().empty());
}

TEST_F(ImportersTest, CertificateJoinsItsKeyPairByModulus) {
    X509Ptr x = ImportFiles::LoadCert(userCert_);
    BIGNUM* n = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(X509_get0_pubkey(x.get()), OSSL_PKEY_PARAM_RSA_N, &n), 1);
    // BN_num_bytes counts no leading zeros, so a 1024-bit modulus gives 128 bytes, big-endian and
    // unsigned as CKA_MODULUS holds it.
    Bytes modulus(BN_num_bytes(n));
    BN_bn2bin(n, modulus.data());
    BN_free(n);
    CK_OBJECT_HANDLE h = 0;
    // A public key alone is enough for the match; no private key is put on the token. The short
    // CKA_ID cannot be mistaken for the fixed text.
    ASSERT_EQ(session_->CreateObject(AttributeTemplate()
                                         .AddULong(CKA_CLASS, CKO_PUBLIC_KEY)
                                         .AddBool(CKA_TOKEN, true)
                                         .AddULong(CKA_KEY_TYPE, CKK_RSA)
                                         .AddString(CKA_ID, "pair-7")
                                         .AddBytes(CKA_MODULUS, modulus)
                                         .AddBytes(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1}),
                                     &h),
              CKR_OK);
    CImportCer importer({});
    ASSERT_EQ(importer.ImportCer(fn(), s(), 1 << 20, userCert_, nullptr), 0u);
    auto certs = session_->FindObjects(AttributeTemplate().AddULong(CKA_CLASS, CKO_CERTIFICATE));
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(GetAttribute(*session_, certs[0], CKA_ID).AsString(), "pair-7");
    // Another certificate (another key) keeps the fixed text.
    CImportCer other({});
    ASSERT_EQ(other.ImportCer(fn(), s(), 1 << 20, caCert_, nullptr), 0u);
    // Two certificates are on the token by now, so the class alone no longer picks one out; the
    // label does.
    certs = session_->FindObjects(AttributeTemplate().AddULong(CKA_CLASS, CKO_CERTIFICATE).AddString(CKA_LABEL,
                                                                                                     Label(caCert_)));
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(GetAttribute(*session_, certs[0], CKA_ID).AsString().compare(0, 36, kFixedId), 0);
}

// ---- PKCS#7 ----

TEST_F(ImportersTest, Pkcs7OfThreeInDerAndText) {
    // Made with rsaKey_, the key that userCert_ also has, so two of the three certificates share a
    // public key.
    std::string third = files_->SelfSigned("third", rsaKey_, "/CN=Third");
    for (bool der : {true, false}) {
        SCOPED_TRACE(der);
        ASSERT_NO_FATAL_FAILURE(FreshToken());
        std::string p7 = files_->P7(der ? "three" : "threet", {userCert_, caCert_, third}, der);
        CImportP7 importer({});
        ASSERT_EQ(importer.ImportP7(fn(), s(), 1 << 20, p7, nullptr), 0u);
        std::vector<TokenObject> objs = Objects();
        ASSERT_EQ(objs.size(), 3u);
        std::set<std::string> ids;
        for (const TokenObject& o : objs) {
            EXPECT_EQ(o.cls, CKO_CERTIFICATE);
            EXPECT_EQ(o.id.compare(0, 36, kFixedId), 0);
            ids.insert(o.id);
        }
        // Identifiers must differ per certificate and not per key, given that the third shares its
        // key with the first.
        EXPECT_EQ(ids.size(), 3u);
    }
}

TEST_F(ImportersTest, Pkcs7FailureLeavesNone) {
    std::string third = files_->SelfSigned("nolabel", rsaKey_, "/C=DE/L=Town");  // issuer without O or CN
    std::string good3 = files_->SelfSigned("good3", rsaKey_, "/CN=Good Third");
    struct Case {
        const char* name;
        std::string third;
        // The third case passes 0, which leaves the hook disarmed; its failure comes from the
        // certificate itself.
        int failAt;
        CK_RV rv;
        // CKR_DEVICE_MEMORY is turned into the importer's own code 2, while CKR_FUNCTION_FAILED
        // comes back as the raw PKCS#11 value. Code 5 is a certificate for which no label can be
        // made.
        unsigned long result;
    } cases[] = {
        {"third write refused", good3, 3, CKR_DEVICE_MEMORY, 2},
        {"third write fails", good3, 3, CKR_FUNCTION_FAILED, CKR_FUNCTION_FAILED},
        {"third has no label", third, 0, CKR_OK, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(FreshToken());
        std::string p7 = files_->P7(std::string("fail") + std::to_string(c.failAt), {userCert_, caCert_, c.third}, true);
        CK_FUNCTION_LIST* hooked = CreateHook::Install(fn(), c.failAt, c.rv);
        CImportP7 importer({});
        EXPECT_EQ(importer.ImportP7(hooked, s(), 1 << 20, p7, nullptr), c.result);
        // With failAt at 3, two certificates were already on the token when the third failed. An
        // empty token shows that they were removed again and not just that writing stopped.
        EXPECT_TRUE(Objects().empty());
    }
}

TEST_F(ImportersTest, Pkcs7WhoseLastCertificateIsOnTheToken) {
    std::string p7 = files_->P7("lastdup", {userCert_, caCert_}, false);
    CImportP7 importer({ImportFiles::Read(files_->ToDer(caCert_))});
    DuplicateRecorder dup;
    EXPECT_EQ(importer.ImportP7(fn(), s(), 1 << 20, p7, &dup), 0u);
    // True although the other certificate of the file was written, so the flag does not mean that
    // the import wrote nothing.
    EXPECT_TRUE(importer.IsNoSaveSameCert());
    EXPECT_EQ(dup.count, 1);
    EXPECT_EQ(Count(CKO_CERTIFICATE), 1);
    // Not a PKCS#7 with certificates.
    CImportP7 notP7({});
    // The certificate itself is valid DER; it is refused because it is not a PKCS#7 structure.
    EXPECT_EQ(notP7.ImportP7(fn(), s(), 1 << 20, files_->ToDer(userCert_), nullptr), 4u);
}

// ---- PKCS#12 with an RSA key ----

TEST_F(ImportersTest, Pkcs12FormsImportAndSign) {
    struct Case {
        const char* name;
        // A function and not a finished path, so each file is made inside the loop, under its
        // SCOPED_TRACE, and a failing openssl run is reported with the case's name.
        std::function<std::string()> make;
        const char* password;
    };
    std::string key2048 = files_->Key("rsa2048", "rsa:2048");
    std::string cert2048 = files_->Issued("u2048", key2048, "/CN=Bob 2048", caCert_, caKey_);
    // PKCS#12 key derivation treats an empty password (two zero bytes) and no password (no bytes)
    // differently. Both kinds of file are imported with "" here, so the importer has to accept
    // either.
    const Case cases[] = {
        {"aes", [&] { return files_->P12("aes", rsaKey_, userCert_, "pw-aes"); }, "pw-aes"},
        {"rsa2048", [&] { return files_->P12("r2048", key2048, cert2048, "pw"); }, "pw"},
        {"legacy rc2", [&] { return files_->P12("rc2", rsaKey_, userCert_, "pw-rc2", {"-legacy"}); }, "pw-rc2"},
        {"3des",
         [&] {
             return files_->P12("3des", rsaKey_, userCert_, "pw-3des",
                                {"-keypbe", "DES-EDE3-CBC", "-certpbe", "DES-EDE3-CBC"});
         },
         "pw-3des"},
        {"no mac", [&] { return files_->P12("nomac", rsaKey_, userCert_, "pw-nomac", {"-nomac"}); }, "pw-nomac"},
        {"empty password", [&] { return files_->P12("empty", rsaKey_, userCert_, ""); }, ""},
        {"empty password, no mac", [&] { return files_->P12("emptynomac", rsaKey_, userCert_, "", {"-nomac"}); }, ""},
        {"no password at all",
         [&] { return files_->CraftP12("nopass", {{userCert_, "", "k1"}, {"", rsaKey_, "k1"}}, nullptr); }, ""},
        {"unencrypted",
         [&] {
             return files_->P12("plain", rsaKey_, userCert_, "pw", {"-keypbe", "NONE", "-certpbe", "NONE"});
         },
         "pw"},
        {"with CA certificates", [&] { return files_->P12("withca", rsaKey_, userCert_, "pw", {}, {caCert_}); },
         "pw"},
        {"certificates before the key, several localKeyIDs",
         [&] {
             // Neither position nor the mere presence of a localKeyID picks the right certificate
             // here: the CA comes first and has one too. Only the value shared with the key does.
             return files_->CraftP12("order",
                                     {{caCert_, "", "other-id"}, {userCert_, "", "the-id"}, {"", rsaKey_, "the-id"}},
                                     "pw");
         },
         "pw"},
        {"key and certificate without localKeyID",
         [&] { return files_->CraftP12("nolkid", {{caCert_, "", ""}, {userCert_, "", ""}, {"", rsaKey_, ""}}, "pw"); },
         "pw"},
        {"chain with the CA first",
         [&] {
             // The CA certificate comes first and has no localKeyID, so taking the first
             // certificate in the file would store the wrong one beside the key.
             return files_->CraftP12("cafirst", {{caCert_, "", ""}, {userCert_, "", "k"}, {"", rsaKey_, "k"}}, "pw");
         },
         "pw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(FreshToken());
        std::string path = c.make();
        const std::string& certPath = std::string(c.name) == "rsa2048" ? cert2048 : userCert_;
        // The answer is 1 for an RSA key and 0 for an EC key, the reverse of what the name
        // suggests; the EC tests below expect 0.
        EXPECT_EQ(IsECCPfx(path.c_str(), c.password), 1u);
        EXPECT_EQ(ImportP12(fn(), s(), path.c_str(), nullptr, c.password, {}, nullptr), 0u);
        EXPECT_EQ(prikey, nullptr);  // freed (and wiped) once written
        std::string id;
        ASSERT_NO_FATAL_FAILURE(ExpectKeyPair(certPath, &id));
        // Comes last in the loop because it replaces the session.
        ASSERT_NO_FATAL_FAILURE(SignAndVerify(id, certPath, false));
    }
}

TEST_F(ImportersTest, Pkcs12Refusals) {
    std::string dsaKey = files_->Key("dsa", "dsa:1024");
    std::string dsaCert = files_->SelfSigned("dsacert", dsaKey, "/CN=DSA User");
    std::string bigKey = files_->Key("rsa3072", "rsa:3072");
    std::string bigCert = files_->SelfSigned("bigcert", bigKey, "/CN=Big");
    std::string good = files_->P12("good", rsaKey_, userCert_, "right");
    Bytes goodBytes = ImportFiles::Read(good);
    // Half of a good file keeps a plausible start, so the damage shows up while decoding. The
    // garbage file below is wrong from its first byte.
    ImportFiles::Write(files_->File("trunc.p12"), Bytes(goodBytes.begin(), goodBytes.begin() + goodBytes.size() / 2));
    ImportFiles::Write(files_->File("garbage.p12"), Bytes(300, 0x42));
    // Here 1 is a wrong password, 3 a missing file, 4 contents that cannot be used and 7 a key
    // size the token does not take. The file made with -nokeys holds the certificate and no
    // private key at all.
    struct Case {
        const char* name;
        std::string path;
        const char* password;
        unsigned long result;
    } cases[] = {
        {"wrong password", good, "wrong", 1},
        {"empty instead of a password", good, "", 1},
        {"wrong password, legacy", files_->P12("rc2w", rsaKey_, userCert_, "right", {"-legacy"}), "wrong", 1},
        {"wrong password, no mac", files_->P12("nomacw", rsaKey_, userCert_, "right", {"-nomac"}), "wrong", 1},
        {"DSA key", files_->P12("dsa", dsaKey, dsaCert, "pw"), "pw", 4},
        {"RSA 3072 outside the token's sizes", files_->P12("big", bigKey, bigCert, "pw"), "pw", 7},
        {"certificate of another key", files_->P12("mismatch", rsaKey_, userCert_, "pw", {"-nokeys"}), "pw", 4},
        {"truncated", files_->File("trunc.p12"), "right", 4},
        {"garbage", files_->File("garbage.p12"), "right", 4},
        {"missing", files_->File("none.p12"), "right", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ImportP12(fn(), s(), c.path.c_str(), nullptr, c.password, {}, nullptr), c.result);
        EXPECT_TRUE(Objects().empty());
        // A refused file must leave no key behind in the global, whichever step refused it.
        EXPECT_EQ(prikey, nullptr);
    }
}

TEST_F(ImportersTest, Pkcs12DuplicateWritesNotEvenTheKey) {
    std::string path = files_->P12("dup", rsaKey_, userCert_, "pw");
    DuplicateRecorder dup;
    // The flag is a global that outlives an import, so it is cleared before the call to make the
    // check mean something, and again at the end for the tests that follow.
    g_bNoSaveCert = false;
    // The certificate is in the list of those already on the token, and that stops the whole
    // import: the private and public key are not written either.
    EXPECT_EQ(ImportP12(fn(), s(), path.c_str(), nullptr, "pw", {ImportFiles::Read(files_->ToDer(userCert_))}, &dup),
              0u);
    EXPECT_TRUE(g_bNoSaveCert);
    EXPECT_EQ(dup.count, 1);
    EXPECT_TRUE(Objects().empty());
    g_bNoSaveCert = false;
}

TEST_F(ImportersTest, Pkcs12WriteFailuresLeaveNothing) {
    std::string path = files_->P12("inject", rsaKey_, userCert_, "pw");
    struct Case {
        const char* name;
        // The object class as the soft token's control command takes it. The failure is set up in
        // the token itself, so the importer runs with the unhooked function list.
        const char* cls;
        const char* rv;
        // The importer's code for the PKCS#11 error above. CKR_DEVICE_MEMORY gives 2, as it does
        // for PKCS#7, while the template error and the general error share 4.
        unsigned long result;
    } cases[] = {
        {"public key refused after the private key and certificate", "pubkey", "CKR_DEVICE_MEMORY", 2},
        {"public key template refused", "pubkey", "CKR_TEMPLATE_INCONSISTENT", 4},
        {"certificate refused", "cert", "CKR_GENERAL_ERROR", 4},
        {"private key: key type", "privkey", "CKR_KEY_TYPE_INCONSISTENT", 8},
        {"private key: logged out", "privkey", "CKR_USER_NOT_LOGGED_IN", 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(FreshToken());
        // Set after FreshToken, because it has to apply to the token that the import will write
        // to.
        CmdResult r = dir_->Ctl({"fail", "1", std::string("C_CreateObject:") + c.cls, c.rv});
        ASSERT_EQ(r.exitCode, 0) << Describe(r);
        EXPECT_EQ(ImportP12(fn(), s(), path.c_str(), nullptr, "pw", {}, nullptr), c.result);
        EXPECT_TRUE(Objects().empty());
    }
}

// The token pulled out between the private key and the certificate: nothing
// can be destroyed then; the next import into the token removes the rest.
TEST_F(ImportersTest, TokenPulledMidImportLeavesNothingOnceBack) {
    std::string path = files_->P12("pulled", rsaKey_, userCert_, "pw");
    // Journal entries are filed under the token's serial, so it is read while the token is still
    // in the slot.
    std::string serial = keydesk::import::TokenSerial(fn(), s());
    ASSERT_FALSE(serial.empty());
    // The negative value waits for the first certificate. By then the private key is on the token,
    // so the pull leaves a half-written import behind.
    CK_FUNCTION_LIST* hooked = CreateHook::Install(fn(), -int(CKO_CERTIFICATE), CKR_OK, [] {
        CmdResult r = dir_->Ctl({"remove", "1"});
        EXPECT_EQ(r.exitCode, 0) << Describe(r);
    });
    EXPECT_NE(ImportP12(hooked, s(), path.c_str(), nullptr, "pw", {}, nullptr), 0u);
    // The import could not undo its write with the token gone, so it left the identifier in the
    // journal.
    ASSERT_EQ(keydesk::import::PendingIds(serial).size(), 1u);

    // Without --new the same token returns with its objects; FreshToken would put in an empty one
    // and hide the leftover key.
    CmdResult r = dir_->Ctl({"insert", "1"});
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(Count(CKO_PRIVATE_KEY), 1);  // the half-written import
    // Opening a session cleans nothing by itself, as the count above shows; the leftover key goes
    // with this call. The return value is 1 for the one pending import.
    EXPECT_EQ(keydesk::import::CleanPendingImports(fn(), s()), 1);
    EXPECT_TRUE(Objects().empty());
    EXPECT_TRUE(keydesk::import::PendingIds(serial).empty());
}

// ---- PKCS#12 with an EC key ----

TEST_F(ImportersTest, EcP256ImportsAndSigns) {
    std::string path = files_->P12("ec", ecKey_, ecCert_, "ecpw");
    EXPECT_EQ(IsECCPfx(path.c_str(), "ecpw"), 0u);
    // The private value as sent to the token (the token keeps it sensitive).
    Bytes sentValue;
    // With failAt at 0 nothing is made to fail; the hook is there to look at the templates.
    CK_FUNCTION_LIST* hooked = CreateHook::Install(fn(), 0, CKR_OK);
    CreateHook::seen = [&](CK_ATTRIBUTE_PTR t, CK_ULONG n) {
        bool priv = false;
        // The class is looked for in a pass of its own, because a template's attributes have no
        // fixed order and CKA_VALUE may come before CKA_CLASS.
        for (CK_ULONG i = 0; i < n; ++i)
            if (t[i].type == CKA_CLASS && *static_cast<CK_OBJECT_CLASS*>(t[i].pValue) == CKO_PRIVATE_KEY) priv = true;
        for (CK_ULONG i = 0; priv && i < n; ++i)
            if (t[i].type == CKA_VALUE) {
                const auto* v = static_cast<const unsigned char*>(t[i].pValue);
                // Copied during the call, since the template points into the importer's own
                // memory.
                sentValue.assign(v, v + t[i].ulValueLen);
            }
    };
    ASSERT_EQ(ImportEC(hooked, s(), path.c_str(), nullptr, "ecpw", {}, nullptr), 0u);
    // The observer refers to the local sentValue, so it is removed before that goes out of scope.
    CreateHook::seen = nullptr;
    std::string id;
    ASSERT_NO_FATAL_FAILURE(ExpectKeyPair(ecCert_, &id));

    // The point: 04 41 and the 65-byte uncompressed point of the key.
    BIO* bio = BIO_new_file(ecKey_.c_str(), "r");
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(key, nullptr);
    // An uncompressed P-256 point is one marker byte and two 32-byte coordinates: 1 + 32 + 32 =
    // 65.
    unsigned char point[65];
    size_t pointLen = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &pointLen), 1);
    BIGNUM* d = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
    // Shortest form, without leading zeros: a scalar whose top byte is zero gives 31 bytes. The
    // comparison with sentValue therefore expects the importer to send the value unpadded.
    Bytes scalar(BN_num_bytes(d));
    BN_bn2bin(d, scalar.data());
    BN_clear_free(d);
    EVP_PKEY_free(key);
    // CKA_EC_POINT wraps the point in a DER OCTET STRING: tag 04, then length 0x41 = 65, so 2 + 65
    // = 67 bytes in all. The point's own first byte is a 04 as well, there marking the
    // uncompressed form.
    Bytes expectedPoint{0x04, 0x41};
    expectedPoint.insert(expectedPoint.end(), point, point + pointLen);
    // CKA_EC_PARAMS names the curve by a DER object identifier: tag 06, length 08 and eight bytes.
    const Bytes p256{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

    auto pub = session_->FindObjects(AttributeTemplate().AddULong(CKA_CLASS, CKO_PUBLIC_KEY));
    ASSERT_EQ(pub.size(), 1u);
    EXPECT_EQ(GetAttribute(*session_, pub[0], CKA_EC_POINT).value, expectedPoint);
    EXPECT_EQ(GetAttribute(*session_, pub[0], CKA_EC_POINT).value.size(), 67u);
    EXPECT_EQ(GetAttribute(*session_, pub[0], CKA_EC_PARAMS).value, p256);
    auto priv = session_->FindObjects(AttributeTemplate().AddULong(CKA_CLASS, CKO_PRIVATE_KEY));
    ASSERT_EQ(priv.size(), 1u);
    EXPECT_EQ(sentValue, scalar);
    // The token refuses to give the value back, which is why it had to be caught on its way in.
    EXPECT_EQ(GetAttribute(*session_, priv[0], CKA_VALUE).rv, CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(GetAttribute(*session_, priv[0], CKA_KEY_TYPE).AsULong(), CKK_EC);
    ASSERT_NO_FATAL_FAILURE(SignAndVerify(id, ecCert_, true));
}

TEST_F(ImportersTest, EcRefusalsAndCleanUp) {
    std::string p384Key = files_->Key("p384", "ec:P-384");
    std::string p384Cert = files_->SelfSigned("p384", p384Key, "/CN=P384 User");
    std::string p384 = files_->P12("p384", p384Key, p384Cert, "pw");
    // The answer depends on the key type and not on the curve, so P-384 counts as EC here and is
    // refused with 8 by ImportEC.
    EXPECT_EQ(IsECCPfx(p384.c_str(), "pw"), 0u);
    EXPECT_EQ(ImportEC(fn(), s(), p384.c_str(), nullptr, "pw", {}, nullptr), 8u);
    EXPECT_TRUE(Objects().empty());

    std::string path = files_->P12("ecfail", ecKey_, ecCert_, "pw");
    EXPECT_EQ(ImportEC(fn(), s(), path.c_str(), nullptr, "wrong", {}, nullptr), 1u);
    // Set up after the wrong-password attempt, so that the error is met by the import with the
    // right password.
    CmdResult r = dir_->Ctl({"fail", "1", "C_CreateObject:cert", "CKR_DEVICE_MEMORY"});
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_EQ(ImportEC(fn(), s(), path.c_str(), nullptr, "pw", {}, nullptr), 2u);
    EXPECT_TRUE(Objects().empty());

    DuplicateRecorder dup;
    EXPECT_EQ(ImportEC(fn(), s(), path.c_str(), nullptr, "pw", {ImportFiles::Read(files_->ToDer(ecCert_))}, &dup),
              0u);
    EXPECT_EQ(dup.count, 1);
    // ImportEC sets the same global as ImportP12, so it is cleared at the end here too.
    EXPECT_TRUE(g_bNoSaveCert);
    EXPECT_TRUE(Objects().empty());
    g_bNoSaveCert = false;
}

}  // namespace

namespace {

// ---- faults found by running the importers ----

// A key's CKA_ID with a zero byte inside is carried over whole, so the
// certificate pairs with its key by exact CKA_ID.
TEST_F(ImportersTest, CertificateKeepsTheKeysWholeIdentifier) {
    X509Ptr x = ImportFiles::LoadCert(userCert_);
    BIGNUM* n = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(X509_get0_pubkey(x.get()), OSSL_PKEY_PARAM_RSA_N, &n), 1);
    Bytes modulus(BN_num_bytes(n));
    BN_bn2bin(n, modulus.data());
    BN_free(n);
    // The zero is the second byte. Handled as a C string, the identifier would shrink to 5a and
    // the certificate would no longer match its key.
    const Bytes keyId{0x5a, 0x00, 0x3c, 0x91};
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(session_->CreateObject(AttributeTemplate()
                                         .AddULong(CKA_CLASS, CKO_PUBLIC_KEY)
                                         .AddBool(CKA_TOKEN, true)
                                         .AddULong(CKA_KEY_TYPE, CKK_RSA)
                                         .AddBytes(CKA_ID, keyId)
                                         .AddBytes(CKA_MODULUS, modulus)
                                         .AddBytes(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1}),
                                     &h),
              CKR_OK);
    CImportCer importer({});
    ASSERT_EQ(importer.ImportCer(fn(), s(), 1 << 20, userCert_, nullptr), 0u);
    auto certs = session_->FindObjects(AttributeTemplate().AddULong(CKA_CLASS, CKO_CERTIFICATE));
    ASSERT_EQ(certs.size(), 1u);
    // Compared as raw bytes, so that a shortened identifier cannot pass.
    EXPECT_EQ(GetAttribute(*session_, certs[0], CKA_ID).value, keyId);
}

// The OpenSSL prompt counted: a user interface method that answers every
// prompt with a passphrase and counts them, in place of the terminal.
struct PromptCounter {
    static int prompts;
    static int Read(UI* ui, UI_STRING* uis) {
        // These two string types wait for input; informational and error strings do not and are
        // not counted.
        if (UI_get_string_type(uis) == UIT_PROMPT || UI_get_string_type(uis) == UIT_VERIFY) {
            ++prompts;
            // An OpenSSL UI reader returns 1 for success and 0 for failure, whereas UI_set_result
            // signals failure with a negative value, hence the conversion.
            return UI_set_result(ui, uis, "passphrase") >= 0 ? 1 : 0;
        }
        return 1;
    }
};
int PromptCounter::prompts = 0;

// A certificate file's Base64 text laid out so that the rebuilt PEM text has
// the header lines of an encrypted PEM block: 64-character lines, the last
// header line followed by a line of blanks (an empty line to the reader).
std::string EncryptedLookingText(const Bytes& der) {
    auto line = [](std::string text) {
        // Pads with blanks to exactly 64 characters. The three header lines then take 192
        // characters and the Base64 body starts on a line boundary when the text is cut every 64.
        text.resize(64, ' ');
        return text;
    };
    // Base64 makes 4 characters from each 3 bytes begun, and EVP_EncodeBlock adds a zero byte: 100
    // bytes need 4 * 34 + 1 = 137.
    std::string body(4 * ((der.size() + 2) / 3) + 1, '\0');
    // The returned length leaves out the zero byte, so the resize cuts it off. EVP_EncodeBlock
    // puts in no line breaks, which would upset the 64-character layout.
    body.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&body[0]), der.data(),
                                                         static_cast<int>(der.size()))));
    return line("Proc-Type: 4,ENCRYPTED") + line("DEK-Info: DES-EDE3-CBC,0123456789ABCDEF") + line("") + body;
}

// A text that claims PEM encryption fails as any undecodable file; the
// readers never ask for a passphrase (on a terminal it would block).
TEST_F(ImportersTest, EncryptedPemHeadersAreRefusedWithoutAPrompt) {
    const std::string path = files_->File("headers.cer");
    const std::string text = EncryptedLookingText(ImportFiles::Read(files_->ToDer(userCert_)));
    ImportFiles::Write(path, Bytes(text.begin(), text.end()));
    UI_METHOD* counting = UI_create_method("counting prompts");
    ASSERT_NE(counting, nullptr);
    UI_method_set_reader(counting, &PromptCounter::Read);
    const UI_METHOD* saved = UI_get_default_method();
    // The default method is process-wide. No ASSERT stands between here and the restore, because
    // one that failed would leave the whole process with the counting method.
    UI_set_default_method(counting);
    PromptCounter::prompts = 0;
    CImportCer importer({});
    const unsigned long rc = importer.ImportCer(fn(), s(), 1 << 20, path, nullptr);
    // The same text through the PKCS#7 reader.
    const std::string p7 = files_->File("headers.p7b");
    ImportFiles::Write(p7, Bytes(text.begin(), text.end()));
    CImportP7 p7importer({});
    const unsigned long p7rc = p7importer.ImportP7(fn(), s(), 1 << 20, p7, nullptr);
    // Restored before the counting method is destroyed; the other way round, the default would for
    // a moment point to freed memory.
    UI_set_default_method(saved);
    UI_destroy_method(counting);
    EXPECT_EQ(PromptCounter::prompts, 0);
    EXPECT_EQ(rc, IMPORT_UNSUPPORTED);
    EXPECT_EQ(p7rc, IMPORT_UNSUPPORTED);
    EXPECT_TRUE(Objects().empty());
}

// A PKCS#7 file whose certificate set is present but empty writes nothing,
// so it is not a success.
TEST_F(ImportersTest, Pkcs7WithAnEmptySetIsUnsupported) {
    const std::string path = files_->File("empty.p7b");
    const std::string text = "-----BEGIN PKCS7-----\nMCUGCSqGSIb3DQEHAqAYMBYCAQExADALBgkqhkiG9w0BBwGgADEA\n-----END PKCS7-----\n";
    ImportFiles::Write(path, Bytes(text.begin(), text.end()));
    CImportP7 importer({});
    EXPECT_EQ(importer.ImportP7(fn(), s(), 1 << 20, path, nullptr), IMPORT_UNSUPPORTED);
    ASSERT_NE(importer.Certificates(), nullptr);  // the set is there, empty
    // A null set and an empty one are different states; a loop over an empty set would find no
    // error, so success cannot be concluded from that alone.
    EXPECT_EQ(sk_X509_num(importer.Certificates()), 0);
    EXPECT_FALSE(importer.IsNoSaveSameCert());
}

// An EC key pair whose certificate names its subject without a commonName
// imports as an RSA one does, labelled by the organisation.
TEST_F(ImportersTest, EcCertificateWithoutCommonNameImports) {
    const std::string noCn = files_->Issued("ecnocn", ecKey_, "/O=No Name Org/C=DE", caCert_, caKey_);
    const std::string path = files_->P12("ecnocn", ecKey_, noCn, "pw");
    ASSERT_EQ(ImportEC(fn(), s(), path.c_str(), nullptr, "pw", {}, nullptr), 0u);
    std::string id;
    ASSERT_NO_FATAL_FAILURE(ExpectKeyPair(noCn, &id));
    // Any of the three objects will do, since ExpectKeyPair has just required the same label on
    // each. Without a CN the subject part falls back to the O, while the issuer part stays
    // "Example CA".
    EXPECT_EQ(Objects()[0].label, "No Name Org's Example CA ID");
    ASSERT_NO_FATAL_FAILURE(SignAndVerify(id, noCn, true));
}

// Iteration counts above the bound are refused with 4 before any work is
// done with them: for the MAC, for the encrypted parts and for the key.
TEST_F(ImportersTest, Pkcs12IterationCountsAreBounded) {
    // Above the bound by a wide margin, yet small enough for openssl to make the files.
    const std::string over = std::to_string(kMaxP12Iterations + 500000);
    struct Case {
        const char* name;
        // The options decide where the high count ends up. With both parts unencrypted only the
        // MAC carries it; -nomac leaves it to the encrypted parts; -certpbe NONE on top leaves it
        // to the key.
        std::vector<std::string> options;
    } cases[] = {
        {"MAC", {"-iter", over, "-keypbe", "NONE", "-certpbe", "NONE"}},
        {"encryption, no MAC", {"-iter", over, "-nomac"}},
        {"key only, no MAC", {"-iter", over, "-nomac", "-certpbe", "NONE"}},
        {"legacy ciphers", {"-iter", over, "-nomac", "-legacy"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first two letters tell the files apart: iter-MA, iter-en, iter-ke and iter-le. A new
        // case needs a different pair.
        const std::string path = files_->P12(std::string("iter-") + c.name[0] + c.name[1], rsaKey_, userCert_, "pw",
                                             c.options);
        // The reader is called directly first, so the refusal is seen to come from reading and not
        // from a later step of the import.
        EXPECT_EQ(ReadP12File(path.c_str(), "pw"), IMPORT_UNSUPPORTED);
        EXPECT_EQ(prikey, nullptr);
        EXPECT_EQ(ImportP12(fn(), s(), path.c_str(), nullptr, "pw", {}, nullptr), IMPORT_UNSUPPORTED);
        EXPECT_TRUE(Objects().empty());
    }
    // Counts up to the bound are read.
    const std::string usual = files_->P12("iter-usual", rsaKey_, userCert_, "pw", {"-iter", "100000"});
    EXPECT_EQ(ReadP12File(usual.c_str(), "pw"), 0u);
    // A successful read leaves its results in the globals; without this, prikey would still be set
    // for whatever runs next.
    FreeP12Globals();
}

}  // namespace

namespace {

// ---- the import-pending journal ----

struct JournalRecorder : ImportNotify {
    int duplicates = 0;
    int unwritable = 0;
    void OnDuplicateCert() override { ++duplicates; }
    void OnJournalUnwritable() override { ++unwritable; }
};

// A certificate identifier made of the fixed text and the UUID bytes up to
// their first zero byte can be another certificate's too: the clean-up
// removes only the certificate the failed import wrote.
TEST_F(ImportersTest, CleanUpKeepsOtherCertificatesWithTheSameIdentifier) {
    const std::string p7 = files_->P7("pulled7", {userCert_}, false);
    const std::string serial = keydesk::import::TokenSerial(fn(), s());
    // The write lands, then the token is gone before the import can undo it.
    CK_FUNCTION_LIST* hooked = CreateHook::Install(fn(), 1, CKR_OK);
    CreateHook::before = nullptr;
    CreateHook::failAt = 0;
    // Unlike the step in CreateHook, which runs before the write, this pulls the token after the
    // object was created. The importer gets an error for a certificate that is in fact on the
    // token.
    struct Pull {
        static CK_RV Create(CK_SESSION_HANDLE s, CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_OBJECT_HANDLE_PTR h) {
            CK_RV rv = CreateHook::real.C_CreateObject(s, t, n, h);
            EXPECT_EQ(rv, CKR_OK);
            CmdResult r = dir_->Ctl({"remove", "1"});
            EXPECT_EQ(r.exitCode, 0) << Describe(r);
            return CKR_DEVICE_REMOVED;
        }
    };
    // Takes the place of CreateHook::Create in the copied list, so the hook's counter and trigger
    // play no part; CreateHook::real is all that is still used.
    hooked->C_CreateObject = &Pull::Create;
    CImportP7 importer({});
    EXPECT_NE(importer.ImportP7(hooked, s(), 1 << 20, p7, nullptr), 0u);
    const std::vector<std::string> pending = keydesk::import::PendingIds(serial);
    ASSERT_EQ(pending.size(), 1u);

    CmdResult r = dir_->Ctl({"insert", "1"});
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    ASSERT_NO_FATAL_FAILURE(Open());
    // Another certificate that happens to carry the same short identifier.
    CImportCer other({});
    // Parses the certificate without writing it, so that the object can be built by hand below
    // with an identifier of the test's choosing.
    ASSERT_EQ(other.ReadCertBytes(ImportFiles::Read(files_->ToDer(caCert_)), true, 1 << 20), 0u);
    keydesk::import::P11Template t;
    // The pending identifier goes onto a different certificate with its own label, which leaves
    // the certificate's value to tell the two objects apart.
    keydesk::import::FillCertTemplate(t, other.Cert(), ImportFiles::Read(files_->ToDer(caCert_)), "theirs",
                                      pending[0]);
    CK_OBJECT_HANDLE theirs = 0;
    ASSERT_EQ(keydesk::import::CreateObject(fn(), s(), t, &theirs), CKR_OK);
    ASSERT_EQ(Count(CKO_CERTIFICATE), 2);

    // Two certificates match the identifier and one is removed. Clean-up by CKA_ID alone would
    // have deleted both.
    EXPECT_EQ(keydesk::import::CleanPendingImports(fn(), s()), 1);
    const std::vector<TokenObject> left = Objects();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].label, "theirs");
    EXPECT_TRUE(keydesk::import::PendingIds(serial).empty());
}

// Processes that journal at the same time keep every entry.
TEST_F(ImportersTest, JournalKeepsEveryProcesssEntries) {
    // An invented serial, used by no inserted token here; it keeps these entries apart from those
    // of the other tests in the shared journal.
    const std::string serial = "0123456789abcdef";
    constexpr int kProcesses = 4, kEach = 25;
    const Bytes der = ImportFiles::Read(files_->ToDer(userCert_));
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        // The children work on the journal file alone. PKCS#11 sessions do not carry over a fork,
        // so the inherited session must not be used in them.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            bool ok = true;
            for (int i = 0; i < kEach; ++i) {
                const std::string id = "p" + std::to_string(p) + "-" + std::to_string(i);
                // With the device reported as removed there is nothing to destroy, so RollBack
                // goes to the journal and a null function list is enough. The call stands before
                // && ok so that one failure does not skip the later entries.
                ok = keydesk::import::RollBack(nullptr, 0, serial, {1},
                                               {keydesk::import::PendingCert(id, der, false)},
                                               CKR_DEVICE_REMOVED) &&
                     ok;
            }
            // _exit leaves out the exit handlers and output buffers inherited from the parent,
            // which would otherwise run or be flushed once per child.
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A child's gtest failures would not reach the parent, so the exit status is the one
        // report it gives.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<std::string> ids = keydesk::import::PendingIds(serial);
    std::sort(ids.begin(), ids.end());
    // unique drops only neighbouring repeats, hence the sort. 4 * 25 = 100 distinct identifiers
    // must remain; two processes overwriting each other's update would leave fewer.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    EXPECT_EQ(ids.size(), std::size_t(kProcesses * kEach));
    // No temporary file is left beside the journal.
    CmdResult r = RunCommand({"sh", "-c", "ls \"$1\" | grep -c pending.", "sh", files_->dir()});
    EXPECT_EQ(r.out, "1\n") << r.out;  // the lock file only
}

// A journal that cannot be written is reported, not ignored.
TEST_F(ImportersTest, UnwritableJournalIsReported) {
    // /dev/null is not a directory, so nothing can be created below it, whatever rights the test
    // runs with.
    keydesk::import::SetPendingFile("/dev/null/keydesk/import-pending");
    const std::string path = files_->P12("unjournalled", rsaKey_, userCert_, "pw");
    CK_FUNCTION_LIST* hooked = CreateHook::Install(fn(), -int(CKO_CERTIFICATE), CKR_OK, [] {
        CmdResult r = dir_->Ctl({"remove", "1"});
        EXPECT_EQ(r.exitCode, 0) << Describe(r);
    });
    JournalRecorder notify;
    const unsigned long rc = ImportP12(hooked, s(), path.c_str(), nullptr, "pw", {}, &notify);
    // The path is shared by the suite, so it is put back before the first check.
    keydesk::import::SetPendingFile(files_->File("pending"));
    EXPECT_NE(rc, 0u);
    EXPECT_EQ(notify.unwritable, 1);
    // Keeps the slot from being left empty. The half-written private key is still on this token
    // and goes when the next SetUp puts in a new one.
    ASSERT_EQ(dir_->Ctl({"insert", "1"}).exitCode, 0);
}

}  // namespace
