// Key pair generation and certificate request signing on the soft token:
// keydesk's model (enrol::GenerateKeyPair, enrol::MakeRequest) through the
// module's entry points, `keydesk --keygen` as a program (process start,
// login and generation), and `pkcs11-tool --keypairgen` of the same key.
// Pairs are destroyed between iterations outside the timing.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>

#include "enrol.h"
#include "support/command.h"
#include "support/p11.h"
#include "support/paths.h"
#include "support/simtoken_dir.h"

using namespace keydesk::test;
namespace enrol = keydesk::enrol;

namespace {

// The insert command in Setup is given no PIN, so the login there relies on a new token having
// this one.
const char kPin[] = "123456";

// The token and its logged-in session are shared by the benchmarks here. Members are destroyed in
// reverse order: the session goes before the module it uses, and the module before the token
// directory. A failed step throws, because no benchmark can run without the token.
struct Setup {
    SimTokenDir dir;
    std::unique_ptr<P11Module> module;
    std::unique_ptr<P11Session> session;

    Setup() {
        if (dir.Ctl({"init", "--slots", "1"}).exitCode != 0 ||
            dir.Ctl({"insert", "1", "--new", "--rsa-max", "4096"}).exitCode != 0)
            throw std::runtime_error("simtokenctl failed");
        module = std::make_unique<P11Module>(SimTokenLibraryPath());
        session = std::make_unique<P11Session>(*module, 1);
        if (session->Login(CKU_USER, kPin) != CKR_OK) throw std::runtime_error("login failed");
    }
    // Destroys every key on the token.
    void Empty() {
        // The search runs once, before the first deletion, so the loop walks a finished list of
        // handles. It has no filter, so both halves of a pair are found.
        for (CK_OBJECT_HANDLE h : session->FindObjects()) session->fn()->C_DestroyObject(session->handle(), h);
    }
};

// Built on first use. Each benchmark calls this ahead of its loop, which keeps the cost of
// creating the token and logging in out of the timings.
Setup& S() {
    static Setup s;
    return s;
}

// The benchmark argument is an index into this table: 0 is RSA-2048 and 3 is EC P-384. The
// DenseRange(0, 3) registrations below must be changed along with its length.
const enrol::KeyType kTypes[] = {enrol::KeyType::Rsa2048, enrol::KeyType::Rsa3072, enrol::KeyType::EcP256,
                                 enrol::KeyType::EcP384};

// The index is not checked, so the argument must stay within kTypes.
enrol::KeyType TypeOf(benchmark::State& state) { return kTypes[state.range(0)]; }

// pkcs11-tool's name of the same key.
const char* ToolKeyType(enrol::KeyType t) {
    // There is no default case, so that a compiler with switch warnings can point out a KeyType
    // added without a name here.
    switch (t) {
        case enrol::KeyType::Rsa2048: return "rsa:2048";
        case enrol::KeyType::Rsa3072: return "rsa:3072";
        case enrol::KeyType::Rsa4096: return "rsa:4096";
        case enrol::KeyType::EcP256: return "EC:prime256v1";
        case enrol::KeyType::EcP384: return "EC:secp384r1";
    }
    return "";
}

// Each iteration starts from an empty token, so pairs don't pile up and later generations meet the
// same conditions as the first. RSA generation searches for random primes, so single times can
// vary widely.
void BM_ModelGenerateKeyPair(benchmark::State& state) {
    Setup& s = S();
    enrol::KeyPairRequest req;
    req.type = TypeOf(state);
    req.label = "bench";
    state.SetLabel(enrol::SpecOf(req.type).name);
    for (auto _ : state) {
        state.PauseTiming();
        s.Empty();
        state.ResumeTiming();
        enrol::GeneratedPair pair;
        const enrol::Result r = enrol::GenerateKeyPair(s.module->fn(), s.session->handle(), 1, req, pair);
        if (!r.ok()) state.SkipWithError(enrol::StatusName(r.status));
    }
}

// Times signing alone: the token is cleared of earlier pairs and one new pair is generated before
// the loop starts the clock. Every iteration then signs with that pair, found by pair.id, for the
// same subject.
void BM_ModelSignRequest(benchmark::State& state) {
    Setup& s = S();
    s.Empty();
    enrol::KeyPairRequest req;
    req.type = TypeOf(state);
    req.label = "bench";
    state.SetLabel(enrol::SpecOf(req.type).name);
    enrol::GeneratedPair pair;
    if (!enrol::GenerateKeyPair(s.module->fn(), s.session->handle(), 1, req, pair).ok()) {
        state.SkipWithError("generation failed");
        return;
    }
    enrol::Subject subject;
    subject.commonName = "Bench User";
    subject.organization = "Bench Org";
    subject.sanDns = {"bench.example.org"};
    for (auto _ : state) {
        std::string pem;
        const enrol::Result r = enrol::MakeRequest(s.module->fn(), s.session->handle(), 1, pair.id, subject, pem);
        if (!r.ok()) state.SkipWithError(enrol::StatusName(r.status));
        // Keeps the compiler from discarding the request text, which nothing else reads.
        benchmark::DoNotOptimize(pem);
    }
}

// Turns a non-zero exit of a child program into a benchmark error carrying the command's
// description, so a failed run isn't reported as a fast one.
void Check(const CmdResult& r, benchmark::State& state) {
    if (r.exitCode != 0) state.SkipWithError(Describe(r).c_str());
}

void BM_KeydeskKeygen(benchmark::State& state) {
    Setup& s = S();
    const enrol::KeySpec& spec = enrol::SpecOf(TypeOf(state));
    state.SetLabel(spec.name);
    for (auto _ : state) {
        state.PauseTiming();
        s.Empty();
        state.ResumeTiming();
        // DISPLAY is removed so that the program runs without an X display. The PIN goes in on
        // standard input, ended by a newline, and not as an argument. The child logs in by itself;
        // the session in Setup serves only to empty the token between runs.
        Check(RunCommandWithInput({"env", "-u", "DISPLAY", KEYDESK_PROGRAM, "--keygen", "--slot", "1", "--type",
                                   spec.name, "--label", "bench"},
                                  std::string(kPin) + "\n"),
              state);
    }
}

void BM_Pkcs11ToolKeypairgen(benchmark::State& state) {
    Setup& s = S();
    const enrol::KeyType type = TypeOf(state);
    state.SetLabel(enrol::SpecOf(type).name);
    const std::string lib = SimTokenLibraryPath();
    for (auto _ : state) {
        state.PauseTiming();
        s.Empty();
        state.ResumeTiming();
        // The fixed id, hexadecimal for the two bytes 01 and 02, can be reused in each run because
        // Empty has removed the previous pair.
        Check(RunCommand({"pkcs11-tool", "--module", lib, "--slot", "1", "--login", "--pin", kPin, "--keypairgen",
                          "--key-type", ToolKeyType(type), "--label", "bench", "--id", "0102"}),
              state);
    }
}

// Wall time is used because the program benchmarks work in child processes, whose CPU time this
// process's own clock would miss. DenseRange(0, 3) makes four runs per benchmark, one per entry of
// kTypes, so ten iterations mean 40 generations.
BENCHMARK(BM_ModelGenerateKeyPair)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_ModelSignRequest)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_KeydeskKeygen)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_Pkcs11ToolKeypairgen)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
