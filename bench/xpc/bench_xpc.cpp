// "SIGN" through the bridge service over the bus against C_Sign on the same
// key in this process. The service's token search waits 500 ms by design;
// that wait is taken off the bus figure before the ratio is formed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>

#include "bridge_support.h"
#include "private_bus.h"
#include "support/paths.h"
#include "xpc/HdSmartTokenXPCProtocol.h"

using namespace keydesk::test;

namespace {

constexpr double kTokenSearchSeconds = 0.5;

BridgeToken* g_token = nullptr;
double g_directMean = 0;  // seconds per C_SignInit + C_Sign
double g_busMean = 0;     // seconds per SIGN round trip, search wait taken off

Bytes Data35() { return Bytes(35, 0x5C); }

void BM_DirectSign(benchmark::State& state) {
    P11Module module(SimTokenLibraryPath());
    P11Session session(module, 1);
    if (!module.ok() || !session.ok() || session.Login(CKU_USER, kBridgeUserPin) != CKR_OK) {
        state.SkipWithError("soft token not ready");
        return;
    }
    auto keys = session.FindObjects(AttributeTemplate().AddULong(CKA_CLASS, CKO_PRIVATE_KEY).AddBytes(CKA_ID, {0xa1}));
    if (keys.size() != 1) {
        state.SkipWithError("key not found");
        return;
    }
    Bytes data = Data35();
    Bytes sig(512);
    CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
    double total = 0;
    std::size_t n = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        CK_ULONG len = sig.size();
        if (session.fn()->C_SignInit(session.handle(), &mech, keys[0]) != CKR_OK ||
            session.fn()->C_Sign(session.handle(), data.data(), data.size(), sig.data(), &len) != CKR_OK) {
            state.SkipWithError("C_Sign failed");
            break;
        }
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ++n;
    }
    if (n > 0) g_directMean = total / static_cast<double>(n);
}

std::optional<xpc::Dictionary> Call(xpc::NSXPCConnection& conn, const std::string& cmd, const xpc::Dictionary& req) {
    struct State {
        xpc::DispatchSemaphore sem;
        std::mutex mutex;
        std::optional<xpc::Dictionary> reply;
    };
    auto st = std::make_shared<State>();
    conn.resume();
    conn.remoteObjectProxy()->SendCmd(cmd, req, [st](const xpc::Dictionary& r) {
        {
            std::lock_guard<std::mutex> lock(st->mutex);
            st->reply = r;
        }
        st->sem.signal();
    });
    bool ok = st->sem.wait(std::chrono::seconds(30));
    conn.suspend();
    std::lock_guard<std::mutex> lock(st->mutex);
    return ok ? st->reply : std::nullopt;
}

void BM_BusSign_MinusTokenSearch(benchmark::State& state) {
    auto conn = xpc::NSXPCConnection::initWithServiceName(kHdSmartTokenXPCServiceName);
    conn->setRemoteObjectInterface(HdSmartTokenXPCInterface());
    Bytes pin = DriverPin(kBridgeUserPin);
    auto login = Call(*conn, "LOGIN", {{"PASSWD", xpc::Value(xpc::Data(pin.begin(), pin.end()))}});
    if (!login || xpc::FindBool(*login, "Status") != true) {
        state.SkipWithError("LOGIN through the service failed");
        return;
    }
    Bytes data = Data35();
    xpc::Dictionary req{{"KID", xpc::Value(16)}, {"SIGNDATA", xpc::Value(xpc::Data(data.begin(), data.end()))}};
    double total = 0;
    std::size_t n = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto reply = Call(*conn, "SIGN", req);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!reply || xpc::FindBool(*reply, "Status") != true) {
            state.SkipWithError("SIGN through the service failed");
            break;
        }
        state.SetIterationTime(secs - kTokenSearchSeconds);
        total += secs - kTokenSearchSeconds;
        ++n;
    }
    if (n > 0) g_busMean = total / static_cast<double>(n);
    if (g_directMean > 0) state.counters["ratio_to_direct"] = g_busMean / g_directMean;
}

}  // namespace

BENCHMARK(BM_DirectSign)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_BusSign_MinusTokenSearch)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(10);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // A soft token with one RSA-2048 key pair (CKA_ID a1), then a private bus
    // whose service directory starts the built service.
    BridgeToken token;
    token.ImportRsa("bench", "a1");
    if (!token.ok()) {
        std::fprintf(stderr, "bench_xpc: %s\n", token.error().c_str());
        return 1;
    }
    g_token = &token;
    PrivateBus bus(KEYDESK_BENCH_SERVICE_DIR);
    if (!bus.ok()) {
        std::fprintf(stderr, "bench_xpc: %s\n", bus.error().c_str());
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_directMean > 0 && g_busMean > 0) {
        std::printf("SIGN over the bus minus the 500 ms token search: %.1f us; direct C_SignInit+C_Sign: %.1f us; "
                    "ratio %.2f\n",
                    g_busMean * 1e6, g_directMean * 1e6, g_busMean / g_directMean);
    }
    return 0;
}
