// The bridge service's cost over the bus.
//
// 1. Timings, with the service's objects in this process behind a real
//    listener on a private bus (so its own timer can be read):
//    - a bare round trip to the service (org.freedesktop.DBus.Peer.Ping,
//      answered by the service's bus connection without a command);
//    - "SIGN" over the bus, with the service's own work for it measured
//      inside the service: its time with the handle, the token search's
//      fixed waits taken off (they are timed, not assumed);
//    - C_SignInit + C_Sign on the same key in this process.
//    Printed: work / bare round trip, and the bus's share of a "SIGN"
//    (round trip - waits - work) / bare round trip.
// 2. Memory: the built service started by bus activation receives 10,000
//    "SIGN" requests (512 bytes of data each) from one client that sends
//    them all without waiting; the service's resident memory is read before,
//    while they are in flight and at its peak.
#include <benchmark/benchmark.h>
#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "HdSmartTokenXPC.h"
#include "bridge_support.h"
#include "private_bus.h"
#include "support/paths.h"

using namespace keydesk::test;
using namespace std::chrono_literals;

namespace {

using Request = std::map<std::string, sdbus::Variant>;

double g_directMean = 0;  // seconds per C_SignInit + C_Sign
double g_pingMean = 0;    // seconds per bare round trip
double g_workMean = 0;    // seconds of the service's own work per SIGN
double g_waitMean = 0;    // seconds of fixed waits per SIGN
double g_rttMean = 0;     // seconds per SIGN round trip

Bytes Data35() { return Bytes(35, 0x5C); }

// The service's traces of finished commands.
std::mutex g_traceMutex;
std::optional<BridgeCommandTrace> g_lastDone;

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

std::unique_ptr<sdbus::IProxy> ServiceProxy() {
    return sdbus::createProxy(sdbus::createSessionBusConnection(), kHdSmartTokenXPCServiceName,
                              xpc::ObjectPathForService(kHdSmartTokenXPCServiceName));
}

std::optional<bool> Call(sdbus::IProxy& proxy, const std::string& command, const Request& request) {
    try {
        Request reply;
        proxy.callMethod("SendCmd")
            .onInterface(kHdSmartTokenXPCProtocolInterface)
            .withArguments(command, request)
            .withTimeout(30s)
            .storeResultsTo(reply);
        auto it = reply.find("Status");
        if (it == reply.end()) return std::nullopt;
        return it->second.get<bool>();
    } catch (const sdbus::Error&) {
        return std::nullopt;
    }
}

void BM_BarePing(benchmark::State& state) {
    auto proxy = ServiceProxy();
    double total = 0;
    std::size_t n = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        try {
            proxy->callMethod("Ping").onInterface("org.freedesktop.DBus.Peer").withTimeout(30s);
        } catch (const sdbus::Error& e) {
            state.SkipWithError(e.getMessage().c_str());
            break;
        }
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ++n;
    }
    if (n > 0) g_pingMean = total / static_cast<double>(n);
}

// Iteration time: the service's own work for the SIGN.
void BM_ServiceSignWork(benchmark::State& state) {
    auto proxy = ServiceProxy();
    const Bytes pin = DriverPin(kBridgeUserPin);
    if (Call(*proxy, "ReadCert", {}) != true ||
        Call(*proxy, "LOGIN", {{"PASSWD", sdbus::Variant(std::vector<std::uint8_t>(pin.begin(), pin.end()))}}) != true) {
        state.SkipWithError("ReadCert or LOGIN through the service failed");
        return;
    }
    const Bytes data = Data35();
    const Request req{{"KID", sdbus::Variant(std::int32_t{16})},
                      {"SIGNDATA", sdbus::Variant(std::vector<std::uint8_t>(data.begin(), data.end()))}};
    double work = 0, waited = 0, rtt = 0;
    std::size_t n = 0;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> lock(g_traceMutex);
            g_lastDone.reset();
        }
        auto t0 = std::chrono::steady_clock::now();
        auto status = Call(*proxy, "SIGN", req);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::optional<BridgeCommandTrace> trace;
        {
            std::lock_guard<std::mutex> lock(g_traceMutex);
            trace = g_lastDone;
        }
        if (status != true || !trace) {
            state.SkipWithError("SIGN through the service failed");
            break;
        }
        const double w = std::chrono::duration<double>(trace->work).count();
        state.SetIterationTime(w);
        work += w;
        waited += std::chrono::duration<double>(trace->waited).count();
        rtt += secs;
        ++n;
    }
    if (n == 0) return;
    const double dn = static_cast<double>(n);
    g_workMean = work / dn;
    g_waitMean = waited / dn;
    g_rttMean = rtt / dn;
    state.counters["round_trip_ms"] = g_rttMean * 1e3;
    state.counters["fixed_waits_ms"] = g_waitMean * 1e3;
}

long StatusKb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, field.size() + 1, field + ":") == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// Part 2; false when it could not run.
bool MemoryUnderFlood() {
    PrivateBus bus(KEYDESK_BENCH_SERVICE_DIR);
    if (!bus.ok()) {
        std::fprintf(stderr, "bench_xpc: %s\n", bus.error().c_str());
        return false;
    }
    std::atomic<int> served{0}, refused{0}, other{0};  // before the proxy: its callbacks use them
    auto proxy = ServiceProxy();
    if (Call(*proxy, "ReadCert", {}) != true) {
        std::fprintf(stderr, "bench_xpc: the bus-activated service did not answer\n");
        return false;
    }
    const pid_t pid = bus.NameOwnerPid(kHdSmartTokenXPCServiceName);
    const long before = StatusKb(pid, "VmRSS");
    constexpr int kRequests = 10000;
    const Request req{{"KID", sdbus::Variant(std::int32_t{16})},
                      {"SIGNDATA", sdbus::Variant(std::vector<std::uint8_t>(512, 0x42))}};
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i) {
        proxy->callMethodAsync("SendCmd")
            .onInterface(kHdSmartTokenXPCProtocolInterface)
            .withArguments(std::string("SIGN"), req)
            .withTimeout(300s)
            .uponReplyInvoke([&](const sdbus::Error* e, Request) {
                if (e == nullptr) {
                    ++served;
                } else if (e->getName() == xpc::kLimitsExceededError) {
                    ++refused;
                } else {
                    ++other;
                }
            });
    }
    const double sendSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long inFlight = StatusKb(pid, "VmRSS");
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    while (served + refused + other < kRequests && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    const double allSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long after = StatusKb(pid, "VmRSS");
    const long peak = StatusKb(pid, "VmHWM");
    std::printf("Flood of %d SIGN requests (512 bytes of data each) from one client, sent in %.2f s, all answered "
                "after %.2f s: %d served, %d refused with LimitsExceeded, %d other errors.\n",
                kRequests, sendSecs, allSecs, served.load(), refused.load(), other.load());
    std::printf("Service resident memory: %ld KiB before, %ld KiB right after sending, %ld KiB after all answers, "
                "peak %ld KiB.\n",
                before, inFlight, after, peak);
    return true;
}

}  // namespace

BENCHMARK(BM_DirectSign)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_BarePing)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_ServiceSignWork)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(10);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // A soft token with one RSA-2048 key pair (CKA_ID a1).
    BridgeToken token;
    token.ImportRsa("bench", "a1");
    if (!token.ok()) {
        std::fprintf(stderr, "bench_xpc: %s\n", token.error().c_str());
        return 1;
    }
    {
        PrivateBus bus;
        if (!bus.ok()) {
            std::fprintf(stderr, "bench_xpc: %s\n", bus.error().c_str());
            return 1;
        }
        SetBridgeCommandProbe([](const BridgeCommandTrace& t) {
            if (!t.done || t.command != "SIGN") return;
            std::lock_guard<std::mutex> lock(g_traceMutex);
            g_lastDone = t;
        });
        ServiceDelegate delegate;
        xpc::NSXPCListener listener(kHdSmartTokenXPCServiceName, HdSmartTokenXPCInterface());
        listener.setDelegate(&delegate);
        listener.setLimits(BridgeListenerLimits());
        if (!listener.resumeAsync()) {
            std::fprintf(stderr, "bench_xpc: %s\n", listener.error().c_str());
            return 1;
        }
        benchmark::RunSpecifiedBenchmarks();
        listener.invalidate();
        SetBridgeCommandProbe(nullptr);
    }
    if (g_pingMean > 0 && g_workMean > 0) {
        const double busShare = g_rttMean - g_waitMean - g_workMean;
        std::printf("SIGN: round trip %.1f ms, of which fixed waits %.1f ms and the service's own work %.1f us; "
                    "bare round trip to the service %.1f us; direct C_SignInit+C_Sign %.1f us.\n",
                    g_rttMean * 1e3, g_waitMean * 1e3, g_workMean * 1e6, g_pingMean * 1e6, g_directMean * 1e6);
        std::printf("Ratios: service's work / bare round trip %.2f; bus share of a SIGN (round trip - waits - work, "
                    "%.1f us) / bare round trip %.2f; service's work / direct C_Sign %.2f.\n",
                    g_workMean / g_pingMean, busShare * 1e6, busShare / g_pingMean,
                    g_directMean > 0 ? g_workMean / g_directMean : 0.0);
    }
    MemoryUnderFlood();
    benchmark::Shutdown();
    return 0;
}
