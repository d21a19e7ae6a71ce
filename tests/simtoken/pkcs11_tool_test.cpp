// Cross-check with a client nobody here wrote: OpenSC's pkcs11-tool lists,
// logs in, reads, writes, deletes and signs through the soft token, and the
// openssl command verifies the signatures.
#include <unistd.h>

#include <cctype>

#include "simtoken_fixture.h"
#include "verify.h"

namespace keydesk::test {
namespace {

// The first word after the first occurrence of key in text.
std::string ValueAfter(const std::string& text, const std::string& key) {
    size_t at = text.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    // Only spaces and tabs are skipped, so a key at the end of its line gives an empty string and
    // not the first word of the next line. For "ID:         11" with key "ID:" the start moves to
    // the first 1, the end stops at the line break, and the result is "11".
    size_t end = at;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    return text.substr(at, end - at);
}

// Each test drives the token through child processes. SetUp prepares two slots with a token in
// slot 1 but does not load the module into this process, so a test that wants to look inside the
// token calls Load() itself, after the commands whose effect it checks.
class SimTokenPkcs11Tool : public SimTokenTest {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so a machine without the tool
        // reports skipped tests, not failed ones.
        if (access(kPkcs11Tool, X_OK) != 0) GTEST_SKIP() << "pkcs11-tool is not installed (Debian package opensc)";
        ASSERT_NO_FATAL_FAILURE(Setup(2, {1}));
    }
    // A failing command is not an assertion here: the caller has to check exitCode, and some tests
    // expect it to be nonzero.
    CmdResult Tool(const std::vector<std::string>& args) { return RunPkcs11Tool(args); }
    // Writes the characters as they are, with no line break or terminator added. The tests sign,
    // hash and encrypt these files, so one extra byte would change the result.
    static void WriteText(const std::string& path, const std::string& text) {
        TestCerts::WriteFile(path, Bytes(text.begin(), text.end()));
    }
};

TEST_F(SimTokenPkcs11Tool, ListsSlotsAndTokens) {
    CmdResult r = Tool({"-L"});
    ASSERT_EQ(0, r.exitCode) << Describe(r);
    // Both reader slots, by their IDs 1 and 2; the token in the first.
    EXPECT_NE(std::string::npos, r.out.find("(0x1)")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("(0x2)")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("token1")) << r.out;
    // Setup(2, {1}) left slot 2 without a token, and the listing must still show that slot.
    EXPECT_NE(std::string::npos, r.out.find("(empty)")) << r.out;
    CmdResult m = Tool({"--slot", "1", "-M"});
    ASSERT_EQ(0, m.exitCode) << Describe(m);
    for (const char* mech : {"RSA-PKCS-KEY-PAIR-GEN", "RSA-PKCS", "RSA-PKCS-OAEP", "SHA256-RSA-PKCS", "ECDSA"})
        EXPECT_NE(std::string::npos, m.out.find(mech)) << mech << "\n" << m.out;
    EXPECT_NE(std::string::npos, m.out.find("keySize={1024,2048}")) << m.out;
}

TEST_F(SimTokenPkcs11Tool, LogsInListsWritesReadsSignsAndDeletes) {
    // The returned paths matter later: rsa.pubPem is the public half that openssl uses to check
    // the token's signature.
    KeyFiles rsa = ImportRsa(1, "imported", "11");
    // Public listing: no private key.
    CmdResult pub = Tool({"--slot", "1", "-O"});
    ASSERT_EQ(0, pub.exitCode) << Describe(pub);
    EXPECT_NE(std::string::npos, pub.out.find("Certificate Object")) << pub.out;
    EXPECT_EQ(std::string::npos, pub.out.find("Private Key Object")) << pub.out;
    // Logged in: the private key too.
    CmdResult all = Tool({"--slot", "1", "--login", "--pin", kUserPin, "-O"});
    ASSERT_EQ(0, all.exitCode) << Describe(all);
    EXPECT_NE(std::string::npos, all.out.find("Private Key Object; RSA")) << all.out;
    EXPECT_NE(std::string::npos, all.out.find("label:      imported")) << all.out;
    EXPECT_NE(std::string::npos, all.out.find("ID:         11")) << all.out;

    // Write a certificate; the module then holds exactly those bytes.
    KeyFiles other = certs_.MakeRsa("written", "Written By pkcs11-tool");
    // The tool reads the ID as hex, so "05" becomes the single byte 0x05 that is compared below.
    CmdResult w = Tool({"--slot", "1", "--login", "--pin", kUserPin, "--write-object", other.certDer, "--type",
                        "cert", "--id", "05", "--label", "written"});
    ASSERT_EQ(0, w.exitCode) << Describe(w);
    ASSERT_NO_FATAL_FAILURE(Load());
    {
        // The tool wrote the certificate in its own process, so finding it here shows that it
        // reached the token's shared state. The block ends this session before the tool is started
        // again.
        P11Session s(module(), 1);
        auto found = s.FindObjects(AttributeTemplate().AddString(CKA_LABEL, "written"));
        // This has to be an ASSERT, because found[0] is read right after it.
        ASSERT_EQ(1u, found.size());
        EXPECT_EQ(TestCerts::ReadFile(other.certDer), GetAttribute(s, found[0], CKA_VALUE).value);
        EXPECT_EQ(Bytes{0x05}, GetAttribute(s, found[0], CKA_ID).value);
        // The command gave no container name, so the test asks only that the attribute can be read
        // on such a certificate and does not compare its value.
        EXPECT_EQ(CKR_OK, GetAttribute(s, found[0], CKA_VENDOR_CONTAINER_NAME).rv);
    }
    // Read it back through the tool.
    const std::string readBack = certs_.dir() + "/read.der";
    // No login is given: a certificate is a public object and must be readable without the PIN.
    CmdResult rd = Tool({"--slot", "1", "--read-object", "--type", "cert", "--id", "05", "-o", readBack});
    ASSERT_EQ(0, rd.exitCode) << Describe(rd);
    EXPECT_EQ(TestCerts::ReadFile(other.certDer), TestCerts::ReadFile(readBack));

    // Sign with the imported key; openssl verifies with the certificate's key.
    const std::string data = certs_.dir() + "/data.txt", sig = certs_.dir() + "/data.sig";
    WriteText(data, "signed through pkcs11-tool\n");
    // With this mechanism the token side covers both the SHA-256 digest and the RSA signature, so
    // the tool gets the plain data file, and openssl below gets the same file with -sha256.
    CmdResult sg = Tool({"--slot", "1", "--login", "--pin", kUserPin, "--sign", "--mechanism", "SHA256-RSA-PKCS",
                         "--id", "11", "-i", data, "-o", sig});
    ASSERT_EQ(0, sg.exitCode) << Describe(sg);
    CmdResult v = RunCommand({"openssl", "dgst", "-sha256", "-verify", rsa.pubPem, "-signature", sig, data});
    EXPECT_EQ(0, v.exitCode) << Describe(v);
    EXPECT_NE(std::string::npos, v.out.find("Verified OK"));
    // And a signature over other data does not verify: openssl really checks.
    WriteText(data, "something else\n");
    // Key, signature file and digest are the same as in the passing check; only the data differs,
    // so the data is what makes this one fail.
    EXPECT_NE(0, RunCommand({"openssl", "dgst", "-sha256", "-verify", rsa.pubPem, "-signature", sig, data}).exitCode);

    // Delete the written certificate.
    CmdResult del = Tool({"--slot", "1", "--login", "--pin", kUserPin, "--delete-object", "--type", "cert", "--id", "05"});
    ASSERT_EQ(0, del.exitCode) << Describe(del);
    {
        P11Session s(module(), 1);
        // The same template found exactly one object before the deletion, so an empty result means
        // that the object is gone and not that the search is wrong.
        EXPECT_TRUE(s.FindObjects(AttributeTemplate().AddString(CKA_LABEL, "written")).empty());
    }
}

TEST_F(SimTokenPkcs11Tool, HashesMatchOpenssl) {
    const std::string data = certs_.dir() + "/hash.in", got = certs_.dir() + "/hash.p11",
                      want = certs_.dir() + "/hash.ref";
    // The input is 3000 + 27 = 3027 bytes. That is many hash blocks plus a partial one: 47 blocks
    // of 64 bytes and 19 over for SHA-256, 23 blocks of 128 bytes and 83 over for SHA-512. Both
    // the running state and the final padding are therefore exercised.
    WriteText(data, std::string(3000, 'h') + "hashed through pkcs11-tool\n");
    // Each pair names one digest twice, first as the tool spells it and then as the openssl
    // option.
    const std::pair<const char*, const char*> cases[] = {
        {"SHA-1", "-sha1"}, {"SHA224", "-sha224"}, {"SHA256", "-sha256"}, {"SHA384", "-sha384"}, {"SHA512", "-sha512"}};
    for (const auto& [mech, openssl] : cases) {
        CmdResult h = Tool({"--slot", "1", "--hash", "-m", mech, "-i", data, "-o", got});
        ASSERT_EQ(0, h.exitCode) << mech << " " << Describe(h);
        // -binary makes openssl write the raw digest, not hex text, so the two files can be
        // compared byte for byte.
        CmdResult r = RunCommand({"openssl", "dgst", openssl, "-binary", "-out", want, data});
        ASSERT_EQ(0, r.exitCode) << Describe(r);
        // Two empty files would compare equal, so the reference must hold something first.
        EXPECT_FALSE(TestCerts::ReadFile(want).empty());
        // Both files are reused in each round. The five digests have different lengths (20, 28,
        // 32, 48 and 64 bytes), so a result left from an earlier round cannot match.
        EXPECT_EQ(TestCerts::ReadFile(want), TestCerts::ReadFile(got)) << mech;
    }
}

TEST_F(SimTokenPkcs11Tool, SignsWithSha384And512) {
    KeyFiles rsa = ImportRsa(1, "imported", "11");
    const std::string data = certs_.dir() + "/data.txt", sig = certs_.dir() + "/data.sig";
    const std::pair<const char*, const char*> cases[] = {{"SHA384-RSA-PKCS", "-sha384"}, {"SHA512-RSA-PKCS", "-sha512"}};
    for (const auto& [mech, openssl] : cases) {
        // The text names the mechanism, so each round signs different data and a signature left
        // from the round before would not verify.
        WriteText(data, std::string("signed with ") + mech + "\n");
        CmdResult sg = Tool({"--slot", "1", "--login", "--pin", kUserPin, "--sign", "--mechanism", mech, "--id", "11",
                             "-i", data, "-o", sig});
        ASSERT_EQ(0, sg.exitCode) << mech << " " << Describe(sg);
        CmdResult v = RunCommand({"openssl", "dgst", openssl, "-verify", rsa.pubPem, "-signature", sig, data});
        EXPECT_EQ(0, v.exitCode) << mech << " " << Describe(v);
        // Another digest of the same data does not verify: the digest is really the named one.
        EXPECT_NE(0, RunCommand({"openssl", "dgst", "-sha256", "-verify", rsa.pubPem, "-signature", sig, data}).exitCode)
            << mech;
    }
}

TEST_F(SimTokenPkcs11Tool, SignsWithRsaPss) {
    KeyFiles rsa = ImportRsa(1, "imported", "11");
    const std::string data = certs_.dir() + "/pss.txt", hash = certs_.dir() + "/pss.hash",
                      sig = certs_.dir() + "/pss.sig";
    // Each row holds the hash name and the mask function name for the tool, then the digest name
    // for openssl. All three must agree within a row, since PSS verification depends on both
    // hashes.
    const char* digests[][3] = {{"SHA256", "MGF1-SHA256", "sha256"}, {"SHA384", "MGF1-SHA384", "sha384"},
                                {"SHA512", "MGF1-SHA512", "sha512"}};
    for (const auto& d : digests) {
        WriteText(data, std::string("signed with RSA-PSS over ") + d[0] + "\n");
        // RSA-PKCS-PSS signs a ready-made hash and does not digest the data itself. The raw digest
        // file, 32, 48 or 64 bytes long, is therefore the input for both signing and verifying.
        CmdResult h = RunCommand({"openssl", "dgst", std::string("-") + d[2], "-binary", "-out", hash, data});
        ASSERT_EQ(0, h.exitCode) << Describe(h);
        CmdResult sg = Tool({"--slot", "1", "--login", "--pin", kUserPin, "--sign", "-m", "RSA-PKCS-PSS",
                             "--hash-algorithm", d[0], "--mgf", d[1], "--id", "11", "-i", hash, "-o", sig});
        ASSERT_EQ(0, sg.exitCode) << d[0] << " " << Describe(sg);
        // The lambda reads the hash file anew on each call, so it sees the change made to that
        // file further down. A salt length of -1 tells openssl that the salt is as long as the
        // digest.
        auto verify = [&](const std::string& digest) {
            return RunCommand({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", rsa.pubPem, "-in", hash,
                               "-sigfile", sig, "-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "digest:" + digest,
                               "-pkeyopt", "rsa_pss_saltlen:-1"});
        };
        CmdResult v = verify(d[2]);
        EXPECT_EQ(0, v.exitCode) << d[0] << " " << Describe(v);
        // The signature is bound to its hash: another hash of the same length does not verify.
        Bytes other = TestCerts::ReadFile(hash);
        // Flipping one bit keeps the length, so openssl cannot refuse the input for its size and
        // has to reject the signature. The next round writes the hash file again, so the change
        // does not carry over.
        other[0] ^= 1;
        TestCerts::WriteFile(hash, other);
        EXPECT_NE(0, verify(d[2]).exitCode) << d[0];
    }
}

TEST_F(SimTokenPkcs11Tool, DecryptsWhatOpensslEncryptedWithTheTokensPublicKey) {
    ImportRsa(1, "imported", "11");
    // A key pair the tool generates itself gets the default usage flags.
    CmdResult gen = Tool({"--slot", "1", "--login", "--pin", kUserPin, "--keypairgen", "--key-type", "rsa:2048",
                          "--id", "66", "--label", "generated"});
    ASSERT_EQ(0, gen.exitCode) << Describe(gen);
    const std::string pub = certs_.dir() + "/pub.der", plain = certs_.dir() + "/plain.txt",
                      cipher = certs_.dir() + "/cipher.bin", out = certs_.dir() + "/out.txt";
    // A case describes one padding twice, as tool arguments and as openssl options, and the two
    // must mean the same. The SHA-1 row needs only the padding mode because SHA-1 is openssl's
    // default for OAEP and its mask. The last row uses different hashes for the two, so a mix-up
    // between them shows. The order matters too: the check after the loops uses the ciphertext of
    // the last row.
    struct Case {
        const char* mech;
        std::vector<std::string> toolArgs, opensslOpts;
    } cases[] = {
        {"RSA-PKCS", {}, {"rsa_padding_mode:pkcs1"}},
        {"RSA-PKCS-OAEP", {"--hash-algorithm", "SHA256", "--mgf", "MGF1-SHA256"},
         {"rsa_padding_mode:oaep", "rsa_oaep_md:sha256", "rsa_mgf1_md:sha256"}},
        {"RSA-PKCS-OAEP", {"--hash-algorithm", "SHA-1", "--mgf", "MGF1-SHA1"}, {"rsa_padding_mode:oaep"}},
        {"RSA-PKCS-OAEP", {"--hash-algorithm", "SHA512", "--mgf", "MGF1-SHA384"},
         {"rsa_padding_mode:oaep", "rsa_oaep_md:sha512", "rsa_mgf1_md:sha384"}},
    };
    // Key 11 was imported and key 66 was generated on the token. Each goes through all four cases,
    // which makes eight round trips.
    for (const char* id : {"11", "66"}) {
        CmdResult rp = Tool({"--slot", "1", "--read-object", "--type", "pubkey", "--id", id, "-o", pub});
        ASSERT_EQ(0, rp.exitCode) << Describe(rp);
        for (const auto& c : cases) {
            // The text must stay short enough for one RSA block. OAEP with SHA-512 on a 2048-bit
            // key leaves 256 - 2 * 64 - 2 = 126 bytes, and the longest text here has 48.
            const std::string text = std::string("decrypted by the token with ") + c.mech + " key " + id;
            WriteText(plain, text);
            std::vector<std::string> enc{"openssl", "pkeyutl", "-encrypt", "-pubin", "-keyform", "DER", "-inkey",
                                         pub, "-in", plain, "-out", cipher};
            // openssl takes one setting per -pkeyopt, so the flag is repeated before each option.
            for (const auto& o : c.opensslOpts) enc.insert(enc.end(), {"-pkeyopt", o});
            CmdResult e = RunCommand(enc);
            ASSERT_EQ(0, e.exitCode) << Describe(e);
            std::vector<std::string> dec{"--slot", "1", "--login", "--pin", kUserPin, "--decrypt", "-m", c.mech,
                                         "--id", id, "-i", cipher, "-o", out};
            dec.insert(dec.end(), c.toolArgs.begin(), c.toolArgs.end());
            CmdResult d = Tool(dec);
            ASSERT_EQ(0, d.exitCode) << c.mech << " " << Describe(d);
            EXPECT_EQ(Bytes(text.begin(), text.end()), TestCerts::ReadFile(out)) << c.mech << " key " << id;
        }
    }
    // Ciphertext made for other OAEP hashes does not decrypt. (The tool then
    // tries again in parts, which RSA does not take: its last word is that refusal.)
    WriteText(out, "");
    // The cipher file still holds the last round's output, made for key 66 with SHA512 and
    // MGF1-SHA384. The key is right and only the hashes differ. If the last case used SHA256 for
    // both, this decryption would succeed and the test would fail.
    CmdResult wrong = Tool({"--slot", "1", "--login", "--pin", kUserPin, "--decrypt", "-m", "RSA-PKCS-OAEP",
                            "--hash-algorithm", "SHA256", "--mgf", "MGF1-SHA256", "--id", "66", "-i", cipher, "-o", out});
    EXPECT_NE(0, wrong.exitCode) << Describe(wrong);
    // The file was emptied before the command because the last round had left its plaintext there;
    // now any content would have come from this attempt.
    EXPECT_TRUE(TestCerts::ReadFile(out).empty());
}

// The tool's own test of a token: random numbers, digests, signatures,
// verification and decryption with each key.
TEST_F(SimTokenPkcs11Tool, ItsSelfTestFindsNoErrors) {
    ImportRsa(1, "imported", "11");
    ImportEc(1, "ec", "22");
    CmdResult t = Tool({"--slot", "1", "--test", "--login", "--pin", kUserPin});
    ASSERT_EQ(0, t.exitCode) << Describe(t);
    // Both streams are joined so that the checks do not depend on which one the tool prints a
    // message to.
    const std::string text = t.out + t.err;
    EXPECT_NE(std::string::npos, text.find("No errors")) << text;
    for (const char* part : {"digest functions seem to work", "signature functions seem to work",
                             "Decryption (currently only for RSA)", "RSA-PKCS-OAEP", "RSA-PKCS: OK"})
        EXPECT_NE(std::string::npos, text.find(part)) << part << "\n" << text;
    // The search is case-sensitive, so the "No errors" line required above does not trip it.
    EXPECT_EQ(std::string::npos, text.find("ERR")) << text;
}

TEST_F(SimTokenPkcs11Tool, WritesAKeyWithAllowedMechanisms) {
    // This only creates files; the key enters the token through the tool's write below, which also
    // sets the mechanism list.
    KeyFiles rsa = certs_.MakeRsa("limited", "Limited Key");
    CmdResult w = Tool({"--slot", "1", "--login", "--pin", kUserPin, "--write-object", rsa.keyDer, "--type",
                        "privkey", "--id", "33", "--label", "limited", "--allowed-mechanisms", "SHA256-RSA-PKCS"});
    ASSERT_EQ(0, w.exitCode) << Describe(w);
    const std::string data = certs_.dir() + "/d", sig = certs_.dir() + "/d.sig";
    WriteText(data, "limited data");
    CmdResult ok = Tool({"--slot", "1", "--login", "--pin", kUserPin, "--sign", "--mechanism", "SHA256-RSA-PKCS",
                         "--id", "33", "-i", data, "-o", sig});
    ASSERT_EQ(0, ok.exitCode) << Describe(ok);
    CmdResult v = RunCommand({"openssl", "dgst", "-sha256", "-verify", rsa.pubPem, "-signature", sig, data});
    EXPECT_EQ(0, v.exitCode) << Describe(v);
    // A mechanism outside the key's list is refused.
    CmdResult no = Tool({"--slot", "1", "--login", "--pin", kUserPin, "--sign", "--mechanism", "RSA-PKCS", "--id",
                         "33", "-i", data, "-o", sig});
    // The same key has just signed the same file, so neither the PIN nor the ID explains a
    // failure. The 12 bytes of data are also well within what RSA-PKCS can pad, which leaves the
    // mechanism as the reason.
    EXPECT_NE(0, no.exitCode) << Describe(no);
}

TEST_F(SimTokenPkcs11Tool, SignsWithAnEcKey) {
    KeyFiles ec = ImportEc(1, "eckey", "22");
    const std::string data = certs_.dir() + "/d", sig = certs_.dir() + "/d.sig";
    WriteText(data, "ec data");
    // PKCS#11 returns an ECDSA signature as two plain numbers side by side, while openssl expects
    // them in a DER sequence. The format option makes the tool convert, and without it the
    // verification below could not read the file.
    CmdResult sg = Tool({"--slot", "1", "--login", "--pin", kUserPin, "--sign", "--mechanism", "ECDSA", "--id", "22",
                         "--signature-format", "openssl", "-i", data, "-o", sig});
    ASSERT_EQ(0, sg.exitCode) << Describe(sg);
    // CKM_ECDSA signs its input as the hash value.
    CmdResult v = RunCommand({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", ec.pubPem, "-in", data,
                              "-sigfile", sig});
    EXPECT_EQ(0, v.exitCode) << Describe(v);
}

TEST_F(SimTokenPkcs11Tool, LoginBelongsToEachProcess) {
    ImportRsa(1, "mine", "44");
    ASSERT_NO_FATAL_FAILURE(Load());
    P11Session s(module(), 1);
    ASSERT_EQ(CKR_OK, s.Login(CKU_USER, kUserPin));
    // This process is logged in; another one that does not log in sees only public objects.
    CmdResult r = Tool({"--slot", "1", "-O"});
    ASSERT_EQ(0, r.exitCode) << Describe(r);
    // Seeing the public key proves that the listing reached the token, so the missing private key
    // below is not just an empty answer.
    EXPECT_NE(std::string::npos, r.out.find("Public Key Object")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("Private Key Object")) << r.out;
    // And its logging in and out leaves this process logged in.
    CmdResult other = Tool({"--slot", "1", "--login", "--pin", kUserPin, "-O"});
    ASSERT_EQ(0, other.exitCode) << Describe(other);
    CK_SESSION_INFO info{};
    ASSERT_EQ(CKR_OK, fn()->C_GetSessionInfo(s.handle(), &info));
    // This state means a read-write session with the user logged in. Had the other process's
    // logout reached this one, the session would have dropped back to the public state.
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, info.state);
}

TEST_F(SimTokenPkcs11Tool, WrongPinIsRefusedAndCounted) {
    CmdResult r = Tool({"--slot", "1", "--login", "--pin", kWrongPin, "-O"});
    EXPECT_NE(0, r.exitCode);
    EXPECT_NE(std::string::npos, (r.out + r.err).find("CKR_PIN_INCORRECT")) << Describe(r);
    ASSERT_NO_FATAL_FAILURE(Load());
    // The second number is the user's count: one wrong PIN takes it from 10 to 9. It was sent by
    // another process, so the count has to live with the token and not in the module's memory.
    EXPECT_EQ(9, PinTries(1).second);
}

TEST_F(SimTokenPkcs11Tool, DemoTokensAreListedAndTheDemoRsaKeySigns) {
    CmdResult demo = Ctl({"demo"});
    ASSERT_EQ(0, demo.exitCode);
    // The demo prints its PINs; take the user PIN from that text ("user PIN: 123456").
    const std::string pin = ValueAfter(demo.out, "user PIN:");
    ASSERT_FALSE(pin.empty()) << "no user PIN in the demo text";
    CmdResult list = Tool({"-L"});
    ASSERT_EQ(0, list.exitCode) << Describe(list);
    // A failure here would also point at the PIN taken from the demo text, since the private
    // objects checked below appear only after a login.
    CmdResult objs = Tool({"--login", "--pin", pin, "-O"});  // the first slot with a token
    ASSERT_EQ(0, objs.exitCode) << Describe(objs);
    EXPECT_NE(std::string::npos, objs.out.find("Private Key Object; RSA")) << objs.out;
    EXPECT_NE(std::string::npos, objs.out.find("Private Key Object; EC")) << objs.out;
    EXPECT_NE(std::string::npos, objs.out.find("Certificate Object")) << objs.out;

    // Sign with the demo RSA key, then verify with the public key the token holds.
    const size_t rsaAt = objs.out.find("Private Key Object; RSA");
    // Without a match the position would be npos, and substr below would throw instead of giving a
    // readable failure.
    ASSERT_NE(std::string::npos, rsaAt);
    // The listing prints an object's ID below its heading. Cutting the text at the RSA private key
    // makes the first "ID:" belong to that key and not to an object listed earlier.
    const std::string keyId = ValueAfter(objs.out.substr(rsaAt), "ID:");
    ASSERT_FALSE(keyId.empty()) << objs.out;
    const std::string data = certs_.dir() + "/demo.txt", sig = certs_.dir() + "/demo.sig",
                      pub = certs_.dir() + "/demo-pub.der";
    WriteText(data, "demo signature\n");
    CmdResult sg = Tool({"--login", "--pin", pin, "--sign", "--mechanism", "SHA256-RSA-PKCS", "--id", keyId,
                         "-i", data, "-o", sig});
    ASSERT_EQ(0, sg.exitCode) << Describe(sg);
    // The demo leaves no key file to verify with, so the public key is read from the token by the
    // same ID. It arrives as DER, which is why openssl gets -keyform DER below.
    CmdResult rp = Tool({"--read-object", "--type", "pubkey", "--id", keyId, "-o", pub});
    ASSERT_EQ(0, rp.exitCode) << Describe(rp);
    CmdResult v = RunCommand({"openssl", "dgst", "-sha256", "-keyform", "DER", "-verify", pub, "-signature", sig, data});
    EXPECT_EQ(0, v.exitCode) << Describe(v);
}

}  // namespace
}  // namespace keydesk::test
