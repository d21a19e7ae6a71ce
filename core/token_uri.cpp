/*
 * Turns PKCS#11 URIs into values the program can compare with tokens, and objects into URIs. A
 * token URI is parsed once into a TokenUri, which SlotsMatchingUri then holds against the live
 * token information of each candidate slot. Object ids come either from plain hex or from a URI's
 * id attribute, and ObjectUri goes the opposite way, from token information, class, label and id
 * to text. Each call builds its own p11-kit object, so nothing is shared between calls, and
 * results are copied out before that object is freed.
 */
#include "token_uri.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include <p11-kit/uri.h>

namespace keydesk {

namespace {

// Lets UriPtr free the p11-kit object on every return path, the early failures included.
struct UriFree {
    void operator()(P11KitUri* uri) const { p11_kit_uri_free(uri); }
};
using UriPtr = std::unique_ptr<P11KitUri, UriFree>;

// A field the URI gave (p11-kit leaves the others zero).
template <std::size_t N>
bool Given(const unsigned char (&field)[N]) {
    return field[0] != 0;
}

// Compares all N bytes, padding included, so a match is exact and case-sensitive: a wanted label
// "ab" plus 30 blanks does not match "abc" plus 29.
template <std::size_t N>
bool FieldMatches(const unsigned char (&wanted)[N], const unsigned char (&have)[N]) {
    return !Given(wanted) || std::memcmp(wanted, have, N) == 0;
}

// strchr also finds the terminating zero of the digit string, so '\0' has to be excluded
// separately.
bool IsHexDigit(char c) { return std::strchr("0123456789abcdefABCDEF", c) != nullptr && c != '\0'; }

}  // namespace

// The reset comes first, so a failed parse leaves `out` without any criteria. Such a TokenUri
// matches every token, so callers must check the result before using it.
bool ParseTokenUri(const std::string& text, TokenUri& out) {
    out = TokenUri{};
    UriPtr uri(p11_kit_uri_new());
    if (!uri || p11_kit_uri_parse(text.c_str(), P11_KIT_URI_FOR_ANY, uri.get()) != P11_KIT_URI_OK)
        return false;
    // Parsing succeeds even with unknown attributes; they are only flagged, hence the separate
    // test.
    if (p11_kit_uri_any_unrecognized(uri.get())) return false;
    const CK_TOKEN_INFO* info = p11_kit_uri_get_token_info(uri.get());
    std::memcpy(out.label, info->label, sizeof out.label);
    std::memcpy(out.manufacturerID, info->manufacturerID, sizeof out.manufacturerID);
    std::memcpy(out.model, info->model, sizeof out.model);
    std::memcpy(out.serialNumber, info->serialNumber, sizeof out.serialNumber);
    const CK_SLOT_ID slot = p11_kit_uri_get_slot_id(uri.get());
    // p11-kit reports a missing slot-id as all ones. Slot 0 is a valid id, so presence needs its
    // own flag.
    out.hasSlotId = slot != static_cast<CK_SLOT_ID>(-1);
    out.slotId = out.hasSlotId ? slot : 0;
    return true;
}

bool TokenUriMatches(const TokenUri& uri, CK_SLOT_ID slot, const CK_TOKEN_INFO& info) {
    if (uri.hasSlotId && uri.slotId != slot) return false;
    return FieldMatches(uri.label, info.label) && FieldMatches(uri.manufacturerID, info.manufacturerID) &&
           FieldMatches(uri.model, info.model) && FieldMatches(uri.serialNumber, info.serialNumber);
}

std::vector<CK_SLOT_ID> SlotsMatchingUri(CK_FUNCTION_LIST* fn, const std::vector<CK_SLOT_ID>& slots,
                                         const TokenUri& uri) {
    std::vector<CK_SLOT_ID> out;
    if (fn == nullptr) return out;
    for (CK_SLOT_ID slot : slots) {
        // Skips the token query for slots the URI already rules out.
        if (uri.hasSlotId && uri.slotId != slot) continue;
        CK_TOKEN_INFO info{};
        if (fn->C_GetTokenInfo(slot, &info) != CKR_OK) continue;
        if (TokenUriMatches(uri, slot, info)) out.push_back(slot);
    }
    return out;
}

bool ParseObjectIdArgument(const std::string& text, std::vector<unsigned char>& out) {
    out.clear();
    if (text.rfind("pkcs11:", 0) != 0) {
        if (text.empty() || text.size() % 2 != 0) return false;
        for (std::size_t i = 0; i < text.size(); i += 2) {
            // Both digits are checked first because strtoul alone would accept a blank or a sign.
            // "01a0" gives the bytes 0x01 and 0xa0; the even length keeps i + 1 in range.
            if (!IsHexDigit(text[i]) || !IsHexDigit(text[i + 1])) return false;
            out.push_back(static_cast<unsigned char>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
        }
        return true;
    }
    UriPtr uri(p11_kit_uri_new());
    if (!uri || p11_kit_uri_parse(text.c_str(), P11_KIT_URI_FOR_ANY, uri.get()) != P11_KIT_URI_OK)
        return false;
    if (p11_kit_uri_any_unrecognized(uri.get())) return false;
    const CK_ATTRIBUTE* id = p11_kit_uri_get_attribute(uri.get(), CKA_ID);
    // A valid URI without id=, such as one that only names a token, ends here with false.
    if (id == nullptr || id->pValue == nullptr || id->ulValueLen == 0 ||
        id->ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return false;
    const auto* bytes = static_cast<const unsigned char*>(id->pValue);
    out.assign(bytes, bytes + id->ulValueLen);
    return true;
}

std::string ObjectUri(const CK_TOKEN_INFO& info, CK_OBJECT_CLASS objClass, const std::string& label,
                      const std::vector<unsigned char>& id) {
    UriPtr uri(p11_kit_uri_new());
    if (!uri) return std::string();
    // This pointer refers to the structure inside the URI object, so filling it in place is what
    // sets the token part of the output.
    CK_TOKEN_INFO* token = p11_kit_uri_get_token_info(uri.get());
    std::memcpy(token->label, info.label, sizeof token->label);
    std::memcpy(token->manufacturerID, info.manufacturerID, sizeof token->manufacturerID);
    std::memcpy(token->model, info.model, sizeof token->model);
    std::memcpy(token->serialNumber, info.serialNumber, sizeof token->serialNumber);
    // CK_ATTRIBUTE takes non-const pointers, so the const arguments are copied into locals that
    // outlive the calls below.
    std::vector<unsigned char> idCopy = id;
    std::string labelCopy = label;
    CK_ATTRIBUTE attrs[] = {
        {CKA_CLASS, &objClass, sizeof objClass},
        {CKA_ID, idCopy.empty() ? nullptr : idCopy.data(), static_cast<CK_ULONG>(idCopy.size())},
        {CKA_LABEL, labelCopy.empty() ? nullptr : &labelCopy[0], static_cast<CK_ULONG>(labelCopy.size())},
    };
    for (CK_ATTRIBUTE& a : attrs) {
        if (a.pValue == nullptr) continue;  // an empty id or label is left out
        p11_kit_uri_set_attribute(uri.get(), &a);
    }
    char* text = nullptr;
    if (p11_kit_uri_format(uri.get(), P11_KIT_URI_FOR_OBJECT_ON_TOKEN, &text) != P11_KIT_URI_OK) return std::string();
    std::string out = text != nullptr ? text : "";
    // p11-kit allocates the text with malloc and leaves it to the caller, so it is released once
    // copied.
    std::free(text);
    return out;
}

}  // namespace keydesk
