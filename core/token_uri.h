// PKCS#11 URIs (RFC 7512) on keydesk's command line: which token --token
// names, the CKA_ID that --id names, and the URI --list prints for each
// object. Parsing and formatting are libp11-kit's; no windows.
#pragma once

#include <string>
#include <vector>

#include "pkcs11.h"

namespace keydesk {

// The token a URI selects. Fields the URI does not give are left zero and
// match any token; given ones are blank-padded as in CK_TOKEN_INFO.
struct TokenUri {
    CK_UTF8CHAR label[32] = {};           // token=
    CK_UTF8CHAR manufacturerID[32] = {};  // manufacturer=
    CK_UTF8CHAR model[16] = {};           // model=
    CK_CHAR serialNumber[16] = {};        // serial=
    bool hasSlotId = false;               // slot-id=
    CK_SLOT_ID slotId = 0;
};

// Parses a "pkcs11:" URI. Object attributes (id=, object=, type=) and query
// attributes are allowed and left out. False for another scheme, a bad
// percent-encoding, a value longer than its field, or an attribute nobody
// knows (it could only be meant to narrow the match).
bool ParseTokenUri(const std::string& text, TokenUri& out);

// Whether the token in `slot`, as `info` describes it, is one the URI names.
bool TokenUriMatches(const TokenUri& uri, CK_SLOT_ID slot, const CK_TOKEN_INFO& info);

// The slots among `slots` holding a token that the URI names
// (C_GetTokenInfo on each; slots without a readable token never match).
std::vector<CK_SLOT_ID> SlotsMatchingUri(CK_FUNCTION_LIST* fn, const std::vector<CK_SLOT_ID>& slots,
                                         const TokenUri& uri);

// --id's value: hex digits ("0102"), or a URI whose id= attribute gives the
// bytes ("pkcs11:id=%01%02"). False when neither gives at least one byte.
bool ParseObjectIdArgument(const std::string& text, std::vector<unsigned char>& out);

// The URI of one object on the token `info` describes: model, manufacturer,
// serial, token, id, object (the label) and type.
std::string ObjectUri(const CK_TOKEN_INFO& info, CK_OBJECT_CLASS objClass, const std::string& label,
                      const std::vector<unsigned char>& id);

}  // namespace keydesk
