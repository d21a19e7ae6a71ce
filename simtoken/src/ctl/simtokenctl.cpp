// simtokenctl: prepares and drives the soft token's state (slots, tokens,
// sensor touches, faults, callbacks) in the database the module reads.
#include <cstring>
#include <iostream>
#include <set>

#include "commands.h"
#include "store/store.h"

namespace {

// Turns one command line into one call of a Cmd function and passes its result on as the exit
// status. main first sorts the arguments into options, keyed by their names with the dashes, and
// positional words, then runs ReadSecrets on the result, and only then compares the command name.
// The parsing is the same for all commands, and kFlags alone decides which options stand without a
// value. The usage text is one raw string that ends at the first closing parenthesis directly
// followed by a double quote, so that pair must not occur inside it.
const char* kHelp = R"(usage: simtokenctl COMMAND [ARGUMENTS]

Drives the soft token simtoken (libsimtoken.so). Every process that loads the
module sees the changes at once.

State: the directory SIMTOKEN_DIR, else $XDG_DATA_HOME/keydesk/simtoken, else
~/.local/share/keydesk/simtoken (directory 0700, database 0600).

Commands:
  init --slots N        fresh state with N empty reader slots, IDs 1 to N
  insert SLOT [--new] [TOKEN OPTIONS]
                        puts back the token last removed from SLOT or, with
                        --new or when there is none, a new initialised token
                        (the options apply to a new token only); with --new
                        a token already in SLOT is taken out first
  remove SLOT           takes the token out; its data stays with it
  import SLOT --pin PIN (--p12 FILE --password PW | --cert FILE [--key FILE])
         [--label TEXT] [--id HEX]
                        writes a key pair and its certificate, or a certificate
                        alone (PEM or DER, RSA or EC; PKCS#12 also with legacy
                        ciphers). The user PIN is checked and counts tries.
                        Default label: the certificate's common name; default
                        ID: 20 bytes derived from the public key.
  demo                  resets the state to the demo set: slot 1 "Demo Token"
                        with RSA-2048 and EC P-256 key pairs and certificates
                        (IDs 01 and 02), slot 2 "Demo Fingerprint", model
                        Fendrel5500 with finger 0 enrolled, slot 3 empty;
                        prints the demo PINs (the defaults below)
  touch SLOT [FINGER|wrong]
                        puts one touch on the token's sensor: finger ID 0-255,
                        a wrong finger, or by default the lowest enrolled finger
  expire SLOT           makes the user login time-out of SLOT run out now
  callback SLOT CODE    makes every process that loaded the module call its
                        host's ProcessCallBack(SLOT, &CODE)
  fail SLOT CALL[:CLASS] CKR
                        the next CALL on SLOT (in any process) answers CKR.
                        CALL: C_CreateObject (CLASS cert, pubkey, privkey,
                        data, secretkey, a CKO_ name or a number), C_Login,
                        C_GetTokenInfo,
                        C_OpenSession, C_GetSlotInfo, C_InitToken, C_InitPIN,
                        C_SetPIN, C_DestroyObject, C_FindObjectsInit,
                        C_GetAttributeValue, C_SetAttributeValue, C_SignInit,
                        C_Sign, C_VerifyInit, C_GenerateKeyPair, C_CopyObject,
                        C_EncryptInit, C_Encrypt, C_DecryptInit, C_Decrypt.
                        CKR: a name such as CKR_DEVICE_MEMORY or a number
                        (decimal or 0x hexadecimal)
  status                slots, tokens, PIN counters and objects, one record a
                        line; exit status 1 when no state exists. Never shows
                        a PIN.

PINs and passwords: other users can read a command line in the process
list, so outside tests and demos give them on standard input or through a
descriptor instead. Every option that takes one has two more forms:
  --user-pin-stdin, --so-pin-stdin, --pin-stdin, --password-stdin
                        read the value as one line of standard input; given
                        together, one line each in this order
  --user-pin-fd N, --so-pin-fd N, --pin-fd N, --password-fd N
                        read the value as one line from descriptor N

Token options of insert (defaults in brackets):
  --label TEXT          token label, up to 32 bytes ["simtoken"]
  --model TEXT          model field, up to 16 bytes ["SimToken";
                        "Fendrel5500" with --fingerprint]
  --model-pad zero|blank
                        fill of the rest of the model field [blank; zero with
                        --fingerprint]
  --serial TEXT         serial number, up to 16 characters [random hex]
  --user-pin PIN        user PIN ["123456"]
  --so-pin PIN          SO PIN ["12345678"]
  --min-pin N           shortest PIN [4]
  --max-pin N           longest PIN [16]
  --user-tries N        user PIN tries before it locks, 1-255 [10]
  --so-tries N          SO PIN tries before it locks, 1-255 [10]
  --public-memory BYTES public object memory [4194304]
  --private-memory BYTES
                        private object memory [4194304]
  --rsa-min BITS        smallest RSA key the token accepts [1024]
  --rsa-max BITS        largest RSA key the token accepts [2048]
  --fingerprint         the token has a fingerprint sensor
  --fingers LIST        finger IDs enrolled from the start, e.g. 0,3 [none]

Exit status: 0 done, 1 failed, 2 wrong use.
)";

// Options that take no value.
const std::set<std::string> kFlags = {"--new", "--fingerprint", "--user-pin-stdin", "--so-pin-stdin",
                                      "--pin-stdin", "--password-stdin"};

}  // namespace

int main(int argc, char** argv) {
    // Usage shown because the command is absent goes to standard error with status 2. Usage that
    // was asked for goes to standard output with status 0, so it can be piped.
    if (argc < 2) {
        std::cerr << kHelp;
        return 2;
    }
    std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        std::cout << kHelp;
        return 0;
    }
    simtoken::ctl::Args a;
    // Starts at 2, since argv[0] is the program and argv[1] the command. For example, "insert 1
    // --new --label X" gives positional {"1"} and options {"--new": "", "--label": "X"}.
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        // Help wins over the command wherever the loop meets it, and nothing has run yet. After an
        // option that takes a value it is not met: in "--label --help" the second word is consumed
        // as the label. The short form -h counts only in place of the command; here it becomes a
        // positional word.
        if (arg == "--help") {
            std::cout << kHelp;
            return 0;
        }
        // rfind with position 0 tests for the prefix without searching further. The size test
        // leaves a bare "--" among the positional words, and so is a word with a single dash, such
        // as "-1".
        if (arg.rfind("--", 0) == 0 && arg.size() > 2) {
            auto eq = arg.find('=');
            if (eq != std::string::npos) {
                // The split is at the first equals sign, so "--label=a=b" stores "a=b" and
                // "--label=" stores an empty value. A repeated option overwrites the earlier
                // value, so the last one counts.
                a.options[arg.substr(0, eq)] = arg.substr(eq + 1);
            } else if (kFlags.count(arg)) {
                // The key's presence is the signal here, as the value is empty. A new option
                // without a value must be added to kFlags, or the next branch takes the following
                // argument as its value.
                a.options[arg] = "";
            } else if (i + 1 < argc) {
                // The increment skips the value in the loop. It is taken as it stands, even when
                // it begins with dashes.
                a.options[arg] = argv[++i];
            } else {
                std::cerr << "simtokenctl: " << arg << " needs a value\n";
                return 2;
            }
        } else {
            a.positional.push_back(arg);
        }
    }
    using namespace simtoken::ctl;
    std::string err;
    // Runs before the command is looked up, so a failure here ends the program with status 2
    // before a Cmd function has run.
    if (!ReadSecrets(a, err)) {
        std::cerr << "simtokenctl: " << err << " (see simtokenctl --help)\n";
        return 2;
    }
    // Each Cmd function's return value becomes the process's exit status. Failures thrown by a
    // command are turned into one line on standard error and status 1 below.
    try {
        if (cmd == "init") return CmdInit(a);
        if (cmd == "insert") return CmdInsert(a);
        if (cmd == "remove") return CmdRemove(a);
        if (cmd == "import") return CmdImport(a);
        if (cmd == "demo") return CmdDemo(a);
        if (cmd == "touch") return CmdTouch(a);
        if (cmd == "expire") return CmdExpire(a);
        if (cmd == "callback") return CmdCallback(a);
        if (cmd == "fail") return CmdFail(a);
        if (cmd == "status") return CmdStatus(a);
    } catch (const simtoken::StoreError& e) {
        std::cerr << "simtokenctl: " << e.what() << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "simtokenctl: " << e.what() << "\n";
        return 1;
    }
    // Reached only when no name matched, since each match returns from inside the try block.
    // Spelling and case must match exactly. A new command needs a line above as well as an entry
    // in kHelp.
    std::cerr << "simtokenctl: unknown command " << cmd << " (see simtokenctl --help)\n";
    return 2;
}
