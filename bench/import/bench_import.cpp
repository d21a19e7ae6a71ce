// One PKCS#12 RSA-2048 import (private key, certificate, public key) through
// `keydesk --import`, against writing the same three objects with
// `pkcs11-tool --write-object` (one run per object, as an administrator
// would script it), on the same soft token. Both run as programs; the
// token is emptied between iterations outside the timing.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <stdexcept>

#include "import_testkit.h"
#include "support/command.h"
#include "support/p11.h"
#include "support/paths.h"
#include "support/simtoken_dir.h"

using namespace keydesk::test;

namespace {

const char kPin[] = "123456";

// Prepares the same key and certificate in two forms, one PKCS#12 file for keydesk and three DER
// files for pkcs11-tool, so both sides write the same material. All of it is made once, outside
// the timings.
struct Setup {
    SimTokenDir dir;
    ImportFiles files;
    std::string p12, keyDer, certDer, pubDer, input;
    std::unique_ptr<P11Module> module;

    Setup() {
        if (dir.Ctl({"init", "--slots", "1"}).exitCode != 0 || dir.Ctl({"insert", "1", "--new"}).exitCode != 0)
            throw std::runtime_error("simtokenctl failed");
        std::string key = files.Key("rsa", "rsa:2048");
        std::string cert = files.SelfSigned("user", key, "/CN=Bench User/O=Bench Org");
        p12 = files.P12("user", key, cert, "bench");
        keyDer = files.File("key.der");
        pubDer = files.File("pub.der");
        // Both conversions read the same key file; -pubout makes the second write only the public
        // half.
        ImportFiles::OpenSsl({"pkey", "-in", key, "-outform", "DER", "-out", keyDer});
        ImportFiles::OpenSsl({"pkey", "-in", key, "-pubout", "-outform", "DER", "-out", pubDer});
        certDer = files.ToDer(cert);
        input = files.File("input.txt");
        // Line one is the PIN and line two the word given to files.P12 above, in the order the
        // import reads them. The temporary stream closes at the end of this statement, so the file
        // is complete before a child opens it.
        std::ofstream(input) << kPin << "\nbench\n";
        module = std::make_unique<P11Module>(SimTokenLibraryPath());
    }

    // Opens its own session for each call. The login must come before the search, since PKCS#11
    // hides private objects from a session that isn't logged in.
    void Empty() {
        P11Session s(*module, 1);
        s.Login(CKU_USER, kPin);
        for (CK_OBJECT_HANDLE h : s.FindObjects()) s.fn()->C_DestroyObject(s.handle(), h);
    }
};

Setup& S() {
    static Setup s;
    return s;
}

void Check(const CmdResult& r, benchmark::State& state) {
    if (r.exitCode != 0) state.SkipWithError(Describe(r).c_str());
}

void BM_KeydeskImportP12(benchmark::State& state) {
    Setup& s = S();
    for (auto _ : state) {
        state.PauseTiming();
        s.Empty();
        state.ResumeTiming();
        // The shell takes s.input as $1, shifts it away and replaces itself with the remaining
        // words, reading standard input from that file. The second "sh" only fills $0.
        // XDG_STATE_HOME points into the test files, which keeps the user's own state directory
        // out of the run.
        Check(RunCommand({"sh", "-c", "f=$1; shift; exec \"$@\" < \"$f\"", "sh", s.input, "env", "-u", "DISPLAY",
                          "XDG_STATE_HOME=" + s.files.File("state"), KEYDESK_PROGRAM, "--import", s.p12, "--slot",
                          "1"}),
              state);
    }
}

// One iteration covers three process starts and three logins, against one of each for the import.
// Only the emptying is left out of the time.
void BM_Pkcs11ToolWriteObjects(benchmark::State& state) {
    Setup& s = S();
    const std::string lib = SimTokenLibraryPath();
    for (auto _ : state) {
        state.PauseTiming();
        s.Empty();
        state.ResumeTiming();
        for (const auto& [file, type] : {std::pair{s.keyDer, "privkey"}, {s.certDer, "cert"}, {s.pubDer, "pubkey"}}) {
            // The three objects share one id and label, which is how PKCS#11 programs match a key
            // with its certificate.
            Check(RunCommand({"pkcs11-tool", "--module", lib, "--slot", "1", "--login", "--pin", kPin,
                              "--write-object", file, "--type", type, "--id", "0102", "--label", "Bench"}),
                  state);
        }
    }
}

// Wall time, since the work is done in child processes. Twenty iterations mean 20 imports here and
// 60 pkcs11-tool runs below.
BENCHMARK(BM_KeydeskImportP12)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_Pkcs11ToolWriteObjects)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
