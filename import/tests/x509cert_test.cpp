// The certificate reader and the label rule on certificates made by openssl.
#include "x509cert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "import_testkit.h"
#include "support/command.h"

using namespace keydesk::test;

namespace {

// The fixture makes its keys and one CA certificate once for the suite and keeps them in static
// members, so each test only creates the certificates it needs. The same RSA key is passed for the
// CA and for the certificates issued from it, so those differ in their names, not in their key.
class X509CertTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        files_ = new ImportFiles();
        rsaKey_ = files_->Key("rsa", "rsa:1024");
        ecKey_ = files_->Key("ec", "ec:P-256");
        caCert_ = files_->SelfSigned("ca", rsaKey_, "/O=Example CA/CN=Example Root");
    }
    static void TearDownTestSuite() {
        delete files_;
        files_ = nullptr;
    }

    static Bytes Der(const std::string& pem) { return ImportFiles::Read(files_->ToDer(pem)); }
    // Gives the expected DER of a name straight from OpenSSL, without going through CX509Cert.
    // With out null, i2d_X509_NAME allocates the buffer itself, which is why OPENSSL_free releases
    // it; a negative length gives empty Bytes.
    static Bytes NameDer(X509_NAME* name) {
        unsigned char* out = nullptr;
        int len = i2d_X509_NAME(name, &out);
        Bytes b(out, out + (len > 0 ? len : 0));
        OPENSSL_free(out);
        return b;
    }
    // A null pointer becomes empty Bytes, so a missing value can be compared like any other.
    static Bytes Buf(const unsigned char* p, std::uint32_t len) { return p ? Bytes(p, p + len) : Bytes(); }
    // The state after DestroyAllInfo: each pointer null and each length zero. Tests call it on an
    // object that was filled before, so a member left behind by a failed parse shows up.
    static void ExpectEmpty(const CX509Cert& c) {
        EXPECT_EQ(c.GetCnName(), nullptr);
        EXPECT_EQ(c.GetCertValue(), nullptr);
        EXPECT_EQ(c.GetCertValueLength(), 0u);
        EXPECT_EQ(c.GetSubjectName(), nullptr);
        EXPECT_EQ(c.GetSubjectNameLength(), 0u);
        EXPECT_EQ(c.GetIssuerName(), nullptr);
        EXPECT_EQ(c.GetIssuerNameLength(), 0u);
        EXPECT_EQ(c.GetSerialNumber(), nullptr);
        EXPECT_EQ(c.GetSerialNumberLength(), 0u);
        EXPECT_EQ(c.GetPublicKey(), nullptr);
        EXPECT_EQ(c.GetPublicKeyLength(), 0u);
        EXPECT_FALSE(c.Valid());
    }

    static ImportFiles* files_;
    static std::string rsaKey_, ecKey_, caCert_;
};
ImportFiles* X509CertTest::files_ = nullptr;
std::string X509CertTest::rsaKey_, X509CertTest::ecKey_, X509CertTest::caCert_;

TEST_F(X509CertTest, ParseBytesKeepsEveryDerPieceAndTheModulus) {
    std::string pem = files_->Issued("alice", rsaKey_, "/CN=Alice/O=Alice Org", caCert_, rsaKey_);
    Bytes der = Der(pem);
    X509Ptr x = ImportFiles::LoadCert(pem);

    CX509Cert c;
    ASSERT_EQ(c.Parse(der.data(), static_cast<std::uint32_t>(der.size())), 0u);
    EXPECT_TRUE(c.Valid());
    EXPECT_STREQ(c.GetCnName(), "Alice");
    EXPECT_EQ(Buf(c.GetCertValue(), c.GetCertValueLength()), der);
    EXPECT_EQ(Buf(c.GetSubjectName(), c.GetSubjectNameLength()), NameDer(X509_get_subject_name(x.get())));
    EXPECT_EQ(Buf(c.GetIssuerName(), c.GetIssuerNameLength()), NameDer(X509_get_issuer_name(x.get())));
    // The CA issued this certificate, so the two names must differ; reading the same name twice
    // would pass on a self-signed one.
    EXPECT_NE(Buf(c.GetSubjectName(), c.GetSubjectNameLength()), Buf(c.GetIssuerName(), c.GetIssuerNameLength()));
    // 0x30 is the DER tag of a SEQUENCE: the stored name includes its outer header, not just the
    // content.
    EXPECT_EQ(c.GetSubjectName()[0], 0x30);

    // The modulus as openssl prints it.
    CmdResult r = RunCommand({"openssl", "x509", "-noout", "-modulus", "-in", pem});
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    std::string hex;
    for (std::uint32_t i = 0; i < c.GetPublicKeyLength(); ++i) {
        // Two hex digits and the terminating zero.
        char b[3];
        snprintf(b, sizeof b, "%02X", c.GetPublicKey()[i]);
        hex += b;
    }
    // 1024 bits / 8 = 128 bytes. A DER INTEGER would put a zero byte in front because the top bit
    // is set; the stored modulus is the bare number, so its first byte is not zero.
    EXPECT_EQ(c.GetPublicKeyLength(), 128u);
    EXPECT_NE(c.GetPublicKey()[0], 0);
    EXPECT_EQ("Modulus=" + hex + "\n", r.out);
}

TEST_F(X509CertTest, SerialOneIsThreeDerBytes) {
    std::string pem = files_->SelfSigned("serial1", rsaKey_, "/CN=Serial One", false, 1);
    Bytes der = Der(pem);
    CX509Cert c;
    ASSERT_EQ(c.Parse(der.data(), static_cast<std::uint32_t>(der.size())), 0u);
    // Tag 02 (INTEGER), length 01, value 01: the serial number is kept with its DER header.
    EXPECT_EQ(Buf(c.GetSerialNumber(), c.GetSerialNumberLength()), (Bytes{0x02, 0x01, 0x01}));
}

TEST_F(X509CertTest, ParseX509LeavesThePublicKeyEmptyAndIsValid) {
    std::string pem = files_->SelfSigned("x509form", rsaKey_, "/CN=Form");
    X509Ptr x = ImportFiles::LoadCert(pem);
    CX509Cert c;
    ASSERT_EQ(c.Parse(x.get()), 0u);
    EXPECT_TRUE(c.Valid());
    EXPECT_EQ(c.GetPublicKeyLength(), 0u);
    EXPECT_EQ(c.GetPublicKey(), nullptr);
    EXPECT_EQ(Buf(c.GetCertValue(), c.GetCertValueLength()), Der(pem));
    // Unlike null bytes, a null X509 clears the object, because this form calls DestroyAllInfo
    // before it checks its argument.
    EXPECT_EQ(c.Parse(static_cast<X509*>(nullptr)), 4694u);
    ExpectEmpty(c);
}

TEST_F(X509CertTest, NoCommonNameFailsWith4699AndEmptiesTheObject) {
    std::string good = files_->SelfSigned("good", rsaKey_, "/CN=Good");
    std::string nocn = files_->SelfSigned("nocn", rsaKey_, "/O=Only Org");
    Bytes g = Der(good), n = Der(nocn);
    CX509Cert c;
    // Fills the object first, so that the emptying after the failed parse can be seen.
    ASSERT_EQ(c.Parse(g.data(), static_cast<std::uint32_t>(g.size())), 0u);
    EXPECT_EQ(c.Parse(n.data(), static_cast<std::uint32_t>(n.size())), 4699u);
    ExpectEmpty(c);
    X509Ptr x = ImportFiles::LoadCert(nocn);
    EXPECT_EQ(c.Parse(x.get()), 4699u);
    ExpectEmpty(c);
}

TEST_F(X509CertTest, SecondParseReplacesEveryMember) {
    std::string a = files_->SelfSigned("first", rsaKey_, "/CN=First", false, 7);
    std::string b = files_->Issued("second", rsaKey_, "/CN=Second Name", caCert_, rsaKey_);
    Bytes da = Der(a), db = Der(b);
    CX509Cert c;
    ASSERT_EQ(c.Parse(da.data(), static_cast<std::uint32_t>(da.size())), 0u);
    // Copied now, because the next Parse frees the buffer behind GetSerialNumber.
    Bytes serialA = Buf(c.GetSerialNumber(), c.GetSerialNumberLength());
    ASSERT_EQ(c.Parse(db.data(), static_cast<std::uint32_t>(db.size())), 0u);
    EXPECT_STREQ(c.GetCnName(), "Second Name");
    EXPECT_EQ(Buf(c.GetCertValue(), c.GetCertValueLength()), db);
    EXPECT_NE(Buf(c.GetSerialNumber(), c.GetSerialNumberLength()), serialA);
    X509Ptr xb = ImportFiles::LoadCert(b);
    EXPECT_EQ(Buf(c.GetIssuerName(), c.GetIssuerNameLength()), NameDer(X509_get_issuer_name(xb.get())));
}

TEST_F(X509CertTest, NoInputLeavesTheObjectUntouched) {
    std::string pem = files_->SelfSigned("keep", rsaKey_, "/CN=Keep");
    Bytes d = Der(pem);
    CX509Cert c;
    ASSERT_EQ(c.Parse(d.data(), static_cast<std::uint32_t>(d.size())), 0u);
    // Both calls return before anything is released, so the values of the first parse must still
    // be there.
    EXPECT_EQ(c.Parse(nullptr, 10), 4694u);
    EXPECT_EQ(c.Parse(d.data(), 0), 4694u);
    EXPECT_TRUE(c.Valid());
    EXPECT_STREQ(c.GetCnName(), "Keep");
    c.DestroyAllInfo();
    ExpectEmpty(c);
}

TEST_F(X509CertTest, GarbageAndTruncatedBytesFailWith4695) {
    std::string pem = files_->SelfSigned("trunc", rsaKey_, "/CN=Trunc");
    Bytes d = Der(pem);
    // Three inputs that are not a DER certificate: a wrong leading tag, a certificate cut in half
    // so that its outer length runs past the data, and the PEM text, which the byte form does not
    // decode.
    const Bytes cases[] = {Bytes{0x01, 0x02, 0x03}, Bytes(d.begin(), d.begin() + d.size() / 2),
                           ImportFiles::Read(pem)};
    for (const Bytes& b : cases) {
        CX509Cert c;
        ASSERT_EQ(c.Parse(d.data(), static_cast<std::uint32_t>(d.size())), 0u);
        EXPECT_EQ(c.Parse(b.data(), static_cast<std::uint32_t>(b.size())), 4695u);
        ExpectEmpty(c);
    }
}

// A certificate with a non-RSA key has no modulus: the byte form refuses it
// with 4700; the X509 form, which reads no public key, takes it.
TEST_F(X509CertTest, EcKeyHasNoModulus) {
    std::string pem = files_->SelfSigned("eccert", ecKey_, "/CN=EC User");
    Bytes d = Der(pem);
    CX509Cert c;
    // Subject, issuer and serial number have been read by the time the key is refused, so this
    // also checks that they are dropped again.
    EXPECT_EQ(c.Parse(d.data(), static_cast<std::uint32_t>(d.size())), 4700u);
    ExpectEmpty(c);
    X509Ptr x = ImportFiles::LoadCert(pem);
    EXPECT_EQ(c.Parse(x.get()), 0u);
    EXPECT_TRUE(c.Valid());
    // Called directly, the key reader reports the error without clearing the other members; only
    // _ParseDecoded does that.
    EXPECT_EQ(c.GetX509PublicKey(x.get()), 4700u);
    EXPECT_EQ(c.GetPublicKeyLength(), 0u);
}

// One row of the label table. The name serves as both the file name and the trace text; bmp
// reaches only SelfSigned, so it has no effect on a row with issuedByCa set.
struct LabelCase {
    const char* name;
    const char* subject;
    bool bmp;
    bool issuedByCa;  // else self-signed
    int result;
    const char* label;
};

TEST_F(X509CertTest, LabelRule) {
    // The fixed order of name types decides, not the order inside the name: "/L=Town/C=DE" gives
    // DE. In "noissuer" the issuer equals the subject and has neither O nor CN, so the call
    // returns 1 and the label stops after "DE's ".
    const LabelCase cases[] = {
        {"cn", "/CN=Alice/O=Alice Org", false, true, 0, "Alice's Example CA ID"},
        {"oonly", "/O=Only Org/OU=Unit", false, false, 0, "Only Org's Only Org ID"},
        {"email", "/emailAddress=alice@example.org", false, true, 0, "alice@example.org's Example CA ID"},
        {"country", "/L=Town/C=DE", false, true, 0, "DE's Example CA ID"},
        {"ou", "/OU=Unit Only", false, true, 0, "Unit Only's Example CA ID"},
        {"utf8", "/CN=Zoë Ærø 中文", false, false, 0, "Zoë Ærø 中文's Zoë Ærø 中文 ID"},
        {"bmp", "/CN=Zoë 中/O=Ëxample", true, false, 0, "Zoë 中's Ëxample ID"},
        {"bmpascii", "/CN=Plain/O=Plain Org", true, false, 0, "Plain's Plain Org ID"},
        {"noissuer", "/C=DE/L=Town", false, false, 1, "DE's "},
    };
    for (const LabelCase& lc : cases) {
        SCOPED_TRACE(lc.name);
        std::string pem = lc.issuedByCa ? files_->Issued(lc.name, rsaKey_, lc.subject, caCert_, rsaKey_)
                                        : files_->SelfSigned(lc.name, rsaKey_, lc.subject, lc.bmp);
        X509Ptr x = ImportFiles::LoadCert(pem);
        // Old text in the label must be gone after the call, on failure too.
        std::string label = "left over";
        EXPECT_EQ(GetCertLabel(x.get(), label), lc.result);
        EXPECT_EQ(label, lc.label);
    }
    std::string label = "left over";
    EXPECT_EQ(GetCertLabel(nullptr, label), 1);
    EXPECT_EQ(label, "");
}

// Content starting with a zero byte is two-byte text whatever its type.
TEST_F(X509CertTest, LabelOfZeroLedContentIsTwoByteText) {
    // An unsigned certificate with nothing but names is enough, since GetCertLabel reads only the
    // subject and issuer.
    X509Ptr x(X509_new());
    X509_NAME* name = X509_NAME_new();
    // Declared as UTF8String, yet the leading zero makes it 0042 006F 0062, "Bob".
    const unsigned char cn[] = {0x00, 'B', 0x00, 'o', 0x00, 'b'};
    // Starts with a letter, so it is taken byte by byte and ends at the zero: "Org", without the
    // x.
    const unsigned char org[] = {'O', 'r', 'g', 0x00, 'x'};
    ASSERT_EQ(X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING, cn, sizeof cn, -1, 0), 1);
    ASSERT_EQ(X509_set_subject_name(x.get(), name), 1);
    // X509_set_subject_name stores its own copy, so the name is still ours to free.
    X509_NAME_free(name);
    name = X509_NAME_new();
    ASSERT_EQ(X509_NAME_add_entry_by_NID(name, NID_organizationName, V_ASN1_UTF8STRING, org, sizeof org, -1, 0), 1);
    ASSERT_EQ(X509_set_issuer_name(x.get(), name), 1);
    X509_NAME_free(name);
    std::string label;
    EXPECT_EQ(GetCertLabel(x.get(), label), 0);
    EXPECT_EQ(label, "Bob's Org ID");
}

}  // namespace
