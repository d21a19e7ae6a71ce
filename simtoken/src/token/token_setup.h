// New tokens and their documented defaults (shared by simtokenctl and the
// module's C_InitToken).
#pragma once

#include <string>

#include "../store/store.h"
#include "pin.h"

namespace simtoken {

struct TokenSettings {
    std::string label = "simtoken";
    std::string model = "SimToken";
    bool zeroPaddedModel = false;  // default: zero padding for fingerprint tokens
    bool modelPadChosen = false;
    std::string serial;            // empty: 16 random hexadecimal digits
    keydesk::SecureString userPin = "123456";
    keydesk::SecureString soPin = "12345678";
    unsigned long minPin = 4, maxPin = 16;
    unsigned userTries = 10, soTries = 10;
    unsigned long publicMemory = 4u << 20, privateMemory = 4u << 20;
    unsigned long rsaMin = 1024, rsaMax = 2048;
    bool fingerprint = false;
    std::vector<int> fingers;  // finger IDs enrolled from the start
};

// The model field as reported: 16 bytes, padded with blanks or zero bytes.
Blob ModelField(const std::string& model, bool zeroPadded);

// A new initialised token; keyOut receives its token key. Throws StoreError
// on a failure of the random generator.
TokenRow NewToken(const TokenSettings& s, SecureBytes& keyOut);

}  // namespace simtoken
