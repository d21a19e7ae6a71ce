// The user's messages for enrolment results, shared by the dialogs and the
// command line (texts from the language tables, UTF-8).
#pragma once

#include <string>
#include <vector>

#include "enrol.h"

namespace keydesk::enrol {

// The message of a failed result. For a refused key type or size, `spec`
// names the type and `offers` gives the token's range (either may be null
// or empty).
std::string ResultMessage(const Result& result, const KeySpec* spec, const std::vector<KeyOffer>& offers);

// The key type as the dialog lists it: "RSA 2048 bits", "EC P-256".
std::string KeySpecText(const KeySpec& spec);

}  // namespace keydesk::enrol
