/*
 * Makes a SoftHSM2 token by writing a private configuration, exporting it through SOFTHSM2_CONF
 * and running softhsm2-util, whose printed text gives the slot. The constructor does not throw
 * when the tool fails; it leaves ok_ false and fills error_. Tool and WriteObject then reach the
 * token by its label through pkcs11-tool.
 */
#include "support/softhsm_token.h"

#include <sys/stat.h>

#include <fstream>
#include <cctype>

#include "support/command.h"
#include "support/paths.h"

namespace keydesk::test {

SoftHsmToken::SoftHsmToken(const std::string& label, const std::string& soPin,
                           const std::string& userPin)
    : dir_("softhsm"), label_(label), userPin_(userPin), soPin_(soPin) {
    const std::string tokens = dir_.File("tokens");
    mkdir(tokens.c_str(), 0700);
    const std::string conf = dir_.File("softhsm2.conf");
    {
        // The inner block closes the file, so its text is on disk before softhsm2-util reads it.
        std::ofstream out(conf);
        out << "directories.tokendir = " << tokens << "\n"
            << "objectstore.backend = file\n"
            << "log.level = ERROR\n"
            << "slots.removable = false\n";
    }
    // Must come before the command below, which finds the private token directory only through
    // this inherited variable.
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
    // The last "slot " counts, as the new slot is named at the end; the number starts 5 characters
    // after it.
    const std::string marker = "slot ";
    size_t at = all.rfind(marker);
    size_t digits = at == std::string::npos ? std::string::npos : at + marker.size();
    // stoul throws on text that does not start with a number, so that case is turned into an error
    // first.
    if (digits == std::string::npos || digits >= all.size() || !std::isdigit(static_cast<unsigned char>(all[digits]))) {
        error_ = "softhsm2-util did not name the slot";
        return;
    }
    slot_ = std::stoul(all.substr(digits));
    ok_ = true;
}

SoftHsmToken::~SoftHsmToken() {
    libraryEnv_.reset();
    confEnv_.reset();
}

std::string SoftHsmToken::Library() { return SoftHsmLibraryPath(); }

void SoftHsmToken::UseAsTokenLibrary() {
    // A second call does nothing, so the value from before the first call is still the one put
    // back.
    if (!libraryEnv_) libraryEnv_ = std::make_unique<ScopedEnv>("KEYDESK_TOKEN_LIBRARY", Library());
}

CmdResult SoftHsmToken::Tool(const std::vector<std::string>& args, bool login) const {
    std::vector<std::string> all{"--token-label", label_};
    if (login) {
        all.insert(all.end(), {"--login", "--pin", userPin_});
    }
    all.insert(all.end(), args.begin(), args.end());
    return RunPkcs11Tool(Library(), all);
}

CmdResult SoftHsmToken::WriteObject(const std::string& file, const std::string& type, const std::string& label,
                                    const std::string& idHex) const {
    std::vector<std::string> args{"--write-object", file, "--type", type, "--label", label};
    if (!idHex.empty()) args.insert(args.end(), {"--id", idHex});
    return Tool(args, true);
}

}  // namespace keydesk::test
