// A SoftHSM2 token in a private token directory, for tests and benchmarks
// that compare the soft token with a module nobody here wrote.
#pragma once

#include <memory>
#include <string>

#include "pkcs11.h"
#include "support/env.h"

namespace keydesk::test {

// Writes a private softhsm2.conf (its own tokendir), points SOFTHSM2_CONF at
// it while alive, and initialises one token with softhsm2-util --init-token
// --free. Load the module (SoftHsmLibraryPath()) after creating this and
// unload it before destroying it.
class SoftHsmToken {
public:
    SoftHsmToken(const std::string& label = "softhsm-test", const std::string& soPin = "12345678",
                 const std::string& userPin = "123456");
    ~SoftHsmToken();
    SoftHsmToken(const SoftHsmToken&) = delete;
    SoftHsmToken& operator=(const SoftHsmToken&) = delete;

    // Whether the token was made; error() says why not.
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    // The slot the token was given (SoftHSM2 gives large IDs).
    CK_SLOT_ID slot() const { return slot_; }
    const std::string& userPin() const { return userPin_; }
    const std::string& soPin() const { return soPin_; }
    const std::string& dir() const { return dir_.path(); }

private:
    TempDir dir_;
    std::unique_ptr<ScopedEnv> confEnv_;
    std::string userPin_, soPin_;
    CK_SLOT_ID slot_ = 0;
    bool ok_ = false;
    std::string error_;
};

}  // namespace keydesk::test
