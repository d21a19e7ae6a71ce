// A SoftHSM2 token in a private token directory: for tests that run keydesk
// on a module without the maker's vendor table, and for tests and benchmarks
// that compare the soft token with a module nobody here wrote.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkcs11.h"
#include "support/command.h"
#include "support/env.h"

namespace keydesk::test {

// Writes a private softhsm2.conf (its own tokendir), points SOFTHSM2_CONF at
// it while alive (child processes inherit it), and initialises one token
// with softhsm2-util --init-token --free. Load the module
// (SoftHsmLibraryPath()) after creating this and unload it before
// destroying it. Create it before starting threads (it sets environment
// variables).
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
    const std::string& label() const { return label_; }
    const std::string& userPin() const { return userPin_; }
    const std::string& soPin() const { return soPin_; }
    const std::string& dir() const { return dir_.path(); }
    static std::string Library();

    // Points KEYDESK_TOKEN_LIBRARY at SoftHSM2 until this object is
    // destroyed, so that keydesk (in this process or a child) runs on it.
    void UseAsTokenLibrary();

    // pkcs11-tool on this token (--module, --token-label), logged in as the
    // user with the fixture's PIN when `login` is set, then args.
    CmdResult Tool(const std::vector<std::string>& args, bool login = false) const;
    // pkcs11-tool --write-object FILE --type TYPE --label LABEL [--id HEX],
    // logged in as the user.
    CmdResult WriteObject(const std::string& file, const std::string& type, const std::string& label,
                          const std::string& idHex) const;

private:
    TempDir dir_;
    std::unique_ptr<ScopedEnv> confEnv_;
    std::unique_ptr<ScopedEnv> libraryEnv_;
    std::string label_, userPin_, soPin_;
    CK_SLOT_ID slot_ = 0;
    bool ok_ = false;
    std::string error_;
};

}  // namespace keydesk::test
