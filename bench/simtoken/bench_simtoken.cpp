// Benchmarks of the soft token against the same work done by raw OpenSSL and
// by SoftHSM2 (a private token directory), in one run:
//   Sign/*: RSA-2048 PKCS#1 v1.5 with SHA-256 over 32 bytes (C_SignInit + C_Sign).
//   Find/*: C_FindObjectsInit({CKA_ID}) + C_FindObjects + C_FindObjectsFinal
//           on a token holding 1000 certificates with distinct IDs.
//   Login/SimToken: C_Login + C_Logout of the user (the PIN's memory-hard
//           derivation), for the time a login takes.
// The closing lines give the ratios and the goals: signing at least 0.97x raw
// OpenSSL's throughput; finding at least 10x faster than SoftHSM2.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>

#include "support/command.h"
#include "support/p11.h"
#include "support/paths.h"
#include "support/simtoken_dir.h"
#include "support/softhsm_token.h"
#include "support/test_certs.h"

using namespace keydesk::test;

namespace {

// Gives two PKCS#11 tokens the same RSA key and the same certificates, times single operations on
// them and on OpenSSL directly, and prints ratios of the medians. SetUpWorld builds a World and
// publishes it through the global `world` only when it is complete; the benchmarks take their
// sessions and handles from there. RatioReporter passes results on to the console and keeps the
// times that main looks up by function name, so renaming a benchmark means changing main too.
// Set-up failures throw and end the run with status 1, while a failed operation skips its own
// benchmark. `world` must outlive the run and is deleted at the end.
constexpr int kObjects = 1000;
const std::string kUserPin = "735190";
const std::string kSoPin = "96281234";

// Everything the benchmarks share. The destructor closes sessions before the modules whose
// functions they call, and only then do the remaining members, the token directories among them,
// go. It also works on a half-built World, since resetting an empty unique_ptr and
// EVP_PKEY_free(nullptr) do nothing.
struct World {
    std::unique_ptr<SimTokenDir> simDir;
    std::unique_ptr<SoftHsmToken> hsm;
    std::unique_ptr<TestCerts> certs;
    KeyFiles key;
    EVP_PKEY* pkey = nullptr;
    std::unique_ptr<P11Module> sim, soft;
    std::unique_ptr<P11Session> simSign, simFind, softSign;
    CK_OBJECT_HANDLE simKey = 0, softKey = 0;
    CK_SLOT_ID softSlot = 0;
    ~World() {
        simSign.reset();
        simFind.reset();
        softSign.reset();
        sim.reset();
        soft.reset();
        EVP_PKEY_free(pkey);
    }
};
// Null until SetUpWorld has succeeded; owned here and deleted by main.
World* world = nullptr;

// High byte first, always two bytes: 300 gives 41 2C and the last index, 999, gives 43 E7. The
// signing key's ID is the single byte 01, so a search for one of these cannot match the key that
// shares the SoftHSM2 token.
Bytes IdOf(int i) { return Bytes{static_cast<uint8_t>(0x40 + (i >> 8)), static_cast<uint8_t>(i & 0xFF)}; }

// Throws, so that the World under construction is destroyed on the way to main. It serves set-up
// only; the benchmark loops report through SkipWithError.
void Check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

// Returns one key component as unsigned big-endian bytes without leading zeros, the form PKCS#11
// expects for big integers; an exponent of 65537 becomes 01 00 01. OpenSSL allocates the number
// because bn starts as null, so it is freed here, and wiped as well because several of the
// components are private.
Bytes Param(EVP_PKEY* k, const char* name) {
    BIGNUM* bn = nullptr;
    Check(EVP_PKEY_get_bn_param(k, name, &bn) == 1, std::string("key parameter ") + name);
    Bytes b(BN_num_bytes(bn));
    BN_bn2bin(bn, b.data());
    BN_clear_free(bn);
    return b;
}

Bytes SubjectOf(const Bytes& der) {
    // d2i_X509 moves the pointer it is given, so it gets a copy and not the vector's own.
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    Check(x != nullptr, "certificate parse");
    unsigned char* out = nullptr;
    // With out null, i2d_X509_NAME allocates the buffer itself. The encoding does not depend on
    // the certificate, which can be freed at once; the buffer is released after the copy.
    int n = i2d_X509_NAME(X509_get_subject_name(x), &out);
    X509_free(x);
    Check(n > 0, "certificate subject");
    Bytes subject(out, out + n);
    OPENSSL_free(out);
    return subject;
}

// The same certificate under many IDs and labels.
void FillWithCertificates(P11Session& s, const Bytes& der) {
    // Parsed once, as the subject is the same for all the certificates.
    const Bytes subject = SubjectOf(der);
    for (int i = 0; i < kObjects; ++i) {
        AttributeTemplate t;
        t.AddULong(CKA_CLASS, CKO_CERTIFICATE)
            .AddULong(CKA_CERTIFICATE_TYPE, CKC_X_509)
            .AddBool(CKA_TOKEN, true)
            .AddBytes(CKA_SUBJECT, subject)
            .AddString(CKA_LABEL, "cert " + std::to_string(i))
            .AddBytes(CKA_ID, IdOf(i))
            .AddBytes(CKA_VALUE, der);
        CK_OBJECT_HANDLE h;
        CK_RV rv = s.CreateObject(t, &h);
        Check(rv == CKR_OK, "creating certificate " + std::to_string(i) + ": " + RvName(rv));
    }
}

// Works on a local unique_ptr, so any failed Check cleans up what exists so far and leaves `world`
// null.
void SetUpWorld() {
    auto w = std::make_unique<World>();
    w->simDir = std::make_unique<SimTokenDir>();
    w->hsm = std::make_unique<SoftHsmToken>("bench", kSoPin, kUserPin);
    Check(w->hsm->ok(), "SoftHSM2 token: " + w->hsm->error());
    w->certs = std::make_unique<TestCerts>();
    w->key = w->certs->MakeRsa("bench", "Benchmark Key");
    // The PKCS#12 file carries the key into the soft token; the PEM file of the same key feeds
    // OpenSSL and SoftHSM2 further down, so all three sign with one key.
    const std::string p12 = w->certs->MakeP12(w->key, "bench", "pw");
    const Bytes der = TestCerts::ReadFile(w->key.certDer);

    // The soft token: slot 1 signs, slot 2 holds the 1000 certificates.
    for (auto args : std::vector<std::vector<std::string>>{
             {"init", "--slots", "2"},
             {"insert", "1", "--new", "--label", "sign", "--user-pin", kUserPin, "--so-pin", kSoPin},
             {"insert", "2", "--new", "--label", "find", "--user-pin", kUserPin, "--so-pin", kSoPin,
              "--public-memory", "100000000"},
             {"import", "1", "--pin", kUserPin, "--p12", p12, "--password", "pw", "--id", "01", "--label", "bench"}}) {
        CmdResult r = RunSimTokenCtl(args);
        if (r.exitCode != 0 && args.size() > 10) {
            // A tool without the memory option: try with the default memory.
            args.resize(args.size() - 2);
            r = RunSimTokenCtl(args);
        }
        Check(r.exitCode == 0, "simtokenctl " + args[0] + ": " + Describe(r));
    }
    w->sim = std::make_unique<P11Module>(SimTokenLibraryPath());
    Check(w->sim->ok(), "simtoken: " + w->sim->error());
    w->simSign = std::make_unique<P11Session>(*w->sim, 1);
    Check(w->simSign->ok() && w->simSign->Login(CKU_USER, kUserPin) == CKR_OK, "simtoken login");
    // The search comes after the login because private objects are hidden from a session without
    // one. Exactly one key must come back, or the handle would be ambiguous.
    auto keys = w->simSign->FindObjects(AttributeTemplate().AddULong(CKA_CLASS, CKO_PRIVATE_KEY));
    Check(keys.size() == 1, "simtoken private key");
    w->simKey = keys[0];
    // Left without a login: the certificates are public, and BM_Login_SimToken needs a session
    // that is logged out at its start. Being on slot 2, its logins and logouts do not touch the
    // signing session on slot 1.
    w->simFind = std::make_unique<P11Session>(*w->sim, 2);
    Check(w->simFind->ok(), "simtoken find session");
    FillWithCertificates(*w->simFind, der);

    // SoftHSM2: the same key, written as its components, and the same 1000 certificates.
    FILE* f = std::fopen(w->key.keyPem.c_str(), "r");
    Check(f != nullptr, "key file");
    // Used twice: as the key of BM_Sign_OpenSSL and as the source of the components given to
    // SoftHSM2.
    w->pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    Check(w->pkey != nullptr, "key file parse");
    w->soft = std::make_unique<P11Module>(SoftHsmLibraryPath());
    Check(w->soft->ok(), "softhsm2: " + w->soft->error());
    w->softSlot = w->hsm->slot();
    // This one session, logged in, serves both the signing and the finding benchmark of SoftHSM2.
    w->softSign = std::make_unique<P11Session>(*w->soft, w->softSlot);
    Check(w->softSign->ok() && w->softSign->Login(CKU_USER, kUserPin) == CKR_OK, "softhsm2 login");
    // Besides n, e and d the template carries the two primes, the two reduced exponents and the
    // coefficient, so the token has what it needs for the faster Chinese remainder computation.
    // CKA_SIGN permits C_SignInit with the key.
    AttributeTemplate priv;
    priv.AddULong(CKA_CLASS, CKO_PRIVATE_KEY)
        .AddULong(CKA_KEY_TYPE, CKK_RSA)
        .AddBool(CKA_TOKEN, true)
        .AddBool(CKA_PRIVATE, true)
        .AddBool(CKA_SENSITIVE, true)
        .AddBool(CKA_SIGN, true)
        .AddBytes(CKA_ID, Bytes{0x01})
        .AddBytes(CKA_MODULUS, Param(w->pkey, OSSL_PKEY_PARAM_RSA_N))
        .AddBytes(CKA_PUBLIC_EXPONENT, Param(w->pkey, OSSL_PKEY_PARAM_RSA_E))
        .AddBytes(CKA_PRIVATE_EXPONENT, Param(w->pkey, OSSL_PKEY_PARAM_RSA_D))
        .AddBytes(CKA_PRIME_1, Param(w->pkey, OSSL_PKEY_PARAM_RSA_FACTOR1))
        .AddBytes(CKA_PRIME_2, Param(w->pkey, OSSL_PKEY_PARAM_RSA_FACTOR2))
        .AddBytes(CKA_EXPONENT_1, Param(w->pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1))
        .AddBytes(CKA_EXPONENT_2, Param(w->pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2))
        .AddBytes(CKA_COEFFICIENT, Param(w->pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
    CK_RV rv = w->softSign->CreateObject(priv, &w->softKey);
    Check(rv == CKR_OK, "softhsm2 key: " + RvName(rv));
    FillWithCertificates(*w->softSign, der);
    // From here the global owns the World; nothing after this point can throw.
    world = w.release();
}

// With SHA-256's padding, 32 bytes still fit one 64-byte block, so the hash adds little to the RSA
// operation being compared.
const Bytes kData(32, 0x5A);

// Calls the module's function table directly, so the two tokens run identical code here. The input
// is copied because C_Sign takes a non-const pointer, and 256 bytes is the signature size of a
// 2048-bit key.
void SignThroughToken(benchmark::State& state, const P11Session& s, CK_OBJECT_HANDLE key) {
    Bytes data = kData, sig(256);
    CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
    for (auto _ : state) {
        // Reset on each pass, as C_Sign reads it as the buffer's size and overwrites it with the
        // signature's length.
        CK_ULONG len = sig.size();
        CK_RV rv = s.fn()->C_SignInit(s.handle(), &mech, key);
        // A successful C_Sign ends the operation, which is why each signature needs its own
        // C_SignInit.
        if (rv == CKR_OK) rv = s.fn()->C_Sign(s.handle(), data.data(), data.size(), sig.data(), &len);
        if (rv != CKR_OK) {
            state.SkipWithError(("C_Sign: " + RvName(rv)).c_str());
            break;
        }
        benchmark::DoNotOptimize(sig.data());
    }
    state.counters["signs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Sign_OpenSSL(benchmark::State& state) {
    Bytes sig(256);
    for (auto _ : state) {
        // A new context for each signature puts the set-up cost inside the measurement, as
        // C_SignInit is for the tokens. No padding is set because PKCS#1 v1.5 is the default for
        // RSA keys.
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        size_t len = sig.size();
        bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, world->pkey) == 1 &&
                  EVP_DigestSign(ctx, sig.data(), &len, kData.data(), kData.size()) == 1;
        EVP_MD_CTX_free(ctx);
        if (!ok) {
            state.SkipWithError("EVP_DigestSign failed");
            break;
        }
        benchmark::DoNotOptimize(sig.data());
    }
    state.counters["signs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
void BM_Sign_SimToken(benchmark::State& state) { SignThroughToken(state, *world->simSign, world->simKey); }
void BM_Sign_SoftHSM2(benchmark::State& state) { SignThroughToken(state, *world->softSign, world->softKey); }

void FindThroughToken(benchmark::State& state, const P11Session& s) {
    int i = 0;
    for (auto _ : state) {
        Bytes id = IdOf((i * 7919) % kObjects);  // spread over the whole set
        ++i;
        CK_ATTRIBUTE t{CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())};
        // Room for more than the one expected match, so a second object under the same ID shows up
        // as n = 2 and is not silently cut off.
        CK_OBJECT_HANDLE found[4];
        CK_ULONG n = 0;
        CK_RV rv = s.fn()->C_FindObjectsInit(s.handle(), &t, 1);
        if (rv == CKR_OK) rv = s.fn()->C_FindObjects(s.handle(), found, 4, &n);
        // Called even after a failed search, so that no search stays active on the session. Its
        // result is kept apart, leaving the first error in rv for the message.
        CK_RV fin = s.fn()->C_FindObjectsFinal(s.handle());
        if (rv != CKR_OK || fin != CKR_OK || n != 1) {
            state.SkipWithError(("find by CKA_ID: " + RvName(rv) + ", found " + std::to_string(n)).c_str());
            break;
        }
    }
}
void BM_Find_SimToken(benchmark::State& state) { FindThroughToken(state, *world->simFind); }

// The cost of one call through the module that does no work of its own: the
// part of C_SignInit + C_Sign that is not the signature.
void BM_Call_SimToken(benchmark::State& state) {
    const P11Session& s = *world->simSign;
    for (auto _ : state) {
        CK_SESSION_INFO info;
        CK_RV rv = s.fn()->C_GetSessionInfo(s.handle(), &info);
        if (rv != CKR_OK) {
            state.SkipWithError("C_GetSessionInfo failed");
            break;
        }
        benchmark::DoNotOptimize(info.state);
    }
}
void BM_Find_SoftHSM2(benchmark::State& state) { FindThroughToken(state, *world->softSign); }

// A user login and logout on the token of the find session (its objects are public).
void BM_Login_SimToken(benchmark::State& state) {
    const P11Session& s = *world->simFind;
    for (auto _ : state) {
        CK_RV rv = s.fn()->C_Login(s.handle(), CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin.data())),
                                   kUserPin.size());
        // The logout is part of the cycle: without it the next C_Login would fail because the user
        // is already logged in.
        if (rv == CKR_OK) rv = s.fn()->C_Logout(s.handle());
        if (rv != CKR_OK) {
            state.SkipWithError(("C_Login: " + RvName(rv)).c_str());
            break;
        }
    }
}

// Keeps the median (or only) real time per iteration of every benchmark.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            // Failed runs have no usable time, and zero iterations would divide by zero below.
            if (r.error_occurred || r.iterations == 0) continue;
            // The function name alone is the key; the full name would carry suffixes such as
            // "/repeats:3", and main's lookups would miss.
            const std::string name = r.run_name.function_name;
            const double iters = static_cast<double>(r.iterations);
            // The library reports totals in seconds for the whole run: 0.6 s over 1000 iterations
            // is stored as 0.0006.
            const Times t{r.real_accumulated_time / iters, r.cpu_accumulated_time / iters};
            if (r.run_type == Run::RT_Aggregate) {
                // Of the aggregates only the median is kept; mean and deviation still reach the
                // console through the base class.
                if (r.aggregate_name == "median") median_[name] = t;
            } else {
                last_[name] = t;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    struct Times {
        double real = 0, cpu = 0;  // seconds per iteration
    };
    // Prefers the median and falls back on the last plain run. A benchmark that was filtered out
    // or failed gives zeros, which main takes as "not measured".
    Times Get(const std::string& name) const {
        auto m = median_.find(name);
        if (m != median_.end()) return m->second;
        auto l = last_.find(name);
        return l != last_.end() ? l->second : Times{};
    }

private:
    std::map<std::string, Times> median_, last_;
};

}  // namespace

// With three repetitions the median is the middle run, so one disturbed run cannot move it far.
BENCHMARK(BM_Sign_OpenSSL)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sign_SimToken)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sign_SoftHSM2)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Find_SimToken)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Find_SoftHSM2)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Call_SimToken)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
// The count is fixed because a login is slow by design: 5 iterations in each of 3 repetitions make
// 15 logins.
BENCHMARK(BM_Login_SimToken)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // Removes the library's own flags from argv; whatever is left is refused on the next line,
    // before the costly set-up starts.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    try {
        SetUpWorld();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_simtoken: set-up failed: %s\n", e.what());
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    using T = RatioReporter::Times;
    const T ossl = reporter.Get("BM_Sign_OpenSSL"), simSign = reporter.Get("BM_Sign_SimToken"),
            hsmSign = reporter.Get("BM_Sign_SoftHSM2"), simFind = reporter.Get("BM_Find_SimToken"),
            hsmFind = reporter.Get("BM_Find_SoftHSM2"), call = reporter.Get("BM_Call_SimToken"),
            login = reporter.Get("BM_Login_SimToken");
    // Throughput is the inverse of time, so the reference time goes first: 600 us for OpenSSL
    // against 612 us for the token gives 0.980x, above the goal of 0.97x. A missing time on either
    // side gives 0 instead of a division by zero.
    auto ratio = [](double a, double b) { return a > 0 && b > 0 ? a / b : 0.0; };
    std::printf("\n== Ratios (medians; wall-clock time, and CPU time in brackets) ==\n");
    if (ossl.real > 0 && simSign.real > 0) {
        // Wall-clock time decides the goal; CPU time is consulted only when that misses.
        const double real = ratio(ossl.real, simSign.real), cpu = ratio(ossl.cpu, simSign.cpu);
        std::printf("signing  simtoken / raw OpenSSL throughput: %.3fx [%.3fx]  (goal >= 0.97x: %s)\n", real, cpu,
                    real >= 0.97 ? "met" : (cpu >= 0.97 ? "met in CPU time only" : "MISSED"));
    }
    if (hsmSign.real > 0 && simSign.real > 0)
        std::printf("signing  simtoken / SoftHSM2 throughput:    %.3fx [%.3fx]\n", ratio(hsmSign.real, simSign.real),
                    ratio(hsmSign.cpu, simSign.cpu));
    if (hsmFind.real > 0 && simFind.real > 0) {
        // Here the larger figure is the better one: 50 us against 4 us prints as 12.5x.
        const double real = ratio(hsmFind.real, simFind.real), cpu = ratio(hsmFind.cpu, simFind.cpu);
        std::printf("finding  simtoken speed-up over SoftHSM2:   %.1fx [%.1fx]  (goal >= 10x: %s)\n", real, cpu,
                    real >= 10 ? "met" : "MISSED");
    }
    // Printed in every case; a benchmark without a time appears as 0.0.
    std::printf("per operation (us): sign OpenSSL %.1f [%.1f], simtoken %.1f [%.1f], SoftHSM2 %.1f [%.1f]; "
                "find simtoken %.2f [%.2f], SoftHSM2 %.1f [%.1f]; one simtoken call %.2f [%.2f]\n",
                ossl.real * 1e6, ossl.cpu * 1e6, simSign.real * 1e6, simSign.cpu * 1e6, hsmSign.real * 1e6,
                hsmSign.cpu * 1e6, simFind.real * 1e6, simFind.cpu * 1e6, hsmFind.real * 1e6, hsmFind.cpu * 1e6,
                call.real * 1e6, call.cpu * 1e6);
    if (login.real > 0)
        std::printf("login    simtoken C_Login + C_Logout: %.1f ms [%.1f ms]\n", login.real * 1e3, login.cpu * 1e3);
    // After the last use of its sessions, so that they and the modules are closed before the
    // process ends.
    delete world;
    benchmark::Shutdown();
    return 0;
}
