// Running programs (simtokenctl, openssl, pkcs11-tool) the way a user would:
// fork and exec, no shell, output captured, killed when too slow.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace keydesk::test {

struct CmdResult {
    // The exit status; 128 + signal number when the program was killed by a
    // signal; -1 when it could not be started or ran past its time-out.
    int exitCode = -1;
    std::string out;  // standard output
    std::string err;  // standard error (plus a note of ours on time-out or exec failure)
    bool timedOut = false;
};

// Runs argv[0] (looked up in PATH when it has no slash) with argv, the
// current environment and /dev/null as standard input. Without a time-out
// it waits as long as the program runs; with one, the program is killed
// (SIGKILL) once the time-out passes.
CmdResult RunCommand(const std::vector<std::string>& argv,
                     std::optional<std::chrono::milliseconds> timeout = std::chrono::seconds(60));

// RunCommand with `input` as standard input (written whole, then closed),
// for programs that read a secret from it.
CmdResult RunCommandWithInput(const std::vector<std::string>& argv, const std::string& input,
                              std::optional<std::chrono::milliseconds> timeout = std::chrono::seconds(60));

// RunCommand({SimTokenCtlPath(), args...}) with a 60-second guard. The tool
// reads SIMTOKEN_DIR from the environment (see SimTokenDir).
CmdResult RunSimTokenCtl(const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

// OpenSC's pkcs11-tool with --module module, then args. In a sanitizer build
// the sanitizer runtimes this process runs with are preloaded into it (the
// tool is not instrumented and could not load an instrumented module
// otherwise), and its own leaks are not reported.
CmdResult RunPkcs11Tool(const std::string& module, const std::vector<std::string>& args,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A one-line description for failure messages: exit code and both outputs.
std::string Describe(const CmdResult& result);

}  // namespace keydesk::test
