// The commands of simtokenctl. Each returns the process exit status:
// 0 done, 1 failed (message on standard error), 2 wrong use.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace simtoken::ctl {

struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;  // "--name" -> value ("" for flags)
    bool Has(const std::string& name) const { return options.count(name) != 0; }
    std::string Get(const std::string& name, const std::string& fallback = "") const {
        auto it = options.find(name);
        return it == options.end() ? fallback : it->second;
    }
};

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
