// keydesk's command line: entries for scripts and for administrators without
// a display. They run before any window, take no single-instance lock and
// use the same model code as the window. Each entry is one row of a table.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "cli_status.h"
#include "pkcs11.h"
#include "secure_buffer.h"
#include "token_uri.h"

class CMgr_Slot;

namespace keydesk::cli {

// Where an entry reads and writes; the program passes the standard streams.
struct Io {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
};

struct Entry {
    const char* option;  // e.g. "--list"
    // The arguments after removing the option itself; the exit status, one
    // of ExitStatus (cli_status.h) through ExitCode.
    int (*run)(const std::vector<std::string>& args, Io& io);
    const char* usage;   // one line, after "keydesk "
};

// The table of entries.
const std::vector<Entry>& Entries();

// If an argument names an entry, runs it and returns true with its exit
// status; false leaves the arguments to the window.
bool Dispatch(int argc, char** argv, Io& io, int& exitCode);

// Takes "--module PATH" (for every entry and for the window) out of argv and
// hands PATH to the binding. False when --module has no value or comes twice.
bool TakeModuleOption(int& argc, char** argv);

// Which token an entry works on: --slot ID or --token URI (RFC 7512).
struct SlotChoice {
    bool haveSlot = false;
    unsigned long slot = 0;
    bool haveToken = false;
    TokenUri token;
    bool any() const { return haveSlot || haveToken; }
};
// When args[i] is --slot or --token, takes it and its value (i moves to the
// value) and returns true; *bad is set for a wrong value or a second choice.
bool TakeSlotOption(const std::vector<std::string>& args, std::size_t& i, SlotChoice& choice, bool& bad);
// After BindLibrary: the slot the choice names. False, the reason printed,
// when no token or more than one token matches the URI.
bool ResolveSlotChoice(const SlotChoice& choice, Io& io, CK_SLOT_ID& slot);
// Binds the library and answers the chosen slot, which holds a token the
// library can read; else null, the failure printed and its exit status in
// `status` ("Token is removed!" 6, "<Card not recognized>" 14 and so on).
CMgr_Slot* ReadySlot(const SlotChoice& choice, Io& io, CK_SLOT_ID& slotId, int& status);

// Entries' shared steps.
// Loads the user's language (the settings file in the language directory
// beside the program, not in the caller's folder), if any.
void LoadLanguage();
// Text from a token or a file as one printable line in the terminal: C0 and
// C1 control characters, invalid UTF-8 and bidirectional formatting
// characters become "?".
std::string Printable(const std::string& text);
// Binds the token library and enumerates the slots; false (message printed)
// when the library cannot be loaded.
bool BindLibrary(Io& io);
// Prints `text` (a message of the window) to the error stream; returns
// the exit code of status.
int Fail(Io& io, ExitStatus status, const std::string& text);
// The same for a PKCS#11 value the token answered: the text, then the value
// in hexadecimal with its name; the status is StatusOfTokenValue(rv).
int FailToken(Io& io, CK_RV rv, const std::string& text);
// After a refused user login on a library without the maker's vendor table:
// the window's message about the PIN, from the token's flags, on the line
// after the failure. Nothing with the maker's library.
void PrintPinMessage(Io& io, CK_RV rv, CK_SLOT_ID slotId);
// Prints the usage of every entry to the error stream; returns the exit code
// of ExitStatus::Usage.
int Usage(Io& io);

// One line of the input into a self-wiping string, without echo when the
// input is a terminal. False at the end of the input.
bool ReadSecretLine(Io& io, SecureString& line);

}  // namespace keydesk::cli
