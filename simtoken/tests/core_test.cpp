// PIN records, attribute rules, object sealing and the crypto layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "crypto/crypto.h"
#include "objects/attributes.h"
#include "objects/object_codec.h"
#include "token/pin.h"
#include "vendor_table.h"

namespace simtoken {
namespace {

using crypto::Bytes;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Quick PIN records for tests of their form.
constexpr PinKdf kCheapKdf{10, 8, 1};

// An empty needle counts as not found, where std::search alone would report a match at the start.
// A check that something is absent therefore says something only when the needle is not empty.
bool Contains(const Bytes& hay, const unsigned char* needle, std::size_t n) {
    return n != 0 && std::search(hay.begin(), hay.end(), needle, needle + n) != hay.end();
}

// Padding is cut from the end until a byte other than 0xFF turns up: for 1, FF, 2, FF the cut
// stops at the 2, which leaves a length of 3 with the inner FF still part of the PIN.
TEST(PinRecord, UnpaddedLength) {
    struct Case {
        Bytes pin;
        std::size_t expected;
    } cases[] = {
        {B("1234"), 4},
        {{'1', '2', '3', '4', 0xFF, 0xFF, 0xFF, 0xFF}, 4},
        {{0xFF, 0xFF}, 0},
        {{'1', 0xFF, '2', 0xFF}, 3},  // only trailing padding goes
        {{}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, UnpaddedPinLength(c.pin.data(), c.pin.size()));
    // A null PIN has length 0 whatever length is claimed, so the bytes must not be read before the
    // pointer is looked at.
    EXPECT_EQ(0u, UnpaddedPinLength(nullptr, 5));
}

// Takes one record through the three answers of CheckPinRecord. The wrong PINs differ in the last
// letter, in length, or are empty; an empty PIN is a wrong one, not an error. The output must stay
// empty unless the PIN was right.
TEST(PinRecord, ChecksAndUnwraps) {
    SecureBytes key = NewTokenKey();
    ASSERT_EQ(kTokenKeySize, key.size());
    Bytes pin = B("secret-pin");
    Bytes rec = MakePinRecord(pin.data(), pin.size(), key, kCheapKdf);
    ASSERT_FALSE(rec.empty());
    // Neither the PIN nor the key appear in the record.
    EXPECT_FALSE(Contains(rec, pin.data(), pin.size()));
    EXPECT_FALSE(Contains(rec, key.data(), key.size()));
    struct Case {
        Bytes tried;
        PinCheck expected;
    } cases[] = {
        {B("secret-pin"), PinCheck::Ok},
        {B("secret-piN"), PinCheck::Wrong},
        {B("secret-pi"), PinCheck::Wrong},
        {B(""), PinCheck::Wrong},
    };
    for (const auto& c : cases) {
        SecureBytes out;
        EXPECT_EQ(c.expected, CheckPinRecord(rec, c.tried.data(), c.tried.size(), &out));
        if (c.expected == PinCheck::Ok) EXPECT_EQ(key, out);
        else EXPECT_TRUE(out.empty());
    }
    // Same PIN, fresh salt: a different record.
    EXPECT_NE(rec, MakePinRecord(pin.data(), pin.size(), key, kCheapKdf));
    // A damaged record is noticed, not taken for a wrong PIN.
    Bytes broken = rec;
    // The header is left intact and the right PIN is tried, so the damage alone decides the
    // answer. The difference matters to CheckPinCounted: Broken returns CKR_DEVICE_ERROR before
    // the counter is touched, while Wrong costs the owner a try.
    broken.back() ^= 1;
    EXPECT_EQ(PinCheck::Broken, CheckPinRecord(broken, pin.data(), pin.size(), nullptr));
    EXPECT_EQ(PinCheck::Broken, CheckPinRecord(Bytes(10), pin.data(), pin.size(), nullptr));
}

// The first four bytes of a record are its kind and parameters. Kind 2 is scrypt with log2N, r and
// p; kind 0 is PBKDF2 with a three-byte iteration count, high byte first, so 0F 42 41 is 1000001.
// Scrypt needs 128 * r * 2^log2N bytes: 17 and 8 give 128 MiB, where the default 14 and 8 give 16
// MiB.
TEST(PinRecord, ParametersOutsideTheBoundsAreRefusedBeforeAnyWork) {
    SecureBytes secret = NewTokenKey();
    Bytes pin = B("246810");
    Bytes rec = MakePinRecord(pin.data(), pin.size(), secret, kCheapKdf);
    ASSERT_GT(rec.size(), 4u);
    EXPECT_EQ(0x02, rec[0]);
    struct Case {
        Bytes header;
        PinCheck expected;
    } cases[] = {
        {{2, 30, 8, 1}, PinCheck::Broken},    // 2^30 blocks
        {{2, 17, 8, 1}, PinCheck::Broken},    // 128 MiB
        {{2, 16, 16, 1}, PinCheck::Broken},   // 128 MiB by the block size
        {{2, 16, 8, 2}, PinCheck::Broken},    // eight times the work
        {{2, 15, 8, 2}, PinCheck::Broken},    // four times the work
        {{2, 9, 8, 1}, PinCheck::Broken},     // too cheap to be one of ours
        {{2, 15, 0, 1}, PinCheck::Broken},
        {{2, 15, 8, 0}, PinCheck::Broken},
        {{0, 0, 0, 0}, PinCheck::Broken},     // PBKDF2, no iterations
        {{0, 0x0F, 0x42, 0x41}, PinCheck::Broken},  // PBKDF2, 1000001 iterations
        {{9, 15, 8, 1}, PinCheck::Broken},    // unknown kind
        {{2, 11, 8, 1}, PinCheck::Wrong},     // within bounds, but not the record's own
    };
    for (const auto& c : cases) {
        Bytes changed = rec;
        // Just the header is replaced; the salt and the rest still belong to the cheap parameters.
        // With {2, 11, 8, 1} the derivation is allowed to run but gives another result than the
        // record holds, hence Wrong although the PIN is right.
        std::copy(c.header.begin(), c.header.end(), changed.begin());
        EXPECT_EQ(c.expected, CheckPinRecord(changed, pin.data(), pin.size(), nullptr))
            << int(c.header[0]) << " " << int(c.header[1]) << " " << int(c.header[2]) << " " << int(c.header[3]);
    }
    // Nor may new records ask for more.
    EXPECT_TRUE(MakePinRecord(pin.data(), pin.size(), secret, PinKdf{17, 8, 1}).empty());
}

// CheckPinCounted relies on this answer to decide whether a login makes the record anew. A record
// with the default parameters must not count as outdated, or every login would pay for a second
// slow derivation and a rewrite.
TEST(PinRecord, WeakerRecordsAreMadeAnewAtTheNextLogin) {
    SecureBytes secret = NewTokenKey();
    Bytes pin = B("246810");
    EXPECT_TRUE(PinRecordOutdated(MakePinRecord(pin.data(), pin.size(), secret, kCheapKdf)));
    EXPECT_FALSE(PinRecordOutdated(MakePinRecord(pin.data(), pin.size(), secret)));
    // Starting from a record with current parameters leaves the kind byte as the one thing that
    // can make it outdated. No PIN is passed to PinRecordOutdated, so the rest need not be a valid
    // PBKDF2 record.
    Bytes pbkdf2 = MakePinRecord(pin.data(), pin.size(), secret);
    pbkdf2[0] = 0;  // the header of a record of the earlier kind
    EXPECT_TRUE(PinRecordOutdated(pbkdf2));
}

// Follows an escrow through its states. Its layout shows in the offsets used below: two leading
// bytes, a 32-byte public key at 2 to 33, the sealed token key, and a 32-byte check at the end.
// The check depends on the party and on the token key, so the same bytes fail for the SO or under
// another key.
TEST(Escrow, ACheckUnderTheTokenKeyCoversThePublicKey) {
    SecureBytes key = NewTokenKey(), other = NewTokenKey();
    Bytes pin = B("135790"), record, escrow;
    ASSERT_TRUE(MakeGuard(pin.data(), pin.size(), key, Party::User, record, escrow, kCheapKdf));
    EXPECT_EQ(EscrowState::Checked, CheckEscrow(escrow, Party::User, key));
    EXPECT_EQ(EscrowState::Failed, CheckEscrow(escrow, Party::So, key));      // not the SO's
    EXPECT_EQ(EscrowState::Failed, CheckEscrow(escrow, Party::User, other));  // not this key's
    EXPECT_EQ(EscrowState::None, CheckEscrow({}, Party::User, key));
    SecureBytes opened, secret;
    ASSERT_EQ(PinCheck::Ok, OpenGuard(record, escrow, pin.data(), pin.size(), &opened, &secret));
    EXPECT_EQ(key, opened);
    // A planted public key: the check fails and nothing is sealed to it.
    Bytes planted = escrow;
    // Offset 2 is the first byte of the public key; the check at the end is left as it was and no
    // longer fits.
    planted[2] ^= 0x55;
    EXPECT_EQ(EscrowState::Failed, CheckEscrow(planted, Party::User, key));
    EXPECT_TRUE(Reescrow(planted, Party::User, key, other).empty());
    // The earlier kind (public key and sealing, no check) is never re-sealed either.
    Bytes earlier(escrow.begin() + 2, escrow.end() - 32);
    // Without the two leading bytes and the final 32 the escrow is Unchecked, not Failed.
    // ApplyNewPin depends on the difference: Failed stops a PIN change with an error, while
    // Unchecked lets it go on with the old token key kept.
    EXPECT_EQ(EscrowState::Unchecked, CheckEscrow(earlier, Party::User, key));
    EXPECT_TRUE(Reescrow(earlier, Party::User, key, other).empty());
    // A missing check must not keep the owner out: OpenGuard still yields the token key, and the
    // login that follows is where UpgradeAtLogin adds the check.
    ASSERT_EQ(PinCheck::Ok, OpenGuard(record, earlier, pin.data(), pin.size(), &opened, nullptr));
    EXPECT_EQ(key, opened);
    // The owner can give it its check back after a login.
    Bytes mended = CheckedEscrow(secret, Party::User, key);
    // CheckedEscrow gets no escrow at all, just the party's own secret from OpenGuard. The public
    // key has to come out the same as in the first escrow, which is the comparison UpgradeAtLogin
    // makes to find a changed one.
    EXPECT_EQ(EscrowState::Checked, CheckEscrow(mended, Party::User, key));
    EXPECT_TRUE(std::equal(escrow.begin() + 2, escrow.begin() + 34, mended.begin() + 2));
    // A good one moves to the next key, and still opens with the PIN.
    Bytes next = Reescrow(escrow, Party::User, key, other);
    // The record is not touched here: it wraps the party's private key, which stays the same,
    // while the escrow now seals the other token key. This is how one party's PIN change can move
    // the token to a new key without the other party's PIN.
    EXPECT_EQ(EscrowState::Checked, CheckEscrow(next, Party::User, other));
    ASSERT_EQ(PinCheck::Ok, OpenGuard(record, next, pin.data(), pin.size(), &opened, nullptr));
    EXPECT_EQ(other, opened);
}

TEST(PinRecord, SensorWrapOpensTheSameKey) {
    SecureBytes key = NewTokenKey(), out;
    SecureBytes wrap = MakeSensorWrap(key);
    ASSERT_TRUE(OpenSensorWrap(wrap, out));
    EXPECT_EQ(key, out);
    // One flipped bit must make opening fail outright; a wrong key handed back as if it were good
    // would show up much later, as objects that do not open.
    wrap[40] ^= 1;
    EXPECT_FALSE(OpenSensorWrap(wrap, out));
}

// Builds a PKCS#11 template by chained calls. Each CK_ATTRIBUTE points into a value owned by
// store, and the values sit behind unique_ptr so that their addresses hold when store grows or the
// Tmpl is moved. The attributes are valid as long as the Tmpl that owns the values lives.
struct Tmpl {
    std::vector<CK_ATTRIBUTE> attrs;
    std::vector<std::unique_ptr<Bytes>> store;
    Tmpl& Ulong(CK_ATTRIBUTE_TYPE t, CK_ULONG v) {
        Bytes b(sizeof v);
        std::memcpy(b.data(), &v, sizeof v);
        return Raw(t, b);
    }
    // One byte, the size of a CK_BBOOL. Cases that need a malformed boolean use Ulong for a wrong
    // length or Raw for a wrong value.
    Tmpl& Bool(CK_ATTRIBUTE_TYPE t, bool v) { return Raw(t, Bytes{static_cast<unsigned char>(v)}); }
    Tmpl& Text(CK_ATTRIBUTE_TYPE t, const std::string& s) { return Raw(t, B(s)); }
    Tmpl& Raw(CK_ATTRIBUTE_TYPE t, const Bytes& b) {
        store.push_back(std::make_unique<Bytes>(b));
        attrs.push_back({t, store.back()->data(), store.back()->size()});
        return *this;
    }
};

// Uses EXPECT because the fatal ASSERT macros of GoogleTest need a function that returns void. On
// failure the test goes on with whatever is in der.
Bytes SelfSigned(crypto::Pkey& key) {
    Bytes der;
    EXPECT_TRUE(crypto::SelfSignedCertificate(key.get(), "unit", 1, der));
    return der;
}

// One row per reason to refuse a template, next to a few that must pass. Each faulty row expects
// its own return code, so the order in which BuildObject makes its checks is part of what is
// tested.
TEST(AttributeRules, CreationTemplatesTable) {
    crypto::Pkey rsa = crypto::GenerateRsa(1024, 65537);
    ASSERT_TRUE(rsa);
    crypto::RsaParts parts;
    ASSERT_TRUE(crypto::RsaPartsOf(rsa.get(), parts, true));
    Bytes cert = SelfSigned(rsa);
    struct Case {
        const char* what;
        Tmpl t;
        CK_RV expected;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", Tmpl(), CKR_TEMPLATE_INCOMPLETE});
    // The chained calls return a reference to the temporary, and a Tmpl cannot be copied because
    // of its unique_ptr members, so std::move is needed to get it into the case.
    cases.push_back({"data", std::move(Tmpl().Ulong(CKA_CLASS, CKO_DATA).Text(CKA_LABEL, "d")), CKR_OK});
    cases.push_back({"bool too long", std::move(Tmpl().Ulong(CKA_CLASS, CKO_DATA).Ulong(CKA_TOKEN, 1)),
                     CKR_ATTRIBUTE_VALUE_INVALID});
    cases.push_back({"bool neither true nor false",
                     std::move(Tmpl().Ulong(CKA_CLASS, CKO_DATA).Raw(CKA_TOKEN, Bytes{7})),
                     CKR_ATTRIBUTE_VALUE_INVALID});
    cases.push_back({"attribute of another class",
                     std::move(Tmpl().Ulong(CKA_CLASS, CKO_DATA).Raw(CKA_MODULUS, Bytes{1})),
                     CKR_ATTRIBUTE_TYPE_INVALID});
    // The key has no modulus or exponent either, yet the answer is read-only and not incomplete: a
    // forbidden attribute is reported before missing ones.
    cases.push_back({"not settable", std::move(Tmpl().Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_LOCAL, true)),
                     CKR_ATTRIBUTE_READ_ONLY});
    cases.push_back({"key without type", std::move(Tmpl().Ulong(CKA_CLASS, CKO_PUBLIC_KEY)), CKR_TEMPLATE_INCOMPLETE});
    cases.push_back({"unknown key type", std::move(Tmpl().Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, 0x7777)),
                     CKR_ATTRIBUTE_VALUE_INVALID});
    cases.push_back({"conflicting duplicate",
                     std::move(Tmpl().Ulong(CKA_CLASS, CKO_DATA).Text(CKA_LABEL, "a").Text(CKA_LABEL, "b")),
                     CKR_TEMPLATE_INCONSISTENT});
    // The value is a good X.509 certificate, so the type is the only thing left to object to.
    cases.push_back({"certificate of another type",
                     std::move(Tmpl().Ulong(CKA_CLASS, CKO_CERTIFICATE).Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509_ATTR_CERT).Raw(CKA_VALUE, cert)),
                     CKR_ATTRIBUTE_VALUE_INVALID});
    cases.push_back({"certificate that is no DER",
                     std::move(Tmpl().Ulong(CKA_CLASS, CKO_CERTIFICATE).Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509).Raw(CKA_VALUE, B("junk"))),
                     CKR_ATTRIBUTE_VALUE_INVALID});
    cases.push_back({"certificate", std::move(Tmpl().Ulong(CKA_CLASS, CKO_CERTIFICATE).Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509).Raw(CKA_VALUE, cert)),
                     CKR_OK});
    cases.push_back({"RSA private key without exponent",
                     std::move(Tmpl().Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Raw(CKA_MODULUS, parts.n)),
                     CKR_TEMPLATE_INCOMPLETE});
    for (auto& c : cases) {
        AttrMap out;
        EXPECT_EQ(c.expected, BuildObject(c.t.attrs.data(), c.t.attrs.size(), out)) << c.what;
    }
}

// The templates give little more than the key material, so the flags checked afterwards come from
// the defaults BuildObject fills in.
TEST(AttributeRules, DefaultsAndDerivedValues) {
    crypto::Pkey rsa = crypto::GenerateRsa(1024, 65537);
    crypto::RsaParts p;
    ASSERT_TRUE(crypto::RsaPartsOf(rsa.get(), p, true));
    Tmpl t;
    t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Raw(CKA_MODULUS, p.n)
        .Raw(CKA_PRIVATE_EXPONENT, Bytes(p.d.begin(), p.d.end())).Raw(CKA_ID, Bytes{0xAB, 0x01});
    AttrMap key;
    ASSERT_EQ(CKR_OK, BuildObject(t.attrs.data(), t.attrs.size(), key));
    EXPECT_TRUE(AsBool(key, CKA_PRIVATE));      // private keys default to private
    EXPECT_TRUE(AsBool(key, CKA_SENSITIVE));
    EXPECT_FALSE(AsBool(key, CKA_EXTRACTABLE, true));
    EXPECT_FALSE(AsBool(key, CKA_LOCAL, true));
    EXPECT_FALSE(SecretReadable(key));
    // The name is made from the ID in lower-case hexadecimal: the bytes AB 01 become ab01 after
    // the prefix.
    EXPECT_EQ("ctr-ab01", AsText(key, CKA_VENDOR_CONTAINER_NAME));
    // Usage flags default on only for what the token's mechanisms do: RSA
    // keys sign and decrypt.
    EXPECT_TRUE(AsBool(key, CKA_SIGN, false));
    EXPECT_TRUE(AsBool(key, CKA_DECRYPT, false));
    for (CK_ATTRIBUTE_TYPE a : {CKA_SIGN_RECOVER, CKA_UNWRAP, CKA_DERIVE})
        EXPECT_FALSE(AsBool(key, a, true)) << std::hex << a;

    Tmpl pub;
    pub.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Raw(CKA_MODULUS, p.n)
        .Raw(CKA_PUBLIC_EXPONENT, p.e);
    AttrMap pk;
    ASSERT_EQ(CKR_OK, BuildObject(pub.attrs.data(), pub.attrs.size(), pk));
    // The template has no CKA_MODULUS_BITS; the number is worked out from the modulus.
    EXPECT_EQ(1024u, AsUlong(pk, CKA_MODULUS_BITS));
    EXPECT_FALSE(AsBool(pk, CKA_PRIVATE, true));
    EXPECT_TRUE(AsBool(pk, CKA_VERIFY, false));
    EXPECT_TRUE(AsBool(pk, CKA_ENCRYPT, false));
    for (CK_ATTRIBUTE_TYPE a : {CKA_VERIFY_RECOVER, CKA_WRAP, CKA_DERIVE})
        EXPECT_FALSE(AsBool(pk, a, true)) << std::hex << a;
    // A template's own choice wins over the default.
    Tmpl noEncrypt;
    noEncrypt.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Raw(CKA_MODULUS, p.n)
        .Raw(CKA_PUBLIC_EXPONENT, p.e).Bool(CKA_ENCRYPT, false);
    AttrMap pkNo;
    ASSERT_EQ(CKR_OK, BuildObject(noEncrypt.attrs.data(), noEncrypt.attrs.size(), pkNo));
    EXPECT_FALSE(AsBool(pkNo, CKA_ENCRYPT, true));
    // EC keys neither encrypt nor decrypt here.
    crypto::Pkey ec = crypto::GenerateEc(Bytes{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07});
    crypto::EcParts ep;
    ASSERT_TRUE(crypto::EcPartsOf(ec.get(), ep, true));
    Tmpl ecPub, ecPriv;
    ecPub.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_EC).Raw(CKA_EC_PARAMS, ep.params)
        .Raw(CKA_EC_POINT, ep.point);
    // The template leaves out the public point: the curve parameters and the private value are
    // enough for an EC private key.
    ecPriv.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_EC).Raw(CKA_EC_PARAMS, ep.params)
        .Raw(CKA_VALUE, Bytes(ep.d.begin(), ep.d.end()));
    AttrMap ecPk, ecKey;
    ASSERT_EQ(CKR_OK, BuildObject(ecPub.attrs.data(), ecPub.attrs.size(), ecPk));
    ASSERT_EQ(CKR_OK, BuildObject(ecPriv.attrs.data(), ecPriv.attrs.size(), ecKey));
    EXPECT_FALSE(AsBool(ecPk, CKA_ENCRYPT, true));
    EXPECT_FALSE(AsBool(ecKey, CKA_DECRYPT, true));
    EXPECT_TRUE(AsBool(ecKey, CKA_SIGN, false));
    // Without an ID the container name is still there, and unique.
    AttrMap pk2;
    // The same template is built a second time, so a name computed from its contents alone would
    // come out equal and fail the comparison below.
    ASSERT_EQ(CKR_OK, BuildObject(pub.attrs.data(), pub.attrs.size(), pk2));
    EXPECT_FALSE(AsText(pk, CKA_VENDOR_CONTAINER_NAME).empty());
    EXPECT_NE(AsText(pk, CKA_VENDOR_CONTAINER_NAME), AsText(pk2, CKA_VENDOR_CONTAINER_NAME));
    // Data objects have none.
    Tmpl data;
    data.Ulong(CKA_CLASS, CKO_DATA);
    AttrMap d;
    ASSERT_EQ(CKR_OK, BuildObject(data.attrs.data(), data.attrs.size(), d));
    EXPECT_EQ(0u, d.count(CKA_VENDOR_CONTAINER_NAME));
}

// Covers the three answers for an existing RSA private key: attributes that may change, attributes
// that belong to the key but are fixed, and CKA_APPLICATION, which does not belong to keys at all.
TEST(AttributeRules, ModificationRules) {
    struct Case {
        CK_ATTRIBUTE_TYPE type;
        CK_RV expected;
    } cases[] = {
        {CKA_LABEL, CKR_OK},
        {CKA_ID, CKR_OK},
        {CKA_VENDOR_CONTAINER_NAME, CKR_OK},
        {CKA_CLASS, CKR_ATTRIBUTE_READ_ONLY},
        {CKA_PRIVATE, CKR_ATTRIBUTE_READ_ONLY},
        {CKA_MODULUS, CKR_ATTRIBUTE_READ_ONLY},
        {CKA_APPLICATION, CKR_ATTRIBUTE_TYPE_INVALID},
    };
    for (const auto& c : cases) {
        Tmpl t;
        t.Raw(c.type, Bytes{1});
        AttrMap out;
        // Every attribute is given the single byte 1, which is too short for a CK_ULONG such as
        // CKA_CLASS. The table still expects read-only there, so whether an attribute may be
        // changed has to be decided before the form of its value.
        CK_RV rv = ReadTemplate(t.attrs.data(), t.attrs.size(), kPrivRsa, false, out);
        // Value form errors may only show for attributes that are otherwise allowed.
        if (c.expected == CKR_OK) EXPECT_TRUE(rv == CKR_OK) << c.type;
        else EXPECT_EQ(c.expected, rv) << c.type;
    }
}

// Splits a private key into clear attributes and a sealed part, then puts them together again. The
// exponent is looked for as raw bytes in both stored parts, so that neither holds it in the clear.
TEST(ObjectCodec, PrivateSecretsAreSealed) {
    crypto::Pkey rsa = crypto::GenerateRsa(1024, 65537);
    crypto::RsaParts p;
    ASSERT_TRUE(crypto::RsaPartsOf(rsa.get(), p, true));
    Tmpl t;
    t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Raw(CKA_MODULUS, p.n)
        .Raw(CKA_PRIVATE_EXPONENT, Bytes(p.d.begin(), p.d.end())).Text(CKA_LABEL, "sealed");
    AttrMap key;
    ASSERT_EQ(CKR_OK, BuildObject(t.attrs.data(), t.attrs.size(), key));
    SecureBytes tokenKey = NewTokenKey();
    StoredObject so;
    // The IDs must be set before EncodeObject, because the sealed part is bound to the row and
    // token it is made for.
    so.tokenId = 3;
    so.id = 7;
    EXPECT_FALSE(EncodeObject(key, nullptr, so));  // no key, no storing
    ASSERT_TRUE(EncodeObject(key, &tokenKey, so));
    EXPECT_TRUE(so.isPrivate);
    EXPECT_FALSE(so.sealed.empty());
    EXPECT_FALSE(Contains(so.attrs, p.d.data(), p.d.size()));
    EXPECT_FALSE(Contains(so.sealed, p.d.data(), p.d.size()));
    AttrMap clear;
    ASSERT_TRUE(DecodeClear(so, clear));
    EXPECT_EQ(0u, clear.count(CKA_PRIVATE_EXPONENT));
    EXPECT_EQ("sealed", AsText(clear, CKA_LABEL));
    AttrMap full = clear;
    ASSERT_TRUE(DecodeSealed(so, tokenKey, full));
    // DecodeSealed adds to the attributes DecodeClear produced, and the two together must give
    // back exactly the map that was stored, with nothing lost or added.
    EXPECT_EQ(key, full);
    AttrMap wrong = clear;
    EXPECT_FALSE(DecodeSealed(so, NewTokenKey(), wrong));
    EXPECT_EQ(ObjectSize(key), so.size);
}

// Changes one thing at a time around an untouched sealed value. Each change must stop it from
// opening even though the token key is right, so a sealed value cannot be moved to another object
// or have its clear attributes swapped.
TEST(ObjectCodec, SealedValuesOpenOnlyWhereTheyBelong) {
    SecureBytes tokenKey = NewTokenKey();
    AttrMap data{{CKA_CLASS, UlongValue(CKO_DATA)}, {CKA_PRIVATE, BoolValue(true)},
                 {CKA_LABEL, TextValue("d")}, {CKA_VALUE, TextValue("inside")}};
    StoredObject so;
    so.tokenId = 2;
    so.id = 9;
    ASSERT_TRUE(EncodeObject(data, &tokenKey, so));
    // False can come from any of the three steps, so the unchanged object is asserted to open
    // first; after that a failure can be put down to the change.
    auto opens = [&](const StoredObject& o) {
        AttrMap a;
        return DecodeClear(o, a) && DecodeSealed(o, tokenKey, a) && AsText(a, CKA_VALUE) == "inside";
    };
    ASSERT_TRUE(opens(so));
    struct Case {
        const char* what;
        std::function<void(StoredObject&)> change;
    } cases[] = {
        {"another row", [](StoredObject& o) { o.id = 10; }},
        {"another token", [](StoredObject& o) { o.tokenId = 3; }},
        {"private flag", [](StoredObject& o) { o.isPrivate = false; }},
        {"a clear attribute", [](StoredObject& o) {
             // The attributes are decoded, edited and serialized again, so they remain well
             // formed. What fails is the binding of the sealed value to them, not the parsing.
             AttrMap a;
             DecodeClear(o, a);
             a[CKA_LABEL] = TextValue("e");
             o.attrs = Serialize(a);
         }},
    };
    for (const auto& c : cases) {
        StoredObject changed = so;
        c.change(changed);
        EXPECT_FALSE(opens(changed)) << c.what;
    }
    // Sealed values of the earlier kind (no associated data) open only to be bound.
    SecureBytes plain;
    // The key is right but the associated data is left out, which shows that EncodeObject really
    // bound the value.
    EXPECT_FALSE(crypto::Open(tokenKey.data(), so.sealed.data(), so.sealed.size(), plain));
    StoredObject earlier = so;
    Blob inner = Serialize(AttrMap{{CKA_VALUE, TextValue("inside")}});
    ASSERT_TRUE(crypto::Seal(tokenKey.data(), inner.data(), inner.size(), earlier.sealed));
    EXPECT_FALSE(opens(earlier));
    SecureBytes next = NewTokenKey();
    // The arguments are the old key, whether the value is still unbound, and the new key, so here
    // the wrong key is tried for opening. The same object is resealed with success right after,
    // which shows that the failed attempt left its sealed value intact.
    EXPECT_FALSE(ResealObject(earlier, next, true, tokenKey));  // not under another key
    ASSERT_TRUE(ResealObject(earlier, tokenKey, true, tokenKey));
    EXPECT_TRUE(opens(earlier));
    // A value that is not sealed for the family (an EC key's scalar in a data object) does not open.
    StoredObject foreign = so;
    Blob wrongType = Serialize(AttrMap{{CKA_PRIVATE_EXPONENT, TextValue("x")}});
    ASSERT_TRUE(crypto::Seal(tokenKey.data(), wrongType.data(), wrongType.size(), foreign.sealed));
    // Resealing succeeds because it does not judge which attributes are inside. The refusal comes
    // from DecodeSealed, which does not accept this attribute in a data object, even when the
    // value is properly bound and the key is right.
    ASSERT_TRUE(ResealObject(foreign, tokenKey, true, tokenKey));
    AttrMap a;
    ASSERT_TRUE(DecodeClear(foreign, a));
    EXPECT_FALSE(DecodeSealed(foreign, tokenKey, a));
}

TEST(ObjectCodec, RejectsDamagedRecords) {
    AttrMap a{{CKA_CLASS, UlongValue(CKO_DATA)}, {CKA_LABEL, TextValue("x")}};
    Blob b = Serialize(a);
    AttrMap out;
    ASSERT_TRUE(Deserialize(b.data(), b.size(), out));
    EXPECT_EQ(a, out);
    // Cuts the data to nothing, to 7 bytes and to one byte short of the end. Even empty input is
    // refused, not read as an object without attributes.
    for (std::size_t cut : {std::size_t{0}, std::size_t{7}, b.size() - 1}) {
        AttrMap o;
        EXPECT_FALSE(Deserialize(b.data(), cut, o)) << cut;
    }
    // Bytes left over after the last attribute are an error too, so the whole input has to be used
    // up.
    Blob longer = b;
    longer.push_back(0);
    AttrMap o;
    EXPECT_FALSE(Deserialize(longer.data(), longer.size(), o));
}

// Signs with keys rebuilt from their parts and verifies with the original ones, so a part lost or
// mixed up on the way shows as a signature that does not verify.
TEST(Crypto, SignaturesTable) {
    crypto::Pkey rsa = crypto::GenerateRsa(2048, 65537);
    const Bytes p256{0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
    crypto::Pkey ec = crypto::GenerateEc(p256);
    ASSERT_TRUE(rsa && ec);
    // Round trip through PKCS#11 components, as the module builds keys.
    crypto::RsaParts rp;
    crypto::EcParts ep;
    ASSERT_TRUE(crypto::RsaPartsOf(rsa.get(), rp, true));
    ASSERT_TRUE(crypto::EcPartsOf(ec.get(), ep, true));
    EXPECT_EQ(p256, ep.params);
    EXPECT_EQ(32u, ep.d.size());
    crypto::Pkey rsa2 = crypto::RsaPrivateFromParts(rp), ec2 = crypto::EcPrivateFromParts(ep);
    ASSERT_TRUE(rsa2 && ec2);
    Bytes msg = B("data to sign"), hash = crypto::Sha256(msg.data(), msg.size());
    Bytes sig;
    ASSERT_TRUE(crypto::SignRsaSha256(rsa2.get(), msg.data(), msg.size(), sig));
    // An RSA signature is as long as the modulus: 2048 bits make 256 bytes.
    EXPECT_EQ(256u, sig.size());
    EXPECT_TRUE(crypto::VerifyRsaSha256(rsa.get(), msg.data(), msg.size(), sig.data(), sig.size()));
    sig[5] ^= 1;
    EXPECT_FALSE(crypto::VerifyRsaSha256(rsa.get(), msg.data(), msg.size(), sig.data(), sig.size()));
    ASSERT_TRUE(crypto::SignRsaPkcs1Raw(rsa2.get(), hash.data(), hash.size(), sig));
    EXPECT_TRUE(crypto::VerifyRsaPkcs1Raw(rsa.get(), hash.data(), hash.size(), sig.data(), sig.size()));
    ASSERT_TRUE(crypto::SignEcdsa(ec2.get(), hash.data(), hash.size(), sig));
    // The signature is r and s, 32 bytes each, one after the other as PKCS#11 wants it; a DER
    // encoding would be longer and vary in length.
    EXPECT_EQ(64u, sig.size());
    EXPECT_TRUE(crypto::VerifyEcdsa(ec.get(), hash.data(), hash.size(), sig.data(), sig.size()));
    hash[0] ^= 1;
    EXPECT_FALSE(crypto::VerifyEcdsa(ec.get(), hash.data(), hash.size(), sig.data(), sig.size()));
    // Raw PKCS#1 input may be at most k - 11 bytes.
    Bytes tooLong(246, 1);
    EXPECT_FALSE(crypto::SignRsaPkcs1Raw(rsa2.get(), tooLong.data(), tooLong.size(), sig));
}

TEST(Crypto, SealedWithAssociatedDataOpensOnlyWithTheSame) {
    unsigned char key[32] = {4, 5, 6};
    Bytes data = B("bound value"), where = B("token 1 object 2"), elsewhere = B("token 1 object 3"), sealed;
    ASSERT_TRUE(crypto::Seal(key, data.data(), data.size(), sealed, where.data(), where.size()));
    SecureBytes out;
    ASSERT_TRUE(crypto::Open(key, sealed.data(), sealed.size(), out, where.data(), where.size()));
    EXPECT_EQ(Bytes(out.begin(), out.end()), data);
    EXPECT_FALSE(crypto::Open(key, sealed.data(), sealed.size(), out, elsewhere.data(), elsewhere.size()));
    // Leaving the associated data out must fail like giving the wrong one, otherwise a caller that
    // forgets it would not notice.
    EXPECT_FALSE(crypto::Open(key, sealed.data(), sealed.size(), out));
}

TEST(Crypto, SealDetectsTampering) {
    unsigned char key[32] = {1, 2, 3};
    Bytes data = B("private value"), sealed;
    ASSERT_TRUE(crypto::Seal(key, data.data(), data.size(), sealed));
    SecureBytes out;
    ASSERT_TRUE(crypto::Open(key, sealed.data(), sealed.size(), out));
    EXPECT_EQ(Bytes(out.begin(), out.end()), data);
    // Flips one bit at the start, at offset 13 and in the last byte. Each copy starts from the
    // good value, so every position has to be noticed by itself.
    for (std::size_t i : {std::size_t{0}, std::size_t{13}, sealed.size() - 1}) {
        Bytes t = sealed;
        t[i] ^= 0x40;
        EXPECT_FALSE(crypto::Open(key, t.data(), t.size(), out)) << i;
    }
}

}  // namespace
}  // namespace simtoken

namespace simtoken {
namespace {

// Two attributes move in one direction only: CKA_SENSITIVE may go from false to true and
// CKA_EXTRACTABLE from true to false, never back. Setting the value an attribute already has is no
// change and is accepted, and CKA_SIGN stands for ordinary flags without such a rule.
TEST(AttributeRules, OneWayAttributesTable) {
    AttrMap sensitive{{CKA_CLASS, UlongValue(CKO_PRIVATE_KEY)}, {CKA_KEY_TYPE, UlongValue(CKK_RSA)},
                      {CKA_SENSITIVE, BoolValue(true)}, {CKA_EXTRACTABLE, BoolValue(false)}};
    AttrMap open = sensitive;
    open[CKA_SENSITIVE] = BoolValue(false);
    open[CKA_EXTRACTABLE] = BoolValue(true);
    struct Case {
        const AttrMap* current;
        CK_ATTRIBUTE_TYPE type;
        bool value;
        CK_RV expected;
    } cases[] = {
        {&sensitive, CKA_SENSITIVE, false, CKR_ATTRIBUTE_READ_ONLY},
        {&sensitive, CKA_SENSITIVE, true, CKR_OK},
        {&open, CKA_SENSITIVE, true, CKR_OK},
        {&sensitive, CKA_EXTRACTABLE, true, CKR_ATTRIBUTE_READ_ONLY},
        {&open, CKA_EXTRACTABLE, false, CKR_OK},
        {&sensitive, CKA_SIGN, false, CKR_OK},
    };
    for (const auto& c : cases) {
        // A single attribute per call, so the expected code can come from no other change.
        AttrMap changes{{c.type, BoolValue(c.value)}};
        EXPECT_EQ(c.expected, CheckChanges(*c.current, changes, kPrivRsa)) << c.type << " " << c.value;
    }
}

}  // namespace
}  // namespace simtoken
