// Which PKCS#11 library keydesk and the bridge service load.
#pragma once

#include <cstdlib>

#ifndef KEYDESK_TOKEN_LIBRARY_DEFAULT
#define KEYDESK_TOKEN_LIBRARY_DEFAULT "/usr/local/lib/libmorwen.1.0.0.dylib"
#endif

namespace keydesk {

// The compiled-in path, unless KEYDESK_TOKEN_LIBRARY names another library.
inline const char* TokenLibraryPath() {
    const char* over = std::getenv("KEYDESK_TOKEN_LIBRARY");
    if (over != nullptr && *over != '\0') return over;
    return KEYDESK_TOKEN_LIBRARY_DEFAULT;
}

}  // namespace keydesk
