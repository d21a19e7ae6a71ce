// The object model without windows: hex dump, group keys, grouping and
// naming, attribute rows, values, export and deletion, on the soft token.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <memory>

#include "core_testkit.h"
#include "object_attributes.h"
#include "object_groups.h"
#include "objects_testkit.h"
#include "support/simtoken_dir.h"
#include "x509cert.h"

using namespace keydesk;
using keydesk::objtest::CertFiles;
using keydesk::objtest::MakeCert;
using keydesk::test::ImportFiles;

namespace {

// Values are ints so that the tables can write 0xFF or 'A' without a cast; each one is cut to its
// low eight bits.
ByteVector Bytes(std::initializer_list<int> values) {
    ByteVector out;
    for (int v : values) out.push_back(static_cast<unsigned char>(v));
    return out;
}

// Fills n bytes that count up from first and wrap after 0xFF. Seq(300, 1) therefore holds 0xFF at
// index 254, 0 at index 255 and 1 again at index 256, which matters in the group key cases, where
// a zero byte can end a key.
ByteVector Seq(std::size_t n, unsigned char first = 0x41) {
    ByteVector out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(first + i);
    return out;
}

std::string Dump(const ByteVector& b, std::size_t g, std::size_t w) { return nByteToStr(b.size(), b.data(), g, w); }

// ---- nByteToStr ---------------------------------------------------------------

struct DumpCase {
    const char* name;
    ByteVector bytes;
    // Number of bytes printed together before a space. The space follows a complete group, so a
    // short last group gets none.
    std::size_t group;
    // Number of bytes on a line. With 0 the whole input goes on one line that is neither padded
    // nor ended by CR LF.
    std::size_t width;
    std::string expected;
};

// A short last line is padded so that its text column lines up with the full lines above. Bytes
// such as 0x00, 0x7F and 0xFF appear as a dot in the text column, while 0x20 stays a space. No
// bytes at all give an empty string, not an empty line.
TEST(HexDump, Table) {
    // Sixteen bytes in groups of 1 fill 16 * 3 = 48 columns and five bytes fill 15, so 33 spaces
    // are missing. In groups of 4 a full line has 4 * (8 + 1) = 36 columns, and "4142007F 43"
    // takes 11 of them, hence the 36 - 11 further down.
    const std::string pad15to48(48 - 15, ' ');
    const std::vector<DumpCase> cases = {
        {"no bytes", {}, 1, 16, ""},
        {"five bytes, groups of 1: padded to a full line", Bytes({0x41, 0x42, 0x00, 0x7F, 0x43}), 1, 16,
         "41 42 00 7F 43 " + pad15to48 + "  |  AB..C\r\n"},
        {"five bytes, groups of 4: the short group has no space",
         Bytes({0x41, 0x42, 0x00, 0x7F, 0x43}), 4, 16,
         "4142007F 43" + std::string(36 - 11, ' ') + "  |  AB..C\r\n"},
        {"sixteen bytes: one full line and no second", Seq(16), 1, 16,
         "41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50   |  ABCDEFGHIJKLMNOP\r\n"},
        {"sixteen bytes in groups of 4", Seq(16), 4, 16,
         "41424344 45464748 494A4B4C 4D4E4F50   |  ABCDEFGHIJKLMNOP\r\n"},
        {"seventeen bytes: a line of one byte follows", Seq(17), 1, 16,
         "41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50   |  ABCDEFGHIJKLMNOP\r\n"
         "51 " + std::string(45, ' ') + "  |  Q\r\n"},
        {"seventeen bytes in groups of 4", Seq(17), 4, 16,
         "41424344 45464748 494A4B4C 4D4E4F50   |  ABCDEFGHIJKLMNOP\r\n"
         "51" + std::string(34, ' ') + "  |  Q\r\n"},
        {"thirty-three bytes: two full lines and one byte", Seq(33, 0x20), 1, 16,
         "20 21 22 23 24 25 26 27 28 29 2A 2B 2C 2D 2E 2F   |   !\"#$%&'()*+,-./\r\n"
         "30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F   |  0123456789:;<=>?\r\n"
         "40 " + std::string(45, ' ') + "  |  @\r\n"},
        {"thirty-three bytes in groups of 4", Seq(33, 0x20), 4, 16,
         "20212223 24252627 28292A2B 2C2D2E2F   |   !\"#$%&'()*+,-./\r\n"
         "30313233 34353637 38393A3B 3C3D3E3F   |  0123456789:;<=>?\r\n"
         "40" + std::string(34, ' ') + "  |  @\r\n"},
        {"width 0: one line without a break", Bytes({0x01, 0x61, 0x62, 0xFF, 0x63}), 1, 0,
         "01 61 62 FF 63   |  .ab.c"},
        {"width 0, groups of 4", Bytes({0x01, 0x61, 0x62, 0xFF, 0x63}), 4, 0, "016162FF 63  |  .ab.c"},
        {"width not a multiple of the group", Seq(6), 4, 6, "41424344 4546  |  ABCDEF\r\n"},
    };
    for (const DumpCase& c : cases) EXPECT_EQ(Dump(c.bytes, c.group, c.width), c.expected) << c.name;
}

// Forty bytes make lines of 16, 16 and 8. Before its CR LF a full line has 48 hex columns, 5 for
// the separator and 16 of text, 69 in all; the last has 48 + 5 + 8 = 61, because the hex part is
// padded and the text part is not.
TEST(HexDump, LinesOfSixteenAreSeventyFourCharacters) {
    const ByteVector bytes = Seq(40, 0);
    const std::string text = Dump(bytes, 1, 16);
    std::size_t lines = 0;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find("\r\n", start);
        // Has to be fatal: with end at npos, end + 2 would wrap round to 1 and the loop would
        // start over near the beginning of the text.
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(end - start, 48u + 5u + (lines < 2 ? 16u : 8u)) << "line " << lines;
        EXPECT_EQ(text.substr(start + 48, 5), "  |  ");
        start = end + 2;
        ++lines;
    }
    EXPECT_EQ(lines, 3u);
}

// ---- group keys -----------------------------------------------------------------

TEST(GroupKeys, ComparedUpToTheFirstZeroByteBelow270Bytes) {
    struct Case {
        const char* name;
        ByteVector a, b;
        bool same;
    };
    // Both values carry a zero at index 100 and differ at index 200. At 269 bytes the comparison
    // stops at the zero and never meets the difference, so they count as the same group.
    ByteVector long269a = Seq(269, 1), long269b = long269a;
    long269a[100] = 0;
    long269b[100] = 0;
    long269b[200] ^= 0x55;  // differs only after the zero byte
    // The same construction with one byte more. From 270 bytes on the zero at index 100 no longer
    // ends the key, so the difference at index 200 separates the two.
    ByteVector long270a = Seq(270, 1), long270b = long270a;
    long270a[100] = 0;
    long270b[100] = 0;
    long270b[200] ^= 0x55;
    // Compared with itself and with its own first 269 bytes. Those bytes agree throughout, so the
    // expected mismatch of the second pair has to come from the length.
    ByteVector long300 = Seq(300, 1);
    const std::vector<Case> cases = {
        {"equal", Bytes({1, 2}), Bytes({1, 2}), true},
        {"different", Bytes({1, 2}), Bytes({1, 3}), false},
        {"empty and leading zero", {}, Bytes({0, 0xAA}), true},
        {"empty and a single zero", {}, Bytes({0}), true},
        {"zero inside ends the key", Bytes({1, 0, 2}), Bytes({1, 0, 3}), true},
        {"prefix is not equal", Bytes({1}), Bytes({1, 2}), false},
        {"269 bytes differing after a zero byte", long269a, long269b, true},
        {"270 bytes are compared whole", long270a, long270b, false},
        {"a long value equals itself", long300, long300, true},
        {"a long value differs from its prefix", long300, ByteVector(long300.begin(), long300.begin() + 269), false},
    };
    for (const Case& c : cases) EXPECT_EQ(SameGroup(c.a, c.b), c.same) << c.name;
}

// ---- grouping of hand-made records ---------------------------------------------

MGR_P11_OBJ Obj(CK_OBJECT_HANDLE h, CK_OBJECT_CLASS cls, ByteVector id, const std::string& label) {
    // Aggregate initialisation, so the order of the members of MGR_P11_OBJ counts: handle, class,
    // id, label.
    return MGR_P11_OBJ{h, cls, std::move(id), label};
}

// Supplies certificates for tests that fill a TokenContent by hand, with no token or slot
// involved. The fixture is built anew for each test, so files added to files_ by one test do not
// reach another.
class GroupingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Three subjects for three ways to a name: CN together with O, O alone, and an e-mail
        // address with neither. The expected names have the form "<subject>'s <issuer
        // organisation> ID".
        alice_ = MakeCert(files_, "alice", "rsa:1024", "/CN=Alice/O=Example CA");
        orgOnly_ = MakeCert(files_, "org", "rsa:1024", "/O=Only Org");
        mail_ = MakeCert(files_, "mail", "ec:prime256v1", "/emailAddress=bob@example.org");
    }
    static ByteVector Der(const CertFiles& f) { return ImportFiles::Read(f.certDer); }
    ImportFiles files_;
    CertFiles alice_, orgOnly_, mail_;
};

// Keeps the order of the members, so the comparisons below pin the order inside a group as well as
// who belongs to it.
std::vector<CK_OBJECT_HANDLE> Handles(const ObjectGroup& g) {
    std::vector<CK_OBJECT_HANDLE> out;
    for (const auto& m : g.members) out.push_back(m.handle);
    return out;
}

// Handle 1 comes first in the input, yet its group comes last, since groups made by certificates
// go ahead of groups that hold just keys. Within a group the members keep their input order.
TEST_F(GroupingTest, CertificateGroupsFirstThenKeysByTheirId) {
    TokenContent c;
    c.tokenLabel = "My Token";
    // The data object 6 and the secret key 7 share id 1 with Alice's certificate but must not turn
    // up in any group; certificates, public keys and private keys are what gets grouped.
    c.objects = {Obj(1, CKO_PRIVATE_KEY, Bytes({9}), "lonely key"),  Obj(2, CKO_CERTIFICATE, Bytes({1}), "a"),
                 Obj(3, CKO_PUBLIC_KEY, Bytes({1}), "a"),            Obj(4, CKO_PRIVATE_KEY, Bytes({1}), "a"),
                 Obj(5, CKO_PUBLIC_KEY, Bytes({9}), "lonely key"),   Obj(6, CKO_DATA, Bytes({1}), "data"),
                 Obj(7, CKO_SECRET_KEY, Bytes({1}), "secret"),       Obj(8, CKO_CERTIFICATE, Bytes({2}), "o")};
    // values runs parallel to objects: the entry at an index belongs to the object at that index,
    // not to a handle. Index 1 is the certificate with handle 2, index 7 the one with handle 8,
    // and the rest stay empty.
    c.values.resize(c.objects.size());
    c.values[1] = Der(alice_);
    c.values[7] = Der(orgOnly_);
    const ObjectGroups g = BuildObjectGroups(c);
    ASSERT_EQ(g.groups.size(), 3u);
    EXPECT_EQ(g.groups[0].name, "Alice's Example CA ID");
    EXPECT_TRUE(g.groups[0].namedByCertificate);
    EXPECT_EQ(g.groups[0].owner.handle, 2u);
    EXPECT_EQ(Handles(g.groups[0]), (std::vector<CK_OBJECT_HANDLE>{2, 3, 4}));
    EXPECT_EQ(g.groups[1].name, "Only Org's Only Org ID");
    EXPECT_EQ(Handles(g.groups[1]), (std::vector<CK_OBJECT_HANDLE>{8}));
    // Keys without a certificate: named after the token, no icon, owned by the first key.
    EXPECT_EQ(g.groups[2].name, "My Token");
    EXPECT_FALSE(g.groups[2].namedByCertificate);
    EXPECT_EQ(g.groups[2].owner.handle, 1u);
    EXPECT_EQ(Handles(g.groups[2]), (std::vector<CK_OBJECT_HANDLE>{1, 5}));
    EXPECT_EQ(g.certValues, (std::vector<ByteVector>{Der(alice_), Der(orgOnly_)}));
}

// The second certificate joins the existing group without renaming it, although Alice's
// certificate would give a complete name. Its value still goes into certValues, so that list can
// be longer than the list of groups.
TEST_F(GroupingTest, TwoCertificatesWithOneIdShareTheFirstOnesGroup) {
    TokenContent c;
    c.objects = {Obj(1, CKO_CERTIFICATE, Bytes({5}), "first"), Obj(2, CKO_CERTIFICATE, Bytes({5}), "second")};
    c.values = {Der(mail_), Der(alice_)};
    const ObjectGroups g = BuildObjectGroups(c);
    ASSERT_EQ(g.groups.size(), 1u);
    // The issuer has neither O nor CN: the name is what the rule built before failing.
    EXPECT_EQ(g.groups[0].name, "bob@example.org's ");
    EXPECT_EQ(Handles(g.groups[0]), (std::vector<CK_OBJECT_HANDLE>{1, 2}));
    EXPECT_EQ(g.certValues.size(), 2u);
}

// An empty id, {0, 0xAA} and {0} all end before their first byte under the SameGroup rule and so
// count as one key. {0xAA} has no zero in front and forms a group of its own.
TEST_F(GroupingTest, EmptyIdsAndIdsStartingWithZeroShareOneGroup) {
    TokenContent c;
    c.tokenLabel = "T";
    c.objects = {Obj(1, CKO_PUBLIC_KEY, {}, "k1"), Obj(2, CKO_PRIVATE_KEY, Bytes({0, 0xAA}), "k2"),
                 Obj(3, CKO_CERTIFICATE, Bytes({0}), "c"), Obj(4, CKO_PUBLIC_KEY, Bytes({0xAA}), "k4")};
    c.values.resize(4);
    c.values[2] = Der(alice_);
    const ObjectGroups g = BuildObjectGroups(c);
    ASSERT_EQ(g.groups.size(), 2u);
    EXPECT_EQ(g.groups[0].name, "Alice's Example CA ID");  // made by the certificate first
    // The certificate creates the group, but the members follow the order of the objects, so both
    // keys stand ahead of it.
    EXPECT_EQ(Handles(g.groups[0]), (std::vector<CK_OBJECT_HANDLE>{1, 2, 3}));
    EXPECT_EQ(Handles(g.groups[1]), (std::vector<CK_OBJECT_HANDLE>{4}));
}

TEST_F(GroupingTest, UnreadableCertificateGetsAnEmptyNameAndNoListEntry) {
    TokenContent c;
    c.objects = {Obj(1, CKO_CERTIFICATE, Bytes({1}), "c"), Obj(2, CKO_CERTIFICATE, Bytes({2}), "junk")};
    // The first certificate has no value, as when reading it failed; the second has bytes that are
    // not a certificate. Both still get a group, each with an empty name.
    c.values = {ByteVector(), Bytes({0x30, 0x03, 0x02, 0x01, 0x01})};
    const ObjectGroups g = BuildObjectGroups(c);
    ASSERT_EQ(g.groups.size(), 2u);
    EXPECT_EQ(g.groups[0].name, "");
    EXPECT_EQ(g.groups[1].name, "");
    // The flag tells that the group stems from a certificate, not that a name could be read from
    // it.
    EXPECT_TRUE(g.groups[0].namedByCertificate);
    // Only values that were read go into the list (the junk one was read).
    EXPECT_EQ(g.certValues.size(), 1u);
}

TEST_F(GroupingTest, NamesFromBmpAndUtf8Subjects) {
    const CertFiles bmp = MakeCert(files_, "bmp", "rsa:1024", "/CN=Carol/O=Bmp Org", true);
    // A hex escape runs on for as long as hex digits follow. The slash, the space and the end of
    // the literal stop it here; a letter from A to F right after \xA9 would be taken into the
    // escape.
    const CertFiles utf8 = MakeCert(files_, "utf8", "rsa:1024", "/CN=Jos\xC3\xA9/O=Caf\xC3\xA9 CA");
    std::string name;
    EXPECT_TRUE(CertDisplayName(Der(bmp), name));
    EXPECT_EQ(name, "Carol's Bmp Org ID");
    EXPECT_TRUE(CertDisplayName(Der(utf8), name));
    EXPECT_EQ(name, "Jos\xC3\xA9's Caf\xC3\xA9 CA ID");
    // name still holds the result of the previous call, so the empty string checked next shows
    // that a failing call clears its output.
    EXPECT_FALSE(CertDisplayName(Bytes({1, 2, 3}), name));
    EXPECT_EQ(name, "");
}

// The fast name reading agrees with a full decode of the certificate.
TEST_F(GroupingTest, NamesAgreeWithTheFullDecoder) {
    // Signs the leaf certificate below, which gives one sample whose subject and issuer differ. A
    // mix-up of the two names would go unnoticed where both are the same.
    const CertFiles ca = MakeCert(files_, "ca", "rsa:1024", "/CN=Root/O=Issuing Org");
    const std::string issuedKey = files_.Key("issued", "ec:prime256v1");
    const std::string issued = files_.ToDer(files_.Issued("issued", issuedKey, "/CN=Leaf", ca.cert, ca.key));
    const CertFiles bmp = MakeCert(files_, "bmp2", "rsa:1024", "/CN=Bmp/O=Wide", true);
    std::vector<ByteVector> ders = {Der(alice_), Der(orgOnly_), Der(mail_), Der(ca), Der(bmp), ImportFiles::Read(issued)};
    const ByteVector whole = Der(alice_);
    ders.push_back(ByteVector(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2)));  // cut short
    ByteVector trailing = whole;
    // d2i_X509 decodes one structure and leaves what follows it alone, so the full decoder accepts
    // this value. The fast reading has to accept the extra byte too.
    trailing.push_back(0);
    ders.push_back(trailing);
    for (const ByteVector& der : ders) {
        std::string fast, full;
        const bool fastOk = CertDisplayName(der, fast);
        // d2i_X509 moves the pointer it is given past the bytes it has read, so it gets a separate
        // variable.
        const unsigned char* p = der.data();
        std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())),
                                                         &X509_free);
        // GetCertLabel reports success with 0. If the decode fails it is not called and full stays
        // empty, so the comparison below also demands an empty fast name for unreadable input.
        const bool fullOk = cert && GetCertLabel(cert.get(), full) == 0;
        EXPECT_EQ(fastOk, fullOk) << full;
        // Compared even when both fail, because a name may be partly built before the failure, as
        // with the e-mail subject, whose name breaks off after "'s ".
        EXPECT_EQ(fast, full);
    }
    std::string leaf;
    EXPECT_TRUE(CertDisplayName(ImportFiles::Read(issued), leaf));
    // The first part is the CN of the subject, the second the O of the issuer; the issuer's own
    // CN, Root, is not used when it has an O.
    EXPECT_EQ(leaf, "Leaf's Issuing Org ID");
}

// ---- attribute rows ---------------------------------------------------------------

TEST(AttributeRows, NamesAndBoolRowsPerClass) {
    // One expected answer of RowNameOf. Where name is nullptr the row must be hidden, and isBool
    // is then not looked at.
    struct Case {
        int kind;
        CK_ATTRIBUTE_TYPE type;
        const char* name;  // nullptr: not listed
        bool isBool;
    };
    // The same attribute can be treated differently per kind: CKA_MODULUS_BITS is titled "PUBLIC
    // KEY" on a certificate, keeps its own name on a public key and is hidden on a private key.
    const std::vector<Case> cases = {
        {kViewCertificate, CKA_CLASS, "CKA_CLASS", false},
        {kViewCertificate, CKA_TOKEN, "CKA_TOKEN", true},
        {kViewCertificate, CKA_VENDOR_CONTAINER_NAME, "CKA_CONTAINER_NAME", false},
        {kViewCertificate, CKA_MODULUS_BITS, "PUBLIC KEY", false},
        {kViewCertificate, CKA_KEY_TYPE, nullptr, false},
        {kViewCertificate, CKA_START_DATE, nullptr, false},
        {kViewPublicKey, CKA_MODULUS_BITS, "CKA_MODULUS_BITS", false},
        {kViewPublicKey, CKA_EC_PARAMS, "CKA_ECDSA_PARAMS", false},
        {kViewPublicKey, CKA_EC_POINT, "CKA_EC_POINT", false},
        {kViewPublicKey, CKA_WRAP, "CKA_WRAP", true},
        {kViewPublicKey, CKA_START_DATE, "CKA_START_DATE", false},
        {kViewPublicKey, CKA_SIGN, nullptr, false},
        {kViewPrivateKey, CKA_END_DATE, "CKA_END_DATE", false},
        {kViewPrivateKey, CKA_NEVER_EXTRACTABLE, "CKA_NEVER_EXTRACTABLE", true},
        {kViewPrivateKey, CKA_MODULUS_BITS, nullptr, false},
        {kViewPrivateKey, CKA_PRIVATE_EXPONENT, nullptr, false},
        {kViewPrivateKey, CKA_VALUE, nullptr, false},
    };
    for (const Case& c : cases) {
        const RowName r = RowNameOf(c.kind, c.type);
        if (c.name == nullptr) {
            EXPECT_FALSE(r.shown) << c.kind << " " << c.type;
        } else {
            EXPECT_TRUE(r.shown) << c.name;
            EXPECT_STREQ(r.name, c.name);
            EXPECT_EQ(r.isBool, c.isBool) << c.name;
        }
    }
    // Ties the two tables together: an attribute that ViewAttributes asks for must have a row
    // name, or its value would be read with no row to show it in. A new attribute needs an entry
    // in both.
    for (int kind : {kViewCertificate, kViewPublicKey, kViewPrivateKey}) {
        for (bool ec : {false, true}) {
            for (CK_ATTRIBUTE_TYPE t : ViewAttributes(kind, ec)) EXPECT_TRUE(RowNameOf(kind, t).shown) << t;
        }
    }
    // These counts are attributes read, not rows shown. A certificate has 12 here but 13 rows
    // later, because the "PUBLIC KEY" row is added to them. RSA public keys have one more than EC
    // ones: 14 shared plus 3, against 14 plus 2.
    EXPECT_EQ(ViewAttributes(kViewCertificate, false).size(), 12u);
    EXPECT_EQ(ViewAttributes(kViewPublicKey, false).size(), 17u);
    EXPECT_EQ(ViewAttributes(kViewPublicKey, true).size(), 16u);
    EXPECT_EQ(ViewAttributes(kViewPrivateKey, false).size(), 20u);
    EXPECT_EQ(ViewAttributes(kViewPrivateKey, true).size(), 20u);
}

// An empty value reads as FALSE, so there need not be a first byte. A row that is not a bool
// yields no text even when its value is the byte 1.
TEST(AttributeRows, BoolTextFromTheFirstByte) {
    AttributeRow row{CKA_TOKEN, "CKA_TOKEN", true, Bytes({1})};
    EXPECT_EQ(row.ValueText(), "TRUE");
    row.value = Bytes({0});
    EXPECT_EQ(row.ValueText(), "FALSE");
    row.value.clear();
    EXPECT_EQ(row.ValueText(), "FALSE");
    row.isBool = false;
    row.value = Bytes({1});
    EXPECT_EQ(row.ValueText(), "");
}

// An EC key gets the same "UnKnown" as bytes that are no certificate and as an empty value, so
// this text does not prove a broken certificate. The odd capitals are part of the expected string.
TEST_F(GroupingTest, KeyDescriptionOfTheCertificatesKey) {
    const CertFiles rsa2048 = MakeCert(files_, "r2048", "rsa:2048", "/CN=R");
    EXPECT_EQ(CertKeyDescription(Der(rsa2048)), "RSA (2048 bits)");
    EXPECT_EQ(CertKeyDescription(Der(alice_)), "RSA (1024 bits)");
    EXPECT_EQ(CertKeyDescription(Der(mail_)), "UnKnown");
    EXPECT_EQ(CertKeyDescription(Bytes({0x30, 0x00})), "UnKnown");
    EXPECT_EQ(CertKeyDescription({}), "UnKnown");
}

TEST(Hex, BothWays) {
    EXPECT_EQ(HexText(Bytes({0x00, 0xAB, 0x1F})), "00AB1F");
    EXPECT_EQ(HexText({}), "");
    ByteVector out;
    EXPECT_TRUE(ParseHex("00ab1F", out));
    EXPECT_EQ(out, Bytes({0x00, 0xAB, 0x1F}));
    // Rejected for an odd number of digits, a character that is no hex digit, a 0x prefix and a
    // leading space, in that order. ParseHex does not trim or skip anything.
    for (const char* bad : {"0", "0g", "0x01", " 01"}) EXPECT_FALSE(ParseHex(bad, out)) << bad;
}

// ---- on the soft token ----------------------------------------------------------

class TokenModelTest : public ::testing::Test {
protected:
    // The slot that receives the token. Slot 2 exists as well but stays empty, which
    // NoTokenMeansNoContent relies on.
    static constexpr unsigned long kSlot = 1;

    // Prepares the simulated token and the certificates but does not connect to them. The tests
    // import their objects first and then call Bind, so the objects are already on the token when
    // the slot manager starts.
    void SetUp() override {
        dir_ = std::make_unique<test::SimTokenDir>();
        ASSERT_EQ(dir_->Ctl({"init", "--slots", "2"}).exitCode, 0);
        ASSERT_EQ(dir_->Ctl({"insert", "1", "--new", "--label", "Objects Token"}).exitCode, 0);
        rsa_ = MakeCert(files_, "rsa", "rsa:2048", "/CN=Alice/O=Example CA");
        ec_ = MakeCert(files_, "ec", "ec:prime256v1", "/CN=Eve/O=Curve CA");
    }
    // A failed ASSERT returns from this function alone, not from the test that called it. Callers
    // therefore wrap the call in ASSERT_NO_FATAL_FAILURE; otherwise they would carry on with a
    // null slot_.
    void Bind() {
        binding_ = std::make_unique<coretest::ScopedBinding>();
        ASSERT_TRUE(binding_->ok());
        mgr_ = std::make_unique<coretest::ScopedSlotMgr>();
        ASSERT_TRUE((*mgr_)->Initialize());
        slot_ = (*mgr_)->GetSlot(kSlot);
        ASSERT_NE(slot_, nullptr);
    }
    // Undoes the setup in reverse: the slot manager goes before the binding it was started on, and
    // the token directory goes last. It also runs when SetUp or Bind stopped halfway, where
    // resetting an empty pointer does nothing.
    void TearDown() override {
        mgr_.reset();
        binding_.reset();
        dir_.reset();
    }
    // Needs Bind first, as slot_ is null until then. Like Bind it can fail fatally and is wrapped
    // by its callers.
    void Login() { ASSERT_EQ(slot_->LoginUser(reinterpret_cast<const unsigned char*>(objtest::kPin), 6), CKR_OK); }
    // Returns a pointer into c.objects, or nullptr if nothing matches. It goes stale as soon as c
    // is read again or destroyed. The id is compared byte for byte, without the zero byte rule of
    // the group keys.
    const MGR_P11_OBJ* Find(const TokenContent& c, CK_OBJECT_CLASS cls, const ByteVector& id) {
        for (const auto& o : c.objects)
            if (o.objClass == cls && o.id == id) return &o;
        return nullptr;
    }
    std::vector<std::string> RowNames(const std::vector<AttributeRow>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.name);
        return out;
    }

    ImportFiles files_;
    CertFiles rsa_, ec_;
    std::unique_ptr<test::SimTokenDir> dir_;
    std::unique_ptr<coretest::ScopedBinding> binding_;
    std::unique_ptr<coretest::ScopedSlotMgr> mgr_;
    // Borrowed from the slot manager and not freed here; not to be used once mgr_ has been reset.
    CMgr_Slot* slot_ = nullptr;
};

TEST_F(TokenModelTest, KeyPairWithCertificateIsOneGroupAndPrivateKeysNeedALogin) {
    // The id is passed as hex text, so "01" becomes the single byte that other tests look up as
    // Bytes({1}).
    objtest::Import(kSlot, rsa_.cert, rsa_.key, "Alice", "01");
    ASSERT_NO_FATAL_FAILURE(Bind());
    TokenContent c;
    ASSERT_TRUE(ReadTokenContent(slot_, c));
    EXPECT_EQ(c.tokenLabel, "Objects Token");
    ObjectGroups g = BuildObjectGroups(c);
    ASSERT_EQ(g.groups.size(), 1u);
    EXPECT_EQ(g.groups[0].name, "Alice's Example CA ID");
    // A multiset ignores the order in which the token lists its objects but still notices a class
    // that appears twice.
    std::multiset<CK_OBJECT_CLASS> classes;
    for (const auto& m : g.groups[0].members) classes.insert(m.objClass);
    EXPECT_EQ(classes, (std::multiset<CK_OBJECT_CLASS>{CKO_CERTIFICATE, CKO_PUBLIC_KEY}));
    EXPECT_EQ(g.certValues, std::vector<ByteVector>{ImportFiles::Read(rsa_.certDer)});

    ASSERT_NO_FATAL_FAILURE(Login());
    // Reads into the same c as before the login. The content has to be replaced, not appended to:
    // otherwise the group would hold 2 + 3 = 5 members instead of 3.
    ASSERT_TRUE(ReadTokenContent(slot_, c));
    g = BuildObjectGroups(c);
    ASSERT_EQ(g.groups.size(), 1u);
    classes.clear();
    for (const auto& m : g.groups[0].members) classes.insert(m.objClass);
    EXPECT_EQ(classes, (std::multiset<CK_OBJECT_CLASS>{CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}));
}

TEST_F(TokenModelTest, KeyPairWithoutCertificateIsNamedAfterTheToken) {
    objtest::Import(kSlot, ec_.cert, ec_.key, "Eve", "02");
    // The import brings a certificate along with the keys, so it is removed again to leave the
    // bare pair.
    objtest::ToolDelete(kSlot, "cert", "02");
    ASSERT_NO_FATAL_FAILURE(Bind());
    ASSERT_NO_FATAL_FAILURE(Login());
    TokenContent c;
    ASSERT_TRUE(ReadTokenContent(slot_, c));
    const ObjectGroups g = BuildObjectGroups(c);
    ASSERT_EQ(g.groups.size(), 1u);
    EXPECT_EQ(g.groups[0].name, "Objects Token");
    EXPECT_FALSE(g.groups[0].namedByCertificate);
    // Public and private key. The login above is needed for this count, since the private key is
    // not listed without it.
    EXPECT_EQ(g.groups[0].members.size(), 2u);
    EXPECT_TRUE(g.certValues.empty());
}

TEST_F(TokenModelTest, NoTokenMeansNoContent) {
    ASSERT_NO_FATAL_FAILURE(Bind());
    TokenContent c;
    // The slot is there but has no token in it. This and the null slot below must both give false,
    // not a crash or leftover objects.
    EXPECT_FALSE(ReadTokenContent((*mgr_)->GetSlot(2), c));
    EXPECT_TRUE(c.objects.empty());
    EXPECT_FALSE(ReadTokenContent(nullptr, c));
}

TEST_F(TokenModelTest, CertificateRowsInTableOrderWithTheKeyDescription) {
    objtest::Import(kSlot, rsa_.cert, rsa_.key, "Alice", "01");
    ASSERT_NO_FATAL_FAILURE(Bind());
    TokenContent c;
    ASSERT_TRUE(ReadTokenContent(slot_, c));
    const MGR_P11_OBJ* cert = Find(c, CKO_CERTIFICATE, Bytes({1}));
    ASSERT_NE(cert, nullptr);
    const std::vector<AttributeRow> rows = ReadViewRows(slot_, *cert);
    EXPECT_EQ(RowNames(rows), (std::vector<std::string>{"CKA_CLASS", "CKA_TOKEN", "CKA_PRIVATE", "CKA_MODIFIABLE",
                                                        "CKA_LABEL", "CKA_CERTIFICATE_TYPE", "CKA_SUBJECT", "CKA_ID",
                                                        "CKA_ISSUER", "CKA_SERIAL_NUMBER", "CKA_VALUE",
                                                        "CKA_CONTAINER_NAME", "PUBLIC KEY"}));
    // Fatal because the checks below index up to rows[12]; the comparison of the names above would
    // let the test run on with a shorter list.
    ASSERT_EQ(rows.size(), 13u);
    EXPECT_EQ(rows[1].ValueText(), "TRUE");   // CKA_TOKEN
    EXPECT_EQ(rows[2].ValueText(), "FALSE");  // CKA_PRIVATE
    EXPECT_EQ(rows[4].value, Bytes({'A', 'l', 'i', 'c', 'e'}));
    EXPECT_EQ(rows[10].value, ImportFiles::Read(rsa_.certDer));
    // Built from the full range of bytes, so a stored terminator would make it 16 characters
    // instead of 15 and fail the comparison.
    const std::string description(rows[12].value.begin(), rows[12].value.end());
    EXPECT_EQ(description, "RSA (2048 bits)");  // no terminator stored
}

TEST_F(TokenModelTest, KeyRowsForRsaAndEcKeys) {
    objtest::Import(kSlot, rsa_.cert, rsa_.key, "Alice", "01");
    objtest::Import(kSlot, ec_.cert, ec_.key, "Eve", "02");
    ASSERT_NO_FATAL_FAILURE(Bind());
    ASSERT_NO_FATAL_FAILURE(Login());
    TokenContent c;
    ASSERT_TRUE(ReadTokenContent(slot_, c));
    // The rows that tell RSA from EC come after the shared ones, so each case lists just its tail.
    // Both pairs are on the token, and class and id together pick the object.
    struct Case {
        CK_OBJECT_CLASS cls;
        ByteVector id;
        bool ec;
        std::vector<std::string> tail;  // the rows after the shared ones
    };
    const std::vector<Case> cases = {
        {CKO_PUBLIC_KEY, Bytes({1}), false, {"CKA_MODULUS", "CKA_MODULUS_BITS", "CKA_PUBLIC_EXPONENT"}},
        {CKO_PUBLIC_KEY, Bytes({2}), true, {"CKA_ECDSA_PARAMS", "CKA_EC_POINT"}},
        {CKO_PRIVATE_KEY, Bytes({1}), false, {"CKA_MODULUS", "CKA_PUBLIC_EXPONENT"}},
    };
    for (const Case& k : cases) {
        const MGR_P11_OBJ* obj = Find(c, k.cls, k.id);
        ASSERT_NE(obj, nullptr);
        // Starts as the opposite of the expected answer, so the check passes only if IsECCObj
        // really wrote its result.
        bool ec = !k.ec;
        ASSERT_TRUE(IsECCObj(slot_, obj->handle, ec));
        EXPECT_EQ(ec, k.ec);
        const std::vector<AttributeRow> rows = ReadViewRows(slot_, *obj);
        // A public key has 14 shared rows and a private key 18. That gives 14 + 3 = 17 for the RSA
        // public key, 14 + 2 = 16 for the EC one and 18 + 2 = 20 for the RSA private key.
        const std::size_t shared = k.cls == CKO_PUBLIC_KEY ? 14 : 18;
        ASSERT_EQ(rows.size(), shared + k.tail.size()) << k.cls << " ec " << k.ec;
        const std::vector<std::string> names = RowNames(rows);
        EXPECT_EQ(std::vector<std::string>(names.begin() + static_cast<long>(shared), names.end()), k.tail);
        EXPECT_EQ(rows[0].name, "CKA_CLASS");
        EXPECT_EQ(rows[1].ValueText(), "TRUE");  // CKA_TOKEN
        if (k.cls == CKO_PRIVATE_KEY) {
            EXPECT_EQ(rows[2].ValueText(), "TRUE");    // CKA_PRIVATE
            EXPECT_EQ(rows[10].name, "CKA_SENSITIVE");
            EXPECT_EQ(rows[10].ValueText(), "TRUE");
        }
    }
}

TEST_F(TokenModelTest, ObjectLackingAnAttributeShowsNoRows) {
    // The soft token keeps no CKA_EC_POINT on an EC private key.
    objtest::Import(kSlot, ec_.cert, ec_.key, "Eve", "02");
    ASSERT_NO_FATAL_FAILURE(Bind());
    ASSERT_NO_FATAL_FAILURE(Login());
    TokenContent c;
    ASSERT_TRUE(ReadTokenContent(slot_, c));
    const MGR_P11_OBJ* key = Find(c, CKO_PRIVATE_KEY, Bytes({2}));
    ASSERT_NE(key, nullptr);
    bool ec = false;
    ASSERT_TRUE(IsECCObj(slot_, key->handle, ec));
    ASSERT_TRUE(ec);
    std::vector<AttributeValue> values;
    // Reading is all or nothing: a single attribute the object does not have fails the whole
    // request, and the view then shows no rows instead of a partial list.
    EXPECT_FALSE(ReadAttributes(slot_, key->handle, ViewAttributes(kViewPrivateKey, true), values));
    EXPECT_TRUE(ReadViewRows(slot_, *key).empty());
    // Without that one attribute the rest reads.
    std::vector<CK_ATTRIBUTE_TYPE> others = ViewAttributes(kViewPrivateKey, true);
    // Depends on CKA_EC_POINT being the last entry of the list. Dropping it leaves 20 - 1 = 19
    // attributes, and these can be read.
    others.pop_back();
    EXPECT_TRUE(ReadAttributes(slot_, key->handle, others, values));
    EXPECT_EQ(values.size(), 19u);
}

TEST_F(TokenModelTest, ExportWritesTheStoredBytesAndReportsUnwritableFiles) {
    objtest::Import(kSlot, rsa_.cert, rsa_.key, "Alice", "01");
    ASSERT_NO_FATAL_FAILURE(Bind());
    TokenContent c;
    ASSERT_TRUE(ReadTokenContent(slot_, c));
    const MGR_P11_OBJ* cert = Find(c, CKO_CERTIFICATE, Bytes({1}));
    ASSERT_NE(cert, nullptr);
    const std::string path = files_.File("exported");  // no ".cer" added
    EXPECT_EQ(ExportCertificate(slot_, cert->handle, path), ExportResult::Written);
    EXPECT_EQ(ImportFiles::Read(path), ImportFiles::Read(rsa_.certDer));
    // The directory does not exist, so the certificate is read but the file cannot be created.
    EXPECT_EQ(ExportCertificate(slot_, cert->handle, files_.File("no/such/dir/x.cer")), ExportResult::FileFailed);
    // A handle that belongs to no object here. Reading fails before a file is written, which the
    // access check at the end confirms for this call and for the one without a slot.
    EXPECT_EQ(ExportCertificate(slot_, 0x7777, files_.File("none.cer")), ExportResult::ReadFailed);
    EXPECT_EQ(ExportCertificate(nullptr, cert->handle, files_.File("none.cer")), ExportResult::NoToken);
    EXPECT_NE(access(files_.File("none.cer").c_str(), F_OK), 0);
}

TEST_F(TokenModelTest, DestroyReadsTheCertificateValueAndReportsAFailure) {
    objtest::Import(kSlot, rsa_.cert, rsa_.key, "Alice", "01");
    ASSERT_NO_FATAL_FAILURE(Bind());
    ASSERT_NO_FATAL_FAILURE(Login());
    TokenContent c;
    ASSERT_TRUE(ReadTokenContent(slot_, c));
    const MGR_P11_OBJ* cert = Find(c, CKO_CERTIFICATE, Bytes({1}));
    ASSERT_NE(cert, nullptr);
    const MGR_P11_OBJ copy = *cert;
    // Makes the token refuse the next C_DestroyObject. The error is used up by one call: the first
    // attempt fails with it and leaves all three objects, the second succeeds and leaves two.
    ASSERT_EQ(dir_->Ctl({"fail", "1", "C_DestroyObject", "CKR_FUNCTION_FAILED"}).exitCode, 0);
    ByteVector value;
    EXPECT_EQ(DestroyTokenObject(slot_, copy, &value), static_cast<CK_RV>(CKR_FUNCTION_FAILED));
    EXPECT_EQ(objtest::StatusLines(kSlot).size(), 3u);
    EXPECT_EQ(DestroyTokenObject(slot_, copy, &value), static_cast<CK_RV>(CKR_OK));
    // The object is gone by now, so its value had to be read before it was destroyed.
    EXPECT_EQ(value, ImportFiles::Read(rsa_.certDer));
    EXPECT_EQ(objtest::StatusLines(kSlot).size(), 2u);
    ASSERT_EQ(dir_->Ctl({"remove", "1"}).exitCode, 0);
    // Taking the token out of the simulated slot does not by itself update the slot object in this
    // test, so the removal is reported by hand.
    slot_->_OnTokenRemoved();
    EXPECT_EQ(DestroyTokenObject(slot_, copy, &value), static_cast<CK_RV>(CKR_DEVICE_REMOVED));
}

TEST_F(TokenModelTest, ContentCopiesOutliveTheSlotsList) {
    objtest::Import(kSlot, rsa_.cert, rsa_.key, "Alice", "01");
    ASSERT_NO_FATAL_FAILURE(Bind());
    TokenContent c;
    ASSERT_TRUE(ReadTokenContent(slot_, c));
    ASSERT_FALSE(c.objects.empty());
    ASSERT_EQ(dir_->Ctl({"remove", "1"}).exitCode, 0);
    slot_->_OnTokenRemoved();  // what the monitor does: the list is freed
    {
        // The slot's own list is looked at under the manager's lock. The braces release it before
        // the model functions below are called.
        auto guard = GetMgr_SlotMgr()->Lock();
        EXPECT_TRUE(slot_->objects.empty());
    }
    const ObjectGroups g = BuildObjectGroups(c);  // reads only the copies
    ASSERT_EQ(g.groups.size(), 1u);
    EXPECT_EQ(g.groups[0].members.front().label, "Alice");
    // The record itself is still usable, but its attributes have to come from the token, so with
    // the token gone there are no rows.
    EXPECT_TRUE(ReadViewRows(slot_, g.groups[0].members.front()).empty());
}

}  // namespace
