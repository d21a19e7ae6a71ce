/*
 * Gives the tests the paths they load: the soft token's come from build macros, SoftHSM2's is
 * Debian's fixed install location.
 */
#include "support/paths.h"

#ifndef KEYDESK_TEST_SIMTOKEN_LIBRARY
#error "KEYDESK_TEST_SIMTOKEN_LIBRARY must be set by the build"
#endif

namespace keydesk::test {

std::string SimTokenLibraryPath() { return KEYDESK_TEST_SIMTOKEN_LIBRARY; }
std::string SimTokenCtlPath() { return KEYDESK_TEST_SIMTOKENCTL; }
std::string SoftHsmLibraryPath() { return "/usr/lib/softhsm/libsofthsm2.so"; }

}  // namespace keydesk::test
