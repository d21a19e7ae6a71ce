// LoadTokenData on a token holding 1000 labelled objects through the soft
// token: time and PKCS#11 calls per listing (counted by a function-list
// wrapper), beside pkcs11-tool -O listing the same token, with the ratio,
// and beside pkcs11-tool -L (the process's fixed cost), so that the ratio of
// the listing work alone shows too. The same pair on a SoftHSM2 token of
// 1000 objects (standard mode).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "mgr_pkcs.h"
#include "slot.h"
#include "slotmgr.h"
#include "support/command.h"
#include "support/env.h"
#include "support/paths.h"
#include "support/simtoken_dir.h"
#include "support/softhsm_token.h"
#include "support/test_certs.h"

using namespace keydesk::test;

namespace {

constexpr int kObjects = 1000;

// The real function list with counting trampolines for every call that
// LoadTokenData can make.
CK_FUNCTION_LIST* g_real = nullptr;
CK_FUNCTION_LIST g_counting;
std::atomic<unsigned long> g_calls{0};

CK_RV CountOpenSession(CK_SLOT_ID a, CK_FLAGS b, CK_VOID_PTR c, CK_NOTIFY d, CK_SESSION_HANDLE_PTR e) {
    ++g_calls;
    return g_real->C_OpenSession(a, b, c, d, e);
}
CK_RV CountCloseSession(CK_SESSION_HANDLE a) {
    ++g_calls;
    return g_real->C_CloseSession(a);
}
CK_RV CountFindObjectsInit(CK_SESSION_HANDLE a, CK_ATTRIBUTE_PTR b, CK_ULONG c) {
    ++g_calls;
    return g_real->C_FindObjectsInit(a, b, c);
}
CK_RV CountFindObjects(CK_SESSION_HANDLE a, CK_OBJECT_HANDLE_PTR b, CK_ULONG c, CK_ULONG_PTR d) {
    ++g_calls;
    return g_real->C_FindObjects(a, b, c, d);
}
CK_RV CountFindObjectsFinal(CK_SESSION_HANDLE a) {
    ++g_calls;
    return g_real->C_FindObjectsFinal(a);
}
CK_RV CountGetAttributeValue(CK_SESSION_HANDLE a, CK_OBJECT_HANDLE b, CK_ATTRIBUTE_PTR c, CK_ULONG d) {
    ++g_calls;
    return g_real->C_GetAttributeValue(a, b, c, d);
}

// Calls through p11Func from now on reach `real` through the counting trampolines.
void UseCounting(CK_FUNCTION_LIST* real) {
    g_real = real;
    g_counting = *g_real;
    g_counting.C_OpenSession = CountOpenSession;
    g_counting.C_CloseSession = CountCloseSession;
    g_counting.C_FindObjectsInit = CountFindObjectsInit;
    g_counting.C_FindObjects = CountFindObjects;
    g_counting.C_FindObjectsFinal = CountFindObjectsFinal;
    g_counting.C_GetAttributeValue = CountGetAttributeValue;
    p11Func = &g_counting;
}

// kObjects labelled certificates on the token in `slot`, written logged in
// as the user when a PIN is given. Empty on success, else what failed.
std::string Fill(CK_FUNCTION_LIST* fn, CK_SLOT_ID slotId, const std::string& userPin) {
    TestCerts certs;
    KeyFiles k = certs.MakeRsa("bench", "Bench");
    Bytes der = TestCerts::ReadFile(k.certDer);
    CK_SESSION_HANDLE s = 0;
    if (fn->C_OpenSession(slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK)
        return "C_OpenSession failed";
    if (!userPin.empty() &&
        fn->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(userPin.data())),
                    static_cast<CK_ULONG>(userPin.size())) != CKR_OK) {
        fn->C_CloseSession(s);
        return "C_Login failed";
    }
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    // CN=Bench, DER: SoftHSM2 wants a certificate's subject.
    CK_BYTE subject[] = {0x30, 0x10, 0x31, 0x0e, 0x30, 0x0c, 0x06, 0x03, 0x55,
                         0x04, 0x03, 0x0c, 0x05, 'B',  'e',  'n',  'c',  'h'};
    for (int i = 0; i < kObjects; ++i) {
        std::string label = "bench object " + std::to_string(i);
        CK_BYTE id[2] = {static_cast<CK_BYTE>(i >> 8), static_cast<CK_BYTE>(i & 0xff)};
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                            {CKA_TOKEN, &yes, sizeof yes},
                            {CKA_LABEL, label.data(), static_cast<CK_ULONG>(label.size())},
                            {CKA_ID, id, sizeof id},
                            {CKA_VALUE, der.data(), static_cast<CK_ULONG>(der.size())},
                            {CKA_SUBJECT, subject, sizeof subject}};
        CK_OBJECT_HANDLE h = 0;
        CK_RV rv = fn->C_CreateObject(s, t, sizeof t / sizeof t[0], &h);
        if (rv != CKR_OK) {
            fn->C_CloseSession(s);
            return "C_CreateObject failed: " + std::to_string(rv);
        }
    }
    if (!userPin.empty()) fn->C_Logout(s);
    fn->C_CloseSession(s);
    return std::string();
}

// One soft token with kObjects labelled certificates, bound for the process.
struct Fixture {
    std::unique_ptr<SimTokenDir> sim;
    mgrCPKCS11 binding;
    std::unique_ptr<CMgr_Slot> slot;
    bool ok = false;
    std::string error;

    Fixture() {
        sim = std::make_unique<SimTokenDir>();
        if (sim->Ctl({"init", "--slots", "1"}).exitCode != 0 ||
            sim->Ctl({"insert", "1", "--label", "bench", "--public-memory", "268435456"}).exitCode != 0) {
            error = "simtokenctl failed";
            return;
        }
        if (!binding.Initialize()) {
            error = "binding failed";
            return;
        }
        UseCounting(binding.functionList);
        error = Fill(g_real, 1, "");
        if (!error.empty()) return;
        slot = std::make_unique<CMgr_Slot>(1);
        if (!slot->_Initialize()) {
            error = "slot initialisation failed";
            return;
        }
        ok = true;
    }
};

// The same 1000 objects on a SoftHSM2 token (standard mode: no vendor
// table), bound beside the soft token; its benchmarks switch p11Func to it.
struct SoftHsmFixture {
    std::unique_ptr<SoftHsmToken> token;
    mgrCPKCS11 binding;
    std::unique_ptr<CMgr_Slot> slot;
    bool ok = false;
    std::string error;

    SoftHsmFixture() {
        token = std::make_unique<SoftHsmToken>("bench1000");
        if (!token->ok()) {
            error = token->error();
            return;
        }
        ScopedEnv library("KEYDESK_TOKEN_LIBRARY", SoftHsmToken::Library());
        if (!binding.Initialize()) {
            error = "binding SoftHSM2 failed";
            return;
        }
        error = Fill(binding.functionList, token->slot(), token->userPin());
        if (!error.empty()) return;
        CK_FUNCTION_LIST* before = p11Func;
        p11Func = binding.functionList;
        slot = std::make_unique<CMgr_Slot>(token->slot());
        ok = slot->_Initialize();
        p11Func = before;
        if (!ok) error = "slot initialisation failed";
    }
};

Fixture& F() {
    static Fixture f;
    return f;
}

SoftHsmFixture& H() {
    static SoftHsmFixture h;
    return h;
}

double g_coreSeconds = 0;  // mean of one LoadTokenData, for the ratio
double g_toolListObjectsSeconds = 0;  // mean of one pkcs11-tool -O

void BM_LoadTokenData(benchmark::State& state) {
    Fixture& f = F();
    if (!f.ok) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    unsigned long calls = 0;
    size_t listed = 0;
    auto total = std::chrono::steady_clock::duration::zero();
    for (auto _ : state) {
        g_calls = 0;
        auto t0 = std::chrono::steady_clock::now();
        bool ok = f.slot->LoadTokenData();
        total += std::chrono::steady_clock::now() - t0;
        calls = g_calls.load();
        listed = f.slot->objects.size();
        if (!ok) state.SkipWithError("LoadTokenData failed");
    }
    g_coreSeconds = std::chrono::duration<double>(total).count() / static_cast<double>(state.iterations());
    state.counters["objects"] = static_cast<double>(listed);
    state.counters["p11_calls"] = static_cast<double>(calls);
    state.counters["calls_per_object"] = listed ? static_cast<double>(calls) / static_cast<double>(listed) : 0;
}
BENCHMARK(BM_LoadTokenData)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Pkcs11ToolListObjects(benchmark::State& state) {
    Fixture& f = F();
    if (!f.ok) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    auto total = std::chrono::steady_clock::duration::zero();
    size_t listed = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        CmdResult r = RunCommand({"pkcs11-tool", "--module", SimTokenLibraryPath(), "--slot", "1", "-O"});
        total += std::chrono::steady_clock::now() - t0;
        if (r.exitCode != 0) {
            state.SkipWithError("pkcs11-tool failed");
            break;
        }
        listed = 0;
        for (size_t p = r.out.find("Certificate Object"); p != std::string::npos;
             p = r.out.find("Certificate Object", p + 1))
            ++listed;
    }
    double seconds = std::chrono::duration<double>(total).count() / static_cast<double>(state.iterations());
    state.counters["objects"] = static_cast<double>(listed);
    // One more listing outside the timing, through the counting module.
    {
        TempDir dir("p11count");
        ScopedEnv target("P11COUNT_TARGET", SimTokenLibraryPath());
        ScopedEnv out("P11COUNT_OUT", dir.File("count"));
        CmdResult r = RunCommand({"pkcs11-tool", "--module", P11COUNT_MODULE, "--slot", "1", "-O"});
        FILE* f = std::fopen(dir.File("count").c_str(), "r");
        unsigned long calls = 0;
        if (r.exitCode == 0 && f != nullptr && std::fscanf(f, "%lu", &calls) == 1) {
            state.counters["p11_calls"] = static_cast<double>(calls);
            if (listed) state.counters["calls_per_object"] = static_cast<double>(calls) / static_cast<double>(listed);
        }
        if (f != nullptr) std::fclose(f);
    }
    // The whole process against the in-process call (exec, module load,
    // C_Initialize and cold caches included), and with the process's fixed
    // cost (pkcs11-tool -L on the same token, measured below) taken off: the
    // listing work alone.
    if (g_coreSeconds > 0) state.counters["time_vs_LoadTokenData"] = seconds / g_coreSeconds;
    g_toolListObjectsSeconds = seconds;
}
BENCHMARK(BM_Pkcs11ToolListObjects)->Unit(benchmark::kMillisecond)->Iterations(3);

// pkcs11-tool -L on the same token: start, module load, C_Initialize, the
// slot and token information, no objects. What every pkcs11-tool run costs.
void BM_Pkcs11ToolListSlots(benchmark::State& state) {
    Fixture& f = F();
    if (!f.ok) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    auto total = std::chrono::steady_clock::duration::zero();
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        CmdResult r = RunCommand({"pkcs11-tool", "--module", SimTokenLibraryPath(), "-L"});
        total += std::chrono::steady_clock::now() - t0;
        if (r.exitCode != 0) {
            state.SkipWithError("pkcs11-tool -L failed");
            break;
        }
    }
    const double fixed = std::chrono::duration<double>(total).count() / static_cast<double>(state.iterations());
    if (g_toolListObjectsSeconds > 0 && g_coreSeconds > 0) {
        const double listing = g_toolListObjectsSeconds - fixed;
        state.counters["listing_ms"] = listing * 1000;
        state.counters["listing_vs_LoadTokenData"] = listing / g_coreSeconds;
    }
}
BENCHMARK(BM_Pkcs11ToolListSlots)->Unit(benchmark::kMillisecond)->Iterations(3);

double g_hsmCoreSeconds = 0;  // mean of one LoadTokenData on SoftHSM2

// LoadTokenData on the SoftHSM2 token of 1000 objects.
void BM_LoadTokenData_SoftHsm(benchmark::State& state) {
    SoftHsmFixture& h = H();
    if (!h.ok) {
        state.SkipWithError(h.error.c_str());
        return;
    }
    UseCounting(h.binding.functionList);
    unsigned long calls = 0;
    size_t listed = 0;
    auto total = std::chrono::steady_clock::duration::zero();
    for (auto _ : state) {
        g_calls = 0;
        auto t0 = std::chrono::steady_clock::now();
        bool ok = h.slot->LoadTokenData();
        total += std::chrono::steady_clock::now() - t0;
        calls = g_calls.load();
        listed = h.slot->objects.size();
        if (!ok) state.SkipWithError("LoadTokenData failed");
    }
    g_hsmCoreSeconds = std::chrono::duration<double>(total).count() / static_cast<double>(state.iterations());
    state.counters["objects"] = static_cast<double>(listed);
    state.counters["p11_calls"] = static_cast<double>(calls);
}
BENCHMARK(BM_LoadTokenData_SoftHsm)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// pkcs11-tool -O on the same SoftHSM2 token, with the ratio to LoadTokenData,
// and with pkcs11-tool -L's fixed cost taken off (the listing work alone).
void BM_Pkcs11ToolListObjects_SoftHsm(benchmark::State& state) {
    SoftHsmFixture& h = H();
    if (!h.ok) {
        state.SkipWithError(h.error.c_str());
        return;
    }
    auto timed = [&](const std::vector<std::string>& args, size_t* listed) {
        auto t0 = std::chrono::steady_clock::now();
        CmdResult r = h.token->Tool(args);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (r.exitCode != 0) return -1.0;
        if (listed != nullptr) {
            *listed = 0;
            for (size_t p = r.out.find("Certificate Object"); p != std::string::npos;
                 p = r.out.find("Certificate Object", p + 1))
                ++*listed;
        }
        return s;
    };
    double listing = 0, fixed = 0;
    size_t listed = 0;
    for (auto _ : state) {
        const double o = timed({"-O"}, &listed);
        const double l = timed({"-L"}, nullptr);
        if (o < 0 || l < 0) {
            state.SkipWithError("pkcs11-tool failed");
            return;
        }
        listing += o;
        fixed += l;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["objects"] = static_cast<double>(listed);
    state.counters["tool_O_ms"] = listing / n * 1000;
    state.counters["tool_L_ms"] = fixed / n * 1000;
    if (g_hsmCoreSeconds > 0) {
        state.counters["time_vs_LoadTokenData"] = listing / n / g_hsmCoreSeconds;
        state.counters["listing_vs_LoadTokenData"] = (listing - fixed) / n / g_hsmCoreSeconds;
    }
}
BENCHMARK(BM_Pkcs11ToolListObjects_SoftHsm)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
