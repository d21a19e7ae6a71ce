// Points libp11-kit at a private configuration and sets environment variables that child processes
// inherit. The constructor creates the files and redirects the library, Register adds module
// files, and the destructor restores the environment and the default paths. The macro must come
// before the p11-kit header, which hides p11_kit_override_system_files without it.
#define P11_KIT_FUTURE_UNSTABLE_API 1
#include "support/p11kit_config.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <p11-kit/p11-kit.h>

namespace keydesk::test {

namespace {
// libp11-kit keeps the pointers it is given: the strings must outlive it.
std::string& Held(int which) {
    // Allocated once and never freed, so the pointers stay good even during static destruction.
    // conf_ and modules_ would die with the object.
    static std::string* held = new std::string[2];
    return held[which];
}
}  // namespace

PrivateP11KitConfig::PrivateP11KitConfig() : dir_("keydesk-p11kit") {
    conf_ = dir_.File("pkcs11.conf");
    modules_ = dir_.File("modules");
    std::ofstream(conf_) << "# keydesk test: nothing but the modules registered here\n";
    if (mkdir(modules_.c_str(), 0700) != 0) throw std::runtime_error("mkdir " + modules_);
    Held(0) = conf_;
    Held(1) = modules_;
    const char* c = Held(0).c_str();
    const char* m = Held(1).c_str();
    // The system and user settings share one file, and the package, system and user module
    // directories are one directory, so no installed module is picked up.
    p11_kit_override_system_files(c, c, m, m, m);
    dirEnv_ = std::make_unique<ScopedEnv>("KEYDESK_TEST_P11KIT_DIR", dir_.path());
    const char* old = std::getenv("LD_PRELOAD");
    std::string preload = (old != nullptr && *old != '\0') ? std::string(old) + ":" : std::string();
    preload += KEYDESK_TEST_P11KIT_PRELOAD;
    preloadEnv_ = std::make_unique<ScopedEnv>("LD_PRELOAD", preload);
    // In a sanitizer build the preloaded library comes before the address
    // runtime, which would refuse to start otherwise.
    const char* asan = std::getenv("ASAN_OPTIONS");
    asanEnv_ = std::make_unique<ScopedEnv>(
        "ASAN_OPTIONS", (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string()) +
                            "verify_asan_link_order=0");
}

PrivateP11KitConfig::~PrivateP11KitConfig() {
    asanEnv_.reset();
    preloadEnv_.reset();
    dirEnv_.reset();
    // Back to where libp11-kit looks by default.
    p11_kit_override_system_files("/etc/pkcs11/pkcs11.conf", "~/.config/pkcs11/pkcs11.conf",
                                  KEYDESK_TEST_P11KIT_PACKAGE_MODULES, "/etc/pkcs11/modules",
                                  "~/.config/pkcs11/modules");
}

void PrivateP11KitConfig::Register(const std::string& name, const std::string& file, const std::string& moreLines) {
    std::ofstream out(modules_ + "/" + name + ".module");
    // moreLines is written as given, so it must bring its own line ends.
    out << "module: " << file << "\n" << moreLines;
    if (!out) throw std::runtime_error("cannot write the module file of " + name);
}

std::string P11KitProxyPath() { return KEYDESK_TEST_P11KIT_PROXY; }
std::string OpenScModulePath() { return KEYDESK_TEST_P11KIT_MODULE_PATH "/opensc-pkcs11.so"; }

}  // namespace keydesk::test
