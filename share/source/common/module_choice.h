// Which PKCS#11 module keydesk loads, and the per-user choice behind the
// "Token library…" menu entry. No windows: keydesk and the bridge service
// read the same choice.
//
// Precedence, first that is set wins:
//   1. --module PATH on keydesk's command line (this run only);
//   2. the environment variable KEYDESK_TOKEN_LIBRARY (this session: the
//      demo, the tests and scripts that already point at a library keep
//      working whatever a user stored);
//   3. the user's stored choice in keydesk.conf (every later start);
//   4. the compiled-in path of the maker's library.
// The nearer a setting is to the one run, the more it says what the user
// wants now; a stored choice must never keep a script's explicit library
// from loading.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace keydesk {

// $XDG_CONFIG_HOME/keydesk/keydesk.conf when XDG_CONFIG_HOME is an absolute
// path, else ~/.config/keydesk/keydesk.conf; empty when no home directory
// is known.
std::string UserConfigFilePath();

// The module path the user chose, if any: the `module=` line of
// keydesk.conf. Only an absolute path counts (a bare name would make the
// loader search the library path).
std::optional<std::string> UserChosenModule();

// Stores `path` (absolute) as the user's choice, keeping the file's other
// lines: the directory is made with mode 0700, the file written whole with
// mode 0600 and renamed into place. False with a reason in *error otherwise.
bool SaveUserChosenModule(const std::string& path, std::string* error = nullptr);

enum class ModuleSource { CommandLine, Environment, UserChoice, BuiltIn };

struct ModuleChoice {
    std::string path;
    ModuleSource source = ModuleSource::BuiltIn;
};

// The module to load by the precedence above; `commandLine` is --module's
// value (empty when not given).
ModuleChoice ResolveTokenModule(const std::string& commandLine);

// One module registered with p11-kit: its configuration name and file.
struct RegisteredModule {
    std::string name;
    std::string file;
};

// The modules registered with p11-kit for this program (libp11-kit's module
// list: name and absolute file), in p11-kit's order, preceded by p11-kit's
// proxy (name "p11-kit-proxy"), which reaches all of them, when it is
// installed. Loads each module's file to ask, initialises none.
std::vector<RegisteredModule> RegisteredModules();

}  // namespace keydesk
