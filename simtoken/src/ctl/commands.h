// The commands of simtokenctl. Each returns the process exit status:
// 0 done, 1 failed (message on standard error), 2 wrong use.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "secure_buffer.h"

namespace simtoken::ctl {

struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;  // "--name" -> value ("" for flags)
    // PINs and passwords read from standard input or a descriptor, by the
    // name of the option they stand for ("--pin").
    std::map<std::string, keydesk::SecureString> secrets;
    bool Has(const std::string& name) const { return options.count(name) != 0 || secrets.count(name) != 0; }
    std::string Get(const std::string& name, const std::string& fallback = "") const {
        auto it = options.find(name);
        return it == options.end() ? fallback : it->second;
    }
    // A PIN or password, from wherever it came.
    keydesk::SecureString Secret(const std::string& name) const {
        auto it = secrets.find(name);
        return it != secrets.end() ? it->second : keydesk::SecureString(Get(name).c_str());
    }
};

// Options that carry a PIN or password, in the order their --NAME-stdin forms
// read lines of standard input.
extern const char* const kSecretOptions[4];

// Moves --NAME-stdin and --NAME-fd N into a.secrets. False (err set) on wrong
// use or a failed read.
bool ReadSecrets(Args& a, std::string& err);

int CmdInit(const Args& a);
int CmdInsert(const Args& a);
int CmdRemove(const Args& a);
int CmdImport(const Args& a);
int CmdDemo(const Args& a);
int CmdTouch(const Args& a);
int CmdExpire(const Args& a);
int CmdCallback(const Args& a);
int CmdFail(const Args& a);
int CmdStatus(const Args& a);

// Parses a CKR_ name or a number (decimal or 0x hexadecimal).
bool ParseRv(const std::string& text, unsigned long& rv);

}  // namespace simtoken::ctl
