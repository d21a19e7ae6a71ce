// Pure pieces of the driver and the framework stand-in: the certificate list
// reader, the PIN bytes, BER-TLV tags and the signing algorithm chains.
#include <gtest/gtest.h>

#include "CertList.h"
#include "driver_support.h"
#include "SmartPINAuth.h"
#include "tokenkit/TKHost.h"

using hdsmarttoken::DerSequenceLength;
using hdsmarttoken::ReadCertList;
using keydesk::test::JoinCertList;

namespace {

// A DER SEQUENCE of n content bytes filled with fill (long form when n > 127).
NSData Seq(std::size_t n, unsigned char fill) {
    // The length takes its shortest form. Seq(40, ...) starts 30 28 and is 42 bytes long; Seq(300,
    // ...) starts 30 82 01 2C and is 304 bytes long. Two length bytes are the most written here,
    // so n must stay below 65536.
    NSData d{0x30};
    if (n < 0x80) {
        d.push_back(static_cast<unsigned char>(n));
    } else if (n < 0x100) {
        d.insert(d.end(), {0x81, static_cast<unsigned char>(n)});
    } else {
        d.insert(d.end(), {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
    }
    d.insert(d.end(), n, fill);
    return d;
}

}  // namespace

// Cutting at 7C 7C alone would break up bars, and going by DER length alone would fail on junk, so
// the cases mix both kinds of piece.
TEST(CertList, PiecesByOwnLengthOrBySeparator) {
    const NSData a = Seq(40, 0x11);
    const NSData bars = Seq(300, 0x7C);  // its contents are nothing but 0x7C bytes
    const NSData b = Seq(5, 0x22);
    const NSData junk = {'j', 'u', 'n', 'k'};
    NSData cutShort = Seq(40, 0x33);
    cutShort.resize(20);  // claims 40 content bytes, holds 18
    // Separators split the list into one piece more than their number: a trailing one adds an
    // empty last piece, and two alone give three empty pieces, yet an empty list gives none. Where
    // a DER piece is followed by another byte, its own length (42) does not land on a separator,
    // and the piece is expected to run on to the next one. A length past the end makes the piece
    // everything that is left.
    struct Case {
        const char* what;
        NSData list;
        std::vector<NSData> pieces;
    } cases[] = {
        {"empty", {}, {}},
        {"one", a, {a}},
        {"two", JoinCertList({a, b}), {a, b}},
        {"trailing separator", JoinCertList({a, b}, true), {a, b, {}}},
        {"separator bytes inside a certificate", JoinCertList({a, bars, b}), {a, bars, b}},
        {"not DER in the middle", JoinCertList({a, junk, b}), {a, junk, b}},
        {"empty piece in the middle", JoinCertList({a, {}, b}), {a, {}, b}},
        {"DER followed by other bytes", JoinCertList({[&] { NSData x = a; x.push_back(1); return x; }(), b}),
         {[&] { NSData x = a; x.push_back(1); return x; }(), b}},
        {"length past the end", JoinCertList({b, cutShort}), {b, cutShort}},
        {"only separators", {0x7C, 0x7C, 0x7C, 0x7C}, {{}, {}, {}}},
    };
    for (const auto& c : cases) {
        // Names the case in a failure message, since all of them share one EXPECT line.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ReadCertList(c.list), c.pieces);
    }
}

TEST(CertList, AtMostTenPieces) {
    // Each piece is 12 bytes, so the list is 12 * 12 + 11 * 2 = 166 bytes long.
    const NSData a = Seq(10, 1);
    NSData list;
    for (int i = 0; i < 12; ++i) {
        if (i > 0) list.insert(list.end(), {0x7C, 0x7C});
        list.insert(list.end(), a.begin(), a.end());
    }
    // The last two pieces are dropped, not glued to the tenth, which must still equal a.
    EXPECT_EQ(ReadCertList(list), std::vector<NSData>(10, a));
}

TEST(CertList, DerSequenceLength) {
    // The expected length covers header and content: 30 02 01 02 09 gives 2 + 2 = 4 and leaves the
    // 9 out, and 30 82 00 01 07 gives 4 + 1 = 5. Lengths in a longer form than needed, such as 81
    // 01, are accepted. 0 stands for no usable SEQUENCE, which is unambiguous because even an
    // empty one is 2 bytes long.
    struct Case {
        NSData bytes;
        std::size_t length;
    } cases[] = {
        {{0x30, 0x00}, 2},
        {{0x30, 0x02, 1, 2, 9}, 4},
        {{0x30, 0x81, 0x01, 7}, 4},
        {{0x30, 0x82, 0x00, 0x01, 7}, 5},
        {{0x30, 0x80, 0, 0}, 0},                     // indefinite length
        {{0x30, 0x85, 0, 0, 0, 0, 1, 7}, 0},         // five length bytes
        {{0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}, 0},   // far past the end
        {{0x30, 0x03, 1, 2}, 0},                     // one byte short
        {{0x31, 0x00}, 0},                           // not a SEQUENCE
        {{0x30}, 0},
        {{}, 0},
    };
    // For the empty case data() may be null, so the size has to be looked at before any byte.
    for (const auto& c : cases) EXPECT_EQ(DerSequenceLength(c.bytes.data(), c.bytes.size()), c.length);
}

// Up to 8 bytes: padded with 0xFF to 8. Longer: sent whole (cutting it could
// never log in to a token with a longer PIN).
TEST(SmartPINAuth, PinBytes) {
    // Padding counts bytes, not characters: the last PIN has four characters but five bytes, so
    // three 0xFF follow. An empty PIN becomes eight 0xFF bytes, not an empty block.
    struct Case {
        const char* pin;
        NSData bytes;
    } cases[] = {
        {"", NSData(8, 0xFF)},
        {"1234", {'1', '2', '3', '4', 0xFF, 0xFF, 0xFF, 0xFF}},
        {"12345678", {'1', '2', '3', '4', '5', '6', '7', '8'}},
        {"0123456789", {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}},
        {"p\xC3\xA4ss", {'p', 0xC3, 0xA4, 's', 's', 0xFF, 0xFF, 0xFF}},  // UTF-8 bytes as they are
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pin);
        const xpc::Data got = SmartPINAuth::PINBytes(keydesk::SecureString(c.pin));
        // Copied into NSData so that both sides of the comparison have one type.
        EXPECT_EQ(NSData(got.begin(), got.end()), c.bytes);
    }
}

TEST(TKBERTLVRecord, DataForTag) {
    EXPECT_EQ(TKBERTLVRecord::dataForTag(0x20), NSData{0x20});
    EXPECT_EQ(TKBERTLVRecord::dataForTag(0x29), NSData{0x29});
    // A tag above 0xFF is written with its high byte first.
    EXPECT_EQ(TKBERTLVRecord::dataForTag(0x5F2D), (NSData{0x5F, 0x2D}));
    // Leading zero bytes are left out, but tag 0 must still give one byte, not none.
    EXPECT_EQ(TKBERTLVRecord::dataForTag(0), NSData{0x00});
}

TEST(TKHost, SignatureAlgorithmChains) {
    using V = std::vector<SecKeyAlgorithm>;
    // A chain starts at the algorithm asked for and steps down to what a key might do itself:
    // message, digest, digest with raw PKCS #1 padding, then raw RSA.
    EXPECT_EQ(TKSignatureAlgorithmChain(kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA256),
              (V{kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA256, kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256,
                 kSecKeyAlgorithmRSASignatureDigestPKCS1v15Raw, kSecKeyAlgorithmRSASignatureRaw}));
    // Asking for a digest algorithm enters the chain one step later, so no message entry appears.
    EXPECT_EQ(TKSignatureAlgorithmChain(kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA1),
              (V{kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA1, kSecKeyAlgorithmRSASignatureDigestPKCS1v15Raw,
                 kSecKeyAlgorithmRSASignatureRaw}));
    EXPECT_EQ(TKSignatureAlgorithmChain(kSecKeyAlgorithmRSASignatureRaw), (V{kSecKeyAlgorithmRSASignatureRaw}));
    // The ECDSA chain ends at the plain X9.62 digest form; there is no raw entry after it.
    EXPECT_EQ(TKSignatureAlgorithmChain(kSecKeyAlgorithmECDSASignatureMessageX962SHA384),
              (V{kSecKeyAlgorithmECDSASignatureMessageX962SHA384, kSecKeyAlgorithmECDSASignatureDigestX962SHA384,
                 kSecKeyAlgorithmECDSASignatureDigestX962}));
    // An encryption algorithm has no signature chain, and the answer is empty, without even the
    // algorithm itself.
    EXPECT_EQ(TKSignatureAlgorithmChain(kSecKeyAlgorithmRSAEncryptionRaw), V{});
    // Index 3 picks the raw RSA entry, the last of the four. isAlgorithm is true for that entry
    // alone, while supportsAlgorithm also accepts the others in the chain: the raw PKCS #1 digest
    // at index 2 fails the first and passes the second. The ECDSA algorithm is nowhere in the
    // chain and fails.
    const TKTokenKeyAlgorithm raw(TKSignatureAlgorithmChain(kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA256), 3);
    EXPECT_TRUE(raw.isAlgorithm(kSecKeyAlgorithmRSASignatureRaw));
    EXPECT_FALSE(raw.isAlgorithm(kSecKeyAlgorithmRSASignatureDigestPKCS1v15Raw));
    EXPECT_TRUE(raw.supportsAlgorithm(kSecKeyAlgorithmRSASignatureDigestPKCS1v15Raw));
    EXPECT_FALSE(raw.supportsAlgorithm(kSecKeyAlgorithmECDSASignatureDigestX962));
}

TEST(TKError, CodeNames) {
    EXPECT_STREQ(TKErrorCodeName(TKErrorCodeObjectNotFound), "TKErrorCodeObjectNotFound");
    // Plain numbers here pin the values themselves, which a test by constant name would not notice
    // changing.
    EXPECT_STREQ(TKErrorCodeName(-5), "TKErrorCodeAuthenticationFailed");
    EXPECT_STREQ(TKErrorCodeName(-9), "TKErrorCodeAuthenticationNeeded");
    EXPECT_STREQ(TKErrorCodeName(-8), "TKErrorCodeBadParameter");
    // An unlisted code must still give a printable string, not null, as the result goes straight
    // into messages.
    EXPECT_STREQ(TKErrorCodeName(42), "unknown");
}
