// The watcher threads' cost to the GUI thread and to the machine:
// - GUI-thread latency of GetSlot + IsLoginAsUser while the monitor waits
//   2 s for a slow C_GetTokenInfo of a newly inserted token (the soft token
//   behind the core tests' wrapper, which holds the watcher's call);
// - GUI-thread latency of the token panel's calls while the finger worker's
//   sensor step takes 2 s;
// - CPU time of the once-a-second fallback watcher over idle seconds, for a
//   library whose blocking wait answers CKR_FUNCTION_NOT_SUPPORTED.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <wx/init.h>

#include "finger_model.h"
#include "mgr_pkcs.h"
#include "slot.h"
#include "slotmgr.h"
#include "support/env.h"
#include "support/simtoken_dir.h"
#include "wrap_sensor.h"

using namespace keydesk::test;

namespace {

const std::string kPin = "135790";

struct WrapControls {
    void* handle = dlopen(WRAP_MODULE, RTLD_NOW | RTLD_LOCAL);
    template <typename F>
    F Get(const char* name) {
        return handle != nullptr ? reinterpret_cast<F>(dlsym(handle, name)) : nullptr;
    }
};

// One soft token behind the wrapper, bound, with a manager whose monitor runs.
struct Setup {
    std::unique_ptr<SimTokenDir> sim = std::make_unique<SimTokenDir>();
    WrapControls wrap;
    std::unique_ptr<ScopedEnv> lib;
    mgrCPKCS11 binding;
    CMgr_SlotMgr mgr;
    bool ok = false;

    explicit Setup(bool waitUnsupported) {
        if (sim->Ctl({"init", "--slots", "2"}).exitCode != 0) return;
        if (sim->Ctl({"insert", "1", "--user-pin", kPin}).exitCode != 0) return;
        auto setWait = wrap.Get<void (*)(int)>("wrap_set_wait_unsupported");
        if (setWait == nullptr) return;
        setWait(waitUnsupported ? 1 : 0);
        lib = std::make_unique<ScopedEnv>("KEYDESK_TOKEN_LIBRARY", std::string(WRAP_MODULE));
        if (!binding.Initialize()) return;
        p11Func = binding.functionList;
        if (!mgr.Initialize()) return;
        CMgr_Slot* slot = mgr.GetSlot(1);
        if (slot == nullptr ||
            slot->LoginUser(reinterpret_cast<const unsigned char*>(kPin.data()), kPin.size()) != CKR_OK)
            return;
        ok = mgr.StartMonitor();
    }
    ~Setup() {
        mgr.Finalize();
        binding.Finalize();
        p11Func = nullptr;
    }
};

double CpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Manual time: the GUI thread's answer while the watcher's call takes 2 s.
void BM_GuiLatencyWhileTokenInfoTakes2s(benchmark::State& state) {
    Setup s(false);
    if (!s.ok) {
        state.SkipWithError("setup failed");
        return;
    }
    auto hold = s.wrap.Get<void (*)()>("wrap_hold_token_info");
    auto waitHeld = s.wrap.Get<int (*)(int)>("wrap_wait_token_info_held");
    auto release = s.wrap.Get<void (*)()>("wrap_release_token_info");
    double worst = 0;
    for (auto _ : state) {
        hold();
        if (s.sim->Ctl({"insert", "2", "--new"}).exitCode != 0 || waitHeld(15000) != 1) {
            release();
            state.SkipWithError("the monitor did not read the new token");
            return;
        }
        // The library answers 2 s after the watcher asked.
        std::thread answer([&] {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            release();
        });
        const auto t0 = std::chrono::steady_clock::now();
        CMgr_Slot* slot = s.mgr.GetSlot(1);
        bool in = slot != nullptr && slot->IsLoginAsUser();
        benchmark::DoNotOptimize(in);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(took);
        worst = std::max(worst, took);
        answer.join();
    }
    state.counters["worst_ms"] = worst * 1000;
}
BENCHMARK(BM_GuiLatencyWhileTokenInfoTakes2s)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The calls a window makes when it fills the token panel (each takes the
// slot manager's lock); seconds they took.
double WindowCall() {
    const auto t0 = std::chrono::steady_clock::now();
    CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(1);
    bool shown = slot != nullptr && !slot->GetTokenRetStrInfo(12).empty() && !slot->IsLoginAsUser();
    shown = finger::OffersFingerManager(1) && shown;
    benchmark::DoNotOptimize(shown);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Manual time: the GUI thread's answer while the finger worker's sensor step
// (enrolment, arg 1, or verification, arg 0) takes 2 s, as a real sensor that
// waits for a finger; calm_ms is the same call with no worker running.
void BM_GuiLatencyWhileSensorStepTakes2s(benchmark::State& state) {
    SimTokenDir sim;
    if (sim.Ctl({"init", "--slots", "1"}).exitCode != 0 ||
        sim.Ctl({"insert", "1", "--user-pin", kPin, "--fingerprint", "--fingers", "0"}).exitCode != 0) {
        state.SkipWithError("setup failed");
        return;
    }
    ScopedEnv lib("KEYDESK_TOKEN_LIBRARY", std::string(WRAP_MODULE));
    WrapSensor sensor(WRAP_MODULE);
    p11Func = GetP11Func();
    if (!sensor.ok() || p11Func == nullptr || !sensor.Bound(p11Func) || !GetMgr_SlotMgr()->Initialize()) {
        state.SkipWithError("binding the wrapped soft token failed");
        return;
    }
    double calm = 0;
    for (int i = 0; i < 20; ++i) calm = std::max(calm, WindowCall());

    sensor.SetStepMs(2000);
    std::atomic<int> permit{0};
    finger::WorkerControl control(permit);
    const finger::Mode mode = state.range(0) == 1 ? finger::Mode::Register : finger::Mode::Verify;
    std::thread worker([&] { finger::RunFingerWork(1, mode, control, [](CK_RV) {}); });
    double worst = 0;
    for (auto _ : state) {
        if (!sensor.WaitInside(15000)) {
            state.SkipWithError("no sensor step");
            break;
        }
        const double took = WindowCall();
        state.SetIterationTime(took);
        worst = std::max(worst, took);
        // The next iteration measures during the next step.
        while (sensor.Inside() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    control.RequestStop();
    sensor.SetStepMs(0);
    worker.join();
    GetMgr_SlotMgr()->Finalize();
    p11Func->C_Finalize(nullptr);
    p11Func = nullptr;
    state.counters["worst_ms"] = worst * 1000;
    state.counters["calm_ms"] = calm * 1000;
}
BENCHMARK(BM_GuiLatencyWhileSensorStepTakes2s)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// CPU seconds the fallback watcher uses per idle second.
void BM_FallbackWatcherIdleCpu(benchmark::State& state) {
    Setup s(true);
    if (!s.ok) {
        state.SkipWithError("setup failed");
        return;
    }
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const double c0 = CpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        cpu += CpuSeconds() - c0;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    state.counters["cpu_s_per_idle_s"] = wall > 0 ? cpu / wall : 0;
}
BENCHMARK(BM_FallbackWatcherIdleCpu)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
    wxInitializer wx;  // the watchers are wx threads
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
