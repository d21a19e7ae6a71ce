/*
 * Turns enrolment outcomes and key types into text for the user, passing most wording through the
 * translation lookup with a numeric id and an English text. A result's status picks the message;
 * for a key type that is not offered, the token's offers are searched for the reason, and sizes
 * are put into the translated text afterwards. Nothing here calls the token or keeps state.
 */
#include "enrol_text.h"

#include <cstdio>

#include "multilang.h"

namespace keydesk::enrol {

namespace {

// "%d" of a translated text filled in order; anything else stays as it is.
std::string FillNumbers(const std::string& format, std::initializer_list<unsigned long> numbers) {
    std::string out;
    auto next = numbers.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        // The format is scanned by hand, so a translation with too many or too few "%d" cannot
        // misread arguments: surplus markers stay as text and surplus numbers are dropped. "RSA %d
        // bits" with {2048} gives "RSA 2048 bits".
        if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 'd' && next != numbers.end()) {
            out += std::to_string(*next++);
            ++i;
        } else {
            out += format[i];
        }
    }
    return out;
}

}  // namespace

std::string KeySpecText(const KeySpec& spec) {
    if (spec.ec) return spec.bits == 256 ? "EC P-256" : "EC P-384";
    return FillNumbers(talvo::__(42331, "RSA %d bits"), {spec.bits});
}

std::string ResultMessage(const Result& result, const KeySpec* spec, const std::vector<KeyOffer>& offers) {
    switch (result.status) {
        case Status::Done: return "";
        case Status::NoSlot: return talvo::__(40103, "No slot with this ID!");
        case Status::NoLibrary: return talvo::__(40104, "The token library cannot be loaded!");
        case Status::TokenRemoved: return talvo::__(5020, "Token is removed!");
        case Status::NotLoggedIn: return talvo::__(5034, "Invalid session handle due to other operation.");
        case Status::NotOffered: {
            std::string text = talvo::__(42320, "The token cannot generate this key type or size:");
            if (spec != nullptr) text += std::string(" ") + spec->name;
            for (const KeyOffer& o : offers) {
                // With a null spec no offer matches, so the general sentence stands alone.
                if (spec == nullptr || o.spec.type != spec->type) continue;
                // Tested before the sizes, because a missing mechanism leaves both limits at 0 and
                // would read as "0 to 0 bits".
                if (!o.mechanism) {
                    text += "\n" + talvo::__(42332, "The token has no mechanism for this kind of key.");
                } else if (!spec->ec) {
                    text += "\n" + FillNumbers(talvo::__(42321, "The token takes RSA keys of %d to %d bits."),
                                               {o.minBits, o.maxBits});
                } else {
                    text += "\n" + FillNumbers(talvo::__(42333, "The token takes curves of %d to %d bits."),
                                               {o.minBits, o.maxBits});
                }
            }
            return text;
        }
        case Status::BadInput: return talvo::__(42324, "The label, ID, subject or alternative names cannot be used!");
        case Status::IdInUse: return talvo::__(42322, "A key with this ID is already on the token!");
        case Status::KeyNotFound: return talvo::__(42323, "No key pair with this ID on the token!");
        case Status::EncodeFailed: return talvo::__(42327, "The certificate request cannot be built!");
        case Status::TokenFailed: {
            char hex[32];
            // Pads to eight digits, so 0x30 shows as " 0x00000030"; a 64-bit value needs at most
            // 20 bytes with the terminator.
            std::snprintf(hex, sizeof hex, " 0x%08lX", static_cast<unsigned long>(result.rv));
            return talvo::__(42326, "The token refused the operation:") + hex;
        }
    }
    return "";
}

}  // namespace keydesk::enrol
