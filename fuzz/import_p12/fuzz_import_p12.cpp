// Fuzzes the PKCS#12 reader of the import (password check with and without
// MAC, both bag passes, key and certificate checks). The first input byte
// picks the password: none, empty or "pw".
#include <cstddef>
#include <cstdint>

#include "imppk12.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const char* const kPasswords[] = {nullptr, "", "pw"};
    const char* password = kPasswords[data[0] % 3];
    ReadP12Bytes(data + 1, size - 1, password);
    FreeP12Globals();
    return 0;
}
