// RSA encryption and decryption through the soft token's entry points,
// cross-checked with the openssl command in both directions.
#include <string>

#include "simtoken_fixture.h"

namespace keydesk::test {
namespace {

// One padding as PKCS#11 names it and as openssl pkeyutl takes it.
struct Padding {
    const char* what;
    CK_MECHANISM_TYPE mech;
    // Zero in the PKCS#1 v1.5 row, where Mechanism passes no parameters at all.
    CK_MECHANISM_TYPE hash;      // OAEP only
    CK_RSA_PKCS_MGF_TYPE mgf;    // OAEP only
    // Raw bytes for the token. The openssl option in the same row takes the label in hex, so the
    // two have to be changed together.
    std::string label;           // OAEP only
    // The SHA-1 row names no digest because that is pkeyutl's default for OAEP. A row whose MGF1
    // hash differs from its OAEP hash must name both, as MGF1 otherwise follows the OAEP digest.
    std::vector<std::string> opts;  // pkeyutl -pkeyopt values
};

// The table is built on the first call and lives until the program ends, so the tests may keep
// references to its rows.
const std::vector<Padding>& Paddings() {
    static const std::vector<Padding> table = {
        {"PKCS#1 v1.5", CKM_RSA_PKCS, 0, 0, "", {"rsa_padding_mode:pkcs1"}},
        {"OAEP SHA-1", CKM_RSA_PKCS_OAEP, CKM_SHA_1, CKG_MGF1_SHA1, "", {"rsa_padding_mode:oaep"}},
        {"OAEP SHA-256 with a label", CKM_RSA_PKCS_OAEP, CKM_SHA256, CKG_MGF1_SHA256, "keydesk label",
         {"rsa_padding_mode:oaep", "rsa_oaep_md:sha256", "rsa_mgf1_md:sha256",
          "rsa_oaep_label:6b65796465736b206c6162656c"}},
        {"OAEP SHA-384, MGF1 SHA-1", CKM_RSA_PKCS_OAEP, CKM_SHA384, CKG_MGF1_SHA1, "",
         {"rsa_padding_mode:oaep", "rsa_oaep_md:sha384", "rsa_mgf1_md:sha1"}},
        {"OAEP SHA-512", CKM_RSA_PKCS_OAEP, CKM_SHA512, CKG_MGF1_SHA512, "",
         {"rsa_padding_mode:oaep", "rsa_oaep_md:sha512", "rsa_mgf1_md:sha512"}},
        {"OAEP SHA-224", CKM_RSA_PKCS_OAEP, CKM_SHA224, CKG_MGF1_SHA224, "",
         {"rsa_padding_mode:oaep", "rsa_oaep_md:sha224", "rsa_mgf1_md:sha224"}},
    };
    return table;
}

// A mechanism with its OAEP parameters, kept together.
class Mechanism {
public:
    // Wires three members together: params_ points into label_, and mech_ points at params_. An
    // empty label becomes a null pointer with length 0. For PKCS#1 v1.5 the mechanism gets a null
    // parameter of length 0, whatever params_ holds.
    explicit Mechanism(const Padding& p)
        : label_(p.label.begin(), p.label.end()),
          params_{p.hash, p.mgf, CKZ_DATA_SPECIFIED, label_.empty() ? nullptr : label_.data(), label_.size()},
          mech_{p.mech, p.mech == CKM_RSA_PKCS_OAEP ? &params_ : nullptr,
                p.mech == CKM_RSA_PKCS_OAEP ? sizeof params_ : 0} {}
    // A copy's mech_ would still point at the parameters of the object it was taken from, and
    // dangle once that one is gone.
    Mechanism(const Mechanism&) = delete;
    // The pointer is good only while this object lives.
    CK_MECHANISM* get() { return &mech_; }
    // Changes made here reach the mechanism that get() returns, since it refers to these
    // parameters and holds no copy. With PKCS#1 v1.5 they have no effect.
    CK_RSA_PKCS_OAEP_PARAMS& params() { return params_; }

private:
    // Must stay declared before params_: members are initialised in declaration order, and params_
    // takes the address and size of the label's bytes.
    Bytes label_;
    CK_RSA_PKCS_OAEP_PARAMS params_;
    CK_MECHANISM mech_;
};

class SimTokenCrypt : public SimTokenTest {
protected:
    // The keys are imported before the library is loaded, then one logged-in user session serves
    // the whole test. The ids given as "11" and "22" are the CKA_ID bytes 0x11 and 0x22 that Find
    // looks for.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Setup(1, {1}));
        rsa_ = ImportRsa(1, "rsa", "11");
        ImportEc(1, "ec", "22");
        ASSERT_NO_FATAL_FAILURE(Load());
        session_ = std::make_unique<P11Session>(module(), 1);
        ASSERT_TRUE(session_->ok());
        ASSERT_EQ(CKR_OK, session_->Login(CKU_USER, kUserPin));
        h_ = session_->handle();
    }
    void TearDown() override { session_.reset(); }

    // Searches by class and id together, because both halves of a pair carry the same id. It
    // returns a value, so it can't use ASSERT: with no match it records a failure and returns
    // CK_INVALID_HANDLE, with several it records a failure and returns the first.
    CK_OBJECT_HANDLE Find(CK_OBJECT_CLASS cls, CK_BYTE id) {
        auto h = session_->FindObjects(AttributeTemplate().AddULong(CKA_CLASS, cls).AddBytes(CKA_ID, Bytes{id}));
        EXPECT_EQ(1u, h.size()) << "class " << cls << " id " << int(id);
        return h.empty() ? CK_INVALID_HANDLE : h[0];
    }
    // openssl pkeyutl with the padding's options; true when it succeeded.
    bool Pkeyutl(const Padding& p, std::vector<std::string> args) {
        // The caller passes only the direction, key and files. The program and subcommand go in
        // front and each padding option behind, as in openssl pkeyutl -decrypt ... -pkeyopt
        // rsa_padding_mode:oaep.
        args.insert(args.begin(), {"openssl", "pkeyutl"});
        for (const auto& o : p.opts) args.insert(args.end(), {"-pkeyopt", o});
        CmdResult r = RunCommand(args);
        EXPECT_EQ(0, r.exitCode) << p.what << ": " << Describe(r);
        return r.exitCode == 0;
    }
    // C_Encrypt or C_Decrypt in one call with a buffer of `room` bytes.
    CK_RV Once(bool encrypt, const Bytes& in, Bytes& out, CK_ULONG room = 512) {
        // Copied because the PKCS#11 calls take a non-const input pointer. An empty input goes in
        // with length 0 and possibly a null pointer.
        Bytes data = in;
        out.assign(room, 0);
        CK_ULONG len = room;
        CK_RV rv = encrypt ? fn()->C_Encrypt(h_, data.data(), data.size(), out.data(), &len)
                           : fn()->C_Decrypt(h_, data.data(), data.size(), out.data(), &len);
        // Trims the buffer to what was written. After a failure it is empty and the length the
        // call reported is dropped, so a test that needs that length has to make the call itself.
        out.resize(rv == CKR_OK ? len : 0);
        return rv;
    }

    KeyFiles rsa_;
    std::unique_ptr<P11Session> session_;
    // A plain copy of session_'s handle, useless once session_ is reset.
    CK_SESSION_HANDLE h_ = CK_INVALID_HANDLE;
};

TEST_F(SimTokenCrypt, TokenCiphertextDecryptsWithOpenssl) {
    const Bytes message = {'s', 'e', 'c', 'r', 'e', 't', ' ', 'f', 'o', 'r', ' ', 'o', 'p', 'e', 'n', 's', 's', 'l'};
    const std::string in = certs_.dir() + "/c.bin", out = certs_.dir() + "/p.bin";
    for (const Padding& p : Paddings()) {
        Mechanism m(p);
        ASSERT_EQ(CKR_OK, fn()->C_EncryptInit(h_, m.get(), Find(CKO_PUBLIC_KEY, 0x11))) << p.what;
        // The length query keeps the operation.
        Bytes data = message;
        CK_ULONG len = 0;
        ASSERT_EQ(CKR_OK, fn()->C_Encrypt(h_, data.data(), data.size(), nullptr, &len)) << p.what;
        // The keys' modulus has 2048 bits, and an RSA ciphertext is as long as the modulus: 2048 /
        // 8 = 256 bytes, whatever the message length.
        EXPECT_EQ(256u, len) << p.what;
        Bytes cipher;
        // Passes exactly the room the query answered, so an answer that was too small would fail
        // here.
        ASSERT_EQ(CKR_OK, Once(true, message, cipher, len)) << p.what;
        ASSERT_EQ(256u, cipher.size()) << p.what;
        TestCerts::WriteFile(in, cipher);
        ASSERT_TRUE(Pkeyutl(p, {"-decrypt", "-inkey", rsa_.keyPem, "-in", in, "-out", out}));
        EXPECT_EQ(message, TestCerts::ReadFile(out)) << p.what;
        // Randomised padding: the same message encrypts differently each time.
        ASSERT_EQ(CKR_OK, fn()->C_EncryptInit(h_, m.get(), Find(CKO_PUBLIC_KEY, 0x11))) << p.what;
        Bytes again;
        ASSERT_EQ(CKR_OK, Once(true, message, again)) << p.what;
        EXPECT_NE(cipher, again) << p.what;
    }
}

TEST_F(SimTokenCrypt, OpensslCiphertextDecryptsOnTheToken) {
    const Bytes message = {'f', 'r', 'o', 'm', ' ', 'o', 'p', 'e', 'n', 's', 's', 'l'};
    const std::string in = certs_.dir() + "/p.bin", out = certs_.dir() + "/c.bin";
    TestCerts::WriteFile(in, message);
    // One handle serves every padding; the key itself is not tied to one.
    CK_OBJECT_HANDLE key = Find(CKO_PRIVATE_KEY, 0x11);
    for (const Padding& p : Paddings()) {
        ASSERT_TRUE(Pkeyutl(p, {"-encrypt", "-pubin", "-inkey", rsa_.pubPem, "-in", in, "-out", out}));
        const Bytes cipher = TestCerts::ReadFile(out);
        Mechanism m(p);
        ASSERT_EQ(CKR_OK, fn()->C_DecryptInit(h_, m.get(), key)) << p.what;
        // The length query answers room enough and keeps the operation; a
        // buffer one byte short of the plaintext keeps it too.
        Bytes data = cipher;
        CK_ULONG len = 0;
        ASSERT_EQ(CKR_OK, fn()->C_Decrypt(h_, data.data(), data.size(), nullptr, &len)) << p.what;
        // The plaintext length is known only after decrypting, so the query may answer more than
        // the 12 bytes needed. It must still stay below the 256 bytes of the modulus, since every
        // padding takes some of them.
        EXPECT_LE(message.size(), len) << p.what;
        EXPECT_GT(256u, len) << p.what;
        Bytes plain;
        // 11 bytes of room for a 12-byte message. No new init follows, so the next call succeeds
        // only if this one left the operation running.
        EXPECT_EQ(RvName(CKR_BUFFER_TOO_SMALL), RvName(Once(false, cipher, plain, message.size() - 1))) << p.what;
        ASSERT_EQ(RvName(CKR_OK), RvName(Once(false, cipher, plain, message.size()))) << p.what;
        EXPECT_EQ(message, plain) << p.what;
        // An altered ciphertext does not decrypt, and says no more than that.
        Bytes altered = cipher;
        // One flipped bit keeps the length right, so the refusal has to come from the decrypted
        // contents and not from a length check.
        altered[100] ^= 0x40;
        ASSERT_EQ(CKR_OK, fn()->C_DecryptInit(h_, m.get(), key)) << p.what;
        EXPECT_EQ(RvName(CKR_ENCRYPTED_DATA_INVALID), RvName(Once(false, altered, plain))) << p.what;
        // Even the good ciphertext is refused now, which shows that the failed decryption ended
        // its operation.
        EXPECT_EQ(RvName(CKR_OPERATION_NOT_INITIALIZED), RvName(Once(false, cipher, plain))) << p.what;
        // PKCS#1 v1.5 has neither a label nor a hash to vary.
        if (p.mech != CKM_RSA_PKCS_OAEP) continue;
        // OAEP binds the label and the hashes: others do not decrypt it.
        Mechanism other(p);
        other.params().pSourceData = const_cast<char*>("other");
        // Counts the five letters without the terminating zero. No row uses this label, so it is
        // wrong for each of them.
        other.params().ulSourceDataLen = 5;
        ASSERT_EQ(CKR_OK, fn()->C_DecryptInit(h_, other.get(), key)) << p.what;
        EXPECT_EQ(RvName(CKR_ENCRYPTED_DATA_INVALID), RvName(Once(false, cipher, plain))) << p.what;
        Mechanism otherMgf(p);
        // Picks a mask hash that differs from the row's own: SHA-256 for the rows with SHA-1,
        // SHA-1 for the others. The OAEP hash and label stay right, so only the mask can cause the
        // refusal.
        otherMgf.params().mgf = p.mgf == CKG_MGF1_SHA1 ? CKG_MGF1_SHA256 : CKG_MGF1_SHA1;
        ASSERT_EQ(CKR_OK, fn()->C_DecryptInit(h_, otherMgf.get(), key)) << p.what;
        EXPECT_EQ(RvName(CKR_ENCRYPTED_DATA_INVALID), RvName(Once(false, cipher, plain))) << p.what;
    }
}

TEST_F(SimTokenCrypt, InitRefusalsTable) {
    CK_OBJECT_HANDLE rsaPub = Find(CKO_PUBLIC_KEY, 0x11), rsaPriv = Find(CKO_PRIVATE_KEY, 0x11);
    CK_OBJECT_HANDLE ecPub = Find(CKO_PUBLIC_KEY, 0x22), ecPriv = Find(CKO_PRIVATE_KEY, 0x22);
    // A key pair whose flags forbid encrypting and decrypting, and one limited to PKCS#1 v1.5.
    auto generate = [&](bool usable, const Bytes& allowed, CK_OBJECT_HANDLE& pub, CK_OBJECT_HANDLE& priv) {
        CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        AttributeTemplate pt, kt;
        pt.AddULong(CKA_MODULUS_BITS, 1024).AddBool(CKA_ENCRYPT, usable);
        kt.AddBool(CKA_DECRYPT, usable);
        if (!allowed.empty()) kt.AddBytes(CKA_ALLOWED_MECHANISMS, allowed).AddBytes(CKA_ID, Bytes{0x55});
        ASSERT_EQ(CKR_OK, fn()->C_GenerateKeyPair(h_, &gen, pt.data(), pt.size(), kt.data(), kt.size(), &pub, &priv));
    };
    CK_OBJECT_HANDLE offPub = 0, offPriv = 0, limPub = 0, limPriv = 0;
    ASSERT_NO_FATAL_FAILURE(generate(false, {}, offPub, offPriv));
    CK_MECHANISM_TYPE only = CKM_RSA_PKCS;
    // CKA_ALLOWED_MECHANISMS holds an array of CK_MECHANISM_TYPE. The two pointers span the bytes
    // of the single element, from its start to one past its end.
    ASSERT_NO_FATAL_FAILURE(
        generate(true, Bytes(reinterpret_cast<CK_BYTE*>(&only), reinterpret_cast<CK_BYTE*>(&only + 1)), limPub, limPriv));

    // Valid by itself, so a row that uses it with its full size is refused for its key or
    // mechanism and not for its parameters.
    CK_RSA_PKCS_OAEP_PARAMS good{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
    struct Case {
        const char* what;
        bool encrypt;
        CK_MECHANISM_TYPE mech;
        CK_RSA_PKCS_OAEP_PARAMS params;
        // 0 also makes the loop pass a null pointer, so params is then ignored even if the row
        // fills it in.
        CK_ULONG paramLen;
        CK_OBJECT_HANDLE key;
        CK_RV expected;
    } cases[] = {
        {"encrypt, CKA_ENCRYPT false", true, CKM_RSA_PKCS, {}, 0, offPub, CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"decrypt, CKA_DECRYPT false", false, CKM_RSA_PKCS, {}, 0, offPriv, CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"encrypt with an EC key", true, CKM_RSA_PKCS, {}, 0, ecPub, CKR_KEY_TYPE_INCONSISTENT},
        {"decrypt with an EC key", false, CKM_RSA_PKCS_OAEP, good, sizeof good, ecPriv, CKR_KEY_TYPE_INCONSISTENT},
        {"encrypt with a private key", true, CKM_RSA_PKCS, {}, 0, rsaPriv, CKR_KEY_TYPE_INCONSISTENT},
        {"decrypt with a public key", false, CKM_RSA_PKCS, {}, 0, rsaPub, CKR_KEY_TYPE_INCONSISTENT},
        {"a signing mechanism", true, CKM_SHA256_RSA_PKCS, {}, 0, rsaPub, CKR_MECHANISM_INVALID},
        {"outside the key's allowed mechanisms", false, CKM_RSA_PKCS_OAEP, good, sizeof good, limPriv,
         CKR_MECHANISM_INVALID},
        {"OAEP with an unknown hash", true, CKM_RSA_PKCS_OAEP, {CKM_MD5, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0},
         sizeof good, rsaPub, CKR_MECHANISM_PARAM_INVALID},
        {"OAEP with an unknown MGF", true, CKM_RSA_PKCS_OAEP, {CKM_SHA256, 0x77, CKZ_DATA_SPECIFIED, nullptr, 0},
         sizeof good, rsaPub, CKR_MECHANISM_PARAM_INVALID},
        {"OAEP with an unknown label source", true, CKM_RSA_PKCS_OAEP, {CKM_SHA256, CKG_MGF1_SHA256, 2, nullptr, 0},
         sizeof good, rsaPub, CKR_MECHANISM_PARAM_INVALID},
        {"OAEP label length without a label", true, CKM_RSA_PKCS_OAEP,
         {CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 4}, sizeof good, rsaPub,
         CKR_MECHANISM_PARAM_INVALID},
        {"OAEP parameters too short", true, CKM_RSA_PKCS_OAEP, good, sizeof good - 1, rsaPub,
         CKR_MECHANISM_PARAM_INVALID},
        {"OAEP without parameters", false, CKM_RSA_PKCS_OAEP, good, 0, rsaPriv, CKR_MECHANISM_PARAM_INVALID},
        {"PKCS#1 v1.5 with a parameter", true, CKM_RSA_PKCS, good, sizeof good, rsaPub, CKR_MECHANISM_PARAM_INVALID},
        {"the allowed mechanism", false, CKM_RSA_PKCS, {}, 0, limPriv, CKR_OK},
        {"OAEP without a label source", true, CKM_RSA_PKCS_OAEP, {CKM_SHA256, CKG_MGF1_SHA256, 0, nullptr, 0},
         sizeof good, rsaPub, CKR_OK},
    };
    // The rows are taken by non-const reference because the mechanism's parameter pointer is
    // non-const and points straight into the row.
    for (auto& c : cases) {
        CK_MECHANISM m{c.mech, c.paramLen ? &c.params : nullptr, c.paramLen};
        CK_RV rv = c.encrypt ? fn()->C_EncryptInit(h_, &m, c.key) : fn()->C_DecryptInit(h_, &m, c.key);
        EXPECT_EQ(RvName(c.expected), RvName(rv)) << c.what;
        // A refused init leaves no operation behind. If one did, the next row's init would answer
        // CKR_OPERATION_ACTIVE in place of the expected value.
        if (rv != CKR_OK) continue;
        // Only one operation at a time: a second init is refused.
        EXPECT_EQ(RvName(CKR_OPERATION_ACTIVE), RvName(fn()->C_SignInit(h_, &m, rsaPriv))) << c.what;
        // Sixteen bytes are a valid message to encrypt but no ciphertext for the 1024-bit key,
        // which expects 128. Either answer shows that the refused C_SignInit left the operation
        // usable, and either ends it before the next row.
        Bytes in(16, 3), out;
        if (c.encrypt) {
            EXPECT_EQ(CKR_OK, Once(true, in, out)) << c.what;
        } else {
            EXPECT_EQ(CKR_ENCRYPTED_DATA_LEN_RANGE, Once(false, in, out)) << c.what;
        }
    }
}

TEST_F(SimTokenCrypt, CallRefusalsEndTheOperationButAShortBufferDoesNot) {
    CK_OBJECT_HANDLE pub = Find(CKO_PUBLIC_KEY, 0x11), priv = Find(CKO_PRIVATE_KEY, 0x11);
    CK_RSA_PKCS_OAEP_PARAMS oaep{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
    // Ten bytes of 9 under PKCS#1 v1.5. It has to be made before the table, whose rows copy,
    // shorten and lengthen it.
    Bytes cipher;
    {
        CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
        ASSERT_EQ(CKR_OK, fn()->C_EncryptInit(h_, &m, pub));
        ASSERT_EQ(CKR_OK, Once(true, Bytes(10, 9), cipher));
    }
    enum Call { Encrypt, Decrypt, EncryptUpdate, EncryptFinal, DecryptUpdate, DecryptFinal, EncryptNoLength };
    struct Case {
        const char* what;
        bool oaep;
        Call call;
        // The longest data follows from the 256-byte modulus. PKCS#1 v1.5 needs at least 11 bytes
        // of padding, so 256 - 11 = 245 fit. OAEP needs two hashes and two bytes more, with
        // SHA-256 256 - 2 * 32 - 2 = 190. One byte above either limit is refused.
        Bytes input;
        // Both the size of the output buffer and the length passed in, so 255 is one byte short
        // for a ciphertext and 9 one short for the ten-byte plaintext.
        CK_ULONG room;
        CK_RV expected;
        bool stays;  // the operation is still running afterwards
    } cases[] = {
        {"PKCS#1 v1.5, the longest data", false, Encrypt, Bytes(245, 1), 256, CKR_OK, false},
        {"OAEP, no data", true, Encrypt, {}, 256, CKR_OK, false},
        {"PKCS#1 v1.5, data too long", false, Encrypt, Bytes(246, 1), 256, CKR_DATA_LEN_RANGE, false},
        {"OAEP SHA-256, the longest data", true, Encrypt, Bytes(190, 1), 256, CKR_OK, false},
        {"OAEP SHA-256, data too long", true, Encrypt, Bytes(191, 1), 256, CKR_DATA_LEN_RANGE, false},
        {"encrypt into a short buffer", false, Encrypt, Bytes(10, 1), 255, CKR_BUFFER_TOO_SMALL, true},
        {"encrypt without a length", false, EncryptNoLength, Bytes(10, 1), 256, CKR_ARGUMENTS_BAD, false},
        {"ciphertext one byte short", false, Decrypt, Bytes(cipher.begin(), cipher.end() - 1), 256,
         CKR_ENCRYPTED_DATA_LEN_RANGE, false},
        {"ciphertext one byte long", false, Decrypt, [&] { Bytes b = cipher; b.push_back(0); return b; }(), 256,
         CKR_ENCRYPTED_DATA_LEN_RANGE, false},
        {"ciphertext not below the modulus", false, Decrypt, Bytes(256, 0xFF), 256, CKR_ENCRYPTED_DATA_INVALID,
         false},
        {"v1.5 ciphertext read as OAEP", true, Decrypt, cipher, 256, CKR_ENCRYPTED_DATA_INVALID, false},
        {"decrypt into a short buffer", false, Decrypt, cipher, 9, CKR_BUFFER_TOO_SMALL, true},
        {"C_EncryptUpdate", false, EncryptUpdate, Bytes(10, 1), 256, CKR_FUNCTION_NOT_SUPPORTED, false},
        {"C_EncryptFinal", true, EncryptFinal, {}, 256, CKR_FUNCTION_NOT_SUPPORTED, false},
        {"C_DecryptUpdate", false, DecryptUpdate, cipher, 256, CKR_FUNCTION_NOT_SUPPORTED, false},
        {"C_DecryptFinal", true, DecryptFinal, {}, 256, CKR_FUNCTION_NOT_SUPPORTED, false},
    };
    for (auto& c : cases) {
        CK_MECHANISM m{c.oaep ? CKM_RSA_PKCS_OAEP : CKM_RSA_PKCS, c.oaep ? &oaep : nullptr,
                       c.oaep ? sizeof oaep : 0};
        // Chooses the init call, the key and the retry. A new encrypting Call value has to be
        // added here, or its row would start a decryption.
        bool encrypt = c.call == Encrypt || c.call == EncryptUpdate || c.call == EncryptFinal || c.call == EncryptNoLength;
        ASSERT_EQ(CKR_OK, encrypt ? fn()->C_EncryptInit(h_, &m, pub) : fn()->C_DecryptInit(h_, &m, priv)) << c.what;
        Bytes in = c.input, out(c.room);
        CK_ULONG len = c.room;
        CK_RV rv = CKR_OK;
        switch (c.call) {
        case Encrypt: rv = fn()->C_Encrypt(h_, in.data(), in.size(), out.data(), &len); break;
        case EncryptNoLength: rv = fn()->C_Encrypt(h_, in.data(), in.size(), out.data(), nullptr); break;
        case Decrypt: rv = fn()->C_Decrypt(h_, in.data(), in.size(), out.data(), &len); break;
        case EncryptUpdate: rv = fn()->C_EncryptUpdate(h_, in.data(), in.size(), out.data(), &len); break;
        case EncryptFinal: rv = fn()->C_EncryptFinal(h_, out.data(), &len); break;
        case DecryptUpdate: rv = fn()->C_DecryptUpdate(h_, in.data(), in.size(), out.data(), &len); break;
        case DecryptFinal: rv = fn()->C_DecryptFinal(h_, out.data(), &len); break;
        }
        EXPECT_EQ(RvName(c.expected), RvName(rv)) << c.what;
        // A short buffer is answered with the length needed: the full 256 for a ciphertext, the
        // real 10 bytes for this plaintext.
        if (rv == CKR_BUFFER_TOO_SMALL) {
            EXPECT_EQ(encrypt ? 256u : 10u, len) << c.what;
        }
        // Running or over: the same call with room enough tells which.
        Bytes retry;
        // The retry uses valid input and 512 bytes of room, so its answer depends only on whether
        // the operation survived. Where it did, the retry also completes it, which clears the way
        // for the next row's init.
        CK_RV next = Once(encrypt, encrypt ? Bytes(10, 1) : cipher, retry);
        EXPECT_EQ(RvName(c.stays ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED), RvName(next)) << c.what;
        // Only a decryption has a result known beforehand; the random padding makes each
        // ciphertext different.
        if (c.stays && !encrypt) {
            EXPECT_EQ(Bytes(10, 9), retry) << c.what;
        }
    }
}

TEST_F(SimTokenCrypt, AnEmptyMessageGoesBothWays) {
    CK_RSA_PKCS_OAEP_PARAMS oaep{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
    for (bool useOaep : {false, true}) {
        CK_MECHANISM m{useOaep ? CKM_RSA_PKCS_OAEP : CKM_RSA_PKCS, useOaep ? &oaep : nullptr,
                       useOaep ? sizeof oaep : 0};
        // plain starts with one byte in it, so finding it empty at the end is the work of the
        // decryption.
        Bytes cipher, plain = {1};
        ASSERT_EQ(CKR_OK, fn()->C_EncryptInit(h_, &m, Find(CKO_PUBLIC_KEY, 0x11)));
        ASSERT_EQ(RvName(CKR_OK), RvName(Once(true, {}, cipher))) << useOaep;
        // Zero bytes of data still fill a whole modulus-sized block.
        EXPECT_EQ(256u, cipher.size());
        ASSERT_EQ(CKR_OK, fn()->C_DecryptInit(h_, &m, Find(CKO_PRIVATE_KEY, 0x11)));
        ASSERT_EQ(RvName(CKR_OK), RvName(Once(false, cipher, plain))) << useOaep;
        EXPECT_TRUE(plain.empty()) << useOaep;
    }
}

TEST_F(SimTokenCrypt, DecryptionNeedsTheUserLogin) {
    // A private key that is not CKA_PRIVATE: visible without a login, its material sealed.
    CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    AttributeTemplate pt, kt;
    pt.AddULong(CKA_MODULUS_BITS, 1024).AddBool(CKA_TOKEN, true);
    // Set to false explicitly, as the default for a private key is up to the token. On logout the
    // handles of private objects become invalid, and this one is used again after it.
    kt.AddBool(CKA_TOKEN, true).AddBool(CKA_PRIVATE, false);
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(CKR_OK, fn()->C_GenerateKeyPair(h_, &gen, pt.data(), pt.size(), kt.data(), kt.size(), &pub, &priv));
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(CKR_OK, session_->Logout());
    // Encrypting needs no login; decrypting does.
    Bytes cipher, plain;
    ASSERT_EQ(CKR_OK, fn()->C_EncryptInit(h_, &m, pub));
    ASSERT_EQ(CKR_OK, Once(true, Bytes(8, 4), cipher));
    // Refused at the init already, so no decryption is left waiting when the login follows.
    EXPECT_EQ(RvName(CKR_USER_NOT_LOGGED_IN), RvName(fn()->C_DecryptInit(h_, &m, priv)));
    ASSERT_EQ(CKR_OK, session_->Login(CKU_USER, kUserPin));
    ASSERT_EQ(CKR_OK, fn()->C_DecryptInit(h_, &m, priv));
    // A context-specific login is taken while the decryption waits, as for signing.
    EXPECT_EQ(RvName(CKR_OK), RvName(fn()->C_Login(h_, CKU_CONTEXT_SPECIFIC,
                                                   reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kUserPin.c_str())),
                                                   kUserPin.size())));
    // Works without a new init, so the context-specific login did not disturb the waiting
    // decryption.
    ASSERT_EQ(CKR_OK, Once(false, cipher, plain));
    EXPECT_EQ(Bytes(8, 4), plain);
    // The login ends a running decryption.
    ASSERT_EQ(CKR_OK, fn()->C_DecryptInit(h_, &m, priv));
    // Logging out between init and call drops the prepared decryption, so the call below finds no
    // operation even though its ciphertext is good.
    ASSERT_EQ(CKR_OK, session_->Logout());
    EXPECT_EQ(RvName(CKR_OPERATION_NOT_INITIALIZED), RvName(Once(false, cipher, plain)));
}

}  // namespace
}  // namespace keydesk::test
