// keydesk installed the way a user or a package installs it: into a
// temporary prefix (never the machine's own), then run from there.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_client.h"
#include "bridge_support.h"
#include "private_bus.h"
#include "support/command.h"
#include "support/env.h"
#include "support/private_tmp.h"
#include "support/simtoken_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace keydesk::test {
namespace {

const std::string kBin = KEYDESK_TEST_INSTALL_BINDIR;
const std::string kLibexec = std::string(KEYDESK_TEST_INSTALL_LIBEXECDIR) + "/keydesk";
const std::string kData = KEYDESK_TEST_INSTALL_DATADIR;
const std::string kLib = KEYDESK_TEST_INSTALL_LIBDIR;
const std::vector<std::string> kLanguages = {"keydesk_1033.lng", "keydesk_3082.lng", "keydesk_2052.lng"};
const char* const kServiceFile = "io.keydesk.HdSmartTokenXPC.service";
const char* const kBundleLang = "Ostrel Verurirurivuz de Token.app/Contents/Resources/lang";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool IsExecutableFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

// cmake --install of the build tree into prefix (below destdir when given).
CmdResult Install(const std::string& prefix, const std::string& destdir = std::string()) {
    ScopedEnv dest("DESTDIR", destdir.empty() ? std::nullopt : std::optional<std::string>(destdir));
    return RunCommand({KEYDESK_TEST_CMAKE, "--install", KEYDESK_TEST_BUILD_DIR, "--prefix", prefix}, 300s);
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// keydesk's single-instance lock is /tmp/ + the compiled-in library's file
// name: the installed program runs with a /tmp of its own (a private mount
// namespace, see support/private_tmp.h), so it never meets the lock of a
// keydesk the user runs. The test's folders are bound into that /tmp; the X
// server is still reached through its abstract socket.

// The processes running `program` (which only this test starts).
std::vector<pid_t> ProcessesOf(const std::string& program) {
    std::vector<pid_t> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        if (fs::read_symlink(entry.path() / "exe", ec) == fs::path(program)) pids.push_back(std::stoi(name));
    }
    return pids;
}

// The launcher tests: a folder of the test's own and a soft token state,
// both visible inside the private /tmp the launcher runs with. They run on
// every machine scripts/test runs on (unshare -rm, or as root unshare -m
// where user namespaces are refused); without either they fail.
class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = getenv("DISPLAY");
        ASSERT_TRUE(display != nullptr && *display != '\0') << "needs a display (scripts/test runs Xvfb)";
        std::string why;
        form_ = ChoosePrivateTmp(&why);
        ASSERT_TRUE(form_.has_value()) << why;
        t_ = std::make_unique<TempDir>("keydesk-install");
        state_ = std::make_unique<SimTokenDir>();
        const char* xauth = getenv("XAUTHORITY");
        if (xauth != nullptr && *xauth != '\0' && fs::exists(xauth)) {
            fs::copy_file(xauth, t_->File("Xauthority"));
            xauth_ = std::make_unique<ScopedEnv>("XAUTHORITY", t_->File("Xauthority"));
        }
    }
    void TearDown() override {
        xauth_.reset();
        state_.reset();
        t_.reset();
    }
    TempDir& t() { return *t_; }
    SimTokenDir& state() { return *state_; }

    // The installed launcher (or program) with a /tmp of its own.
    CmdResult RunWithPrivateTmp(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
        return keydesk::test::RunWithPrivateTmp(*form_, argv, {t_->path(), state_->path()}, "", timeout);
    }

private:
    std::optional<PrivateTmpForm> form_;
    std::unique_ptr<TempDir> t_;
    std::unique_ptr<SimTokenDir> state_;
    std::unique_ptr<ScopedEnv> xauth_;
};

TEST(InstallTree, EverythingLandsBelowThePrefixAndTheServiceNamesTheInstalledProgram) {
    TempDir t("keydesk-install");
    const std::string dest = t.File("dest");
    const std::string prefix = "/opt/keydesk-install-test";
    const CmdResult r = Install(prefix, dest);
    ASSERT_EQ(0, r.exitCode) << Describe(r);
    const std::string root = dest + prefix;

    for (const std::string& program : {kBin + "/keydesk", kLibexec + "/keydesk", kLibexec + "/HdSmartTokenXPC",
                                       kBin + "/simtokenctl"})
        EXPECT_TRUE(IsExecutableFile(root + "/" + program)) << program;
    EXPECT_TRUE(fs::is_regular_file(root + "/" + kLib + "/pkcs11/libsimtoken.so"));
    for (const std::string& lang : kLanguages)
        EXPECT_EQ(ReadFile(std::string(KEYDESK_TEST_SOURCE_DIR) + "/lang/" + lang),
                  ReadFile(root + "/" + kData + "/keydesk/lang/" + lang))
            << lang;
    for (const char* size : {"16x16", "32x32", "48x48", "64x64", "128x128", "256x256"}) {
        const std::string icon = root + "/" + kData + "/icons/hicolor/" + size + "/apps/io.keydesk.Keydesk.png";
        EXPECT_EQ(std::string("\x89PNG", 4), ReadFile(icon).substr(0, 4)) << icon;
    }

    // Bus activation starts what the service file names: the installed
    // program under the prefix (not the build tree, not DESTDIR).
    EXPECT_EQ("[D-BUS Service]\nName=io.keydesk.HdSmartTokenXPC\nExec=" + prefix + "/" + kLibexec +
                  "/HdSmartTokenXPC\n",
              ReadFile(root + "/" + kData + "/dbus-1/services/" + kServiceFile));

    const std::string desktop = root + "/" + kData + "/applications/io.keydesk.Keydesk.desktop";
    const CmdResult valid = RunCommand({"desktop-file-validate", desktop});
    EXPECT_EQ(0, valid.exitCode) << Describe(valid);
    EXPECT_NE(std::string::npos, ReadFile(desktop).find("\nExec=keydesk\n"));
    const CmdResult meta =
        RunCommand({"appstreamcli", "validate", "--no-net", root + "/" + kData + "/metainfo/io.keydesk.Keydesk.metainfo.xml"});
    EXPECT_EQ(0, meta.exitCode) << Describe(meta);

    // Nothing outside the prefix, nothing from the build tree.
    for (const auto& entry : fs::recursive_directory_iterator(dest)) {
        const std::string path = entry.path().string();
        EXPECT_TRUE(path.rfind(root, 0) == 0 || std::string(root).rfind(path, 0) == 0) << path;
        if (entry.is_regular_file()) {
            EXPECT_EQ(std::string::npos, ReadFile(path).find(KEYDESK_TEST_BUILD_DIR "/dbus-services")) << path;
        }
    }
}

TEST(InstallTree, InstalledServiceIsActivatedAndAnswersReadCert) {
    TempDir t("keydesk-install");
    const std::string prefix = t.File("prefix");
    const CmdResult r = Install(prefix);
    ASSERT_EQ(0, r.exitCode) << Describe(r);

    BridgeToken token;
    ASSERT_TRUE(token.ok()) << token.error();
    token.ImportRsa("installed", "a1");
    ASSERT_TRUE(token.ok()) << token.error();
    const std::vector<Bytes> certs = token.CertificateValues();
    ASSERT_EQ(1u, certs.size());
    // The installed soft token serves the installed service.
    ScopedEnv library("KEYDESK_TOKEN_LIBRARY", prefix + "/" + kLib + "/pkcs11/libsimtoken.so");

    PrivateBus bus(prefix + "/" + kData + "/dbus-1/services");
    ASSERT_TRUE(bus.ok()) << bus.error();
    auto client = BridgeClient();
    const auto reply = CallBridge(*client, "ReadCert", {});
    ASSERT_TRUE(reply.has_value()) << "no reply from the installed service";
    EXPECT_EQ(xpc::FindBool(*reply, "Status"), true);
    const xpc::Data* list = xpc::FindData(*reply, "Certs");
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(BridgeToken::Joined(certs), Bytes(list->begin(), list->end()));

    const pid_t service = bus.NameOwnerPid("io.keydesk.HdSmartTokenXPC");
    ASSERT_GT(service, 0);
    EXPECT_EQ(fs::path(prefix + "/" + kLibexec + "/HdSmartTokenXPC"),
              fs::read_symlink("/proc/" + std::to_string(service) + "/exe"));
}

TEST_F(InstallTest, LauncherOpensTheWindowInTheUsersOwnFolder) {
    const std::string prefix = t().File("prefix");
    const CmdResult r = Install(prefix);
    ASSERT_EQ(0, r.exitCode) << Describe(r);

    ASSERT_EQ(0, state().Ctl({"init", "--slots", "1"}).exitCode);
    ASSERT_EQ(0, state().Ctl({"insert", "1", "--label", "Installed"}).exitCode);
    ScopedEnv library("KEYDESK_TOKEN_LIBRARY", prefix + "/" + kLib + "/pkcs11/libsimtoken.so");
    ScopedEnv data("XDG_DATA_HOME", t().File("data"));
    ScopedEnv home("HOME", t().File("home"));
    ScopedEnv language("LANG", std::string("C.UTF-8"));

    const std::string program = prefix + "/" + kLibexec + "/keydesk";
    auto run = std::async(std::launch::async, [&] { return RunWithPrivateTmp({prefix + "/" + kBin + "/keydesk"}, 120s); });
    const std::string folder = t().File("data") + "/keydesk/desktop/" + kBundleLang;
    const bool windowShown = WaitFor([&] {
        const CmdResult tree = RunCommand({"xwininfo", "-root", "-tree"}, 10s);
        return tree.out.find("\"Corvane Keydesk(User)\"") != std::string::npos &&
               ReadFile(folder + "/TvoMgr.cfg").size() == 8;
    }, 60s);
    const std::vector<pid_t> started = ProcessesOf(program);
    for (pid_t pid : started) kill(pid, SIGTERM);
    const CmdResult ended = run.get();
    EXPECT_EQ(1u, started.size());
    ASSERT_TRUE(windowShown) << "no main window or no settings file: " << Describe(ended);

    // Settings are the user's; the three installed languages are linked in.
    EXPECT_EQ(8u, ReadFile(folder + "/TvoMgr.cfg").size());
    for (const std::string& lang : kLanguages) {
        ASSERT_TRUE(fs::is_symlink(folder + "/" + lang)) << lang;
        EXPECT_EQ(fs::path(prefix + "/" + kData + "/keydesk/lang/" + lang), fs::read_symlink(folder + "/" + lang));
    }
    for (const auto& entry : fs::recursive_directory_iterator(prefix))
        EXPECT_NE("TvoMgr.cfg", entry.path().filename()) << "written under the prefix: " << entry.path();
}

TEST_F(InstallTest, LauncherKeepsTheUsersOwnLanguageFileAndDropsStaleLinks) {
    const std::string prefix = t().File("prefix");
    const CmdResult r = Install(prefix);
    ASSERT_EQ(0, r.exitCode) << Describe(r);
    const std::string folder = t().File("data") + "/keydesk/desktop/" + kBundleLang;
    fs::create_directories(folder);
    { std::ofstream(folder + "/keydesk_3082.lng") << "[settings]\n"; }
    fs::create_symlink(t().File("gone.lng"), folder + "/keydesk_1049.lng");

    ScopedEnv data("XDG_DATA_HOME", t().File("data"));
    // Without a token library the program ends at once, which is all this needs.
    ScopedEnv library("KEYDESK_TOKEN_LIBRARY", t().File("missing.so"));
    // An argument runs the program in the caller's folder.
    RunWithPrivateTmp({prefix + "/" + kBin + "/keydesk", "--list", "--slot", "1"}, 60s);
    EXPECT_FALSE(fs::exists(folder + "/keydesk_1033.lng")) << "command-line entries prepare no folder";

    // Starting the window prepares the folder before the program runs; the
    // program then says why it ends.
    const CmdResult started = RunWithPrivateTmp({prefix + "/" + kBin + "/keydesk"}, 60s);
    EXPECT_NE(0, started.exitCode) << Describe(started);
    EXPECT_NE(std::string::npos, started.err.find("keydesk: cannot load the token library " + t().File("missing.so")))
        << Describe(started);
    EXPECT_EQ("[settings]\n", ReadFile(folder + "/keydesk_3082.lng")) << "the user's file stays";
    EXPECT_FALSE(fs::is_symlink(folder + "/keydesk_1049.lng")) << "a link to a removed language goes";
    EXPECT_TRUE(fs::is_symlink(folder + "/keydesk_1033.lng"));
    EXPECT_TRUE(fs::is_symlink(folder + "/keydesk_2052.lng"));
}

// The Debian package as `cpack -G DEB` builds it from this build tree.
TEST(DebianPackage, HoldsTheProgramLanguagesServiceDesktopEntryAndIcon) {
    TempDir t("keydesk-deb");
    const CmdResult r = RunCommand(
        {KEYDESK_TEST_CPACK, "-G", "DEB", "--config", KEYDESK_TEST_BUILD_DIR "/CPackConfig.cmake", "-B", t.File("out")},
        900s);
    ASSERT_EQ(0, r.exitCode) << Describe(r);
    std::string deb, simtokenDeb;
    for (const auto& entry : fs::directory_iterator(t.File("out"))) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("keydesk_", 0) == 0 && entry.path().extension() == ".deb") deb = entry.path().string();
        if (name.rfind("keydesk-simtoken_", 0) == 0 && entry.path().extension() == ".deb")
            simtokenDeb = entry.path().string();
    }
    ASSERT_FALSE(deb.empty()) << Describe(r);
    ASSERT_FALSE(simtokenDeb.empty()) << Describe(r);

    const CmdResult contents = RunCommand({"dpkg-deb", "--contents", deb});
    ASSERT_EQ(0, contents.exitCode) << Describe(contents);
    std::vector<std::string> expected = {
        "./usr/bin/keydesk",
        "./usr/libexec/keydesk/keydesk",
        "./usr/libexec/keydesk/HdSmartTokenXPC",
        "./usr/share/dbus-1/services/io.keydesk.HdSmartTokenXPC.service",
        "./usr/share/applications/io.keydesk.Keydesk.desktop",
        "./usr/share/metainfo/io.keydesk.Keydesk.metainfo.xml",
        "./usr/share/icons/hicolor/48x48/apps/io.keydesk.Keydesk.png",
        "./usr/share/icons/hicolor/256x256/apps/io.keydesk.Keydesk.png"};
    for (const std::string& lang : kLanguages) expected.push_back("./usr/share/keydesk/lang/" + lang);
    for (const std::string& path : expected)
        EXPECT_NE(std::string::npos, contents.out.find(path + "\n")) << path << " missing:\n" << contents.out;
    EXPECT_EQ(std::string::npos, contents.out.find("simtoken")) << "the soft token is a package of its own";

    // Extracted, the service file names the packaged program.
    const CmdResult x = RunCommand({"dpkg-deb", "-x", deb, t.File("x")});
    ASSERT_EQ(0, x.exitCode) << Describe(x);
    EXPECT_EQ("[D-BUS Service]\nName=io.keydesk.HdSmartTokenXPC\nExec=/usr/libexec/keydesk/HdSmartTokenXPC\n",
              ReadFile(t.File("x/usr/share/dbus-1/services/") + kServiceFile));
    const CmdResult valid =
        RunCommand({"desktop-file-validate", t.File("x/usr/share/applications/io.keydesk.Keydesk.desktop")});
    EXPECT_EQ(0, valid.exitCode) << Describe(valid);

    // Dependencies come from the shared libraries the programs link.
    const CmdResult depends = RunCommand({"dpkg-deb", "--field", deb, "Depends"});
    ASSERT_EQ(0, depends.exitCode) << Describe(depends);
    for (const char* dep : {"libwxgtk3.2", "libssl3", "libsdbus-c++", "libc6", "dbus"})
        EXPECT_NE(std::string::npos, depends.out.find(dep)) << dep << " not in: " << depends.out;

    const CmdResult soft = RunCommand({"dpkg-deb", "--contents", simtokenDeb});
    ASSERT_EQ(0, soft.exitCode) << Describe(soft);
    EXPECT_NE(std::string::npos, soft.out.find("/pkcs11/libsimtoken.so\n")) << soft.out;
    EXPECT_NE(std::string::npos, soft.out.find("./usr/bin/simtokenctl\n")) << soft.out;
}

}  // namespace
}  // namespace keydesk::test
