#include "support/softhsm_token.h"

#include <sys/stat.h>

#include <fstream>
#include <cctype>

#include "support/command.h"

namespace keydesk::test {

SoftHsmToken::SoftHsmToken(const std::string& label, const std::string& soPin,
                           const std::string& userPin)
    : dir_("softhsm"), userPin_(userPin), soPin_(soPin) {
    const std::string tokens = dir_.File("tokens");
    mkdir(tokens.c_str(), 0700);
    const std::string conf = dir_.File("softhsm2.conf");
    {
        std::ofstream out(conf);
        out << "directories.tokendir = " << tokens << "\n"
            << "objectstore.backend = file\n"
            << "log.level = ERROR\n"
            << "slots.removable = false\n";
    }
    confEnv_ = std::make_unique<ScopedEnv>("SOFTHSM2_CONF", conf);
    CmdResult r = RunCommand({"softhsm2-util", "--init-token", "--free", "--label", label,
                              "--so-pin", soPin, "--pin", userPin},
                             std::chrono::seconds(60));
    if (r.exitCode != 0) {
        error_ = "softhsm2-util --init-token failed (exit " + std::to_string(r.exitCode) + ")";
        return;
    }
    // "The token has been initialized and is reassigned to slot 123456789"
    const std::string all = r.out + r.err;
    const std::string marker = "slot ";
    size_t at = all.rfind(marker);
    size_t digits = at == std::string::npos ? std::string::npos : at + marker.size();
    if (digits == std::string::npos || digits >= all.size() || !std::isdigit(static_cast<unsigned char>(all[digits]))) {
        error_ = "softhsm2-util did not name the slot";
        return;
    }
    slot_ = std::stoul(all.substr(digits));
    ok_ = true;
}

SoftHsmToken::~SoftHsmToken() { confEnv_.reset(); }

}  // namespace keydesk::test
