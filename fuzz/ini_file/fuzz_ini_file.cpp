// Input: any bytes, read as an INI file; written back and read again.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "ini_file.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // ReadFile reports a bad first byte on standard output; keep the run quiet.
    if (!std::freopen("/dev/null", "w", stdout)) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int in = memfd_create("fuzz_ini_in", 0);
    static int out = memfd_create("fuzz_ini_out", 0);
    if (in < 0 || out < 0) return 0;
    if (ftruncate(in, 0) != 0 || pwrite(in, data, size, 0) != static_cast<ssize_t>(size)) return 0;

    CIniFile ini("/proc/self/fd/" + std::to_string(in));
    const bool ok = ini.ReadFile();
    if (ini.keys.size() != ini.names.size()) __builtin_trap();
    for (unsigned long k = 0; k < ini.NumKeys(); ++k) {
        for (unsigned long v = 0; v < ini.NumValues(k); ++v) {
            const std::string name = ini.ValueName(k, v);
            ini.GetValue(ini.KeyName(k), name, "d");
            ini.GetValueI(ini.KeyName(k), name, 7);
            ini.GetValueF(ini.KeyName(k), name, 1.5);
        }
        const unsigned long firstComment = 0;
        ini.KeyComment(k, firstComment);
    }
    ini.GetValue("settings", "Language", "");

    if (ok) {
        // What was read is written and read again: the same sections in the
        // same order, each with the same value names and values.
        ini.path = "/proc/self/fd/" + std::to_string(out);
        if (ftruncate(out, 0) != 0 || !ini.WriteFile()) return 0;
        CIniFile again(ini.path);
        if (!again.ReadFile()) __builtin_trap();
        if (again.NumKeys() != ini.NumKeys()) __builtin_trap();
        for (unsigned long k = 0; k < ini.NumKeys(); ++k) {
            if (again.KeyName(k) != ini.KeyName(k)) __builtin_trap();
            if (again.NumValues(k) != ini.NumValues(k)) __builtin_trap();
            for (unsigned long v = 0; v < ini.NumValues(k); ++v) {
                if (again.ValueName(k, v) != ini.ValueName(k, v)) __builtin_trap();
                if (again.GetValue(k, v) != ini.GetValue(k, v)) __builtin_trap();
            }
        }
    }
    return 0;
}
