// PKCS#11 URIs (RFC 7512) as the command line reads and writes them.
#include <gtest/gtest.h>

#include <cstring>

#include "token_uri.h"

namespace keydesk {
namespace {

// Fills a fixed-width token field the way PKCS #11 does, with blanks and no terminator. N comes
// from the array itself: "Beta" in the 32-byte label becomes 4 letters and 28 blanks.
template <std::size_t N>
void Pad(unsigned char (&field)[N], const std::string& text) {
    std::memset(field, ' ', N);
    // The smaller length wins, so a text longer than the field is cut and does not run into the
    // next one.
    std::memcpy(field, text.data(), std::min(N, text.size()));
}

// Builds only the four texts that a URI can select by; the braces set everything else to zero.
CK_TOKEN_INFO Token(const std::string& label, const std::string& manufacturer, const std::string& model,
                    const std::string& serial) {
    CK_TOKEN_INFO info{};
    Pad(info.label, label);
    Pad(info.manufacturerID, manufacturer);
    Pad(info.model, model);
    Pad(info.serialNumber, serial);
    return info;
}

TEST(TokenUri, SelectsByEachTokenAttribute) {
    const CK_TOKEN_INFO alpha = Token("Alpha Token", "Example Maker", "Model A", "0001");
    const CK_TOKEN_INFO beta = Token("Beta", "Other Maker", "Model B", "0002");
    struct Case {
        const char* uri;
        // Alpha is offered as slot 1 and beta as slot 2, which is what the slot-id cases rely on.
        bool alphaIn1, betaIn2;
    };
    // Every attribute given must match: Model A with serial 0002 mixes the two tokens and selects
    // neither. A bare "pkcs11:" sets no condition and selects both, and the query after "?" has no
    // say in the match.
    const Case cases[] = {
        {"pkcs11:", true, true},
        {"pkcs11:token=Alpha%20Token", true, false},
        {"pkcs11:token=Alpha", false, false},  // whole values only
        {"pkcs11:serial=0002", false, true},
        {"pkcs11:manufacturer=Example%20Maker", true, false},
        {"pkcs11:model=Model%20B", false, true},
        {"pkcs11:model=Model%20A;serial=0002", false, false},
        {"pkcs11:slot-id=2", false, true},
        {"pkcs11:slot-id=1;token=Alpha%20Token", true, false},
        {"pkcs11:token=Beta;object=Alice;id=%01;type=cert", false, true},  // object attributes left out
        {"pkcs11:token=Beta?pin-value=1234", false, true},
    };
    for (const Case& c : cases) {
        TokenUri uri;
        ASSERT_TRUE(ParseTokenUri(c.uri, uri)) << c.uri;
        EXPECT_EQ(TokenUriMatches(uri, 1, alpha), c.alphaIn1) << c.uri;
        EXPECT_EQ(TokenUriMatches(uri, 2, beta), c.betaIn2) << c.uri;
    }
}

TEST(TokenUri, RefusesWhatIsNotAUsableUri) {
    // Covers a wrong or missing scheme, broken percent escapes, an unknown attribute, a label of
    // 44 bytes for a 32-byte field and a slot id that is no number. Unknown names are refused,
    // whereas the object attributes above are accepted and merely not compared.
    for (const char* bad : {"", "token=Alpha", "pkcs12:token=Alpha", "PKCS11-token",
                            "pkcs11:token=%zz", "pkcs11:token=%4", "pkcs11:frobnicate=1",
                            "pkcs11:token=a-label-that-is-longer-than-thirty-two-bytes",
                            "pkcs11:slot-id=x"}) {
        TokenUri uri;
        EXPECT_FALSE(ParseTokenUri(bad, uri)) << bad;
    }
}

TEST(TokenUri, ObjectIdFromHexOrUri) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<unsigned char> id;
    };
    // Plain text is read as pairs of hex digits, so "1" and "0G" fail. In a URI the id is text
    // with percent escapes, so "A" there is the single byte 0x41. An empty id is refused in both
    // forms.
    const Case cases[] = {
        {"01", true, {0x01}},
        {"0aFF", true, {0x0A, 0xFF}},
        {"pkcs11:id=%01%02", true, {0x01, 0x02}},
        {"pkcs11:token=Beta;id=%ab", true, {0xAB}},
        {"pkcs11:id=A", true, {'A'}},
        {"", false, {}},
        {"1", false, {}},
        {"0G", false, {}},
        {"pkcs11:token=Beta", false, {}},
        {"pkcs11:id=", false, {}},
        {"pkcs11:id=%0", false, {}},
    };
    for (const Case& c : cases) {
        // Starts with a stray byte so that a parser which appends is caught: "01" would then give
        // 55 01. After a refusal the content is not checked.
        std::vector<unsigned char> id{0x55};
        EXPECT_EQ(ParseObjectIdArgument(c.text, id), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(id, c.id) << c.text;
        }
    }
}

TEST(TokenUri, ObjectUriNamesTokenAndObjectAndReadsBack) {
    // The semicolon separates attributes in a URI, so the one in the model has to be written as
    // %3B or reading back would split the value.
    const CK_TOKEN_INFO token = Token("Cli Token", "Corvane", "Model;1", "00FF");
    const std::string uri = ObjectUri(token, CKO_CERTIFICATE, "Alice's key", {0x01, 0xAB});
    // The parts are searched for one by one, which leaves their order in the URI open.
    for (const char* part : {"pkcs11:", "token=Cli%20Token", "manufacturer=Corvane", "model=Model%3B1",
                             "serial=00FF", "id=%01%AB", "type=cert"}) {
        EXPECT_NE(uri.find(part), std::string::npos) << part << " in " << uri;
    }
    EXPECT_NE(uri.find("object=Alice"), std::string::npos) << uri;
    // What --list prints selects the same token and object again.
    TokenUri back;
    ASSERT_TRUE(ParseTokenUri(uri, back)) << uri;
    EXPECT_TRUE(TokenUriMatches(back, 7, token));
    // Only the last character of the serial differs, which shows that the serial takes part in the
    // match. The URI sets no slot condition, so the 7 plays no role.
    EXPECT_FALSE(TokenUriMatches(back, 7, Token("Cli Token", "Corvane", "Model;1", "00FE")));
    std::vector<unsigned char> id;
    ASSERT_TRUE(ParseObjectIdArgument(uri, id));
    EXPECT_EQ(id, (std::vector<unsigned char>{0x01, 0xAB}));
    // Each class has its type; an object without an id leaves id= out.
    EXPECT_NE(ObjectUri(token, CKO_PRIVATE_KEY, "k", {1}).find("type=private"), std::string::npos);
    EXPECT_NE(ObjectUri(token, CKO_PUBLIC_KEY, "k", {1}).find("type=public"), std::string::npos);
    // An empty id must not be written as "id=", because ParseObjectIdArgument refuses that form.
    EXPECT_EQ(ObjectUri(token, CKO_DATA, "d", {}).find("id="), std::string::npos);
}

}  // namespace
}  // namespace keydesk
