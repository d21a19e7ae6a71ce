// Input: any bytes, read as a language file from memory and from a file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "inifile.h"
#include "multilang.h"

namespace {

std::string MemfdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

void CheckOutput(const talvo::IniFile& ini) {
    const std::size_t n = ini.Output(nullptr);
    if (n == 0) return;
    std::vector<char> buf(n + 16, '\x7f');
    const std::size_t m = ini.Output(buf.data());
    if (m != n || buf[n - 1] != '\0' || buf[n] != '\x7f') __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    talvo::IniFile ini;
    ini.Load(text.c_str());  // stops at the first NUL, as a C string does
    CheckOutput(ini);
    if (talvo::IniSection* s = ini.GetSection("strings")) {
        s->GetString(133UL);
        s->GetString("wxID_OK");
    }

    // The file path: the same bytes, NULs included.
    static int fd = memfd_create("fuzz_inifile", 0);
    if (fd >= 0 && ftruncate(fd, 0) == 0 && pwrite(fd, data, size, 0) == static_cast<ssize_t>(size)) {
        talvo::IniFile fromFile;
        fromFile.Load(MemfdPath(fd));
        CheckOutput(fromFile);
    }

    talvo::MultiLanguage ml;
    if (ml.LoadData(text.c_str())) {
        if (ml.UseDefaults() || !ml.IsLoaded()) __builtin_trap();
        ml.GetString(5036UL, "Not find language file!");
        ml.GetNumber("CodePage", 0);
    } else if (!ml.UseDefaults() || ml.IsLoaded() || ml.LanguageName() != "English") {
        __builtin_trap();
    }
    return 0;
}
