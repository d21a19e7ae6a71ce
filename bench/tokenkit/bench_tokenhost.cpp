// `tokenhost sign` with the demo RSA key, end to end, against a direct
// C_Sign (CKM_SHA256_RSA_PKCS, the same hash-and-sign work) on the same key.
// Every bridge command waits 500 ms in the service's token search by design;
// tokenhost sends three (ReadCert, LOGIN, SIGN), a signature through the
// already loaded extension one. Those waits are taken off before the ratios.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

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

Bytes Document() { return Bytes(4096, 'b'); }

void BM_DirectSign(benchmark::State& state) {
    P11Module module(SimTokenLibraryPath());
    P11Session session(module, 1);
    if (!module.ok() || !session.ok() || session.Login(CKU_USER, "123456") != CKR_OK) {
        state.SkipWithError("demo token not ready");
        return;
    }
    auto keys = session.FindObjects(AttributeTemplate().AddULong(CKA_CLASS, CKO_PRIVATE_KEY).AddBytes(CKA_ID, {0x01}));
    if (keys.size() != 1) {
        state.SkipWithError("demo RSA key not found");
        return;
    }
    const Bytes data = Document();
    Bytes sig(512);
    CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
    double total = 0;
    std::size_t n = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        CK_ULONG len = sig.size();
        if (session.fn()->C_SignInit(session.handle(), &mech, keys[0]) != CKR_OK ||
            session.fn()->C_Sign(session.handle(), const_cast<CK_BYTE_PTR>(data.data()), data.size(), sig.data(),
                                 &len) != CKR_OK) {
            state.SkipWithError("C_Sign failed");
            break;
        }
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ++n;
    }
    if (n > 0) g_direct = total / static_cast<double>(n);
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

}  // namespace

BENCHMARK(BM_DirectSign)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_TokenhostSign_MinusWaits)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_ExtensionSign_MinusWait)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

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
        std::printf("tokenhost sign minus 3 x 500 ms token search: %.1f ms; direct C_Sign: %.3f ms; ratio %.0f\n",
                    g_tokenhost * 1e3, g_direct * 1e3, g_tokenhost / g_direct);
    }
    if (g_direct > 0 && g_extension > 0) {
        std::printf("signature through the loaded extension minus 500 ms: %.1f ms; ratio %.1f\n", g_extension * 1e3,
                    g_extension / g_direct);
    }
    return 0;
}
