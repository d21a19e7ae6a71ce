// A private p11-kit configuration for one test: its own pkcs11.conf and
// module directory, so that the modules p11-kit lists (and its proxy loads)
// are the ones the test registered, never the machine's or the user's.
#pragma once

#include <memory>
#include <string>

#include "support/env.h"

namespace keydesk::test {

// While alive, libp11-kit in this process reads only this configuration,
// and so does every child process started meanwhile (a small preloaded
// library applies it there, see p11kit_private_conf.c). p11-kit skips user
// configuration for root, so pointing HOME elsewhere would not do.
class PrivateP11KitConfig {
public:
    PrivateP11KitConfig();
    ~PrivateP11KitConfig();
    PrivateP11KitConfig(const PrivateP11KitConfig&) = delete;
    PrivateP11KitConfig& operator=(const PrivateP11KitConfig&) = delete;

    // Writes <name>.module with "module: <file>" and any further lines.
    void Register(const std::string& name, const std::string& file, const std::string& moreLines = "");

    const std::string& dir() const { return dir_.path(); }

private:
    TempDir dir_;
    std::string conf_, modules_;
    std::unique_ptr<ScopedEnv> dirEnv_, preloadEnv_, asanEnv_;
};

// p11-kit's proxy module (the p11-kit-modules package).
std::string P11KitProxyPath();
// OpenSC's PKCS#11 module (the opensc-pkcs11 package).
std::string OpenScModulePath();

}  // namespace keydesk::test
