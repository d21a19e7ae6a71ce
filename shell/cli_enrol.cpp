/*
 * Generates a key pair, writes a certificate request or shows a certificate, each as one command
 * that ends with an exit status. An entry checks its options, loads the language and has ReadySlot
 * find the token. The first two then log in with a PIN from the input, make one call into the
 * model and log out before they look at its result; showing a certificate needs no PIN and reads
 * the token's objects directly. The slot number ties the steps together, and a step that fails has
 * printed its message by the time its status is returned.
 */
#include "cli_enrol.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <map>
#include <ostream>

#include "cert_details.h"
#include "enrol.h"
#include "enrol_text.h"
#include "multilang.h"
#include "object_groups.h"
#include "slotmgr.h"
#include "token_admin.h"
#include "token_uri.h"

namespace keydesk::cli {

namespace {

using enrol::Status;

// The exit status of a model result (the command line's table, cli_status.h).
ExitStatus StatusOf(const enrol::Result& r, const enrol::KeySpec* spec) {
    // There is no default case, so a compiler can warn when Status gains a value; the return after
    // the switch covers a value outside the list.
    switch (r.status) {
        case Status::Done: return ExitStatus::Ok;
        case Status::NoSlot:
        case Status::TokenRemoved: return ExitStatus::NoToken;
        case Status::NoLibrary: return ExitStatus::NoLibrary;
        case Status::NotLoggedIn: return ExitStatus::NotLoggedIn;
        // With an RSA spec the size is what was refused. An EC spec, or no spec at all, is
        // reported as a matter of the key type.
        case Status::NotOffered: return spec != nullptr && !spec->ec ? ExitStatus::RsaKeySize : ExitStatus::KeyType;
        case Status::BadInput: return ExitStatus::Usage;
        case Status::IdInUse: return ExitStatus::AlreadyOnToken;
        case Status::KeyNotFound: return ExitStatus::NotFound;
        case Status::TokenFailed:
        case Status::EncodeFailed: return ExitStatus::TokenRefused;
    }
    return ExitStatus::TokenRefused;
}

// Options with a value ("--slot" -> "1"), and the other words in order.
struct Options {
    std::map<std::string, std::string> values;
    std::vector<std::string> positional;
    bool Has(const char* name) const { return values.count(name) != 0; }
    // at() throws for a name that was not given, so Has must be asked first.
    const std::string& Get(const char* name) const { return values.at(name); }
};

// Every option takes a value and may appear once; false for anything else.
bool ParseOptions(const std::vector<std::string>& args, const std::vector<std::string>& known, Options& out) {
    // The word after an option is its value whatever it looks like: --label --x gives the label
    // "--x". On false, out may be partly filled.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.rfind("--", 0) != 0) {
            out.positional.push_back(a);
            continue;
        }
        bool isKnown = false;
        for (const std::string& k : known) isKnown = isKnown || k == a;
        if (!isKnown || i + 1 >= args.size() || out.values.count(a) != 0) return false;
        out.values[a] = args[++i];
    }
    return true;
}

// The token: --slot ID or --token URI, exactly one of them.
bool TakeSlotChoice(const Options& o, SlotChoice& choice) {
    // Turns the stored values back into words for TakeSlotOption, so both parsers follow one rule.
    // With --slot and --token both given, the second round finds a choice already made and comes
    // back bad.
    std::vector<std::string> words;
    for (const char* name : {"--slot", "--token"}) {
        if (!o.Has(name)) continue;
        words.push_back(name);
        words.push_back(o.Get(name));
    }
    if (words.empty()) return false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        bool bad = false;
        if (!TakeSlotOption(words, i, choice, bad) || bad) return false;
    }
    return choice.any();
}

// --id's value: hex or a URI with id=.
bool TakeId(const Options& o, ByteVector& id) {
    std::vector<unsigned char> bytes;
    if (!o.Has("--id") || !ParseObjectIdArgument(o.Get("--id"), bytes)) return false;
    id.assign(bytes.begin(), bytes.end());
    return true;
}

// Prints the usage of one entry, where Usage prints them all. The option must be spelled as in the
// table, or only the heading appears.
int EntryUsage(Io& io, const char* option) {
    io.err << talvo::__(40106, "Usage:") << "\n";
    for (const Entry& e : Entries())
        if (std::string(e.option) == option) io.err << "  keydesk " << e.option << " " << e.usage << "\n";
    return ExitCode(ExitStatus::Usage);
}

// Reads the PIN (first line of the input) and logs the user in through the
// model; prints the failure and returns false with the exit status.
bool LogIn(unsigned long slotId, Io& io, int& status) {
    SecureString pin;
    // A missing or empty PIN ends as a failed login without asking the token, so no PIN try is
    // spent.
    if (!ReadSecretLine(io, pin) || pin.empty()) {
        status = Fail(io, ExitStatus::NotLoggedIn, talvo::__(40105, "Login failed!"));
        return false;
    }
    const tokenadmin::Result r = tokenadmin::LoginUser(slotId, pin);
    if (r.ok()) return true;
    if (r.step == tokenadmin::Step::TokenRemoved) {
        status = Fail(io, ExitStatus::NoToken, talvo::__(5020, "Token is removed!"));
    } else {
        status = Fail(io, ExitStatus::NotLoggedIn, talvo::__(40105, "Login failed!"));
        // The PIN message explains a refusal by the login step itself; a failure in another step
        // gets only the line above.
        if (r.step == tokenadmin::Step::Login) PrintPinMessage(io, r.rv, slotId);
    }
    return false;
}

// Finds the slot again by its number, since LogIn works through the model and keeps no pointer. A
// slot that is gone is skipped.
void LogOut(unsigned long slotId) {
    CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(slotId);
    if (slot != nullptr) slot->LogoutUser();
}

// Meant for failed results only. TokenFailed is handled apart because its exit status comes from
// the token's own value r.rv and not from StatusOf.
int Report(Io& io, const enrol::Result& r, const enrol::KeySpec* spec, unsigned long slotId) {
    if (r.status == Status::TokenFailed)
        return FailToken(io, r.rv, talvo::__(42326, "The token refused the operation:"));
    // The token is asked for its offers only when the message is about a key it does not offer.
    const std::vector<enrol::KeyOffer> offers =
        r.status == Status::NotOffered ? enrol::SlotKeyOffers(slotId) : std::vector<enrol::KeyOffer>();
    return Fail(io, StatusOf(r, spec), enrol::ResultMessage(r, spec, offers));
}

}  // namespace

// keydesk --keygen (--slot ID | --token URI) --type TYPE --label TEXT [--id HEX|URI]
int RunKeygenEntry(const std::vector<std::string>& args, Io& io) {
    Options o;
    SlotChoice choice;
    CK_SLOT_ID slotId = 0;
    // The order matters: TakeSlotChoice reads what ParseOptions stored, and Get is called only
    // after Has. A mistyped line ends here, before the token or the PIN is touched.
    if (!ParseOptions(args, {"--slot", "--token", "--type", "--label", "--id"}, o) || !o.positional.empty() ||
        !TakeSlotChoice(o, choice) || !o.Has("--type") || !o.Has("--label") || o.Get("--label").empty())
        return EntryUsage(io, "--keygen");
    LoadLanguage();
    enrol::KeySpec spec{};
    if (!enrol::ParseKeySpec(o.Get("--type"), spec)) {
        io.err << talvo::__(42320, "The token cannot generate this key type or size:") << " " << o.Get("--type") << "\n";
        return EntryUsage(io, "--keygen");
    }
    enrol::KeyPairRequest request;
    request.type = spec.type;
    request.label = o.Get("--label");
    // Without --id the request keeps its default choice, and the ID in use comes back in pair.id,
    // which is printed below.
    if (o.Has("--id")) {
        if (!TakeId(o, request.id)) return EntryUsage(io, "--keygen");
        request.idChoice = enrol::IdChoice::Given;
    }
    int status = 0;
    // The test stops at the first failure, which has printed its message and set status. No PIN is
    // read unless the slot is ready.
    if (!ReadySlot(choice, io, slotId, status) || !LogIn(slotId, io, status)) return status;
    enrol::GeneratedPair pair;
    const enrol::Result r = enrol::SlotGenerateKeyPair(slotId, request, pair);
    // Logging out before the result is tested covers the failure path as well.
    LogOut(slotId);
    if (!r.ok()) return Report(io, r, &spec, slotId);
    io.out << HexText(pair.id) << "\n";
    io.out.flush();
    return ExitCode(io.out.good() ? ExitStatus::Ok : ExitStatus::FileFailed);
}

// keydesk --csr (--slot ID | --token URI) --id HEX|URI --subject /CN=... [--san email:a@b,dns:host] FILE
int RunCsrEntry(const std::vector<std::string>& args, Io& io) {
    Options o;
    SlotChoice choice;
    CK_SLOT_ID slotId = 0;
    ByteVector id;
    enrol::Subject subject;
    if (!ParseOptions(args, {"--slot", "--token", "--id", "--subject", "--san"}, o) || o.positional.size() != 1 ||
        !TakeSlotChoice(o, choice) || !TakeId(o, id) || !o.Has("--subject"))
        return EntryUsage(io, "--csr");
    LoadLanguage();
    // The alternative names are added to the same subject, after its text has been parsed.
    if (!enrol::ParseSubjectText(o.Get("--subject"), subject) || (o.Has("--san") && !enrol::ParseSanText(o.Get("--san"), subject))) {
        return Fail(io, ExitStatus::Usage, talvo::__(42324, "The label, ID, subject or alternative names cannot be used!"));
    }
    int status = 0;
    if (!ReadySlot(choice, io, slotId, status) || !LogIn(slotId, io, status)) return status;
    std::string pem;
    const enrol::Result r = enrol::SlotMakeRequest(slotId, id, subject, pem);
    LogOut(slotId);
    if (!r.ok()) return Report(io, r, nullptr, slotId);
    // The file is written only once the request is complete, so a refusal by the token leaves no
    // file behind.
    if (!enrol::WriteTextFile(o.positional[0], pem))
        return Fail(io, ExitStatus::FileFailed, talvo::__(872, "Create file failed!"));
    io.out << talvo::__(42329, "The certificate request was saved.") << "\n";
    return ExitCode(ExitStatus::Ok);
}

// keydesk --show-cert (--slot ID | --token URI) --id HEX|URI
int RunShowCertEntry(const std::vector<std::string>& args, Io& io) {
    Options o;
    SlotChoice choice;
    CK_SLOT_ID slotId = 0;
    ByteVector id;
    if (!ParseOptions(args, {"--slot", "--token", "--id"}, o) || !o.positional.empty() || !TakeSlotChoice(o, choice) ||
        !TakeId(o, id))
        return EntryUsage(io, "--show-cert");
    LoadLanguage();
    int status = 0;
    if (!ReadySlot(choice, io, slotId, status)) return status;
    CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(slotId);
    TokenContent content;
    if (!ReadTokenContent(slot, content)) return Fail(io, ExitStatus::NoToken, talvo::__(5020, "Token is removed!"));
    const ByteVector* der = nullptr;
    for (std::size_t i = 0; i < content.objects.size(); ++i) {
        if (content.objects[i].objClass == CKO_CERTIFICATE && content.objects[i].id == id) {
            // values runs parallel to objects, so the same index gives the certificate's bytes.
            der = &content.values[i];
            break;
        }
    }
    // Closed before the test below, so both outcomes close it. der points into content and stays
    // valid.
    slot->CloseSessionHandle();
    if (der == nullptr) return Fail(io, ExitStatus::NotFound, talvo::__(40101, "No certificate with this ID on the token!"));
    CertDetails details;
    if (!ReadCertDetails(*der, details, std::time(nullptr)))
        return Fail(io, ExitStatus::TokenRefused, talvo::__(40102, "The certificate cannot be read from the token!"));
    for (const DetailRow& row : DetailRows(details)) {
        std::string value = row.value;
        // The yes/no rows come first, so an empty value in one of them reads "No" and not
        // "(none)".
        if (row.yesNo) value = row.value == "1" ? talvo::__(42312, "Yes") : talvo::__(42313, "No");
        if (value.empty()) value = talvo::__(42314, "(none)");
        io.out << talvo::__(row.number, row.name) << ": " << value << "\n";
    }
    io.out.flush();
    return ExitCode(io.out.good() ? ExitStatus::Ok : ExitStatus::FileFailed);
}

}  // namespace keydesk::cli
