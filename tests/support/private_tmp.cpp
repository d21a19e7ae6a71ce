/*
 * Builds and runs a command line that gives a program its own /tmp. PrivateTmpCommand joins the
 * unshare words, sh -c, the text made by Script and the program's argv; RunWithPrivateTmp runs the
 * result and waits for it. ChoosePrivateTmp tries each form by running `true` through that same
 * path, so a form counts as usable only if the tmpfs mount works too, not just unshare.
 */
#include "support/private_tmp.h"

#include <cstdlib>
#include <filesystem>

namespace keydesk::test {

// The shell takes everything between single quotes literally except the quote itself, so each
// quote closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string ShellQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

namespace {

std::vector<std::string> Unshare(PrivateTmpForm form, bool privateNetwork) {
    // -r maps the caller to root inside the user namespace, which is what lets an ordinary user
    // mount there.
    std::vector<std::string> out = {"unshare", form == PrivateTmpForm::UserNamespace ? "-rm" : "-m"};
    if (privateNetwork) out.push_back("-n");
    return out;  // unshare(1) makes the new mounts private
}

// The script run by sh inside the namespace. Each kept folder is opened
// before the tmpfs hides it and bound back through /proc/self/fd (as it
// is: mount must not resolve that link to the now hidden path).
std::string Script(const std::vector<std::string>& keep, const std::string& prepare) {
    // A failed mount must end the script here; otherwise the program would run on the real /tmp.
    std::string script = "set -e\n";
    std::vector<std::string> paths;
    for (const std::string& dir : keep) {
        std::error_code ec;
        const std::string real = std::filesystem::canonical(dir, ec).string();
        paths.push_back(ec ? dir : real);
    }
    // Descriptors 0 to 2 are the standard streams, so the first folder gets 3 and the second 4.
    for (size_t i = 0; i < paths.size(); ++i)
        script += "exec " + std::to_string(3 + i) + "<" + ShellQuoted(paths[i]) + "\n";
    script += "mount -t tmpfs -o mode=1777 tmpfs /tmp\n";
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string fd = std::to_string(3 + i);
        // Only folders below /tmp were hidden by the tmpfs; the others need no bind, just their
        // descriptor closed.
        if (paths[i].rfind("/tmp/", 0) == 0)
            script += "mkdir -p " + ShellQuoted(paths[i]) + "\nmount --no-canonicalize --bind /proc/self/fd/" + fd + " " +
                      ShellQuoted(paths[i]) + "\n";
        // Closed so that the program does not inherit the descriptor.
        script += "exec " + fd + "<&-\n";
    }
    if (!prepare.empty()) script += prepare + "\n";
    script += "exec \"$@\"\n";
    return script;
}

bool Works(PrivateTmpForm form) {
    return RunWithPrivateTmp(form, {"true"}, {}, "", std::chrono::seconds(30)).exitCode == 0;
}

}  // namespace

const char* PrivateTmpFormName(PrivateTmpForm form) {
    return form == PrivateTmpForm::UserNamespace ? "unshare -rm" : "unshare -m";
}

std::optional<PrivateTmpForm> ChoosePrivateTmp(std::string* why) {
    const char* forced = std::getenv(kPrivateTmpFormEnv);
    std::vector<PrivateTmpForm> forms = {PrivateTmpForm::UserNamespace, PrivateTmpForm::MountOnly};
    if (forced != nullptr && std::string(forced) == "user") forms = {PrivateTmpForm::UserNamespace};
    if (forced != nullptr && std::string(forced) == "mount") forms = {PrivateTmpForm::MountOnly};
    std::string tried;
    for (PrivateTmpForm form : forms) {
        if (Works(form)) return form;
        tried += std::string(tried.empty() ? "" : ", ") + PrivateTmpFormName(form);
    }
    if (why != nullptr)
        *why = "no private /tmp on this machine (tried " + tried +
               "; user namespaces refused and not root?)";
    return std::nullopt;
}

CmdResult RunWithPrivateTmp(PrivateTmpForm form, const std::vector<std::string>& argv,
                            const std::vector<std::string>& keep, const std::string& prepare,
                            std::chrono::milliseconds timeout) {
    return RunCommand(PrivateTmpCommand(form, argv, keep, prepare), timeout);
}

std::vector<std::string> PrivateTmpCommand(PrivateTmpForm form, const std::vector<std::string>& argv,
                                           const std::vector<std::string>& keep, const std::string& prepare,
                                           bool privateNetwork) {
    std::vector<std::string> all = Unshare(form, privateNetwork);
    for (const char* part : {"sh", "-c"}) all.push_back(part);
    // The X server is reached through its abstract socket, and with the
    // authority file xvfb-run keeps below /tmp.
    std::vector<std::string> folders = keep;
    const char* xauth = std::getenv("XAUTHORITY");
    if (xauth != nullptr && *xauth != '\0' && std::filesystem::exists(xauth))
        folders.push_back(std::filesystem::path(xauth).parent_path().string());
    all.push_back(Script(folders, prepare));
    // sh -c takes the word after the script as $0, so "$@" starts at the program's own name.
    all.push_back("sh");
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

}  // namespace keydesk::test
