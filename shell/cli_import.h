// keydesk --import FILE (--slot ID | --token URI): the import dialog's importers for
// administrators who provision many tokens. The user PIN comes from the
// first line of standard input, a PKCS#12 file's password from the second.
#pragma once

#include <string>
#include <vector>

#include "cli.h"

namespace keydesk::cli {

// The exit status comes from the fixed table of cli_status.h (the
// importer's small result codes keep their numbers).
int RunImportEntry(const std::vector<std::string>& args, Io& io);

}  // namespace keydesk::cli
