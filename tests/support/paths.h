// Where the tests find the built soft token and the other modules they load.
#pragma once

#include <string>

namespace keydesk::test {

// The built soft token module (build/simtoken/libsimtoken.so).
std::string SimTokenLibraryPath();
// The built control tool (build/simtoken/simtokenctl).
std::string SimTokenCtlPath();
// SoftHSM2's module from the Debian package.
std::string SoftHsmLibraryPath();

}  // namespace keydesk::test
