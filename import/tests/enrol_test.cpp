// Enrolment without windows: key pairs generated on the soft token and on
// SoftHSM2, certificate requests the token signs checked with openssl,
// certificates from a local CA imported into the pair's group, refused types,
// a token removed half-way, and the certificate details against
// `openssl x509 -text`.
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "cert_details.h"
#include "core_testkit.h"
#include "enrol.h"
#include "enrol_text.h"
#include "import_run.h"
#include "import_testkit.h"
#include "object_groups.h"
#include "support/command.h"
#include "support/paths.h"
#include "support/simtoken_dir.h"
#include "support/env.h"
#include "support/softhsm_token.h"
#include "wrap_long_calls.h"

using namespace keydesk;
using keydesk::test::CmdResult;
using keydesk::test::Describe;
using keydesk::test::ImportFiles;

namespace {

// Login() passes the length 6 as a literal, so a PIN of another length needs a change there too.
constexpr const char* kPin = "123456";

std::string Hex(const enrol::Bytes& b) { return HexText(b); }

// Hands back exit status and output for the caller to judge, for commands whose failure or text is
// itself the thing under test.
CmdResult OpenSslCmd(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::RunCommand(argv);
}

// The modulus or the EC point of a DER SubjectPublicKeyInfo.
enrol::Bytes PublicBytes(const test::Bytes& spki) {
    // d2i_PUBKEY moves the pointer it is given past the parsed bytes, so it gets a copy and not
    // the vector's own pointer.
    const unsigned char* p = spki.data();
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())),
                                                            EVP_PKEY_free);
    // Empty means "not a readable key". TokenPublicBytes() reports failure the same way, so
    // comparing the two results needs a separate check that they are not both empty.
    if (!key) return {};
    enrol::Bytes source;
    if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA) {
        // Starts as null so that OpenSSL allocates the number, which then belongs to this function
        // and is freed below.
        BIGNUM* n = nullptr;
        EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n);
        // BN_num_bytes counts no leading zero bytes, so a 2048-bit modulus gives exactly 256
        // bytes, without the sign byte that DER would put in front.
        source.resize(static_cast<std::size_t>(BN_num_bytes(n)));
        BN_bn2bin(n, source.data());
        BN_free(n);
    } else {
        // Large enough for the curves used here: an uncompressed point is one byte plus two
        // coordinates, so 1 + 2 * 32 = 65 bytes for P-256 and 1 + 2 * 48 = 97 for P-384.
        unsigned char point[200];
        std::size_t len = 0;
        EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &len);
        source.assign(point, point + len);
    }
    return source;
}

// The SHA-1 of those bytes: an independent check of the "SHA-1 of the public
// key" identifier.
enrol::Bytes Sha1(const enrol::Bytes& bytes) {
    enrol::Bytes out(20);
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &n, EVP_sha1(), nullptr);
    return out;
}

// The public key (SubjectPublicKeyInfo, DER) of a request file.
test::Bytes RequestKey(const std::string& csr) {
    // Leaves two files next to the request, .pub.pem and .pub.der. The SoftHSM2 test uses the
    // .pub.pem file again after this call, so the name matters outside this function.
    ImportFiles::OpenSsl({"req", "-in", csr, "-pubkey", "-noout", "-out", csr + ".pub.pem"});
    ImportFiles::OpenSsl({"pkey", "-pubin", "-in", csr + ".pub.pem", "-outform", "DER", "-out", csr + ".pub.der"});
    return ImportFiles::Read(csr + ".pub.der");
}

// The modulus or the (unwrapped) EC point of the token's public key object
// with this CKA_ID, read through the module's entry points.
enrol::Bytes TokenPublicBytes(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, const enrol::Bytes& id) {
    // The class is part of the search because the private key, and later the certificate, carry
    // the same CKA_ID.
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &cls, sizeof cls},
                             {CKA_ID, const_cast<unsigned char*>(id.data()), static_cast<CK_ULONG>(id.size())}};
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG n = 0;
    if (fn->C_FindObjectsInit(session, search, 2) != CKR_OK) return {};
    fn->C_FindObjects(session, &key, 1, &n);
    // Ends the search. A session can have one active search, and leaving it open would make the
    // next C_FindObjectsInit on it fail.
    fn->C_FindObjectsFinal(session);
    // At most one handle was asked for, so n is 0 or 1 and a second public key with this ID would
    // not be noticed here.
    if (n != 1) return {};
    // An EC key has no modulus, so the first query fails for it and the loop goes on to the point.
    // For each type the first call, with a null buffer, asks for the length and the second fetches
    // the value.
    for (CK_ATTRIBUTE_TYPE type : {CKA_MODULUS, CKA_EC_POINT}) {
        CK_ATTRIBUTE a = {type, nullptr, 0};
        if (fn->C_GetAttributeValue(session, key, &a, 1) != CKR_OK) continue;
        enrol::Bytes v(a.ulValueLen);
        a.pValue = v.data();
        if (fn->C_GetAttributeValue(session, key, &a, 1) != CKR_OK) return {};
        // Strips the OCTET STRING header around an EC point. For P-256 the value is 67 bytes, 04
        // 41 and then the point: v[1] is 0x41 = 65 = 67 - 2, so two bytes go and 65 remain. For
        // P-384 it is 99 bytes with 0x61 = 97. A bare point starts with 04 as well, which is why
        // the length byte is compared too.
        if (type == CKA_EC_POINT && v.size() > 2 && v[0] == 0x04 && v[1] == v.size() - 2) v.erase(v.begin(), v.begin() + 2);
        return v;
    }
    return {};
}

// ---- parsing ------------------------------------------------------------------------

TEST(EnrolParsing, KeyTypesByName) {
    struct Case {
        const char* name;
        bool known;
        bool ec;
        CK_ULONG bits;
    };
    // The refused names are near misses: an RSA size and a curve outside the list, a known name in
    // upper case, and the empty string. Names are therefore matched exactly.
    for (const Case& c : {Case{"rsa:2048", true, false, 2048}, Case{"rsa:3072", true, false, 3072},
                          Case{"rsa:4096", true, false, 4096}, Case{"ec:p256", true, true, 256},
                          Case{"ec:p384", true, true, 384}, Case{"rsa:1024", false, false, 0},
                          Case{"ec:p521", false, false, 0}, Case{"RSA:2048", false, false, 0}, Case{"", false, false, 0}}) {
        enrol::KeySpec spec{};
        EXPECT_EQ(enrol::ParseKeySpec(c.name, spec), c.known) << c.name;
        // For a refused name the contents of spec are not checked, so callers should not rely on
        // them.
        if (!c.known) continue;
        EXPECT_EQ(spec.ec, c.ec) << c.name;
        EXPECT_EQ(spec.bits, c.bits) << c.name;
        EXPECT_EQ(spec.name, std::string(c.name));
    }
}

TEST(EnrolParsing, SubjectAndAlternativeNames) {
    enrol::Subject s;
    // A slash separates the fields, and a backslash in front makes it part of the value: the
    // parser sees O=Example\/Org and has to return "Example/Org".
    ASSERT_TRUE(enrol::ParseSubjectText("/CN=Alice Example/O=Example\\/Org/OU=Unit/C=DE/emailAddress=a@b.example", s));
    EXPECT_EQ(s.commonName, "Alice Example");
    EXPECT_EQ(s.organization, "Example/Org");
    EXPECT_EQ(s.organizationalUnit, "Unit");
    EXPECT_EQ(s.country, "DE");
    EXPECT_EQ(s.email, "a@b.example");
    // Adds to the Subject already filled above. Entries are sorted by type into two lists, and the
    // two DNS names keep their order.
    ASSERT_TRUE(enrol::ParseSanText("email:a@b.example,dns:host.example,dns:www.example", s));
    EXPECT_EQ(s.sanEmails, (std::vector<std::string>{"a@b.example"}));
    EXPECT_EQ(s.sanDns, (std::vector<std::string>{"host.example", "www.example"}));
    // In order: empty text, no leading slash, a field without "=", an empty value, an unknown
    // field, a field given twice, and an empty field name. The repeated CN must be refused and not
    // settled by taking the first or the last.
    for (const char* bad : {"", "CN=x", "/CN", "/CN=", "/XX=1", "/CN=a/CN=b", "/=a"}) {
        enrol::Subject t;
        EXPECT_FALSE(enrol::ParseSubjectText(bad, t)) << bad;
    }
    // In order: empty text, a type that is not taken, an empty value, a trailing comma, and an
    // empty entry between two commas.
    for (const char* bad : {"", "ip:1.2.3.4", "email:", "dns:a,", "dns:a,,dns:b"}) {
        enrol::Subject t;
        EXPECT_FALSE(enrol::ParseSanText(bad, t)) << bad;
    }
}

// ---- on the soft token ----------------------------------------------------------------

class EnrolTokenTest : public ::testing::Test {
protected:
    // Insert() and the Ctl() calls write the same slot as the text "1", so the two have to change
    // together.
    static constexpr unsigned long kSlot = 1;

    // Makes only the empty slots. A test then calls Insert(), Bind() and, where it needs the keys,
    // Login(), in that order. These steps are left to the test because token options, module
    // library and login differ between tests.
    void SetUp() override {
        dir_ = std::make_unique<test::SimTokenDir>();
        ASSERT_EQ(dir_->Ctl({"init", "--slots", "2"}).exitCode, 0);
    }
    // The extra options go after the fixed ones. The offers test calls this repeatedly for the
    // same slot, to put in a new token with other RSA limits.
    void Insert(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{"insert", "1", "--new", "--label", "Enrol Token"};
        args.insert(args.end(), extra.begin(), extra.end());
        const CmdResult r = dir_->Ctl(args);
        // A fatal assertion leaves only this helper and not the test that called it. Callers
        // therefore wrap the call in ASSERT_NO_FATAL_FAILURE; the same goes for Bind() and
        // Login().
        ASSERT_EQ(r.exitCode, 0) << Describe(r);
    }
    // The model runs on the process's slot manager, as in the program.
    void Bind() {
        // The binding has to exist before the slot manager is initialised, and the slot can be
        // looked up only after that.
        binding_ = std::make_unique<coretest::ScopedBinding>();
        ASSERT_TRUE(binding_->ok());
        ASSERT_TRUE(GetMgr_SlotMgr()->Initialize());
        slot_ = GetMgr_SlotMgr()->GetSlot(kSlot);
        ASSERT_NE(slot_, nullptr);
    }
    // Undoes Bind() in reverse: the manager is finalised while the binding still exists, and slot_
    // is cleared because it came from that manager. It has to stand a second call, or one without
    // Bind(): the offers test unbinds in its loop, and TearDown() then does so again.
    void Unbind() {
        GetMgr_SlotMgr()->Finalize();
        binding_.reset();
        slot_ = nullptr;
    }
    void Login() { ASSERT_EQ(slot_->LoginUser(reinterpret_cast<const unsigned char*>(kPin), 6), CKR_OK); }
    void TearDown() override {
        // Comes before the directory is released, so the manager is finalised while the token's
        // files are still there.
        Unbind();
        dir_.reset();
    }
    enrol::GeneratedPair Generate(enrol::KeyType type, const std::string& label) {
        enrol::KeyPairRequest req;
        req.type = type;
        req.label = label;
        enrol::GeneratedPair pair;
        const enrol::Result r = enrol::SlotGenerateKeyPair(kSlot, req, pair);
        // Not fatal, as the function returns a value. After a failure the caller still gets a
        // pair, so a test that depends on it should check it, for example by the length of its ID.
        EXPECT_TRUE(r.ok()) << enrol::StatusName(r.status) << " " << std::hex << r.rv;
        return pair;
    }
    // Writes the request for the pair and checks it with openssl: the
    // signature verifies, the key is the token's public key object.
    std::string RequestAndCheck(const enrol::Bytes& id, const enrol::Subject& subject, const std::string& name) {
        std::string pem;
        const enrol::Result r = enrol::SlotMakeRequest(kSlot, id, subject, pem);
        EXPECT_TRUE(r.ok()) << enrol::StatusName(r.status) << " " << std::hex << r.rv;
        const std::string path = files_.File(name + ".csr");
        ImportFiles::Write(path, test::Bytes(pem.begin(), pem.end()));
        // A request is signed with the private key that belongs to the public key inside it, so
        // this check shows that the token signed with the matching half of the pair.
        const CmdResult verify = OpenSslCmd({"req", "-in", path, "-verify", "-noout"});
        EXPECT_EQ(verify.exitCode, 0) << Describe(verify);
        // The message is looked for in both streams, so it does not matter which of them openssl
        // writes it to.
        EXPECT_NE((verify.out + verify.err).find("verify OK"), std::string::npos) << Describe(verify);
        // The request's key is the token's public key object.
        CK_SESSION_HANDLE session = 0;
        EXPECT_EQ(slot_->GetSessionHandle(&session), CKR_OK);
        const enrol::Bytes requestKey = PublicBytes(RequestKey(path));
        // Needed before the comparison below: both helpers return empty bytes on failure, and two
        // failures would compare as equal.
        EXPECT_FALSE(requestKey.empty());
        EXPECT_EQ(requestKey, TokenPublicBytes(p11Func, session, id));
        return path;
    }

    ImportFiles files_;
    std::unique_ptr<test::SimTokenDir> dir_;
    std::unique_ptr<coretest::ScopedBinding> binding_;
    CMgr_Slot* slot_ = nullptr;
};

TEST_F(EnrolTokenTest, OffersFollowTheTokensMechanismsAndRsaSizes) {
    struct Case {
        std::vector<std::string> insert;
        std::vector<std::string> offered;
    };
    // The first row is the token without options, whose largest RSA key is 2048 bits. The others
    // move the limits: with minimum and maximum both 3072, only rsa:3072 is left of the RSA types.
    // The EC types are offered in each row, since the RSA limits don't touch them.
    for (const Case& c : {Case{{}, {"rsa:2048", "ec:p256", "ec:p384"}},
                          Case{{"--rsa-max", "4096"}, {"rsa:2048", "rsa:3072", "rsa:4096", "ec:p256", "ec:p384"}},
                          Case{{"--rsa-min", "3072", "--rsa-max", "3072"}, {"rsa:3072", "ec:p256", "ec:p384"}}}) {
        ASSERT_NO_FATAL_FAILURE(Insert(c.insert));
        ASSERT_NO_FATAL_FAILURE(Bind());
        std::vector<std::string> offered;
        // The returned list also holds types the token does not take, marked by the flag, so it
        // has to be filtered before comparing.
        for (const enrol::KeyOffer& o : enrol::SlotKeyOffers(kSlot))
            if (o.offered) offered.push_back(o.spec.name);
        EXPECT_EQ(offered, c.offered) << c.insert.size();
        // The next row puts in another token, and binding anew makes the manager start afresh with
        // it.
        Unbind();
    }
}

TEST_F(EnrolTokenTest, GeneratedPairsAreUnextractableAndTheirRequestsVerify) {
    // The default limit of 2048 bits would refuse the Rsa3072 pair in the loop below.
    ASSERT_NO_FATAL_FAILURE(Insert({"--rsa-max", "3072"}));
    ASSERT_NO_FATAL_FAILURE(Bind());
    ASSERT_NO_FATAL_FAILURE(Login());
    enrol::Subject subject;
    subject.commonName = "Alice";
    subject.organization = "Example";
    subject.country = "DE";
    subject.sanEmails = {"alice@example.org"};
    subject.sanDns = {"alice.example.org"};
    for (enrol::KeyType type : {enrol::KeyType::Rsa2048, enrol::KeyType::Rsa3072, enrol::KeyType::EcP256,
                                enrol::KeyType::EcP384}) {
        const enrol::KeySpec& spec = enrol::SpecOf(type);
        SCOPED_TRACE(spec.name);
        const enrol::GeneratedPair pair = Generate(type, std::string("gen ") + spec.name);
        // 20 bytes is the length of a SHA-1 digest. Generate() leaves the ID choice at its
        // default, and further down the ID is compared with the digest itself.
        ASSERT_EQ(pair.id.size(), 20u);
        const std::string idHex = Hex(pair.id);

        // What the token says of the private key.
        CK_FUNCTION_LIST* fn = p11Func;
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(slot_->GetSessionHandle(&session), CKR_OK);
        // The variables start with the opposite of the expected values, so an attribute the token
        // did not fill in fails the check instead of passing by chance.
        CK_BBOOL sensitive = 0, extractable = 1, priv = 0, sign = 0, token = 0, verify = 0;
        CK_ATTRIBUTE flags[] = {{CKA_SENSITIVE, &sensitive, 1}, {CKA_EXTRACTABLE, &extractable, 1},
                                {CKA_PRIVATE, &priv, 1},       {CKA_SIGN, &sign, 1},
                                {CKA_TOKEN, &token, 1}};
        ASSERT_EQ(fn->C_GetAttributeValue(session, pair.privateKey, flags, 5), CKR_OK);
        EXPECT_EQ(sensitive, CK_TRUE);
        EXPECT_EQ(extractable, CK_FALSE);
        EXPECT_EQ(priv, CK_TRUE);
        EXPECT_EQ(sign, CK_TRUE);
        EXPECT_EQ(token, CK_TRUE);
        CK_ATTRIBUTE v = {CKA_VERIFY, &verify, 1};
        ASSERT_EQ(fn->C_GetAttributeValue(session, pair.publicKey, &v, 1), CKR_OK);
        EXPECT_EQ(verify, CK_TRUE);
        // The private value cannot be read.
        CK_ATTRIBUTE secret = {spec.ec ? CKA_VALUE : CKA_PRIVATE_EXPONENT, nullptr, 0};
        // With a null buffer this call would normally just tell the length. For a sensitive
        // attribute even that is refused: the token has to return the error and also mark the
        // length as unavailable.
        EXPECT_EQ(fn->C_GetAttributeValue(session, pair.privateKey, &secret, 1), CKR_ATTRIBUTE_SENSITIVE);
        EXPECT_EQ(secret.ulValueLen, CK_UNAVAILABLE_INFORMATION);

        // The name is built from type and size, giving "req-rsa2048" or "req-ec256", so each pair
        // has its own file and the colon of spec.name stays out of the path.
        const std::string csr = RequestAndCheck(pair.id, subject, std::string("req-") + (spec.ec ? "ec" : "rsa") +
                                                                      std::to_string(spec.bits));
        // The identifier is the SHA-1 of the public key.
        EXPECT_EQ(pair.id, Sha1(PublicBytes(RequestKey(csr))));
        const CmdResult text = OpenSslCmd({"req", "-in", csr, "-noout", "-text"});
        // Compares with openssl's own layout, including the spaces around "=" and the order C, O,
        // CN, which differs from the order in which the fields were set above.
        EXPECT_NE(text.out.find("Subject: C = DE, O = Example, CN = Alice"), std::string::npos) << text.out;
        EXPECT_NE(text.out.find("email:alice@example.org, DNS:alice.example.org"), std::string::npos) << text.out;
        // Both curves are expected to sign with SHA-256, P-384 included.
        EXPECT_NE(text.out.find(spec.ec ? "ecdsa-with-SHA256" : "sha256WithRSAEncryption"), std::string::npos);
        // A signature of the new key (pkcs11-tool) verifies with the request's key.
        const std::string reqPub = files_.File("req-key.pem");
        // The key is taken from the request and not from the token, so the check below ties three
        // things together: the ID on the token, the key that signs under it, and the key a CA
        // would see.
        ImportFiles::OpenSsl({"req", "-in", csr, "-pubkey", "-noout", "-out", reqPub});
        test::ExpectToolSignatureVerifies(files_, test::SimTokenLibraryPath(), kSlot, kPin, idHex, reqPub, spec.ec);
    }
}

TEST_F(EnrolTokenTest, CertificateFromALocalCaJoinsThePairsGroup) {
    ASSERT_NO_FATAL_FAILURE(Insert());
    ASSERT_NO_FATAL_FAILURE(Bind());
    ASSERT_NO_FATAL_FAILURE(Login());
    // The CA lives in plain openssl files and not on the token. Its organisation, "Local CA Org",
    // turns up again in the name of the object group checked below.
    const std::string caKey = files_.Key("ca", "rsa:2048");
    const std::string caCert = files_.SelfSigned("ca", caKey, "/CN=Local CA/O=Local CA Org");
    // `given` matters only with IdChoice::Given. Code that treated its three bytes 42 00 17 as a C
    // string would keep just the first one.
    struct Case {
        enrol::KeyType type;
        enrol::IdChoice idChoice;
        enrol::Bytes given;
    };
    // The given ID holds a zero byte: the certificate must get it whole.
    for (const Case& c : {Case{enrol::KeyType::Rsa2048, enrol::IdChoice::PublicKeySha1, {}},
                          Case{enrol::KeyType::EcP256, enrol::IdChoice::PublicKeySha1, {}},
                          Case{enrol::KeyType::EcP384, enrol::IdChoice::FreshUuid, {}},
                          Case{enrol::KeyType::Rsa2048, enrol::IdChoice::Given, {0x42, 0x00, 0x17}}}) {
        const enrol::KeySpec& spec = enrol::SpecOf(c.type);
        SCOPED_TRACE(std::string(spec.name) + " id choice " + std::to_string(static_cast<int>(c.idChoice)));
        enrol::KeyPairRequest req;
        req.type = c.type;
        req.label = "pair";
        req.idChoice = c.idChoice;
        req.id = c.given;
        enrol::GeneratedPair pair;
        ASSERT_TRUE(enrol::SlotGenerateKeyPair(kSlot, req, pair).ok());
        if (c.idChoice == enrol::IdChoice::Given) {
            EXPECT_EQ(pair.id, c.given);
        }
        if (c.idChoice == enrol::IdChoice::FreshUuid) {
            EXPECT_EQ(pair.id.size(), 36u);
        }
        // Two rows use rsa:2048, and the pairs of earlier rows stay on the token. The number of
        // the ID choice keeps the names apart, so the group lookup below can't hit the wrong row's
        // certificate.
        const std::string cn = std::string("Holder ") + spec.name + " " + std::to_string(static_cast<int>(c.idChoice));
        enrol::Subject subject;
        subject.commonName = cn;
        // The request and the certificate use the same file names in each row and are overwritten,
        // so they must be used up before the next row begins.
        const std::string csr = RequestAndCheck(pair.id, subject, "ca-req");
        const std::string cert = files_.File("issued.cer");
        ImportFiles::OpenSsl({"x509", "-req", "-in", csr, "-CA", caCert, "-CAkey", caKey, "-CAcreateserial", "-days",
                              "30", "-sha256", "-out", cert});

        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(slot_->GetSessionHandle(&session), CKR_OK);
        // The test does not pass the pair's ID, so the import has to work out for itself which
        // pair the certificate belongs to.
        const ImportOutcome outcome = RunImport(p11Func, kSlot, cert, "", ReadTokenCertValues(p11Func, session), nullptr);
        ASSERT_EQ(outcome.result, 0u) << outcome.message;
        TokenContent content;
        // Read after the import, so the groups are built from what is now on the token.
        ASSERT_TRUE(ReadTokenContent(slot_, content));
        bool found = false;
        for (const ObjectGroup& g : BuildObjectGroups(content).groups) {
            // The group's name is made of the holder's common name and the issuer's organisation,
            // for example "Holder ec:p256 ...'s Local CA Org ID".
            if (g.name != cn + "'s Local CA Org ID") continue;
            found = true;
            // A multiset keeps duplicates, so a second certificate or key in the group makes the
            // comparison fail; a set would hide it.
            std::multiset<CK_OBJECT_CLASS> classes;
            for (const MGR_P11_OBJ& m : g.members) {
                classes.insert(m.objClass);
                EXPECT_EQ(m.id, pair.id) << m.label;
            }
            EXPECT_EQ(classes, (std::multiset<CK_OBJECT_CLASS>{CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}));
        }
        // Without this check a missing group would pass unnoticed, because the checks in the loop
        // would never run.
        EXPECT_TRUE(found);
    }
}

TEST_F(EnrolTokenTest, RefusedTypesSayWhatTheTokenTakes) {
    ASSERT_NO_FATAL_FAILURE(Insert());
    ASSERT_NO_FATAL_FAILURE(Bind());
    ASSERT_NO_FATAL_FAILURE(Login());
    // Both sizes lie above the 2048-bit limit of a token inserted without options.
    for (enrol::KeyType type : {enrol::KeyType::Rsa3072, enrol::KeyType::Rsa4096}) {
        enrol::KeyPairRequest req;
        req.type = type;
        req.label = "too big";
        enrol::GeneratedPair pair;
        const enrol::Result r = enrol::SlotGenerateKeyPair(kSlot, req, pair);
        EXPECT_EQ(r.status, enrol::Status::NotOffered);
        const enrol::KeySpec& spec = enrol::SpecOf(type);
        // The message is put together from two sources: the key specification gives the refused
        // name, and the slot's offers lead to the second line with the size range.
        const std::string text = enrol::ResultMessage(r, &spec, enrol::SlotKeyOffers(kSlot));
        EXPECT_EQ(text, std::string("The token cannot generate this key type or size: ") + spec.name +
                            "\nThe token takes RSA keys of 1024 to 2048 bits.");
    }
    // A curve the token turns down at generation time.
    ASSERT_EQ(dir_->Ctl({"fail", "1", "C_GenerateKeyPair", "0x140"}).exitCode, 0);
    enrol::KeyPairRequest req;
    req.type = enrol::KeyType::EcP384;
    req.label = "curve";
    enrol::GeneratedPair pair;
    // ec:p384 is among this token's offers, so the request gets past that check and the refusal
    // comes from C_GenerateKeyPair. The token's answer 0x140 must still end in the same status as
    // a type that was not offered at all.
    EXPECT_EQ(enrol::SlotGenerateKeyPair(kSlot, req, pair).status, enrol::Status::NotOffered);
    // Nothing was left behind by the refusals.
    TokenContent content;
    ASSERT_TRUE(ReadTokenContent(slot_, content));
    EXPECT_TRUE(content.objects.empty());
}

TEST_F(EnrolTokenTest, LoginAndIdentifierChecks) {
    ASSERT_NO_FATAL_FAILURE(Insert());
    ASSERT_NO_FATAL_FAILURE(Bind());
    enrol::KeyPairRequest req;
    req.type = enrol::KeyType::EcP256;
    req.label = "x";
    enrol::GeneratedPair pair;
    // The request itself is complete and its type is offered, so the missing login is the one
    // reason left for refusing it.
    EXPECT_EQ(enrol::SlotGenerateKeyPair(kSlot, req, pair).status, enrol::Status::NotLoggedIn);
    ASSERT_NO_FATAL_FAILURE(Login());
    req.idChoice = enrol::IdChoice::Given;
    req.id = {0xAB, 0xCD};
    ASSERT_TRUE(enrol::SlotGenerateKeyPair(kSlot, req, pair).ok());
    // The very same request a second time: the ID now belongs to the first pair, and a second pair
    // under it would make lookups by ID ambiguous.
    EXPECT_EQ(enrol::SlotGenerateKeyPair(kSlot, req, pair).status, enrol::Status::IdInUse);
    // The ID is still in use, yet the expected status is BadInput and not IdInUse, so the label is
    // checked before the token is searched for the ID.
    req.label.clear();
    EXPECT_EQ(enrol::SlotGenerateKeyPair(kSlot, req, pair).status, enrol::Status::BadInput);
    std::string pem;
    enrol::Subject s;
    s.commonName = "x";
    // Subject and login are fine here, so the unknown ID alone decides the status.
    EXPECT_EQ(enrol::SlotMakeRequest(kSlot, {0x01}, s, pem).status, enrol::Status::KeyNotFound);
    // Now the key exists and the subject is empty. In the next call the common name is valid and
    // only the space in the DNS name is wrong.
    EXPECT_EQ(enrol::SlotMakeRequest(kSlot, {0xAB, 0xCD}, enrol::Subject(), pem).status, enrol::Status::BadInput);
    s.sanDns = {"bad name"};
    EXPECT_EQ(enrol::SlotMakeRequest(kSlot, {0xAB, 0xCD}, s, pem).status, enrol::Status::BadInput);
}

TEST_F(EnrolTokenTest, ATokenRemovedDuringGenerationOrSigningIsReportedAsRemoved) {
    ASSERT_NO_FATAL_FAILURE(Insert());
    ASSERT_NO_FATAL_FAILURE(Bind());
    ASSERT_NO_FATAL_FAILURE(Login());
    // Made before a failure is set, so the two signing rows have a working key and can fail only
    // at the call they name.
    const enrol::GeneratedPair pair = Generate(enrol::KeyType::EcP256, "kept");
    enrol::Subject s;
    s.commonName = "x";
    std::string pem;
    // `generate` chooses which operation reaches the failing call: a key pair for
    // C_GenerateKeyPair, a request for C_Sign and C_SignInit. The latter two are separate rows
    // because a card can disappear between them.
    struct Case {
        const char* call;
        bool generate;
    };
    // The token answers as a pulled-out device would.
    for (const Case& c : {Case{"C_GenerateKeyPair", true}, Case{"C_Sign", false}, Case{"C_SignInit", false}}) {
        SCOPED_TRACE(c.call);
        ASSERT_EQ(dir_->Ctl({"fail", "1", c.call, "CKR_DEVICE_REMOVED"}).exitCode, 0);
        enrol::Result r;
        if (c.generate) {
            enrol::KeyPairRequest req;
            req.type = enrol::KeyType::Rsa2048;
            req.label = "lost";
            enrol::GeneratedPair lost;
            r = enrol::SlotGenerateKeyPair(kSlot, req, lost);
        } else {
            r = enrol::SlotMakeRequest(kSlot, pair.id, s, pem);
        }
        EXPECT_EQ(r.status, enrol::Status::TokenRemoved);
        EXPECT_EQ(enrol::ResultMessage(r, nullptr, {}), "Token is removed!");
        // Brings the slot back to a logged-in state, so the next row, and the real removal after
        // the loop, do not stop at a missing login.
        ASSERT_NO_FATAL_FAILURE(Login());
    }
    // The token really taken out after the login: the session is gone.
    ASSERT_EQ(dir_->Ctl({"remove", "1"}).exitCode, 0);
    enrol::Result r = enrol::SlotMakeRequest(kSlot, pair.id, s, pem);
    EXPECT_EQ(r.status, enrol::Status::TokenRemoved);
    enrol::KeyPairRequest req;
    req.type = enrol::KeyType::EcP256;
    req.label = "gone";
    enrol::GeneratedPair gone;
    r = enrol::SlotGenerateKeyPair(kSlot, req, gone);
    EXPECT_EQ(r.status, enrol::Status::TokenRemoved);
    // The same string went through both signing rows and the request after the removal, so it
    // shows that a failed request hands out no partial text.
    EXPECT_TRUE(pem.empty());
}

// A key generation or a request's signature can take many seconds on a card.
// Meanwhile the slot manager's lock stays free for the window and the watcher.
TEST_F(EnrolTokenTest, GenerationAndSigningWaitWithoutTheSlotManagersLock) {
    // Has to be set before Bind(), so that the slot manager works with the wrapping module, whose
    // calls the test can hold back.
    test::ScopedEnv library("KEYDESK_TOKEN_LIBRARY", WRAP_MODULE);
    WrapLongCalls calls(WRAP_MODULE);
    ASSERT_TRUE(calls.ok());
    ASSERT_NO_FATAL_FAILURE(Insert());
    ASSERT_NO_FATAL_FAILURE(Bind());
    ASSERT_NO_FATAL_FAILURE(Login());
    // Generated before the first Hold(true); otherwise this call would itself be held, with nobody
    // to let it go.
    const enrol::GeneratedPair pair = Generate(enrol::KeyType::EcP256, "kept");
    enrol::Subject subject;
    subject.commonName = "Held";
    for (const char* call : {"C_GenerateKeyPair", "C_Sign"}) {
        SCOPED_TRACE(call);
        const bool generate = std::string(call) == "C_GenerateKeyPair";
        // Switched on before the thread starts, or the call could run through before the test gets
        // to look at it.
        calls.Hold(true);
        enrol::Result r;
        enrol::GeneratedPair generated;
        std::string pem;
        // The operation blocks inside the module until Hold(false), so it needs its own thread.
        // The lambda refers to variables of this loop pass, which is fine because the thread is
        // joined before they go out of scope.
        std::thread worker([&] {
            if (generate) {
                enrol::KeyPairRequest req;
                req.type = enrol::KeyType::EcP256;
                req.label = "held";
                r = enrol::SlotGenerateKeyPair(kSlot, req, generated);
            } else {
                r = enrol::SlotMakeRequest(kSlot, pair.id, subject, pem);
            }
        });
        // The lock is tried only once the call is known to be inside the module; earlier it might
        // be free simply because nothing had started. It is EXPECT and not ASSERT because leaving
        // here would destroy a thread that has not been joined, which ends the whole process.
        EXPECT_TRUE(calls.WaitInside(30000));
        // The lock is taken on a second thread, so a lock that is held shows up as a timeout and
        // does not hang the test before it can release the call.
        auto took = std::async(std::launch::async, [] {
            auto guard = GetMgr_SlotMgr()->Lock();
            return true;
        });
        EXPECT_EQ(took.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "the slot manager's lock is held across the token's work";
        // Still inside after the lock was obtained: this proves that the two overlapped, and that
        // the lock was not simply freed by the end of the call.
        EXPECT_EQ(calls.Inside(), 1) << "the call ended before the lock was taken";
        calls.Hold(false);
        // The join must come after Hold(false), or it would wait for ever, and before the results
        // are read, since the worker writes them without a lock.
        worker.join();
        EXPECT_TRUE(r.ok()) << enrol::StatusName(r.status) << " " << std::hex << r.rv;
        // Just one of the two outputs may be filled: the pair's ID after a generation, the request
        // text after a signature.
        EXPECT_EQ(generate, !generated.id.empty());
        EXPECT_EQ(generate, pem.empty());
    }
}

// ---- on SoftHSM2, through the function list -------------------------------------------

TEST(EnrolSoftHsm, GeneratesAndSignsRequestsOnAModuleWithoutVendorTable) {
    // Declared first and so destroyed last, after the session and the module that use it.
    test::SoftHsmToken token;
    ASSERT_TRUE(token.ok()) << token.error();
    test::P11Module module(test::SoftHsmLibraryPath());
    ASSERT_TRUE(module.ok()) << module.error();
    test::P11Session session(module, token.slot());
    ASSERT_TRUE(session.ok());
    ASSERT_EQ(session.Login(CKU_USER, token.userPin()), CKR_OK);
    ImportFiles files;

    std::vector<std::string> offered;
    // From here on the test uses the enrolment functions that take a function list, a session and
    // a slot, so no slot manager is involved.
    for (const enrol::KeyOffer& o : enrol::ReadKeyOffers(module.fn(), token.slot()))
        if (o.offered) offered.push_back(o.spec.name);
    EXPECT_EQ(offered, (std::vector<std::string>{"rsa:2048", "rsa:3072", "rsa:4096", "ec:p256", "ec:p384"}));

    enrol::Subject subject;
    subject.commonName = "Softhsm Holder";
    subject.sanDns = {"hsm.example.org"};
    for (enrol::KeyType type : {enrol::KeyType::Rsa2048, enrol::KeyType::EcP256, enrol::KeyType::EcP384}) {
        const enrol::KeySpec& spec = enrol::SpecOf(type);
        SCOPED_TRACE(spec.name);
        enrol::KeyPairRequest req;
        req.type = type;
        req.label = std::string("hsm ") + spec.name;
        enrol::GeneratedPair pair;
        const enrol::Result g = enrol::GenerateKeyPair(module.fn(), session.handle(), token.slot(), req, pair);
        ASSERT_TRUE(g.ok()) << enrol::StatusName(g.status) << " " << std::hex << g.rv;
        test::AttributeValue extractable = test::GetAttribute(session, pair.privateKey, CKA_EXTRACTABLE);
        ASSERT_TRUE(extractable.ok());
        EXPECT_FALSE(extractable.AsBool());

        std::string pem;
        const enrol::Result r = enrol::MakeRequest(module.fn(), session.handle(), token.slot(), pair.id, subject, pem);
        ASSERT_TRUE(r.ok()) << enrol::StatusName(r.status) << " " << std::hex << r.rv;
        const std::string csr = files.File(std::string("hsm-") + (spec.ec ? "ec" : "rsa") + std::to_string(spec.bits) + ".csr");
        ImportFiles::Write(csr, test::Bytes(pem.begin(), pem.end()));
        const CmdResult verify = OpenSslCmd({"req", "-in", csr, "-verify", "-noout"});
        EXPECT_EQ(verify.exitCode, 0) << Describe(verify);
        // The request's key is the module's public key object.
        enrol::PublicKeyObject key;
        // Reads the public key back with the enrolment code's own functions, in addition to
        // TokenPublicBytes(), so these are checked against openssl as well.
        ASSERT_TRUE(enrol::FindKeyPair(module.fn(), session.handle(), pair.id, key).ok());
        enrol::Bytes spki;
        ASSERT_TRUE(enrol::ReadPublicKeyDer(module.fn(), session.handle(), key, spki).ok());
        const test::Bytes requestKey = RequestKey(csr);
        EXPECT_EQ(PublicBytes(requestKey), TokenPublicBytes(module.fn(), session.handle(), pair.id));
        // Stricter than the line above: it compares the whole DER structure, including the
        // algorithm and curve identifiers, and not just the modulus or the point.
        EXPECT_EQ(requestKey, test::Bytes(spki.begin(), spki.end()));
        EXPECT_EQ(pair.id, Sha1(PublicBytes(requestKey)));
        // The .pub.pem file was written by RequestKey() a few lines above, so that call has to
        // stay in front of this one.
        test::ExpectToolSignatureVerifies(files, test::SoftHsmLibraryPath(), token.slot(), token.userPin(), Hex(pair.id),
                                          csr + ".pub.pem", spec.ec);
    }
}

// ---- certificate details --------------------------------------------------------------

// The line of `openssl x509 -text` after the one that holds `heading`.
std::string LineAfter(const std::string& text, const std::string& heading) {
    const std::size_t at = text.find(heading);
    // An extension the certificate does not have gives "", which is also what the details are
    // expected to hold for it.
    if (at == std::string::npos) return "";
    const std::size_t start = text.find('\n', at) + 1;
    std::string line = text.substr(start, text.find('\n', start) - start);
    // Removes openssl's indentation. For "X509v3 Key Usage: critical" the result is the list on
    // the next line, "Digital Signature, Key Encipherment"; the word "critical" stays on the
    // heading line and is left out.
    line.erase(0, line.find_first_not_of(' '));
    return line;
}

// Returns the rest of the line after the first place where the prefix stands, or "" when it is
// missing. The prefix has to match openssl's spacing exactly, such as the blank before the colon
// in "Not After : ".
std::string LineValue(const std::string& text, const std::string& prefix) {
    const std::size_t at = text.find(prefix);
    if (at == std::string::npos) return "";
    const std::size_t start = at + prefix.size();
    return text.substr(start, text.find('\n', start) - start);
}

TEST(CertDetailsTest, AgreeWithOpensslX509Text) {
    ImportFiles files;
    struct Case {
        const char* name;
        const char* key;
        const char* subject;
        std::vector<std::string> extensions;
        // Written out by hand, because KeyText() has its own wording, such as "EC P-256 (256
        // bits)", that does not occur in openssl's text.
        const char* keyText;
    };
    // The rows differ in what they leave out: "rsa-bare" has neither a common name nor added
    // extensions, so its usage and alternative name fields must come out empty.
    const std::vector<Case> cases = {
        {"rsa-full", "rsa:2048", "/CN=Alice/O=Example CA/C=DE",
         {"keyUsage=critical,digitalSignature,keyEncipherment", "extendedKeyUsage=serverAuth,emailProtection",
          "subjectAltName=DNS:host.example,email:a@b.example,IP:10.0.0.1"},
         "RSA (2048 bits)"},
        {"rsa-bare", "rsa:3072", "/O=Only Org", {}, "RSA (3072 bits)"},
        {"ec256", "ec:prime256v1", "/CN=Eve/OU=Unit",
         {"keyUsage=digitalSignature", "subjectAltName=email:eve@example.org"}, "EC P-256 (256 bits)"},
        {"ec384", "ec:secp384r1", "/CN=Mallory", {"extendedKeyUsage=clientAuth,codeSigning"}, "EC P-384 (384 bits)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = files.Key(c.name, c.key);
        const std::string cert = files.File(std::string(c.name) + ".pem");
        std::vector<std::string> args{"req", "-x509", "-key", key, "-subj", c.subject, "-days", "30", "-out", cert};
        // Each extension needs an -addext of its own in front of it.
        for (const std::string& e : c.extensions) args.insert(args.end(), {"-addext", e});
        ImportFiles::OpenSsl(args);
        const std::string der = files.ToDer(cert);
        CertDetails d;
        ASSERT_TRUE(ReadCertDetails(ImportFiles::Read(der), d, std::time(nullptr)));
        const std::string text = OpenSslCmd({"x509", "-in", cert, "-noout", "-text"}).out;
        EXPECT_EQ(d.subject, LineValue(text, "Subject: "));
        EXPECT_EQ(d.issuer, LineValue(text, "Issuer: "));
        EXPECT_EQ(d.notBefore, LineValue(text, "Not Before: "));
        EXPECT_EQ(d.notAfter, LineValue(text, "Not After : "));
        EXPECT_TRUE(d.validNow);
        EXPECT_EQ(KeyText(d), c.keyText);
        // Checks the bare number against openssl, as the key text above was compared only with a
        // value from the table.
        EXPECT_NE(text.find("Public-Key: (" + std::to_string(d.keyBits) + " bit)"), std::string::npos);
        EXPECT_EQ(d.keyUsage, LineAfter(text, "X509v3 Key Usage:"));
        EXPECT_EQ(d.extendedKeyUsage, LineAfter(text, "X509v3 Extended Key Usage:"));
        EXPECT_EQ(d.subjectAltNames, LineAfter(text, "X509v3 Subject Alternative Name:"));
        std::string serial = d.serial;
        // The details separate the serial's bytes with colons and openssl -serial does not, so the
        // colons go before comparing.
        serial.erase(std::remove(serial.begin(), serial.end(), ':'), serial.end());
        // 7 is the length of "serial="; cutting the output there plus the serial's length drops
        // the line break at the end.
        EXPECT_EQ("serial=" + serial, OpenSslCmd({"x509", "-in", cert, "-noout", "-serial"}).out.substr(0, 7 + serial.size()));
        EXPECT_EQ("sha1 Fingerprint=" + d.sha1 + "\n", OpenSslCmd({"x509", "-in", cert, "-noout", "-fingerprint", "-sha1"}).out);
        EXPECT_EQ("sha256 Fingerprint=" + d.sha256 + "\n",
                  OpenSslCmd({"x509", "-in", cert, "-noout", "-fingerprint", "-sha256"}).out);
        // Outside the validity period it is not valid now.
        ASSERT_TRUE(ReadCertDetails(ImportFiles::Read(der), d, std::time(nullptr) + 40L * 24 * 3600));
        // The certificate runs for 30 days from now, so 40 days ahead lies after its end. Reading
        // must still succeed: being expired is a property of the certificate and not an error.
        EXPECT_FALSE(d.validNow);
        // One day back lies before the start of validity, so both ends of the period are tested.
        // The same object is filled again, so the flag has to be set anew on each read.
        ASSERT_TRUE(ReadCertDetails(ImportFiles::Read(der), d, std::time(nullptr) - 24L * 3600));
        EXPECT_FALSE(d.validNow);
    }
    CertDetails d;
    // Bytes that don't form a certificate, and empty input, must be answered with false.
    EXPECT_FALSE(ReadCertDetails({0x30, 0x03, 0x02, 0x01, 0x01}, d, std::time(nullptr)));
    EXPECT_FALSE(ReadCertDetails({}, d, std::time(nullptr)));
}

}  // namespace
