// The per-user module choice (keydesk.conf), the order in which --module,
// KEYDESK_TOKEN_LIBRARY, the choice and the default count, and the modules
// p11-kit lists, with a private configuration.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "mgr_pkcs.h"
#include "module_choice.h"
#include "support/env.h"
#include "support/p11kit_config.h"
#include "support/paths.h"

namespace keydesk {
namespace {

using test::ScopedEnv;
using test::TempDir;

// A file that cannot be opened reads as an empty string, the same as an empty file, so a check
// that some text is absent proves something only once the file is known to exist.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A private home and configuration directory; no library in the environment.
class ModuleChoiceTest : public ::testing::Test {
protected:
    // Members are built in the order they are declared, so the directory has to stay first: the
    // two variables below take their values from its path.
    TempDir home_{"keydesk-home"};
    ScopedEnv homeEnv_{"HOME", home_.path()};
    // Only the path is set here. The directory does not exist until a save makes it or a test
    // creates it.
    ScopedEnv xdgEnv_{"XDG_CONFIG_HOME", home_.File("config")};
    ScopedEnv libEnv_{"KEYDESK_TOKEN_LIBRARY", std::nullopt};
};

TEST_F(ModuleChoiceTest, ConfigFileFollowsXdgConfigHomeElseHome) {
    EXPECT_EQ(UserConfigFilePath(), home_.File("config") + "/keydesk/keydesk.conf");
    {
        ScopedEnv unset("XDG_CONFIG_HOME", std::nullopt);
        EXPECT_EQ(UserConfigFilePath(), home_.path() + "/.config/keydesk/keydesk.conf");
    }
    {
        // A relative XDG_CONFIG_HOME is not valid and is ignored.
        ScopedEnv relative("XDG_CONFIG_HOME", std::string("relative/dir"));
        EXPECT_EQ(UserConfigFilePath(), home_.path() + "/.config/keydesk/keydesk.conf");
    }
}

// The first check runs before any file exists, which must read as no choice and not as a failure.
TEST_F(ModuleChoiceTest, SavedChoiceIsReadBackWithPrivateModes) {
    EXPECT_FALSE(UserChosenModule().has_value());
    std::string error;
    ASSERT_TRUE(SaveUserChosenModule("/usr/lib/one.so", &error)) << error;
    EXPECT_EQ(UserChosenModule().value_or(""), "/usr/lib/one.so");
    // The space shows that the value runs to the end of the line, and the second save that an
    // earlier choice is replaced.
    ASSERT_TRUE(SaveUserChosenModule("/opt/two words/lib.so", &error)) << error;
    EXPECT_EQ(UserChosenModule().value_or(""), "/opt/two words/lib.so");

    struct stat st{};
    ASSERT_EQ(stat(UserConfigFilePath().c_str(), &st), 0);
    // The mask drops the file type bits that stat also returns: a regular file with st_mode
    // 0100600 gives 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((home_.File("config") + "/keydesk").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // One module line, no leftover temporary file.
    const std::string text = ReadAll(UserConfigFilePath());
    EXPECT_EQ(text.find("module=/usr/lib/one.so"), std::string::npos) << text;
    // The first and last match share a position only if there is a single one. Both would also be
    // npos with no match at all, but the read-back above has already ruled that out.
    EXPECT_EQ(text.find("module="), text.rfind("module=")) << text;
    EXPECT_NE(access((UserConfigFilePath() + ".new").c_str(), F_OK), 0);
}

TEST_F(ModuleChoiceTest, SavingKeepsTheFilesOtherLines) {
    ASSERT_TRUE(SaveUserChosenModule("/usr/lib/one.so"));
    {
        // Appending puts the user's lines after the module line, so the next save has to change a
        // line that is not the last one.
        std::ofstream out(UserConfigFilePath(), std::ios::app);
        out << "# a comment of the user\nother=kept\n";
    }
    ASSERT_TRUE(SaveUserChosenModule("/usr/lib/two.so"));
    const std::string text = ReadAll(UserConfigFilePath());
    EXPECT_NE(text.find("# a comment of the user\nother=kept\n"), std::string::npos) << text;
    EXPECT_NE(text.find("module=/usr/lib/two.so\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("one.so"), std::string::npos) << text;
}

TEST_F(ModuleChoiceTest, ReadingTakesOnlyAnAbsoluteModulePath) {
    struct Case {
        const char* name;
        const char* file;
        std::optional<std::string> chosen;
    };
    // Two rows are easy to misread: with /a.so and then /b.so the later line gives /b.so, and in
    // the row of other keys the indented "module=" line does not count, nor does "modules=".
    const Case cases[] = {
        {"absolute", "module=/usr/lib/a.so\n", "/usr/lib/a.so"},
        {"last line wins", "module=/a.so\nmodule=/b.so\n", "/b.so"},
        {"bare name is not taken", "module=libfoo.so\n", std::nullopt},
        {"relative path is not taken", "module=./lib.so\n", std::nullopt},
        {"empty value", "module=\n", std::nullopt},
        {"comments and other keys", "# module=/c.so\n  module=/d.so\nmodules=/e.so\n", std::nullopt},
        {"carriage returns", "module=/f.so\r\n", "/f.so"},
        {"empty file", "", std::nullopt},
    };
    // An ofstream creates a file but no directories, so both levels are made first, parent before
    // child.
    ASSERT_EQ(mkdir(home_.File("config").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((home_.File("config") + "/keydesk").c_str(), 0700), 0);
    for (const Case& c : cases) {
        // The temporary stream is closed at the end of this statement, so the text is on file
        // before the next line reads it. Truncating removes the previous row's text.
        std::ofstream(UserConfigFilePath(), std::ios::trunc) << c.file;
        EXPECT_EQ(UserChosenModule(), c.chosen) << c.name;
    }
}

TEST_F(ModuleChoiceTest, SavingRefusesWhatCouldNotBeReadBack) {
    // The last value starts with a slash, yet written out it would become two lines, and since the
    // last line wins, /evil.so would be read back.
    for (const char* bad : {"", "libfoo.so", "lib/foo.so", "/a.so\nmodule=/evil.so"}) {
        std::string error;
        EXPECT_FALSE(SaveUserChosenModule(bad, &error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
    // None of the refused saves may leave a file behind.
    EXPECT_NE(access(UserConfigFilePath().c_str(), F_OK), 0);
}

TEST_F(ModuleChoiceTest, SavingFailsWithAReasonWhereTheDirectoryCannotBeMade) {
    // A file where the configuration directory should be.
    std::ofstream(home_.File("config")) << "not a directory";
    std::string error;
    EXPECT_FALSE(SaveUserChosenModule("/usr/lib/a.so", &error));
    // The reason has to name the path that is in the way, not just report a failure.
    EXPECT_NE(error.find(home_.File("config")), std::string::npos) << error;
}

TEST_F(ModuleChoiceTest, CommandLineBeatsEnvironmentBeatsChoiceBeatsDefault) {
    EXPECT_EQ(ResolveTokenModule("").source, ModuleSource::BuiltIn);
    EXPECT_EQ(ResolveTokenModule("").path, KEYDESK_TOKEN_LIBRARY_DEFAULT);
    ASSERT_TRUE(SaveUserChosenModule("/chosen.so"));
    EXPECT_EQ(ResolveTokenModule("").path, "/chosen.so");
    EXPECT_EQ(ResolveTokenModule("").source, ModuleSource::UserChoice);
    {
        ScopedEnv env("KEYDESK_TOKEN_LIBRARY", std::string("/env.so"));
        EXPECT_EQ(ResolveTokenModule("").path, "/env.so");
        EXPECT_EQ(ResolveTokenModule("").source, ModuleSource::Environment);
        EXPECT_EQ(ResolveTokenModule("/cli.so").path, "/cli.so");
        EXPECT_EQ(ResolveTokenModule("/cli.so").source, ModuleSource::CommandLine);
    }
    {
        ScopedEnv empty("KEYDESK_TOKEN_LIBRARY", std::string(""));
        EXPECT_EQ(ResolveTokenModule("").path, "/chosen.so");
    }
    // The binding loads what the order gives, --module included.
    EXPECT_EQ(P11ModulePath(), "/chosen.so");
    // This value is held outside the fixture, so it is reset below before the test ends; otherwise
    // it would outrank the choice in later tests of the same process.
    SetP11CommandLineModule("/cli.so");
    EXPECT_EQ(P11ModulePath(), "/cli.so");
    SetP11CommandLineModule("");
    EXPECT_EQ(P11ModulePath(), "/chosen.so");
}

TEST_F(ModuleChoiceTest, RegisteredModulesAreThoseOfP11KitsConfiguration) {
    test::PrivateP11KitConfig p11kit;
    p11kit.Register("keydesk-softhsm", test::SoftHsmLibraryPath());
    p11kit.Register("keydesk-opensc", test::OpenScModulePath());
    // A module p11-kit keeps from this program is not offered.
    p11kit.Register("keydesk-hidden", test::SimTokenLibraryPath(), "enable-in: some-other-program\n");
    const std::vector<RegisteredModule> modules = RegisteredModules();
    // Stops the test here, because front() on an empty vector is undefined.
    ASSERT_FALSE(modules.empty());
    EXPECT_EQ(modules.front().name, "p11-kit-proxy");
    EXPECT_EQ(modules.front().file, test::P11KitProxyPath());
    // Only the proxy's place at the front is checked. The others are sorted by name, so their
    // listing order does not matter.
    std::vector<std::pair<std::string, std::string>> rest;
    for (std::size_t i = 1; i < modules.size(); ++i) rest.emplace_back(modules[i].name, modules[i].file);
    std::sort(rest.begin(), rest.end());
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"keydesk-opensc", test::OpenScModulePath()},
        {"keydesk-softhsm", test::SoftHsmLibraryPath()},
    };
    // Comparing the whole list also proves the hidden module absent, since a third entry would
    // make the vectors differ.
    EXPECT_EQ(rest, expected);
}

}  // namespace
}  // namespace keydesk
