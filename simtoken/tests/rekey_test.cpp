// A token initialised by another process gets a new key: logins made under
// the old key in this process end, and nothing is sealed under it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pkcs11.h"
#include "support/command.h"

namespace {

// Runs a program with a time-out; its exit status, -1 when it failed to run in time.
int RunProgram(std::vector<std::string> argv) {
    // The child runs the program and the parent polls for its end. Both outcomes of a bad run, a
    // signal and a time-out, come back as -1, so a caller needs only to compare with the expected
    // exit status.
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execvp(args[0], args.data());
        // Reached only when execvp fails, since a successful exec never returns. _exit skips the
        // exit handlers and stream buffers that fork copied from the test process.
        _exit(127);
    }
    // 600 rounds of 100 ms give the program about 60 seconds.
    for (int i = 0; i < 600; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGKILL);
    // The killed child still has to be waited for, or it would stay behind as a zombie.
    waitpid(pid, nullptr, 0);
    return -1;
}

// Each test gets a fresh directory holding one slot with a token, and the library loaded into this
// process through dlopen.
class RekeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/simtoken-rekey-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        // Set before the tool runs and before the library is loaded: child processes inherit the
        // variable, so they and this process work on the same store.
        setenv("SIMTOKEN_DIR", dir_.c_str(), 1);
        ASSERT_EQ(0, RunProgram({SIMTOKENCTL, "init", "--slots", "1"}));
        ASSERT_EQ(0, RunProgram({SIMTOKENCTL, "insert", "1", "--user-pin", "1111", "--so-pin", "22222222"}));
        lib_ = dlopen(SIMTOKEN_LIBRARY, RTLD_NOW);
        ASSERT_NE(nullptr, lib_) << dlerror();
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib_, "C_GetFunctionList"));
        ASSERT_NE(nullptr, get);
        ASSERT_EQ(CKR_OK, get(&f_));
        ASSERT_EQ(CKR_OK, f_->C_Initialize(nullptr));
    }
    void TearDown() override {
        // f_ is still null when SetUp stopped early. C_Finalize has to come before dlclose,
        // because the function list points into the library.
        if (f_) f_->C_Finalize(nullptr);
        if (lib_) dlclose(lib_);
        std::filesystem::remove_all(dir_);
        unsetenv("SIMTOKEN_DIR");
    }
    CK_RV CreatePrivateData(CK_SESSION_HANDLE s) {
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        char value[] = "secret value";
        // The length leaves out the string's closing zero byte, so 12 bytes are stored.
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &yes, sizeof yes},
                            {CKA_PRIVATE, &yes, sizeof yes},
                            {CKA_VALUE, value, sizeof value - 1}};
        CK_OBJECT_HANDLE h;
        return f_->C_CreateObject(s, t, 4, &h);
    }
    std::string dir_;
    void* lib_ = nullptr;
    CK_FUNCTION_LIST* f_ = nullptr;
};

TEST_F(RekeyTest, InitTokenElsewhereEndsLoginsUnderTheOldKey) {
    CK_SESSION_HANDLE s;
    ASSERT_EQ(CKR_OK, f_->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s));
    ASSERT_EQ(CKR_OK, f_->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>("1111")), 4));
    ASSERT_EQ(CKR_OK, CreatePrivateData(s));
    std::string mod = SIMTOKEN_LIBRARY;
    using keydesk::test::RunPkcs11Tool;
    // Both tool runs happen in other processes while session s stays open here, so this process
    // can learn of the new key only from the shared store.
    ASSERT_EQ(0, RunPkcs11Tool(mod, {"--slot", "1", "--init-token", "--so-pin", "22222222", "--label", "fresh"})
                     .exitCode);
    ASSERT_EQ(0, RunPkcs11Tool(mod, {"--slot", "1", "--login", "--login-type", "so", "--so-pin", "22222222",
                                     "--init-pin", "--new-pin", "3333"})
                     .exitCode);
    // This process's login was made under the old key: it is over.
    CK_SESSION_INFO info;
    ASSERT_EQ(CKR_OK, f_->C_GetSessionInfo(s, &info));
    // The session handle survives the new key; only its login is gone, so it falls back to the
    // public read-write state.
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, info.state);
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, CreatePrivateData(s));
    // Under the new PIN everything works, and the erased object is gone.
    EXPECT_EQ(CKR_PIN_INCORRECT, f_->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>("1111")), 4));
    ASSERT_EQ(CKR_OK, f_->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>("3333")), 4));
    ASSERT_EQ(CKR_OK, CreatePrivateData(s));
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
    CK_OBJECT_HANDLE found[4];
    CK_ULONG n = 0;
    ASSERT_EQ(CKR_OK, f_->C_FindObjectsInit(s, &t, 1));
    ASSERT_EQ(CKR_OK, f_->C_FindObjects(s, found, 4, &n));
    ASSERT_EQ(CKR_OK, f_->C_FindObjectsFinal(s));
    // Two objects were created over the whole test, but only the one made after the second login
    // may be found.
    ASSERT_EQ(1u, n);
    char buf[32];
    CK_ATTRIBUTE v{CKA_VALUE, buf, sizeof buf};
    ASSERT_EQ(CKR_OK, f_->C_GetAttributeValue(s, found[0], &v, 1));
    EXPECT_EQ("secret value", std::string(buf, v.ulValueLen));
}

}  // namespace
