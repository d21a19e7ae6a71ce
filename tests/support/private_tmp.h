// Running a program with a /tmp of its own: a private mount namespace with an
// empty tmpfs on /tmp. keydesk's single-instance lock is /tmp/ + the library's
// file name, so a keydesk started this way never meets the lock (or anything
// else in /tmp) of a keydesk the user runs. Folders a test made below /tmp
// stay visible at their own paths: they are bound into the new /tmp.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/command.h"

namespace keydesk::test {

// How the namespace is made: `unshare -rm` (a user namespace; works for any
// user where the kernel allows user namespaces) or `unshare -m` (needs root,
// works where user namespaces are refused).
enum class PrivateTmpForm { UserNamespace, MountOnly };

// The environment variable that makes tests use one form ("user" or
// "mount"), so that both can be tried on one machine.
constexpr const char* kPrivateTmpFormEnv = "KEYDESK_TEST_PRIVATE_TMP";

// The form to use here: the forced one, else the user namespace where it
// works, else the mount namespace alone. nullopt (with the reason in *why)
// when the chosen or every form fails on this machine.
std::optional<PrivateTmpForm> ChoosePrivateTmp(std::string* why);

// Runs argv with a private /tmp made with `form`. `keep`: folders (usually
// below /tmp) that stay visible at their paths. `prepare`: a shell command
// run inside, after the new /tmp is in place and before argv (may be empty).
CmdResult RunWithPrivateTmp(PrivateTmpForm form, const std::vector<std::string>& argv,
                            const std::vector<std::string>& keep, const std::string& prepare,
                            std::chrono::milliseconds timeout);

// The command line RunWithPrivateTmp runs, for a program a test starts in
// the background. `privateNetwork` also gives it a network namespace of its
// own (only a loopback interface, down): ports it listens on are its own.
// With either form the program keeps the process ID of the returned
// command (unshare and sh exec it, they do not fork).
std::vector<std::string> PrivateTmpCommand(PrivateTmpForm form, const std::vector<std::string>& argv,
                                           const std::vector<std::string>& keep, const std::string& prepare,
                                           bool privateNetwork = false);

// A string quoted for the shell scripts given as `prepare`.
std::string ShellQuoted(const std::string& text);

const char* PrivateTmpFormName(PrivateTmpForm form);

}  // namespace keydesk::test
