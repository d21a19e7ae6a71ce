// A private soft-token state for one test.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/env.h"

namespace keydesk::test {

// A fresh, empty soft-token state directory. While alive it sets
// SIMTOKEN_DIR (to this directory) and KEYDESK_TOKEN_LIBRARY (to the built
// soft token) in the process environment, so that simtokenctl, child
// processes and modules initialised afterwards all use it; the destructor
// puts both variables back and removes the directory.
//
// Create it before loading the module (P11Module) and destroy it after.
class SimTokenDir {
public:
    SimTokenDir();
    ~SimTokenDir();
    SimTokenDir(const SimTokenDir&) = delete;
    SimTokenDir& operator=(const SimTokenDir&) = delete;

    const std::string& path() const { return dir_.path(); }

    // RunSimTokenCtl(args) against this state.
    CmdResult Ctl(const std::vector<std::string>& args) const;

private:
    TempDir dir_;
    std::unique_ptr<ScopedEnv> stateEnv_;
    std::unique_ptr<ScopedEnv> libraryEnv_;
};

}  // namespace keydesk::test
