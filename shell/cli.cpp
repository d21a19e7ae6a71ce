/*
 * Runs one command-line entry from its words to its exit status. Dispatch finds the entry in a
 * table and passes it the remaining words; the token entries here parse them, load the language,
 * bind the library, settle on a slot and then read a PIN if one is asked for. OpenSlot and
 * ReadContent hand back an open slot, which CloseSlot must end with the same login flag.
 * TakeModuleOption has to run before Dispatch, because the parsers here refuse --module.
 */
#include "cli.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <cstring>
#include <istream>
#include <optional>
#include <ostream>

#include <wx/file.h>
#include <wx/filename.h>

#include "mgr_pkcs.h"
#include "multilang.h"
#include "cli_enrol.h"
#include "cli_import.h"
#include "object_groups.h"
#include "secure_buffer.h"
#include "settings_file.h"
#include "slotmgr.h"
#include "terminal_echo.h"
#include "token_admin.h"

namespace keydesk::cli {

namespace {

// Parsed options of the object entries.
struct ObjectArgs {
    SlotChoice choice;
    bool login = false;
    bool haveId = false;
    ByteVector id;
    std::vector<std::string> positional;
};

// Takes decimal digits only. strtoul alone would accept blanks, a sign and trailing text, and
// would turn "-1" into the largest value; the digit test refuses that first. A number too large
// for unsigned long fails through errno.
bool ParseNumber(const std::string& text, unsigned long& out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    // strtoul does not reset errno on success, so an old error would look like an overflow.
    errno = 0;
    char* end = nullptr;
    out = std::strtoul(text.c_str(), &end, 10);
    return errno == 0 && end != nullptr && *end == '\0';
}

bool ParseObjectArgs(const std::vector<std::string>& args, bool allowId, ObjectArgs& out) {
    // The struct is filled along the way, so on false its content is not to be used. The words
    // --slot 1 c.cer give slot 1 and one positional word.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        bool bad = false;
        if (TakeSlotOption(args, i, out.choice, bad)) {
            if (bad) return false;
        } else if (a == "--login") {
            out.login = true;
        } else if (allowId && a == "--id" && i + 1 < args.size()) {
            if (out.haveId || !ParseObjectIdArgument(args[++i], out.id)) return false;
            out.haveId = true;
        } else if (a.rfind("--", 0) == 0) {
            return false;
        } else {
            out.positional.push_back(a);
        }
    }
    return out.choice.any();
}

void PrintUsage(std::ostream& out) {
    out << talvo::__(40106, "Usage:") << "\n";
    for (const Entry& e : Entries()) {
        out << "  keydesk " << e.option;
        if (e.usage[0] != '\0') out << " " << e.usage;
        out << "\n";
    }
}

// keydesk --help: the usage and the exit statuses, on standard output.
int RunHelp(const std::vector<std::string>& args, Io& io) {
    if (!args.empty()) return Usage(io);
    LoadLanguage();
    PrintUsage(io.out);
    PrintExitStatuses(io.out);
    // Buffered text can still fail to reach a full disk; flushing first makes that show in good()
    // below.
    io.out.flush();
    return ExitCode(io.out.good() ? ExitStatus::Ok : ExitStatus::FileFailed);
}

// The PIN: one line of the input, which must not be empty.
bool ReadPin(Io& io, SecureString& pin) { return ReadSecretLine(io, pin) && !pin.empty(); }

// The slot with a present token, logged in when asked; null after printing
// the failure. The PIN is read from the input only after the slot checks.
CMgr_Slot* OpenSlot(const ObjectArgs& args, Io& io, int& status) {
    CK_SLOT_ID slotId = 0;
    CMgr_Slot* slot = ReadySlot(args.choice, io, slotId, status);
    if (slot == nullptr) return nullptr;
    if (args.login) {
        SecureString pin;
        if (!ReadPin(io, pin)) {
            status = Fail(io, ExitStatus::NotLoggedIn, talvo::__(40105, "Login failed!"));
            return nullptr;
        }
        const CK_RV rv = slot->LoginUser(reinterpret_cast<const unsigned char*>(pin.data()),
                                         static_cast<CK_ULONG>(pin.size()));
        if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
            // A refused PIN is the user's to fix; any other answer is shown.
            status = StatusOfTokenValue(rv) == ExitStatus::NotLoggedIn
                         ? Fail(io, ExitStatus::NotLoggedIn, talvo::__(40105, "Login failed!"))
                         : FailToken(io, rv, talvo::__(40105, "Login failed!"));
            PrintPinMessage(io, rv, slotId);
            // The caller gets null and has nothing to pass to CloseSlot, so the session is closed
            // here.
            slot->CloseSessionHandle();
            return nullptr;
        }
    } else {
        // The session the listing reads through; a refusal is not an empty token.
        CK_SESSION_HANDLE session = 0;
        const CK_RV rv = slot->GetSessionHandle(&session);
        if (rv != CKR_OK) {
            status = FailToken(io, rv, talvo::__(5015, "Unknown error!"));
            return nullptr;
        }
    }
    status = ExitCode(ExitStatus::Ok);
    return slot;
}

// The flag must be the one OpenSlot ran with: after a login the slot is ended through LogoutUser,
// otherwise by closing the session that was opened for reading. Null is ignored.
void CloseSlot(CMgr_Slot* slot, bool loggedIn) {
    if (slot == nullptr) return;
    if (loggedIn) {
        slot->LogoutUser();
    } else {
        slot->CloseSessionHandle();
    }
}

// The user's language, the slot (logged in when asked) and what its token
// holds; null after printing the failure (`status` is the exit status).
CMgr_Slot* ReadContent(const ObjectArgs& args, Io& io, TokenContent& content, int& status) {
    LoadLanguage();
    CMgr_Slot* slot = OpenSlot(args, io, status);
    if (slot == nullptr) return nullptr;
    if (!ReadTokenContent(slot, content)) {
        // From here on the slot is open, and each way out with null has to close it.
        CloseSlot(slot, args.login);
        status = Fail(io, ExitStatus::NoToken, talvo::__(5020, "Token is removed!"));
        return nullptr;
    }
    // A listing the token broke off is no answer, for --list as for a search.
    if (!content.complete) {
        CloseSlot(slot, args.login);
        status = Fail(io, ExitStatus::TokenRefused, talvo::__(42031, "The token's objects cannot be read!"));
        return nullptr;
    }
    return slot;
}

// keydesk --list (--slot ID | --token URI) [--login]
int RunList(const std::vector<std::string>& argv, Io& io) {
    ObjectArgs args;
    if (!ParseObjectArgs(argv, false, args) || !args.positional.empty()) return Usage(io);
    TokenContent content;
    int status = 0;
    CMgr_Slot* slot = ReadContent(args, io, content, status);
    if (slot == nullptr) return status;
    const ObjectGroups groups = BuildObjectGroups(content);
    // Each object's URI names its token as the library describes it now.
    CK_TOKEN_INFO token{};
    // A failed call may leave the struct partly filled, so it is emptied again. The listing still
    // goes on, since the objects themselves have been read.
    if (p11Func->C_GetTokenInfo(slot->slotId, &token) != CKR_OK) token = CK_TOKEN_INFO{};
    for (const ObjectGroup& g : groups.groups) {
        io.out << Printable(g.name) << "\n";
        for (const MGR_P11_OBJ& obj : g.members) {
            // A row has a leading tab and four columns: class, label, ID, URI. Printable turns a
            // tab or newline in a label into "?", so the label cannot add a column or a row.
            io.out << "\t" << talvo::__(ObjectTextNumber(obj.objClass), ObjectDefaultText(obj.objClass)) << "\t"
                   << Printable(obj.label) << "\t" << HexText(obj.id) << "\t"
                   << ObjectUri(token, obj.objClass, obj.label, obj.id) << "\n";
        }
    }
    io.out.flush();
    CloseSlot(slot, args.login);
    return ExitCode(io.out.good() ? ExitStatus::Ok : ExitStatus::FileFailed);
}

// keydesk --export-cert (--slot ID | --token URI) --id HEX|URI [--login] FILE
int RunExportCert(const std::vector<std::string>& argv, Io& io) {
    ObjectArgs args;
    if (!ParseObjectArgs(argv, true, args) || !args.haveId || args.positional.size() != 1) return Usage(io);
    TokenContent content;
    int status = 0;
    CMgr_Slot* slot = ReadContent(args, io, content, status);
    if (slot == nullptr) return status;
    const MGR_P11_OBJ* cert = nullptr;
    for (const MGR_P11_OBJ& obj : content.objects) {
        // A key may share the ID of its certificate, so the class is compared too. The first match
        // wins, and cert then points into content.objects, which must not change meanwhile.
        if (obj.objClass == CKO_CERTIFICATE && obj.id == args.id) {
            cert = &obj;
            break;
        }
    }
    if (cert == nullptr) {
        CloseSlot(slot, args.login);
        return Fail(io, ExitStatus::NotFound, talvo::__(40101, "No certificate with this ID on the token!"));
    }
    const ExportResult result = ExportCertificate(slot, cert->handle, args.positional[0]);
    CloseSlot(slot, args.login);
    switch (result) {
        case ExportResult::Written:
            io.out << talvo::__(871, "Export certificate successfully!") << "\n";
            return ExitCode(ExitStatus::Ok);
        case ExportResult::FileFailed: return Fail(io, ExitStatus::FileFailed, talvo::__(872, "Create file failed!"));
        case ExportResult::NoToken: return Fail(io, ExitStatus::NoToken, talvo::__(5020, "Token is removed!"));
        case ExportResult::ReadFailed:
        default:
            return Fail(io, ExitStatus::TokenRefused,
                        talvo::__(40102, "The certificate cannot be read from the token!"));
    }
}


}  // namespace

// One line of the input into a self-wiping string, without echo when the
// input is a terminal. False at the end of the input.
bool ReadSecretLine(Io& io, SecureString& line) {
    std::optional<TerminalEchoOff> quiet;
    // Compares addresses: only the real standard input touches the terminal, while another stream
    // passed in Io is read as it is. The object lives until the function returns and so covers the
    // whole read.
    if (&io.in == &std::cin) quiet.emplace();
    line.clear();
    char c = 0;
    // Tells an empty line from the end of the input: a lone newline gives true and an empty line,
    // no byte at all gives false.
    bool any = false;
    while (io.in.get(c)) {
        any = true;
        if (c == '\n') break;
        line.push_back(c);
    }
    // A line ending in CR LF leaves one CR behind; "1234\r\n" gives "1234".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // If the input ends without a newline, c still holds the last character of the secret.
    SecureWipe(&c, sizeof c);
    if (quiet && quiet->active()) io.err << "\n";
    return any;
}

// Built on the first call and kept, so references to it stay valid. Dispatch and the usage texts
// read the same rows. A usage string may be empty but not null, since PrintUsage looks at its
// first character.
const std::vector<Entry>& Entries() {
    static const std::vector<Entry> entries = {
        {"--list", &RunList, "(--slot ID | --token URI) [--login] [--module PATH]"},
        {"--export-cert", &RunExportCert, "(--slot ID | --token URI) --id HEX|URI [--login] [--module PATH] FILE"},
        {"--import", &RunImportEntry, "FILE (--slot ID | --token URI) [--module PATH]"},
        {"--keygen", &RunKeygenEntry,
         "(--slot ID | --token URI) --type rsa:2048|rsa:3072|rsa:4096|ec:p256|ec:p384 --label TEXT [--id HEX|URI] "
         "[--module PATH]"},
        {"--csr", &RunCsrEntry,
         "(--slot ID | --token URI) --id HEX|URI --subject /CN=.../O=... [--san email:a@b,dns:host] [--module PATH] "
         "FILE"},
        {"--show-cert", &RunShowCertEntry, "(--slot ID | --token URI) --id HEX|URI [--module PATH]"},
        {"--help", &RunHelp, ""},
    };
    return entries;
}

// The option may stand anywhere: keydesk --slot 1 --list runs --list with the words --slot 1. If
// two entries are named, the leftmost in argv runs and the other stays among its words. With
// false, exitCode is left as it was.
bool Dispatch(int argc, char** argv, Io& io, int& exitCode) {
    for (int i = 1; i < argc; ++i) {
        for (const Entry& e : Entries()) {
            if (std::strcmp(argv[i], e.option) != 0) continue;
            std::vector<std::string> rest;
            for (int j = 1; j < argc; ++j)
                if (j != i) rest.emplace_back(argv[j]);
            exitCode = e.run(rest, io);
            return true;
        }
    }
    return false;
}

namespace {

// The characters a terminal would act on or that reorder what is shown:
// C0 and C1 controls, DEL, line and paragraph separators, and the
// bidirectional formatting characters.
bool IsUnsafeCodePoint(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
           cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Length of the well-formed UTF-8 sequence at text[i] and its code point; 0
// for a byte that does not start one (overlong forms, surrogates and values
// above U+10FFFF included).
std::size_t Utf8Sequence(const std::string& text, std::size_t i, char32_t& cp) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    std::size_t n = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        // min is the smallest code point that needs n bytes. C0 80 would decode to 0, which is
        // below 0x80, and is refused at the end as overlong.
        n = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > text.size()) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts with cp = 2, becomes 0x82 and then
    // 0x20AC.
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// The language directory beside the program itself, as the window has it
// (scripts/run starts the window there): never the caller's folder, whose
// files anyone may have put there.
std::string ProgramLanguageDirectory() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    std::string path(self, static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    return path.substr(0, slash) + "/Ostrel Verurirurivuz de Token.app/Contents/Resources/lang/";
}

}  // namespace

// Walks the text one sequence at a time. A refused code point becomes one "?" however many bytes
// it has, while an invalid byte is replaced alone and the scan resumes at the next one: C3 28
// gives "?(". The result is never longer than the text.
std::string Printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t n = Utf8Sequence(text, i, cp);
        if (n == 0 || IsUnsafeCodePoint(cp)) {
            out += '?';
            i += n == 0 ? 1 : n;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

// Closes the gaps in argv in place: kept never passes i, so no unread word is overwritten. keydesk
// --module P --list becomes keydesk --list with argc 2. After false some words may have moved
// while argc is unchanged, so argv must not be parsed further.
bool TakeModuleOption(int& argc, char** argv) {
    std::string module;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--module") != 0) {
            argv[kept++] = argv[i];
            continue;
        }
        // module doubles as the mark that the option was seen; if an empty value were let through,
        // a second --module would not be noticed.
        if (i + 1 >= argc || !module.empty() || argv[i + 1][0] == '\0') return false;
        module = argv[++i];
    }
    argv[kept] = nullptr;
    argc = kept;
    if (!module.empty()) SetP11CommandLineModule(module);
    return true;
}

// False means some other word, with i and bad left alone, so the caller sets bad to false
// beforehand. After a good option i rests on the value, and the caller's own loop step moves past
// it.
bool TakeSlotOption(const std::vector<std::string>& args, std::size_t& i, SlotChoice& choice, bool& bad) {
    const std::string& a = args[i];
    if (a != "--slot" && a != "--token") return false;
    if (i + 1 >= args.size() || choice.any()) {
        bad = true;
        return true;
    }
    const std::string& value = args[++i];
    if (a == "--slot") {
        choice.haveSlot = ParseNumber(value, choice.slot);
        bad = !choice.haveSlot;
    } else {
        choice.haveToken = ParseTokenUri(value, choice.token);
        bad = !choice.haveToken;
    }
    return true;
}

bool ResolveSlotChoice(const SlotChoice& choice, Io& io, CK_SLOT_ID& slot) {
    if (choice.haveSlot) {
        slot = choice.slot;
        return true;
    }
    std::vector<CK_SLOT_ID> ids;
    {
        // The lock covers only the copying of the IDs. It ends with this block, so
        // SlotsMatchingUri runs without it.
        auto guard = GetMgr_SlotMgr()->Lock();
        for (const auto& entry : GetMgr_SlotMgr()->slots) ids.push_back(entry.first);
    }
    const std::vector<CK_SLOT_ID> matches = SlotsMatchingUri(p11Func, ids, choice.token);
    if (matches.empty()) {
        Fail(io, ExitStatus::NoToken, talvo::__(42259, "No token matches the URI!"));
        return false;
    }
    // Taking the first of several could send the PIN to the wrong token, so the choice goes back
    // to the user.
    if (matches.size() > 1) {
        Fail(io, ExitStatus::NoToken, talvo::__(42260, "More than one token matches the URI; name it more exactly or use --slot!"));
        return false;
    }
    slot = matches.front();
    return true;
}

void LoadLanguage() {
    const std::string dir = ProgramLanguageDirectory();
    if (dir.empty()) return;
    const std::string path = dir + "TvoMgr.cfg";
    // Only an existing settings file is read: the command line creates nothing.
    if (!wxFileName::FileExists(wxString::FromUTF8(path))) return;
    wxFile file;
    SettingsRecord settings;
    if (!ReadSettingsFile(path, dir, 1033, file, settings)) return;
    // Path and prefix come first, because setting the code page loads the language file at once.
    talvo::ml_setPath(dir);
    talvo::ml_setPrefix("keydesk");
    talvo::ml_setCodePage(static_cast<unsigned long>(settings.languageCode));
}

bool BindLibrary(Io& io) {
    if (p11Func == nullptr) p11Func = GetP11Func();
    if (p11Func == nullptr || !GetMgr_SlotMgr()->Initialize()) {
        Fail(io, ExitStatus::NoLibrary, talvo::__(40104, "The token library cannot be loaded!"));
        return false;
    }
    return true;
}

int Fail(Io& io, ExitStatus status, const std::string& text) {
    io.err << text << "\n";
    io.err.flush();
    return ExitCode(status);
}

int FailToken(Io& io, CK_RV rv, const std::string& text) {
    io.err << text << " (" << TokenValueText(rv) << ")\n";
    io.err.flush();
    return ExitCode(StatusOfTokenValue(rv));
}

CMgr_Slot* ReadySlot(const SlotChoice& choice, Io& io, CK_SLOT_ID& slotId, int& status) {
    // BindLibrary and ResolveSlotChoice print their failure but return only a bool, so their exit
    // statuses are set here.
    status = ExitCode(ExitStatus::NoLibrary);
    if (!BindLibrary(io)) return nullptr;
    if (!ResolveSlotChoice(choice, io, slotId)) {
        status = ExitCode(ExitStatus::NoToken);
        return nullptr;
    }
    CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(slotId);
    if (slot == nullptr) {
        status = Fail(io, ExitStatus::NoToken, talvo::__(40103, "No slot with this ID!"));
        return nullptr;
    }
    bool present = false, readable = false;
    {
        // Both flags are copied under one lock, so they describe the same moment, and the messages
        // are printed after it ends.
        auto guard = GetMgr_SlotMgr()->Lock();
        present = slot->tokenPresent;
        readable = slot->tokenInfoValid;
    }
    if (!present) {
        status = Fail(io, ExitStatus::NoToken, talvo::__(5020, "Token is removed!"));
        return nullptr;
    }
    if (!readable) {
        status = Fail(io, ExitStatus::TokenRefused, talvo::__(10106, "<Card not recognized>"));
        return nullptr;
    }
    return slot;
}

void PrintPinMessage(Io& io, CK_RV rv, CK_SLOT_ID slotId) {
    // The maker's library says no more than the line before.
    if (!IsStandardMode()) return;
    const tokenadmin::PinMessage m = tokenadmin::ChoosePinMessage(CKU_USER, rv, p11Func, slotId);
    std::string text;
    switch (m.kind) {
        case tokenadmin::PinMessage::Kind::None: return;
        case tokenadmin::PinMessage::Kind::Text:
        case tokenadmin::PinMessage::Kind::TriesLeft:  // never in standard mode
            text = talvo::__(m.number, m.text);
            break;
        case tokenadmin::PinMessage::Kind::Code:
            // Number 0 means that the message has no sentence; the code then stands alone.
            text = (m.number != 0 ? std::string(talvo::__(m.number, m.text)) : std::string()) +
                   tokenadmin::PinMessageCode(m.code);
            break;
    }
    io.err << text << "\n";
    io.err.flush();
}

int Usage(Io& io) {
    PrintUsage(io.err);
    return ExitCode(ExitStatus::Usage);
}

}  // namespace keydesk::cli
