/*
 * Carries out the simtokenctl commands that prepare, change and list the stored state of the soft
 * token. ReadSecrets has to run before a command that takes a PIN or password, because the
 * commands ask for secrets by their plain option names. The Cmd* functions check their arguments
 * first, then open the Store under StateDir(), and those that change it commit through a
 * Store::Txn. They return 0 on success, 1 through Fail for a refused operation and 2 through Usage
 * for a bad command line. A StoreError thrown by OpenExisting passes through to the caller.
 */
#include "commands.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "crypto/crypto.h"
#include "importer.h"
#include "objects/object_codec.h"
#include "pkcs11.h"
#include "store/store.h"
#include "token/pin_check.h"
#include "token/token_setup.h"

namespace simtoken::ctl {
namespace {

// Status 1 means the command line was understood but the operation could not be done. Callers
// return this value directly, which also leaves an open transaction without its Commit.
int Fail(const std::string& msg) {
    std::cerr << "simtokenctl: " << msg << "\n";
    return 1;
}

// Status 2 sets a bad command line apart from a failed operation, so scripts can tell the two by
// the exit value alone.
int Usage(const std::string& msg) {
    std::cerr << "simtokenctl: " << msg << " (see simtokenctl --help)\n";
    return 2;
}

// Base 0 lets stoull choose the base from the prefix: "16" and "0x10" both give 16, while "010"
// gives 8. Text that is no number or is too large makes stoull throw, which the catch turns into
// false. On false, out may already have been written, so callers must not use it.
bool ParseNumber(const std::string& s, unsigned long long& out) {
    if (s.empty()) return false;
    try {
        std::size_t used = 0;
        out = std::stoull(s, &used, 0);
        // stoull stops at the first character it cannot use, so "12ab" gives used == 2 against a
        // size of 4 and is refused. A leading minus is refused separately because stoull accepts
        // it and wraps the value to a huge unsigned number.
        return used == s.size() && s[0] != '-';
    } catch (...) {
        return false;
    }
}

// Slot numbers start at 1, so 0 counts as a bad argument. A missing argument also gives false, and
// slot is written only on success.
bool ParseSlot(const Args& a, std::size_t index, std::uint64_t& slot) {
    unsigned long long v = 0;
    if (a.positional.size() <= index || !ParseNumber(a.positional[index], v) || v == 0) return false;
    slot = v;
    return true;
}

// For commands that need state made earlier by init or demo. CmdInit and CmdDemo call Store::Open
// themselves, since they must also work where nothing has been initialised. The result is never
// null: missing state is reported by throwing.
std::unique_ptr<Store> OpenExisting() {
    auto s = Store::Open(StateDir(), true);
    if (!s->Initialized()) throw StoreError("no soft token state in " + StateDir() + "; run 'simtokenctl init' first");
    return s;
}

// The token in a slot, or an error message.
std::optional<TokenRow> TokenIn(Store& db, std::uint64_t slot, std::string& err) {
    auto row = db.Slot(slot);
    if (!row) {
        err = "no slot " + std::to_string(slot);
        return std::nullopt;
    }
    // Token id 0 marks an empty slot throughout this code. CmdInsert and CmdRemove test it
    // themselves because an empty slot is a normal case for the one and has its own message in the
    // other.
    if (row->tokenId == 0) {
        err = "slot " + std::to_string(slot) + " holds no token";
        return std::nullopt;
    }
    auto t = db.Token(row->tokenId);
    // Reached when the slot names a token whose row cannot be found. err is set whenever the
    // result is empty, so callers can pass it straight to Fail.
    if (!t) err = "the token of slot " + std::to_string(slot) + " is missing";
    return t;
}

// Turns pairs of hex digits into bytes, with or without a leading 0x: "0x01ff" and "01ff" both
// give the bytes 1 and 255. An odd number of digits, an empty string or a bare "0x" is refused.
// When a bad digit turns up later, out already holds the bytes before it.
bool ParseHex(const std::string& s, crypto::Bytes& out) {
    std::string h = s.rfind("0x", 0) == 0 ? s.substr(2) : s;
    if (h.size() % 2 != 0 || h.empty()) return false;
    out.clear();
    for (std::size_t i = 0; i < h.size(); i += 2) {
        unsigned v = 0;
        // sscanf alone is too lenient: for "1g" it would read the 1 and report success. Checking
        // both characters makes sure that each byte comes from two real digits. The cast to
        // unsigned char is needed because isxdigit is undefined for negative values.
        if (std::sscanf(h.substr(i, 2).c_str(), "%2x", &v) != 1 || !std::isxdigit(static_cast<unsigned char>(h[i])) ||
            !std::isxdigit(static_cast<unsigned char>(h[i + 1])))
            return false;
        out.push_back(static_cast<unsigned char>(v));
    }
    return true;
}

std::string Hex(const unsigned char* p, std::size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// A text field for status lines: quoted, with quotes, backslashes and
// control bytes escaped, so every line stays one line.
std::string Quote(const std::string& s) {
    std::string out = "\"";
    // The loop variable is unsigned so that bytes from 0x80 up do not look negative and fall under
    // the control-byte test. UTF-8 labels therefore pass through unchanged.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            // Room for a backslash, an x, two hex digits and the terminating NUL. A newline, for
            // example, becomes \x0a.
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Reads the token options of `insert` into settings; false on a bad value.
bool ReadSettings(const Args& a, TokenSettings& s, std::string& err) {
    // An absent option leaves the default in place and counts as success, so the calls below can
    // be chained with ||. The chain stops at the first bad value, and err then names that option.
    auto num = [&](const char* name, unsigned long& out) {
        if (!a.Has(name)) return true;
        unsigned long long v = 0;
        if (!ParseNumber(a.Get(name), v)) {
            err = std::string("bad number for ") + name;
            return false;
        }
        out = static_cast<unsigned long>(v);
        return true;
    };
    if (a.Has("--label")) s.label = a.Get("--label");
    if (a.Has("--model")) s.model = a.Get("--model");
    if (a.Has("--serial")) s.serial = a.Get("--serial");
    if (a.Has("--user-pin")) s.userPin = a.Secret("--user-pin");
    if (a.Has("--so-pin")) s.soPin = a.Secret("--so-pin");
    s.fingerprint = a.Has("--fingerprint");
    // A fingerprint token gets its own default model, but a model given by the user wins. This has
    // to follow the reading of --model above.
    if (s.fingerprint && !a.Has("--model")) s.model = "Fendrel5500";
    if (a.Has("--model-pad")) {
        std::string p = a.Get("--model-pad");
        if (p != "zero" && p != "blank") {
            err = "--model-pad takes zero or blank";
            return false;
        }
        s.modelPadChosen = true;
        s.zeroPaddedModel = p == "zero";
    }
    // The try counters go through unsigned long copies because num writes that type. They are
    // narrowed only after the range test, so a value such as 256 is rejected at its full width.
    unsigned long userTries = s.userTries, soTries = s.soTries;
    if (!num("--min-pin", s.minPin) || !num("--max-pin", s.maxPin) ||
        !num("--user-tries", userTries) || !num("--so-tries", soTries) ||
        !num("--public-memory", s.publicMemory) || !num("--private-memory", s.privateMemory) ||
        !num("--rsa-min", s.rsaMin) || !num("--rsa-max", s.rsaMax))
        return false;
    if (userTries == 0 || soTries == 0 || userTries > 255 || soTries > 255) {
        err = "PIN tries must be 1 to 255";
        return false;
    }
    s.userTries = static_cast<unsigned>(userTries);
    s.soTries = static_cast<unsigned>(soTries);
    if (s.minPin == 0 || s.minPin > s.maxPin) {
        err = "PIN lengths must satisfy 1 <= min <= max";
        return false;
    }
    // This covers the default PINs too. Raising --min-pin above the length of a default PIN fails
    // here unless a longer PIN is given as well. It must come after both the PINs and the length
    // limits have been read.
    if (s.userPin.size() < s.minPin || s.userPin.size() > s.maxPin ||
        s.soPin.size() < s.minPin || s.soPin.size() > s.maxPin) {
        err = "a PIN is outside the token's PIN length range";
        return false;
    }
    if (a.Has("--fingers")) {
        std::stringstream ss(a.Get("--fingers"));
        std::string item;
        // "0,3" enrols fingers 0 and 3. An empty item in the middle, as in "1,,2", fails in
        // ParseNumber and is reported as a bad finger ID.
        while (std::getline(ss, item, ',')) {
            unsigned long long f = 0;
            if (!ParseNumber(item, f) || f > 255) {
                err = "--fingers takes finger IDs 0 to 255, separated by commas";
                return false;
            }
            s.fingers.push_back(static_cast<int>(f));
        }
    }
    return true;
}

// Stores objects on a token, checking its memory and RSA size range.
bool StoreObjects(Store& db, const TokenRow& t, std::vector<AttrMap>& objs, const SecureBytes& key,
                  std::string& err) {
    std::uint64_t addPub = 0, addPriv = 0;
    for (auto& o : objs) {
        if (AsUlong(o, CKA_KEY_TYPE) == CKK_RSA) {
            auto it = o.find(CKA_MODULUS);
            std::size_t lead = 0;
            while (lead < it->second.size() && it->second[lead] == 0) ++lead;
            // The size is counted in whole bytes after leading zeros, since big-endian integers
            // may carry a zero byte in front. A modulus of 257 bytes that starts with one zero
            // byte counts as 256 * 8 = 2048 bits, not 2056.
            std::size_t bits = (it->second.size() - lead) * 8;
            if (bits < t.rsaMin || bits > t.rsaMax) {
                err = "the RSA key size is outside the token's range (" + std::to_string(t.rsaMin) +
                      " to " + std::to_string(t.rsaMax) + " bits)";
                return false;
            }
        }
        (AsBool(o, CKA_PRIVATE) ? addPriv : addPub) += ObjectSize(o);
    }
    // Opened before the used memory is read, so that the space check and the writes belong to one
    // transaction. The error returns below skip Commit, so objects already added in the loop are
    // not committed without the rest.
    Store::Txn txn(db);
    // Public and private objects have separate limits, so a full private area does not block a
    // certificate marked public. Filling an area exactly to its total is allowed.
    if (db.UsedMemory(t.id, false) + addPub > t.publicTotal ||
        db.UsedMemory(t.id, true) + addPriv > t.privateTotal) {
        err = "the token's memory is full";
        return false;
    }
    for (auto& o : objs) {
        // An object id of 0 signals failure, which ends the batch before Commit.
        if (AddEncodedObject(db, t.id, o, &key) == 0) {
            err = "cannot protect the object";
            return false;
        }
    }
    txn.Commit();
    return true;
}

// The names CmdStatus prints. Except for "other", they are also the short class names CmdFail
// accepts, so the two lists should change together.
const char* ClassName(CK_ULONG cls) {
    switch (cls) {
        case CKO_DATA: return "data";
        case CKO_CERTIFICATE: return "cert";
        case CKO_PUBLIC_KEY: return "pubkey";
        case CKO_PRIVATE_KEY: return "privkey";
        case CKO_SECRET_KEY: return "secretkey";
        default: return "other";
    }
}

struct RvName {
    const char* name;
    unsigned long value;
};
// Lets the fail command take return values by name. ParseRv compares the text exactly, including
// case; a code that is not listed here can still be given as a number.
const RvName kRvNames[] = {
    {"CKR_OK", CKR_OK}, {"CKR_CANCEL", CKR_CANCEL}, {"CKR_HOST_MEMORY", CKR_HOST_MEMORY},
    {"CKR_SLOT_ID_INVALID", CKR_SLOT_ID_INVALID}, {"CKR_GENERAL_ERROR", CKR_GENERAL_ERROR},
    {"CKR_FUNCTION_FAILED", CKR_FUNCTION_FAILED}, {"CKR_ARGUMENTS_BAD", CKR_ARGUMENTS_BAD},
    {"CKR_ATTRIBUTE_READ_ONLY", CKR_ATTRIBUTE_READ_ONLY},
    {"CKR_ATTRIBUTE_SENSITIVE", CKR_ATTRIBUTE_SENSITIVE},
    {"CKR_ATTRIBUTE_TYPE_INVALID", CKR_ATTRIBUTE_TYPE_INVALID},
    {"CKR_ATTRIBUTE_VALUE_INVALID", CKR_ATTRIBUTE_VALUE_INVALID},
    {"CKR_DATA_INVALID", CKR_DATA_INVALID}, {"CKR_DATA_LEN_RANGE", CKR_DATA_LEN_RANGE},
    {"CKR_DEVICE_ERROR", CKR_DEVICE_ERROR}, {"CKR_DEVICE_MEMORY", CKR_DEVICE_MEMORY},
    {"CKR_DEVICE_REMOVED", CKR_DEVICE_REMOVED}, {"CKR_FUNCTION_CANCELED", CKR_FUNCTION_CANCELED},
    {"CKR_FUNCTION_NOT_SUPPORTED", CKR_FUNCTION_NOT_SUPPORTED},
    {"CKR_KEY_HANDLE_INVALID", CKR_KEY_HANDLE_INVALID}, {"CKR_KEY_SIZE_RANGE", CKR_KEY_SIZE_RANGE},
    {"CKR_KEY_TYPE_INCONSISTENT", CKR_KEY_TYPE_INCONSISTENT},
    {"CKR_MECHANISM_INVALID", CKR_MECHANISM_INVALID},
    {"CKR_OBJECT_HANDLE_INVALID", CKR_OBJECT_HANDLE_INVALID},
    {"CKR_OPERATION_ACTIVE", CKR_OPERATION_ACTIVE},
    {"CKR_OPERATION_NOT_INITIALIZED", CKR_OPERATION_NOT_INITIALIZED},
    {"CKR_PIN_INCORRECT", CKR_PIN_INCORRECT}, {"CKR_PIN_INVALID", CKR_PIN_INVALID},
    {"CKR_PIN_LEN_RANGE", CKR_PIN_LEN_RANGE}, {"CKR_PIN_EXPIRED", CKR_PIN_EXPIRED},
    {"CKR_PIN_LOCKED", CKR_PIN_LOCKED}, {"CKR_SESSION_CLOSED", CKR_SESSION_CLOSED},
    {"CKR_SESSION_COUNT", CKR_SESSION_COUNT},
    {"CKR_SESSION_HANDLE_INVALID", CKR_SESSION_HANDLE_INVALID},
    {"CKR_SESSION_READ_ONLY", CKR_SESSION_READ_ONLY}, {"CKR_SESSION_EXISTS", CKR_SESSION_EXISTS},
    {"CKR_SIGNATURE_INVALID", CKR_SIGNATURE_INVALID},
    {"CKR_TEMPLATE_INCOMPLETE", CKR_TEMPLATE_INCOMPLETE},
    {"CKR_TEMPLATE_INCONSISTENT", CKR_TEMPLATE_INCONSISTENT},
    {"CKR_TOKEN_NOT_PRESENT", CKR_TOKEN_NOT_PRESENT},
    {"CKR_TOKEN_NOT_RECOGNIZED", CKR_TOKEN_NOT_RECOGNIZED},
    {"CKR_TOKEN_WRITE_PROTECTED", CKR_TOKEN_WRITE_PROTECTED},
    {"CKR_USER_ALREADY_LOGGED_IN", CKR_USER_ALREADY_LOGGED_IN},
    {"CKR_USER_NOT_LOGGED_IN", CKR_USER_NOT_LOGGED_IN},
    {"CKR_USER_PIN_NOT_INITIALIZED", CKR_USER_PIN_NOT_INITIALIZED},
    {"CKR_USER_TYPE_INVALID", CKR_USER_TYPE_INVALID},
    {"CKR_BUFFER_TOO_SMALL", CKR_BUFFER_TOO_SMALL},
    {"CKR_CRYPTOKI_NOT_INITIALIZED", CKR_CRYPTOKI_NOT_INITIALIZED},
    {"CKR_VENDOR_DEFINED", CKR_VENDOR_DEFINED},
};

// The function names CmdFail accepts, looked up by key. A name has to be listed here before a
// fault can be queued for it.
const std::map<std::string, std::string> kCalls = {
    {"C_CreateObject", ""}, {"C_Login", ""}, {"C_GetTokenInfo", ""}, {"C_OpenSession", ""},
    {"C_GetSlotInfo", ""}, {"C_InitToken", ""}, {"C_InitPIN", ""}, {"C_SetPIN", ""},
    {"C_DestroyObject", ""}, {"C_FindObjectsInit", ""}, {"C_GetAttributeValue", ""},
    {"C_SetAttributeValue", ""}, {"C_SignInit", ""}, {"C_Sign", ""}, {"C_VerifyInit", ""},
    {"C_GenerateKeyPair", ""}, {"C_CopyObject", ""}, {"C_EncryptInit", ""}, {"C_Encrypt", ""},
    {"C_DecryptInit", ""}, {"C_Decrypt", ""},
};

}  // namespace

// The order matters when several secrets come from one descriptor, because ReadSecrets walks this
// array and not the command line. With --so-pin-stdin and --user-pin-stdin both given, the first
// line of input is the user PIN, whichever option was written first.
const char* const kSecretOptions[4] = {"--user-pin", "--so-pin", "--pin", "--password"};

namespace {

// One line from a descriptor, read byte by byte so that the next secret's
// line stays in it; the line end is not part of the secret.
bool ReadLine(int fd, keydesk::SecureString& out) {
    out.clear();
    char c = 0;
    for (;;) {
        // Buffered input would read past the line end and swallow the line meant for the next
        // secret. A read interrupted by a signal is simply tried again.
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        // The end of input also ends the secret, so a last line without a newline is accepted, and
        // empty input gives an empty secret. Only a read error returns false.
        if (n <= 0) return n == 0;
        if (c == '\n') break;
        out.push_back(c);
    }
    // Drops the carriage return of a CRLF line end, which would otherwise become part of the PIN.
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return true;
}

}  // namespace

// Handles the -stdin and -fd forms of each secret option and moves the value into a.secrets under
// the plain name. "--pin-fd 3", for example, reads one line from descriptor 3 and stores it as
// "--pin". A secret given directly on the command line stays where it is.
bool ReadSecrets(Args& a, std::string& err) {
    for (const char* name : kSecretOptions) {
        const std::string viaStdin = std::string(name) + "-stdin", viaFd = std::string(name) + "-fd";
        // Counts the three forms of one option together. More than one is refused, since it would
        // be unclear which value should win.
        int given = a.options.count(name) + a.options.count(viaStdin) + a.options.count(viaFd);
        if (given == 0) continue;
        if (given > 1) {
            err = std::string("give ") + name + " in one way only";
            return false;
        }
        int fd = -1;
        if (a.options.count(viaStdin)) {
            fd = 0;
        } else if (a.options.count(viaFd)) {
            unsigned long long v = 0;
            if (!ParseNumber(a.Get(viaFd), v) || v > 65535) {
                err = viaFd + " takes a descriptor number";
                return false;
            }
            fd = static_cast<int>(v);
        } else {
            continue;
        }
        keydesk::SecureString value;
        if (!ReadLine(fd, value)) {
            err = std::string("cannot read ") + name + " from descriptor " + std::to_string(fd);
            return false;
        }
        // The source options are removed once read, so the arguments afterwards carry just the
        // plain name with its value.
        a.options.erase(viaStdin);
        a.options.erase(viaFd);
        a.secrets[name] = value;
    }
    return true;
}

// Names are tried first, then any number ParseNumber takes, so "CKR_DEVICE_ERROR" and "0x30" give
// the same value. This also allows vendor codes that have no name in the table.
bool ParseRv(const std::string& text, unsigned long& rv) {
    for (const auto& n : kRvNames)
        if (text == n.name) {
            rv = n.value;
            return true;
        }
    unsigned long long v = 0;
    if (!ParseNumber(text, v)) return false;
    rv = static_cast<unsigned long>(v);
    return true;
}

// Does not ask whether state already exists: Reset runs either way, so repeating init starts over
// with empty slots.
int CmdInit(const Args& a) {
    unsigned long long n = 0;
    if (!a.Has("--slots") || !ParseNumber(a.Get("--slots"), n) || n == 0 || n > 64)
        return Usage("init needs --slots N (1 to 64)");
    auto db = Store::Open(StateDir(), true);
    Store::Txn t(*db);
    db->Reset(static_cast<unsigned>(n));
    t.Commit();
    std::cout << "initialised " << n << " empty slot" << (n == 1 ? "" : "s") << " in " << StateDir() << "\n";
    return 0;
}

// An empty slot gets back the token last removed from it, or a new one when there is none or --new
// is given. The token options are checked in each case but shape only a new token; one that is put
// back keeps its stored settings.
int CmdInsert(const Args& a) {
    std::uint64_t slot = 0;
    if (!ParseSlot(a, 0, slot)) return Usage("insert needs a slot number");
    TokenSettings s;
    std::string err;
    if (!ReadSettings(a, s, err)) return Usage(err);
    auto db = OpenExisting();
    Store::Txn txn(*db);
    auto row = db->Slot(slot);
    if (!row) return Fail("no slot " + std::to_string(slot));
    if (row->tokenId != 0) {
        // Without --new an occupied slot is left alone, so a token is not replaced by accident.
        if (!a.Has("--new")) return Fail("slot " + std::to_string(slot) + " already holds a token");
        // --new swaps the token: the one in the slot comes out first.
        db->ClearTouches(row->tokenId);
        db->SetSlotToken(slot, 0, row->tokenId);
        // The row must be read again because the swap changed it. If the slot held token 5,
        // lastTokenId is now 5, and the final SetSlotToken records the new token with 5 as its
        // predecessor.
        row = db->Slot(slot);
    }
    std::int64_t id = 0;
    // The stored id alone is not enough: the token row must still exist. If it is gone, a new
    // token is made instead.
    bool back = !a.Has("--new") && row->lastTokenId != 0 && db->Token(row->lastTokenId);
    if (back) {
        id = row->lastTokenId;
    } else {
        SecureBytes key;
        TokenRow t = NewToken(s, key);
        id = db->AddToken(t);
    }
    db->SetSlotToken(slot, id, row->lastTokenId);
    txn.Commit();
    std::cout << "slot " << slot << ": " << (back ? "token put back" : "new token inserted") << "\n";
    return 0;
}

int CmdRemove(const Args& a) {
    std::uint64_t slot = 0;
    if (!ParseSlot(a, 0, slot)) return Usage("remove needs a slot number");
    auto db = OpenExisting();
    Store::Txn txn(*db);
    auto row = db->Slot(slot);
    if (!row) return Fail("no slot " + std::to_string(slot));
    if (row->tokenId == 0) return Fail("slot " + std::to_string(slot) + " holds no token");
    // Touches are queued under the token's id, not the slot's, so one left over could still be
    // waiting when the token is put back.
    db->ClearTouches(row->tokenId);
    // The token is only taken out of the slot, not deleted. Its id is kept as the slot's last
    // token, which is what CmdInsert uses to put it back.
    db->SetSlotToken(slot, 0, row->tokenId);
    txn.Commit();
    std::cout << "slot " << slot << ": token removed\n";
    return 0;
}

// Files are read and objects built before the PIN is checked, so a bad file or a wrong file
// password does not cost a PIN try. The order after that is fixed: the PIN check yields the key
// that StoreObjects needs to protect the objects.
int CmdImport(const Args& a) {
    std::uint64_t slot = 0;
    if (!ParseSlot(a, 0, slot)) return Usage("import needs a slot number");
    if (!a.Has("--pin")) return Usage("import needs --pin");
    bool p12 = a.Has("--p12");
    // Equal answers mean that both options or neither were given, and either case is refused.
    if (p12 == a.Has("--cert")) return Usage("import needs either --p12 FILE or --cert FILE");
    if (p12 && a.Has("--key")) return Usage("--key goes with --cert, not --p12");
    if (p12 && !a.Has("--password")) return Usage("--p12 needs --password (may be empty)");
    crypto::Bytes id;
    if (a.Has("--id") && !ParseHex(a.Get("--id"), id)) return Usage("--id takes hexadecimal bytes");
    ImportSet set;
    std::string err;
    if (p12) {
        keydesk::SecureString pw = a.Secret("--password");
        if (!LoadPkcs12File(a.Get("--p12"), std::string(pw.c_str()), set, err)) return Fail(err);
    } else {
        if (!LoadCertificateFile(a.Get("--cert"), set.certDer, err)) return Fail(err);
        if (a.Has("--key") && !LoadKeyFile(a.Get("--key"), set.key, err)) return Fail(err);
    }
    std::vector<AttrMap> objs;
    if (!BuildImportObjects(set, a.Get("--label"), a.Has("--id") ? &id : nullptr, objs, err)) return Fail(err);
    auto db = OpenExisting();
    auto t = TokenIn(*db, slot, err);
    if (!t) return Fail(err);
    keydesk::SecureString pin = a.Secret("--pin");
    SecureBytes key;
    // This check counts against the token's tries, as a login would, so repeated wrong PINs here
    // can lock the user PIN. The false argument selects the user PIN rather than the SO PIN.
    CK_RV rv = CheckPinCounted(*db, t->id, false, reinterpret_cast<const unsigned char*>(pin.data()),
                               pin.size(), &key);
    if (rv == CKR_PIN_INCORRECT) return Fail("wrong user PIN");
    if (rv == CKR_PIN_LOCKED) return Fail("the user PIN is locked");
    if (rv == CKR_PIN_LEN_RANGE) return Fail("the user PIN has a length the token does not accept");
    if (rv == CKR_USER_PIN_NOT_INITIALIZED) return Fail("the token has no user PIN yet");
    if (rv != CKR_OK) return Fail("the PIN cannot be checked");
    // The PIN check works on the stored token by its id, so the copy read before it may be out of
    // date.
    t = db->Token(t->id);
    if (!StoreObjects(*db, *t, objs, key, err)) return Fail(err);
    std::cout << "slot " << slot << ": imported " << objs.size() << " object" << (objs.size() == 1 ? "" : "s") << "\n";
    return 0;
}

// Replaces whatever state is there with a fixed demo set of three slots. Keys and certificates are
// made before Reset, so a failure while making them leaves the old state untouched.
int CmdDemo(const Args&) {
    auto db = Store::Open(StateDir(), true);
    std::string err;
    TokenSettings main;
    main.label = "Demo Token";
    TokenSettings finger;
    finger.label = "Demo Fingerprint";
    finger.model = "Fendrel5500";
    finger.fingerprint = true;
    finger.fingers = {0};
    // Two key pairs with certificates on the first token.
    std::vector<AttrMap> objs;
    struct Pair {
        crypto::Pkey key;
        const char* label;
        unsigned char id;
    } pairs[] = {
        {crypto::GenerateRsa(2048, 65537), "Demo RSA", 1},
        {crypto::GenerateEc({0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07}), "Demo EC", 2},
    };
    for (auto& p : pairs) {
        ImportSet set;
        if (!p.key || !crypto::SelfSignedCertificate(p.key.get(), p.label, 3650, set.certDer))
            return Fail("cannot make the demo keys");
        // The key moves into the import set only after the certificate has been signed with it;
        // moving it earlier would leave p.key null for that call.
        set.key = std::move(p.key);
        crypto::Bytes id{p.id};
        std::vector<AttrMap> one;
        if (!BuildImportObjects(set, p.label, &id, one, err)) return Fail(err);
        for (auto& o : one) objs.push_back(std::move(o));
    }
    {
        Store::Txn txn(*db);
        db->Reset(3);
        txn.Commit();
    }
    SecureBytes mainKey, fingerKey;
    TokenRow t1 = NewToken(main, mainKey);
    TokenRow t2 = NewToken(finger, fingerKey);
    {
        Store::Txn txn(*db);
        // The row id is known only once the token has been added. It is kept in t1 because
        // StoreObjects files the objects and measures the memory by t.id.
        t1.id = db->AddToken(t1);
        t2.id = db->AddToken(t2);
        db->SetSlotToken(1, t1.id, 0);
        db->SetSlotToken(2, t2.id, 0);
        txn.Commit();
    }
    // StoreObjects opens a transaction of its own, which is why the one above is closed by its
    // block first. If this step fails, the two tokens are already committed and stay in their
    // slots.
    if (!StoreObjects(*db, t1, objs, mainKey, err)) return Fail(err);
    // Printing the demo PINs here is deliberate: they are the demo's documented defaults.
    std::cout << "demo prepared in " << StateDir() << "\n"
              << "slot 1: \"" << main.label << "\" with an RSA-2048 and an EC P-256 key pair and certificates\n"
              << "slot 2: \"" << finger.label << "\" (fingerprint token " << finger.model
              << ", finger 0 enrolled)\n"
              << "slot 3: empty reader\n"
              << "user PIN: " << main.userPin.c_str() << "\n"
              << "SO PIN: " << main.soPin.c_str() << "\n";
    return 0;
}

int CmdTouch(const Args& a) {
    std::uint64_t slot = 0;
    if (!ParseSlot(a, 0, slot)) return Usage("touch needs a slot number");
    auto db = OpenExisting();
    std::string err;
    auto t = TokenIn(*db, slot, err);
    if (!t) return Fail(err);
    if (!t->fingerprint) return Fail("the token in slot " + std::to_string(slot) + " has no fingerprint sensor");
    // A finger named by the user is queued as given, whether or not it is enrolled, and "wrong"
    // queues -1, which lies outside the valid IDs 0 to 255.
    int finger = 0;
    if (a.positional.size() > 1) {
        const std::string& f = a.positional[1];
        unsigned long long v = 0;
        if (f == "wrong")
            finger = -1;
        else if (ParseNumber(f, v) && v <= 255)
            finger = static_cast<int>(v);
        else
            return Usage("touch takes a finger ID (0 to 255) or 'wrong'");
    } else {
        // No finger named: the first enrolled one (finger 0 when none is).
        for (int i = 255; i >= 0; --i)
            if ((t->fingers[static_cast<std::size_t>(i) / 8] >> (i % 8)) & 1) finger = i;
    }
    Store::Txn txn(*db);
    db->AddTouch(t->id, finger);
    txn.Commit();
    std::cout << "slot " << slot << ": touch queued\n";
    return 0;
}

int CmdExpire(const Args& a) {
    std::uint64_t slot = 0;
    if (!ParseSlot(a, 0, slot)) return Usage("expire needs a slot number");
    auto db = OpenExisting();
    // The transaction starts before the token is read because UpdateToken is given the whole row
    // back, not just the changed counter.
    Store::Txn txn(*db);
    std::string err;
    auto t = TokenIn(*db, slot, err);
    if (!t) return Fail(err);
    // Expiry is recorded as a counter going up, not as a time, so repeated calls each leave a new
    // value.
    ++t->expireGen;
    db->UpdateToken(*t);
    txn.Commit();
    std::cout << "slot " << slot << ": login time-out ran out\n";
    return 0;
}

// The slot has to exist but may be empty, so events can also be sent for a reader without a token.
// The code must be a number; names are not accepted here.
int CmdCallback(const Args& a) {
    std::uint64_t slot = 0;
    unsigned long long code = 0;
    if (!ParseSlot(a, 0, slot) || a.positional.size() < 2 || !ParseNumber(a.positional[1], code))
        return Usage("callback needs a slot number and a code");
    auto db = OpenExisting();
    if (!db->Slot(slot)) return Fail("no slot " + std::to_string(slot));
    Store::Txn txn(*db);
    db->AddCallback(slot, static_cast<unsigned long>(code));
    txn.Commit();
    std::cout << "slot " << slot << ": callback " << code << " sent\n";
    return 0;
}

int CmdFail(const Args& a) {
    std::uint64_t slot = 0;
    if (!ParseSlot(a, 0, slot) || a.positional.size() < 3)
        return Usage("fail needs SLOT CALL[:CLASS] CKR");
    std::string call = a.positional[1], cls;
    // "C_CreateObject:cert" splits into the call and the class "cert". With nothing after the
    // colon the class stays empty, which is treated as if none had been named.
    auto colon = call.find(':');
    if (colon != std::string::npos) {
        cls = call.substr(colon + 1);
        call = call.substr(0, colon);
    }
    if (!kCalls.count(call)) return Usage("unknown call " + call);
    // Stands for "no class given" in the stored fault, since 0 cannot do so: it is the value of
    // CKO_DATA.
    unsigned long clsValue = CK_UNAVAILABLE_INFORMATION;
    if (!cls.empty()) {
        // A class may be given by its short name, its PKCS#11 name or a number, the last also
        // covering classes this list does not name.
        const std::map<std::string, unsigned long> classes = {
            {"cert", CKO_CERTIFICATE}, {"pubkey", CKO_PUBLIC_KEY}, {"privkey", CKO_PRIVATE_KEY},
            {"data", CKO_DATA}, {"secretkey", CKO_SECRET_KEY},
            {"CKO_CERTIFICATE", CKO_CERTIFICATE}, {"CKO_PUBLIC_KEY", CKO_PUBLIC_KEY},
            {"CKO_PRIVATE_KEY", CKO_PRIVATE_KEY}, {"CKO_DATA", CKO_DATA},
            {"CKO_SECRET_KEY", CKO_SECRET_KEY}};
        auto it = classes.find(cls);
        unsigned long long v = 0;
        if (it != classes.end())
            clsValue = it->second;
        else if (ParseNumber(cls, v))
            clsValue = static_cast<unsigned long>(v);
        else
            return Usage("unknown object class " + cls);
    }
    unsigned long rv = 0;
    if (!ParseRv(a.positional[2], rv)) return Usage("unknown return value " + a.positional[2]);
    auto db = OpenExisting();
    if (!db->Slot(slot)) return Fail("no slot " + std::to_string(slot));
    Store::Txn txn(*db);
    db->AddFault(slot, call, clsValue, rv);
    txn.Commit();
    // Ample for 0x, up to 16 hex digits and the NUL. The value is shown in hex even when it was
    // entered by name or in decimal.
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%lx", rv);
    std::cout << "slot " << slot << ": next " << call << (cls.empty() ? "" : ":" + cls) << " answers " << buf << "\n";
    return 0;
}

// Prints one line per slot, followed by one line for each object on its token. It needs no PIN and
// starts no transaction.
int CmdStatus(const Args&) {
    std::unique_ptr<Store> db;
    try {
        // Opened with false where the other commands pass true. A store that cannot be opened gets
        // the same message as one that was never initialised.
        db = Store::Open(StateDir(), false);
    } catch (const StoreError&) {
        return Fail("no soft token state in " + StateDir());
    }
    if (!db->Initialized()) return Fail("no soft token state in " + StateDir());
    auto slots = db->Slots();
    std::cout << "state " << StateDir() << "\n";
    std::cout << "slots " << slots.size() << "\n";
    for (const auto& s : slots) {
        if (s.tokenId == 0) {
            std::cout << "slot " << s.id << " empty";
            if (s.lastTokenId != 0) {
                auto last = db->Token(s.lastTokenId);
                if (last) std::cout << " removed_label=" << Quote(last->label);
            }
            std::cout << "\n";
            continue;
        }
        auto t = db->Token(s.tokenId);
        // A slot that names a missing token is reported as broken and the listing goes on, so one
        // damaged entry does not hide the other slots.
        if (!t) {
            std::cout << "slot " << s.id << " broken\n";
            continue;
        }
        auto objects = db->Objects(t->id);
        std::string model(t->model.begin(), t->model.end());
        // A NUL byte in the stored model means that it was padded with zeros. "AB" followed by
        // NULs shows as model "AB" with model_pad=zero; "AB" followed by blanks shows the same
        // name with model_pad=blank. A model without any padding is also reported as blank.
        bool zero = model.find('\0') != std::string::npos;
        model = model.substr(0, model.find('\0'));
        while (!model.empty() && model.back() == ' ') model.pop_back();
        std::string fingers;
        // Counts upwards, unlike the loop in CmdTouch, so the IDs come out in ascending order,
        // such as "0,3".
        for (int i = 0; i < 256; ++i)
            if ((t->fingers[static_cast<std::size_t>(i) / 8] >> (i % 8)) & 1)
                fingers += (fingers.empty() ? "" : ",") + std::to_string(i);
        std::cout << "slot " << s.id << " present"
                  << " label=" << Quote(t->label) << " model=" << Quote(model)
                  << " model_pad=" << (zero ? "zero" : "blank") << " serial=" << Quote(t->serial)
                  << " fingerprint=" << (t->fingerprint ? "yes" : "no")
                  << " fingers=" << (fingers.empty() ? "none" : fingers)
                  << " user_pin=" << (t->userPinInitialized ? "set" : "unset")
                  << " user_tries=" << t->userLeft << "/" << t->userMax
                  << " so_tries=" << t->soLeft << "/" << t->soMax
                  << " pin_len=" << t->minPin << "-" << t->maxPin
                  << " rsa_bits=" << t->rsaMin << "-" << t->rsaMax
                  << " public_memory=" << db->UsedMemory(t->id, false) << "/" << t->publicTotal
                  << " private_memory=" << db->UsedMemory(t->id, true) << "/" << t->privateTotal
                  << " login_timeout_ms=" << t->loginTimeout
                  << " objects=" << objects.size() << "\n";
        for (const auto& o : objects) {
            AttrMap attrs;
            // Decoding takes no key here, which is why the listing works without a login.
            DecodeClear(o, attrs);
            auto idIt = attrs.find(CKA_ID);
            // A missing CKA_ID and an empty one both end up as "-" in the output, so the field
            // always has a value after its equals sign.
            std::string id = idIt == attrs.end() ? "" : Hex(idIt->second.data(), idIt->second.size());
            std::cout << "object " << s.id << " handle=" << o.id
                      << " class=" << ClassName(AsUlong(attrs, CKA_CLASS))
                      << " private=" << (o.isPrivate ? "yes" : "no")
                      << " label=" << Quote(AsText(attrs, CKA_LABEL)) << " id=" << (id.empty() ? "-" : id)
                      << " size=" << o.size << "\n";
        }
    }
    return 0;
}

}  // namespace simtoken::ctl
