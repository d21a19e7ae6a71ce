/*
 * Points SIMTOKEN_DIR at a fresh directory and KEYDESK_TOKEN_LIBRARY at the built soft token, and
 * restores both before dir_ removes the directory.
 */
#include "support/simtoken_dir.h"

#include "support/paths.h"

namespace keydesk::test {

SimTokenDir::SimTokenDir()
    : dir_("simtoken"),
      stateEnv_(std::make_unique<ScopedEnv>("SIMTOKEN_DIR", dir_.path())),
      libraryEnv_(std::make_unique<ScopedEnv>("KEYDESK_TOKEN_LIBRARY", SimTokenLibraryPath())) {}

SimTokenDir::~SimTokenDir() {
    libraryEnv_.reset();
    stateEnv_.reset();
}

CmdResult SimTokenDir::Ctl(const std::vector<std::string>& args) const {
    return RunSimTokenCtl(args);
}

}  // namespace keydesk::test
