// Binding the token library: absent library, library without the vendor
// table, library without C_GetFunctionList, a library another part of the
// process already initialised, and success; and the process-wide binding.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <memory>
#include <optional>
#include <string>

#include "mgr_pkcs.h"
#include "support/env.h"
#include "support/p11.h"
#include "support/paths.h"
#include "support/simtoken_dir.h"
#include "support/softhsm_token.h"

using namespace keydesk::test;

namespace {

enum class Lib { Absent, NoFunctionList, NoAuxTable, AuxTableFails, PreInitialised, SimToken };

struct BindCase {
    const char* name;
    Lib lib;
    bool ok;
    bool loaded;        // libHandle afterwards
    bool functionList;  // functionList afterwards
    bool auxTable;      // auxFunctionList afterwards
    CK_ULONG slots;     // C_GetSlotList's count when bound
};

const BindCase kCases[] = {
    {"absent_library", Lib::Absent, false, false, false, false, 0},
    {"no_C_GetFunctionList", Lib::NoFunctionList, false, false, false, false, 0},
    // Standard mode: bound without a vendor table (SoftHSM2: its token and the free slot).
    {"no_E_GetAuxFunctionList", Lib::NoAuxTable, true, true, true, false, 2},
    // The entry exists but hands out no table: step 3 fails, the library
    // stays loaded with its function list.
    {"E_GetAuxFunctionList_fails", Lib::AuxTableFails, false, true, true, false, 0},
    // C_Initialize answers CKR_CRYPTOKI_ALREADY_INITIALIZED: unloaded, cleared.
    {"already_initialised", Lib::PreInitialised, false, false, false, false, 0},
    {"success", Lib::SimToken, true, true, true, true, 1},
};

class Binding : public ::testing::TestWithParam<BindCase> {};

TEST_P(Binding, Initialize) {
    const BindCase& c = GetParam();
    std::unique_ptr<SimTokenDir> sim;
    std::unique_ptr<SoftHsmToken> softhsm;
    std::unique_ptr<ScopedEnv> env;
    std::unique_ptr<ScopedEnv> target;
    std::unique_ptr<P11Module> other;
    switch (c.lib) {
        case Lib::Absent:
            env = std::make_unique<ScopedEnv>("KEYDESK_TOKEN_LIBRARY", std::string("/nonexistent/libnothing.so"));
            break;
        case Lib::NoFunctionList:
            env = std::make_unique<ScopedEnv>("KEYDESK_TOKEN_LIBRARY", std::string("libz.so.1"));
            break;
        case Lib::NoAuxTable:
            // A real PKCS#11 library without the maker's vendor table.
            softhsm = std::make_unique<SoftHsmToken>();
            ASSERT_TRUE(softhsm->ok()) << softhsm->error();
            env = std::make_unique<ScopedEnv>("KEYDESK_TOKEN_LIBRARY", SoftHsmLibraryPath());
            break;
        case Lib::AuxTableFails:
            // The core's wrapper exports E_GetAuxFunctionList and forwards it
            // to SoftHSM2, which has none: the call answers an error.
            softhsm = std::make_unique<SoftHsmToken>();
            ASSERT_TRUE(softhsm->ok()) << softhsm->error();
            env = std::make_unique<ScopedEnv>("KEYDESK_TOKEN_LIBRARY", std::string(WRAP_MODULE));
            target = std::make_unique<ScopedEnv>("WRAP_TARGET", SoftHsmLibraryPath());
            break;
        case Lib::PreInitialised:
            sim = std::make_unique<SimTokenDir>();
            ASSERT_EQ(sim->Ctl({"init", "--slots", "1"}).exitCode, 0);
            other = std::make_unique<P11Module>(SimTokenLibraryPath());
            ASSERT_TRUE(other->ok()) << other->error();
            break;
        case Lib::SimToken:
            sim = std::make_unique<SimTokenDir>();
            ASSERT_EQ(sim->Ctl({"init", "--slots", "1"}).exitCode, 0);
            break;
    }
    mgrCPKCS11 b;
    EXPECT_EQ(b.Initialize(), c.ok);
    EXPECT_EQ(b.libHandle != nullptr, c.loaded);
    EXPECT_EQ(b.functionList != nullptr, c.functionList);
    EXPECT_EQ(b.auxFunctionList != nullptr, c.auxTable);
    EXPECT_EQ(b.GetP11AuxFunc(), b.auxFunctionList);
    if (c.ok) {
        CK_ULONG n = 0;
        EXPECT_EQ(b.functionList->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
        EXPECT_EQ(n, c.slots);
    }
    if (other) {
        // The failed binding did not pull the library from under its other user.
        EXPECT_EQ(other->Slots().size(), 1u);
    }
    EXPECT_TRUE(b.Finalize());
    EXPECT_EQ(b.libHandle, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, Binding, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<BindCase>& i) { return std::string(i.param.name); });

TEST(Binding, FinalizeUnbindsSoTheLibraryCanBeBoundAgain) {
    SimTokenDir sim;
    ASSERT_EQ(sim.Ctl({"init", "--slots", "2"}).exitCode, 0);
    mgrCPKCS11 b;
    ASSERT_TRUE(b.Initialize());
    EXPECT_TRUE(b.Finalize());
    EXPECT_EQ(b.functionList, nullptr);
    EXPECT_EQ(b.auxFunctionList, nullptr);
    ASSERT_TRUE(b.Initialize());
    CK_ULONG n = 0;
    EXPECT_EQ(b.functionList->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 2u);
    b.Finalize();
}

TEST(Binding, ProcessWideAuxTableIsNullWhileUnbound) {
    EXPECT_EQ(GetP11AuxFunc(), nullptr);
    EXPECT_STREQ(NG_MGR_PKLIB_IMAGE_PATH_SYS, "/usr/local/lib/libmorwen.1.0.0.dylib");
}

// The process-wide binding binds once; run in a child so this process stays unbound.
TEST(BindingDeathTest, ProcessWideBindingYieldsBothTables) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SimTokenDir sim;
    ASSERT_EQ(sim.Ctl({"init", "--slots", "1"}).exitCode, 0);
    EXPECT_EXIT(
        {
            CK_FUNCTION_LIST* f = GetP11Func();
            VendorExtensionTable* aux = GetP11AuxFunc();
            // _exit: the child leaves without the parent's exit-time work (toolkit clean-up, leak check).
            _exit(f != nullptr && aux != nullptr && aux->AuxQueryLoginExpired != nullptr ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(BindingDeathTest, ProcessWideBindingOfAnAbsentLibraryYieldsNull) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScopedEnv env("KEYDESK_TOKEN_LIBRARY", std::string("/nonexistent/libnothing.so"));
    EXPECT_EXIT(std::exit(GetP11Func() == nullptr && GetP11AuxFunc() == nullptr ? 0 : 1),
                ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// SoftHSM2 through the process-wide binding: bound, no vendor table, standard mode.
TEST(BindingDeathTest, ProcessWideBindingOfALibraryWithoutVendorTableIsStandardMode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SoftHsmToken softhsm;
    ASSERT_TRUE(softhsm.ok()) << softhsm.error();
    ScopedEnv env("KEYDESK_TOKEN_LIBRARY", SoftHsmLibraryPath());
    EXPECT_FALSE(IsStandardMode());
    EXPECT_EXIT(
        {
            p11Func = GetP11Func();
            _exit(p11Func != nullptr && GetP11AuxFunc() == nullptr && IsStandardMode() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
