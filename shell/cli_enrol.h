// keydesk --keygen, --csr and --show-cert: key pairs made on the token,
// certificate requests it signs, and a certificate's details, from the
// command line. The same model code as the object panel's dialogs; the user
// PIN comes from the first line of standard input.
#pragma once

#include <string>
#include <vector>

#include "cli.h"

namespace keydesk::cli {

int RunKeygenEntry(const std::vector<std::string>& args, Io& io);
int RunCsrEntry(const std::vector<std::string>& args, Io& io);
int RunShowCertEntry(const std::vector<std::string>& args, Io& io);

}  // namespace keydesk::cli
