// simtokenctl import with the files a token owner has: PKCS#12 in current
// and legacy ciphers, PEM and DER certificates and keys; what lands on the
// token is checked through the module.
#include "simtoken_fixture.h"
#include "verify.h"

namespace keydesk::test {
namespace {

// simtokenctl does the importing and the module does the checking, so each test here calls Load()
// itself before it opens a session or reads PinTries.
class SimTokenImport : public SimTokenTest {
protected:
    // A failed ASSERT inside Setup() returns only from Setup(); the macro passes the failure on,
    // and googletest then skips the test body.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(Setup(1, {1})); }
};

TEST_F(SimTokenImport, FileKindsTable) {
    KeyFiles rsa = certs_.MakeRsa("r", "Import RSA");
    KeyFiles ec = certs_.MakeEc("e", "Import EC");
    const std::string modern = certs_.MakeP12(rsa, "modern", "s3cret");
    const std::string legacy = certs_.MakeP12(rsa, "legacy", "s3cret", true);
    const std::string ecP12 = certs_.MakeP12(ec, "ecp12", "pw");
    const std::string empty = certs_.MakeP12(ec, "empty", "");
    struct Case {
        const char* what;
        std::vector<std::string> source;
        // Source of the expected certificate: its certDer is compared with the token's CKA_VALUE,
        // whichever file format the row imports.
        const KeyFiles* keys;
        bool withKey;
        CK_KEY_TYPE keyType;
    } cases[] = {
        {"PKCS#12, current ciphers", {"--p12", modern, "--password", "s3cret"}, &rsa, true, CKK_RSA},
        {"PKCS#12, legacy RC2", {"--p12", legacy, "--password", "s3cret"}, &rsa, true, CKK_RSA},
        {"PKCS#12, EC key", {"--p12", ecP12, "--password", "pw"}, &ec, true, CKK_EC},
        {"PKCS#12, empty password", {"--p12", empty, "--password", ""}, &ec, true, CKK_EC},
        {"PEM certificate and key", {"--cert", rsa.certPem, "--key", rsa.keyPem}, &rsa, true, CKK_RSA},
        {"DER certificate and key", {"--cert", ec.certDer, "--key", ec.keyDer}, &ec, true, CKK_EC},
        {"certificate alone", {"--cert", rsa.certDer}, &rsa, false, CKK_RSA},
    };
    // The module is loaded and the session opened before the imports, so the rows also show that a
    // running module sees what another process writes.
    ASSERT_NO_FATAL_FAILURE(Load());
    P11Session s(module(), 1);
    ASSERT_EQ(CKR_OK, s.Login(CKU_USER, kUserPin));
    int n = 0;
    for (const auto& c : cases) {
        // Rows reuse the same key files, so a separate id per row keeps the searches below from
        // matching earlier imports. The text is hexadecimal: the first row gets "70", the seventh
        // "76". An eleventh row would get "710", which is no longer two digits.
        const std::string id = "7" + std::to_string(n++);
        std::vector<std::string> args{"import", "1", "--pin", kUserPin, "--label", c.what, "--id", id};
        args.insert(args.end(), c.source.begin(), c.source.end());
        CmdResult r = CtlRaw(args);
        ASSERT_EQ(0, r.exitCode) << c.what << ": " << Describe(r);
        auto objs = s.FindObjects(AttributeTemplate().AddBytes(CKA_ID, HexBytes(id)));
        // With a key there are three objects: certificate, public key and private key. A
        // certificate alone leaves just itself; no public key is derived from it.
        EXPECT_EQ(c.withKey ? 3u : 1u, objs.size()) << c.what;
        auto cert = s.FindObjects(AttributeTemplate().AddBytes(CKA_ID, HexBytes(id)).AddULong(CKA_CLASS, CKO_CERTIFICATE));
        ASSERT_EQ(1u, cert.size()) << c.what;
        // CKA_VALUE holds the DER encoding, so for the PEM row this also proves that the import
        // decoded the file.
        const Bytes der = TestCerts::ReadFile(c.keys->certDer);
        EXPECT_EQ(der, GetAttribute(s, cert[0], CKA_VALUE).value) << c.what;
        EXPECT_EQ(c.what, GetAttribute(s, cert[0], CKA_LABEL).AsString());
        if (!c.withKey) continue;
        auto key = s.FindObjects(AttributeTemplate().AddBytes(CKA_ID, HexBytes(id)).AddULong(CKA_CLASS, CKO_PRIVATE_KEY));
        ASSERT_EQ(1u, key.size()) << c.what;
        EXPECT_EQ(c.keyType, GetAttribute(s, key[0], CKA_KEY_TYPE).AsULong()) << c.what;
        // The imported private key is the certificate's: its signature verifies.
        Bytes data = {'i', 'm', 'p'}, sig;
        if (c.keyType == CKK_RSA) {
            ASSERT_EQ(CKR_OK, s.Sign(CKM_SHA256_RSA_PKCS, key[0], data, &sig)) << c.what;
            EXPECT_TRUE(VerifyRsaSha256(der, data, sig)) << c.what;
        } else {
            // CKM_ECDSA signs the bytes it is given, so the hash is made here first.
            // CKM_SHA256_RSA_PKCS above hashes on its own and takes the data whole.
            Bytes hash = Sha256(data);
            ASSERT_EQ(CKR_OK, s.Sign(CKM_ECDSA, key[0], hash, &sig)) << c.what;
            EXPECT_TRUE(VerifyEcdsaRaw(der, hash, sig)) << c.what;
        }
    }
}

TEST_F(SimTokenImport, RefusalsWriteNothing) {
    KeyFiles rsa = certs_.MakeRsa("r", "Refused");
    KeyFiles other = certs_.MakeRsa("o", "Other");
    const std::string p12 = certs_.MakeP12(rsa, "p", "right");
    const std::string garbage = certs_.dir() + "/garbage.der";
    TestCerts::WriteFile(garbage, Bytes(300, 0x42));
    struct Case {
        const char* what;
        std::vector<std::string> args;
    } cases[] = {
        {"wrong password", {"--pin", kUserPin, "--p12", p12, "--password", "wrong"}},
        {"key of another certificate", {"--pin", kUserPin, "--cert", rsa.certPem, "--key", other.keyPem}},
        {"not a certificate", {"--pin", kUserPin, "--cert", garbage}},
        {"missing file", {"--pin", kUserPin, "--cert", certs_.dir() + "/nothing.pem"}},
    };
    // The rows share one token, and it is searched once after the loop, so an object left by any
    // of them fails the test.
    for (const auto& c : cases) {
        std::vector<std::string> args{"import", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        CmdResult r = CtlRaw(args);
        EXPECT_NE(0, r.exitCode) << c.what;
        EXPECT_FALSE(r.err.empty()) << c.what;
        EXPECT_EQ(std::string::npos, (r.out + r.err).find(kUserPin)) << c.what << ": the PIN is printed";
    }
    ASSERT_NO_FATAL_FAILURE(Load());
    P11Session s(module(), 1);
    // The login matters for the search that follows: a private key left behind would stay hidden
    // without it, and the token would look empty.
    ASSERT_EQ(CKR_OK, s.Login(CKU_USER, kUserPin));
    EXPECT_TRUE(s.FindObjects().empty());
}

TEST_F(SimTokenImport, WrongPinIsRefusedAndCounted) {
    KeyFiles rsa = certs_.MakeRsa("r", "Pin Check");
    CmdResult r = CtlRaw({"import", "1", "--pin", kWrongPin, "--cert", rsa.certPem, "--key", rsa.keyPem});
    EXPECT_NE(0, r.exitCode);
    EXPECT_EQ(std::string::npos, (r.out + r.err).find(kWrongPin));
    ASSERT_NO_FATAL_FAILURE(Load());
    // The second counter is the user PIN's, the first the SO PIN's. An import that presented the
    // wrong PIN twice would leave fewer than 9.
    EXPECT_EQ(9, PinTries(1).second);
    P11Session s(module(), 1);
    EXPECT_TRUE(s.FindObjects().empty());
}

TEST_F(SimTokenImport, PinsAndPasswordsComeFromStandardInputOrADescriptor) {
    KeyFiles rsa = certs_.MakeRsa("stdin", "From Stdin");
    std::string p12 = certs_.MakeP12(rsa, "stdin", "p12pass");
    const std::string ctl = SimTokenCtlPath();
    // One line each, in the order the options are listed in --help.
    CmdResult r = RunCommandWithInput({ctl, "import", "1", "--pin-stdin", "--p12", p12, "--password-stdin",
                                       "--label", "viastdin"},
                                      kUserPin + "\np12pass\n");
    ASSERT_EQ(0, r.exitCode) << Describe(r);
    // Descriptor 0 is standard input. The PIN comes without a newline here, so the end of the
    // input must end it too.
    r = RunCommandWithInput({ctl, "import", "1", "--pin-fd", "0", "--cert", rsa.certPem, "--label", "viafd",
                             "--id", "0f"},
                            kUserPin);
    ASSERT_EQ(0, r.exitCode) << Describe(r);
    r = RunCommandWithInput({ctl, "import", "1", "--pin-stdin", "--cert", rsa.certPem}, kWrongPin + "\n");
    EXPECT_EQ(1, r.exitCode) << Describe(r);
    EXPECT_EQ(std::string::npos, (r.out + r.err).find(kWrongPin));
    // The same secret twice is wrong use, and so is a descriptor that is no number.
    r = RunCommandWithInput({ctl, "import", "1", "--pin", kUserPin, "--pin-stdin", "--cert", rsa.certPem},
                            kUserPin + "\n");
    // Exit code 2 stands for wrong use, 1 for the refused PIN above.
    EXPECT_EQ(2, r.exitCode) << Describe(r);
    r = RunCommandWithInput({ctl, "import", "1", "--pin-fd", "x", "--cert", rsa.certPem}, kUserPin);
    EXPECT_EQ(2, r.exitCode) << Describe(r);
    {
        ASSERT_NO_FATAL_FAILURE(Load());
        // Read before the login below, so that login cannot affect the count. The two runs of
        // wrong use must not have used up a try.
        EXPECT_EQ(9, PinTries(1).second);  // the wrong PIN counted
        P11Session s(module(), 1);
        ASSERT_EQ(CKR_OK, s.Login(CKU_USER, kUserPin));
        // The label goes to the certificate and both keys from the PKCS#12 file, hence three; the
        // run with --pin-fd gave a certificate only, hence one.
        EXPECT_EQ(3u, s.FindObjects(AttributeTemplate().AddString(CKA_LABEL, "viastdin")).size());
        EXPECT_EQ(1u, s.FindObjects(AttributeTemplate().AddString(CKA_LABEL, "viafd")).size());
    }
    // insert takes both new PINs the same way.
    const std::string user = "482913", so = "55667788";
    r = RunCommandWithInput({ctl, "insert", "1", "--new", "--user-pin-stdin", "--so-pin-stdin"},
                            user + "\n" + so + "\n");
    ASSERT_EQ(0, r.exitCode) << Describe(r);
    {
        // The earlier session ended with its block, before the token was replaced. The module is
        // not loaded again and must notice the new token by itself.
        P11Session s(module(), 1);
        ASSERT_TRUE(s.ok()) << RvName(s.openResult());
        EXPECT_EQ(CKR_OK, s.Login(CKU_USER, user));
        // PKCS#11 allows one kind of user at a time, so the SO login would be refused while the
        // user is still logged in.
        EXPECT_EQ(CKR_OK, s.Logout());
        EXPECT_EQ(CKR_OK, s.Login(CKU_SO, so));
    }
    CmdResult help = CtlRaw({"--help"});
    for (const char* opt : {"--pin-stdin", "--password-stdin", "--pin-fd", "--user-pin-stdin", "--so-pin-stdin"})
        EXPECT_NE(std::string::npos, help.out.find(opt)) << opt;
}

}  // namespace
}  // namespace keydesk::test
