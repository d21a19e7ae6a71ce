// `tokenhost sign` with the demo RSA key, end to end, against a direct
// C_Sign (CKM_SHA256_RSA_PKCS, the same hash-and-sign work) on the same key.
// Every bridge command waits 500 ms in the service's token search by design;
// tokenhost sends three (ReadCert, LOGIN, SIGN), a signature through the
// already loaded extension one. Those waits are taken off before the ratios.
// Where a new `tokenhost sign` spends its time: its start (`tokenhost list`:
// the process, the extension, the bus and one "ReadCert") and the PIN
// derivation of its "LOGIN" (a direct C_Login + C_Logout) are taken off in
// turn. Last, the service's own work for one "SIGN" (its objects in this
// process behind a real listener, read through its command probe, the token
// search's fixed waits taken off) against a direct C_SignInit + C_Sign of the
// same DigestInfo with CKM_RSA_PKCS, the service's mechanism: in a busy loop,
// and after the same 500 ms idle that precedes every command of the service.
#include <benchmark/benchmark.h>

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "HdSmartTokenXPC.h"
#include "driver_support.h"
#include "support/paths.h"
#include "support/test_certs.h"

using namespace keydesk::test;

namespace {

constexpr double kTokenSearchSeconds = 0.5;

struct Shared {
    SimTokenDir dir;
    TempDir files{"keydesk-bench-tokenhost"};
    std::unique_ptr<PrivateBus> bus;
    std::string in;
};
Shared* g = nullptr;
double g_direct = 0, g_tokenhost = 0, g_extension = 0;  // seconds per signature
double g_tokenhostList = 0, g_login = 0;                  // seconds per `tokenhost list` / C_Login + C_Logout
double g_directRaw = 0, g_directRawIdle = 0;              // seconds per C_SignInit + C_Sign, busy / after idle
double g_serviceWork = 0;                                 // seconds per service SIGN

Bytes Document() { return Bytes(4096, 'b'); }

// A SHA-256 DigestInfo, as the framework hands the raw RSA step.
Bytes DigestInfo() {
    Bytes d = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    d.resize(d.size() + 32, 0xA5);
    return d;
}

// Mean seconds of one C_SignInit + C_Sign of `data` with the demo RSA key,
// each after `idle` that is not timed; 0 when the token was not ready.
double TimeDirectSigns(benchmark::State& state, CK_MECHANISM_TYPE type, const Bytes& data,
                       std::chrono::milliseconds idle) {
    P11Module module(SimTokenLibraryPath());
    P11Session session(module, 1);
    if (!module.ok() || !session.ok() || session.Login(CKU_USER, "123456") != CKR_OK) {
        state.SkipWithError("demo token not ready");
        return 0;
    }
    auto keys = session.FindObjects(AttributeTemplate().AddULong(CKA_CLASS, CKO_PRIVATE_KEY).AddBytes(CKA_ID, {0x01}));
    if (keys.size() != 1) {
        state.SkipWithError("demo RSA key not found");
        return 0;
    }
    Bytes sig(512);
    CK_MECHANISM mech{type, nullptr, 0};
    double total = 0;
    std::size_t n = 0;
    for (auto _ : state) {
        if (idle.count() > 0) {
            state.PauseTiming();
            std::this_thread::sleep_for(idle);
            state.ResumeTiming();
        }
        const auto t0 = std::chrono::steady_clock::now();
        CK_ULONG len = sig.size();
        if (session.fn()->C_SignInit(session.handle(), &mech, keys[0]) != CKR_OK ||
            session.fn()->C_Sign(session.handle(), const_cast<CK_BYTE_PTR>(data.data()), data.size(), sig.data(),
                                 &len) != CKR_OK) {
            state.SkipWithError("C_Sign failed");
            break;
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(secs);
        total += secs;
        ++n;
    }
    return n > 0 ? total / static_cast<double>(n) : 0;
}

void BM_DirectSign(benchmark::State& state) {
    const double t = TimeDirectSigns(state, CKM_SHA256_RSA_PKCS, Document(), std::chrono::milliseconds(0));
    if (t > 0) g_direct = t;
}

void BM_TokenhostSign_MinusWaits(benchmark::State& state) {
    const std::string out = g->files.File("doc.sig");
    double total = 0;
    std::size_t n = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        CmdResult r = RunWithInput({KEYDESK_TEST_TOKENHOST, "sign", "--key", "16", "--in", g->in, "--out", out},
                                   "123456\n");
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (r.exitCode != 0) {
            state.SkipWithError(("tokenhost failed: " + Describe(r)).c_str());
            break;
        }
        const double net = secs - 3 * kTokenSearchSeconds;
        state.SetIterationTime(net);
        total += net;
        ++n;
    }
    if (n > 0) g_tokenhost = total / static_cast<double>(n);
    if (g_direct > 0) state.counters["ratio_to_direct"] = g_tokenhost / g_direct;
}

// The start every `tokenhost` run pays before its first signature.
void BM_TokenhostList_MinusWait(benchmark::State& state) {
    double total = 0;
    std::size_t n = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        CmdResult r = RunWithInput({KEYDESK_TEST_TOKENHOST, "list"}, "");
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (r.exitCode != 0) {
            state.SkipWithError(("tokenhost list failed: " + Describe(r)).c_str());
            break;
        }
        state.SetIterationTime(secs - kTokenSearchSeconds);
        total += secs - kTokenSearchSeconds;
        ++n;
    }
    if (n > 0) g_tokenhostList = total / static_cast<double>(n);
}

// The PIN derivation each client's "LOGIN" costs the token.
void BM_DirectLogin(benchmark::State& state) {
    P11Module module(SimTokenLibraryPath());
    P11Session session(module, 1);
    if (!module.ok() || !session.ok()) {
        state.SkipWithError("demo token not ready");
        return;
    }
    double total = 0;
    std::size_t n = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (session.Login(CKU_USER, "123456") != CKR_OK || session.fn()->C_Logout(session.handle()) != CKR_OK) {
            state.SkipWithError("C_Login failed");
            break;
        }
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ++n;
    }
    if (n > 0) g_login = total / static_cast<double>(n);
}

void BM_ExtensionSign_MinusWait(benchmark::State& state) {
    ExtensionHost host;
    NSError error;
    auto token = host.ok() ? host.CreateToken(&error) : nullptr;
    auto key = token ? KeyItem(*token, 16) : nullptr;
    auto session = token ? TKHostCreateSession(token, &error) : nullptr;
    if (!session || !key || !Authenticate(*session, *key, "123456", &error)) {
        state.SkipWithError("extension not ready");
        return;
    }
    const Bytes data = Document();
    double total = 0;
    std::size_t n = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto sig = TKHostSign(*session, *key, kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA256, data, &error);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!sig) {
            state.SkipWithError("signature through the extension failed");
            break;
        }
        state.SetIterationTime(secs - kTokenSearchSeconds);
        total += secs - kTokenSearchSeconds;
        ++n;
    }
    if (n > 0) g_extension = total / static_cast<double>(n);
    if (g_direct > 0) state.counters["ratio_to_direct"] = g_extension / g_direct;
}

// state.range(0): milliseconds of idle before each signature (not timed).
void BM_DirectRawSign(benchmark::State& state) {
    const auto idle = std::chrono::milliseconds(state.range(0));
    const double t = TimeDirectSigns(state, CKM_RSA_PKCS, DigestInfo(), idle);
    if (t > 0) (idle.count() > 0 ? g_directRawIdle : g_directRaw) = t;
}

using Request = std::map<std::string, sdbus::Variant>;

std::optional<bool> Call(sdbus::IProxy& proxy, const std::string& command, const Request& request) {
    try {
        Request reply;
        proxy.callMethod("SendCmd")
            .onInterface(kHdSmartTokenXPCProtocolInterface)
            .withArguments(command, request)
            .withTimeout(std::chrono::seconds(30))
            .storeResultsTo(reply);
        auto it = reply.find("Status");
        if (it == reply.end()) return std::nullopt;
        return it->second.get<bool>();
    } catch (const sdbus::Error&) {
        return std::nullopt;
    }
}

std::mutex g_traceMutex;
std::optional<BridgeCommandTrace> g_lastSign;

// Iteration time: the service's own work for one "SIGN". The service's
// objects run in this process on a bus of their own.
void BM_ServiceSignWork(benchmark::State& state) {
    PrivateBus bus;
    if (!bus.ok()) {
        state.SkipWithError(bus.error().c_str());
        return;
    }
    SetBridgeCommandProbe([](const BridgeCommandTrace& t) {
        if (!t.done || t.command != "SIGN") return;
        std::lock_guard<std::mutex> lock(g_traceMutex);
        g_lastSign = t;
    });
    ServiceDelegate delegate;
    xpc::NSXPCListener listener(kHdSmartTokenXPCServiceName, HdSmartTokenXPCInterface());
    listener.setDelegate(&delegate);
    listener.setLimits(BridgeListenerLimits());
    if (!listener.resumeAsync()) {
        state.SkipWithError(listener.error().c_str());
        return;
    }
    double work = 0;
    std::size_t n = 0;
    {
        auto proxy = sdbus::createProxy(sdbus::createSessionBusConnection(), kHdSmartTokenXPCServiceName,
                                        xpc::ObjectPathForService(kHdSmartTokenXPCServiceName));
        const std::vector<std::uint8_t> pin = {'1', '2', '3', '4', '5', '6', 0xFF, 0xFF};
        if (Call(*proxy, "ReadCert", {}) != true || Call(*proxy, "LOGIN", {{"PASSWD", sdbus::Variant(pin)}}) != true) {
            state.SkipWithError("ReadCert or LOGIN through the service failed");
        } else {
            const Bytes data = DigestInfo();
            const Request req{{"KID", sdbus::Variant(std::int32_t{16})},
                              {"SIGNDATA", sdbus::Variant(std::vector<std::uint8_t>(data.begin(), data.end()))}};
            for (auto _ : state) {
                {
                    std::lock_guard<std::mutex> lock(g_traceMutex);
                    g_lastSign.reset();
                }
                auto status = Call(*proxy, "SIGN", req);
                std::optional<BridgeCommandTrace> trace;
                {
                    std::lock_guard<std::mutex> lock(g_traceMutex);
                    trace = g_lastSign;
                }
                if (status != true || !trace) {
                    state.SkipWithError("SIGN through the service failed");
                    break;
                }
                const double w = std::chrono::duration<double>(trace->work).count();
                state.SetIterationTime(w);
                work += w;
                ++n;
            }
        }
    }
    listener.invalidate();
    SetBridgeCommandProbe(nullptr);
    if (n > 0) g_serviceWork = work / static_cast<double>(n);
    if (g_directRaw > 0 && n > 0) state.counters["ratio_to_direct"] = g_serviceWork / g_directRaw;
    if (g_directRawIdle > 0 && n > 0) state.counters["ratio_to_direct_after_idle"] = g_serviceWork / g_directRawIdle;
}

}  // namespace

BENCHMARK(BM_DirectSign)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_TokenhostSign_MinusWaits)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_TokenhostList_MinusWait)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_DirectLogin)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ExtensionSign_MinusWait)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
// After the others: the service's handle keeps the token library initialised
// in this process from here on.
BENCHMARK(BM_DirectRawSign)->Arg(0)->Unit(benchmark::kMicrosecond)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_DirectRawSign)->Arg(500)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_ServiceSignWork)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(50);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    g = new Shared;
    // Stopped at exit, after the extension's bridge client closed its bus connection.
    std::atexit([] { delete g; });
    CmdResult demo = g->dir.Ctl({"demo"});
    if (demo.exitCode != 0) {
        std::fprintf(stderr, "bench_tokenhost: %s\n", Describe(demo).c_str());
        return 1;
    }
    g->in = g->files.File("doc.bin");
    TestCerts::WriteFile(g->in, Document());
    g->bus = std::make_unique<PrivateBus>(KEYDESK_TEST_SERVICE_DIR);
    if (!g->bus->ok()) {
        std::fprintf(stderr, "bench_tokenhost: %s\n", g->bus->error().c_str());
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_direct > 0 && g_tokenhost > 0) {
        std::printf("tokenhost sign minus 3 x 500 ms token search: %.1f ms; direct C_Sign: %.3f ms; ratio %.1f "
                    "(goal <= 10)\n",
                    g_tokenhost * 1e3, g_direct * 1e3, g_tokenhost / g_direct);
    }
    if (g_direct > 0 && g_tokenhost > 0 && g_tokenhostList > 0 && g_login > 0) {
        const double rest = g_tokenhost - g_tokenhostList - g_login;
        std::printf("  of which the start (tokenhost list minus 500 ms): %.1f ms; the PIN derivation (C_Login + "
                    "C_Logout): %.1f ms; the rest (LOGIN and SIGN over the bus, the check): %.1f ms, ratio %.1f\n",
                    g_tokenhostList * 1e3, g_login * 1e3, rest * 1e3, rest / g_direct);
    }
    if (g_direct > 0 && g_extension > 0) {
        std::printf("signature through the loaded extension minus 500 ms: %.1f ms; ratio %.1f\n", g_extension * 1e3,
                    g_extension / g_direct);
    }
    if (g_directRaw > 0 && g_serviceWork > 0) {
        std::printf("the service's own work for one SIGN: %.3f ms; direct C_SignInit+C_Sign: %.3f ms; ratio %.2f "
                    "(goal <= 1.5)\n",
                    g_serviceWork * 1e3, g_directRaw * 1e3, g_serviceWork / g_directRaw);
    }
    if (g_directRawIdle > 0 && g_serviceWork > 0) {
        std::printf("  against C_SignInit+C_Sign after the same 500 ms idle: %.3f ms; ratio %.2f\n",
                    g_directRawIdle * 1e3, g_serviceWork / g_directRawIdle);
    }
    return 0;
}
