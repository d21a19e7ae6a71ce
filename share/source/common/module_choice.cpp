/*
 * Finds the PKCS#11 module to load and keeps the user's own choice in a small text file of lines.
 * Reading and saving go through the same path and line helpers, so both agree on what counts as a
 * module line. Saving reads the old lines, replaces the choice among them and swaps in a complete
 * new file. Nothing is cached: each lookup reads the environment and, if it gets that far, the
 * file again. The modules registered with p11-kit are listed separately and play no part in
 * resolving the choice.
 */
#include "module_choice.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <p11-kit/p11-kit.h>

#include "token_library.h"

#ifndef KEYDESK_P11KIT_PROXY_MODULE
// Without a path from the build, the empty string makes RegisteredModules leave out the proxy
// entry.
#define KEYDESK_P11KIT_PROXY_MODULE ""
#endif

namespace keydesk {

namespace {

constexpr const char* kModuleKey = "module=";

bool IsAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

// A relative HOME is passed over for the password database; the result is empty when that has no
// entry either, and callers then treat the config file as having no location.
std::string HomeDirectory() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && IsAbsolute(home)) return home;
    const passwd* pw = getpwuid(getuid());
    return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
}

std::string ConfigDirectory() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is invalid and ignored, as the base
    // directory rules say.
    if (xdg != nullptr && IsAbsolute(xdg)) return std::string(xdg) + "/keydesk";
    const std::string home = HomeDirectory();
    return home.empty() ? std::string() : home + "/.config/keydesk";
}

// The file's lines; empty when it does not exist or cannot be read.
std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // A file with CRLF line ends would otherwise give a module path ending in a carriage
        // return.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Matches at position 0 only, so "#module=/x" or an indented line is not a choice and is kept as
// ordinary text.
bool IsModuleLine(const std::string& line) { return line.rfind(kModuleKey, 0) == 0; }

bool MakeDirectories(const std::string& dir, std::string* error) {
    // Each missing level with mode 0700: the choice is the user's own.
    for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        const std::string part = dir.substr(0, pos);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            if (error != nullptr) *error = part + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// Writes a temporary file in the same directory and renames it over the target, so a reader sees
// either the old file or the complete new one.
bool WriteWhole(const std::string& path, const std::string& text, std::string* error) {
    const std::string temp = path + ".new";
    // O_TRUNC clears what an interrupted save left behind, and O_NOFOLLOW refuses a symbolic link
    // at the temporary name.
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (error != nullptr) *error = temp + ": " + std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        // A signal before any byte was written is no failure; a short write just advances done and
        // the loop sends the rest.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    if (ok && fsync(fd) != 0) ok = false;
    const int savedErrno = errno;
    if (close(fd) != 0) ok = false;
    if (ok && rename(temp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        if (error != nullptr) *error = path + ": " + std::strerror(errno != 0 ? errno : savedErrno);
        unlink(temp.c_str());
    }
    return ok;
}

// Takes ownership of a string p11-kit allocated.
std::string Owned(char* text) {
    std::string out = text != nullptr ? text : "";
    std::free(text);
    return out;
}

}  // namespace

std::string UserConfigFilePath() {
    const std::string dir = ConfigDirectory();
    return dir.empty() ? std::string() : dir + "/keydesk.conf";
}

// The value is taken as written, without trimming: "module= /x" starts with a space, so it is not
// absolute and counts as no choice.
std::optional<std::string> UserChosenModule() {
    const std::string path = UserConfigFilePath();
    if (path.empty()) return std::nullopt;
    std::optional<std::string> chosen;
    for (const std::string& line : ReadLines(path)) {
        if (!IsModuleLine(line)) continue;
        const std::string value = line.substr(std::strlen(kModuleKey));
        // The last line wins; anything but an absolute path clears it.
        chosen = IsAbsolute(value) ? std::optional<std::string>(value) : std::nullopt;
    }
    return chosen;
}

bool SaveUserChosenModule(const std::string& module, std::string* error) {
    // A line break in the path would end the value early and put the remainder on a line of its
    // own.
    if (!IsAbsolute(module) || module.find('\n') != std::string::npos) {
        if (error != nullptr) *error = "not an absolute path: " + module;
        return false;
    }
    const std::string path = UserConfigFilePath();
    if (path.empty()) {
        if (error != nullptr) *error = "no home directory";
        return false;
    }
    if (!MakeDirectories(path.substr(0, path.rfind('/')), error)) return false;
    std::ostringstream text;
    bool written = false;
    for (const std::string& line : ReadLines(path)) {
        if (IsModuleLine(line)) {
            // Further module lines are dropped: the last one wins on reading, so an old one left
            // below would override the new choice.
            if (written) continue;
            text << kModuleKey << module << "\n";
            written = true;
        } else {
            text << line << "\n";
        }
    }
    if (!written) {
        // Nothing copied means the file was missing or empty; only then is the heading written.
        if (text.tellp() == 0) text << "# keydesk: the PKCS#11 module chosen in File > Token library\n";
        text << kModuleKey << module << "\n";
    }
    return WriteWhole(path, text.str(), error);
}

// An empty setting counts as not given and falls through to the next; the path is returned without
// checking that it exists.
ModuleChoice ResolveTokenModule(const std::string& commandLine) {
    if (!commandLine.empty()) return {commandLine, ModuleSource::CommandLine};
    const char* env = std::getenv("KEYDESK_TOKEN_LIBRARY");
    if (env != nullptr && *env != '\0') return {env, ModuleSource::Environment};
    if (std::optional<std::string> chosen = UserChosenModule()) return {*chosen, ModuleSource::UserChoice};
    return {KEYDESK_TOKEN_LIBRARY_DEFAULT, ModuleSource::BuiltIn};
}

std::vector<RegisteredModule> RegisteredModules() {
    std::vector<RegisteredModule> out;
    const std::string proxy = KEYDESK_P11KIT_PROXY_MODULE;
    if (!proxy.empty() && access(proxy.c_str(), R_OK) == 0) out.push_back({"p11-kit-proxy", proxy});
    // Unmanaged: plain function lists, nothing wrapped and nothing initialised.
    CK_FUNCTION_LIST** modules = p11_kit_modules_load(nullptr, P11_KIT_MODULE_UNMANAGED);
    if (modules == nullptr) return out;
    for (CK_FUNCTION_LIST** m = modules; *m != nullptr; ++m) {
        // Both strings are copied, so the entries stay usable after the module list is released
        // below.
        RegisteredModule entry{Owned(p11_kit_module_get_name(*m)), Owned(p11_kit_module_get_filename(*m))};
        if (!entry.file.empty()) out.push_back(std::move(entry));
    }
    p11_kit_modules_release(modules);
    return out;
}

}  // namespace keydesk
