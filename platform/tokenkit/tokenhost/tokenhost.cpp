// tokenhost: plays the system's part for a token driver extension. It loads
// the extension module, offers it a card, lists the items it published, and
// signs a file with a published key after the PIN operation.
//
//   tokenhost [--extension PATH] list
//   tokenhost [--extension PATH] sign --key KEYID --in FILE --out FILE
//
// sign reads the PIN from the first line of standard input.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "terminal_echo.h"
#include "tokenkit/TKHost.h"

namespace {

constexpr const char* kModuleName = "HdSmartTokenApp.so";

// Returns 2, so a caller can tell a wrong command line from a failed run, which gives 1.
int Usage() {
    std::fprintf(stderr,
                 "usage: tokenhost [--extension PATH] list\n"
                 "       tokenhost [--extension PATH] sign --key KEYID --in FILE --out FILE\n"
                 "sign reads the PIN from the first line of standard input.\n");
    return 2;
}

// "tokenhost: what: error -6 TKErrorCodeObjectNotFound (description)".
int Fail(const std::string& what, const NSError& error) {
    std::fprintf(stderr, "tokenhost: %s: error %ld %s", what.c_str(), error.code,
                 error.domain == TKErrorDomain ? TKErrorCodeName(error.code) : error.domain.c_str());
    if (!error.localizedDescription.empty()) std::fprintf(stderr, " (%s)", error.localizedDescription.c_str());
    std::fprintf(stderr, "\n");
    return 1;
}

int FailText(const std::string& text) {
    std::fprintf(stderr, "tokenhost: %s\n", text.c_str());
    return 1;
}

// Looks for the module beside the running executable: /opt/x/tokenhost gives
// /opt/x/HdSmartTokenApp.so. If the link cannot be read, the bare file name is returned, and
// dlopen then searches the library path for it.
std::string DefaultModulePath() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return kModuleName;
    std::string path(self, static_cast<std::size_t>(n));
    return path.substr(0, path.rfind('/') + 1) + kModuleName;
}

std::string KeyTypeName(SecKeyType t) {
    if (t == kSecAttrKeyTypeRSA) return "RSA";
    if (t == kSecAttrKeyTypeECSECPrimeRandom) return "EC";
    return "other";
}

// Shows "-" when the value is missing or is not held as exactly long long; any_cast does not
// convert, so a plain int shows as "-" too.
std::string Number(const TKTokenKeychainItem& item, const char* key) {
    const std::any v = item.valueForKey(key);
    const long long* n = std::any_cast<long long>(&v);
    return n != nullptr ? std::to_string(*n) : std::string("-");
}

// The certificate item published with a key: the one with the same public key.
std::shared_ptr<TKTokenKeychainCertificate> CertificateOfKey(const TKToken& token, const TKTokenKeychainKey& key) {
    for (const auto& item : token.keychainContents().items()) {
        auto cert = std::dynamic_pointer_cast<TKTokenKeychainCertificate>(item);
        // This compares bytes, so the key's publicKeyData must use the same encoding as the
        // certificate side, DER SubjectPublicKeyInfo. The first match wins.
        if (cert && SecKeyCopyExternalRepresentation(SecCertificateCopyKey(cert->certificate())) == key.publicKeyData())
            return cert;
    }
    return nullptr;
}

// Prints one line per certificate or key; items of other types count in the total but get no line.
void PrintItems(const TKToken& token) {
    const auto& items = token.keychainContents().items();
    std::printf("token %s: %zu items\n", token.instanceID().c_str(), items.size());
    for (const auto& item : items) {
        if (auto cert = std::dynamic_pointer_cast<TKTokenKeychainCertificate>(item)) {
            std::printf("certificate objectID=%s subject=%s\n", cert->objectID().description().c_str(),
                        SecCertificateCopySubjectSummary(cert->certificate()).c_str());
        } else if (auto key = std::dynamic_pointer_cast<TKTokenKeychainKey>(item)) {
            auto cert = CertificateOfKey(token, *key);
            // This is the operation main later authenticates for, so a "-" in signConstraint means
            // TKHostAuthenticate would succeed without using the PIN.
            auto sign = key->constraints().find(TKTokenOperationSignData);
            std::printf("key objectID=%s certificate=%s keyID=%s algID=%s keyType=%s keySize=%ld canSign=%d "
                        "signConstraint=%s\n",
                        key->objectID().description().c_str(), cert ? cert->objectID().description().c_str() : "-",
                        Number(*key, "keyID").c_str(), Number(*key, "algID").c_str(),
                        KeyTypeName(key->keyType()).c_str(), key->keySizeInBits(), key->canSign() ? 1 : 0,
                        sign != key->constraints().end() ? sign->second.c_str() : "-");
        }
    }
}

bool ReadFile(const std::string& path, NSData* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool WriteFile(const std::string& path, const NSData& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

// The first line of standard input, without its line end, in a wiping string.
keydesk::SecureString ReadPinLine() {
    keydesk::SecureString pin;
    // Reserving up front keeps a PIN of up to 64 characters in one buffer; growing would copy it
    // from block to block.
    pin.reserve(64);
    for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) pin.push_back(static_cast<char>(c));
    // Input with CR LF line ends would otherwise leave a stray character at the end of the PIN.
    if (!pin.empty() && pin.back() == '\r') pin.pop_back();
    return pin;
}

struct Options {
    std::string extension;
    std::string command;
    std::string key, in, out;
};

// Takes the arguments in any order, then checks the combination: list allows none of --key, --in
// and --out, while sign needs all three non-empty. A repeated option keeps its last value, and a
// second command word is refused.
bool Parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument as the value, whatever it looks like, and moves i past it; fails
        // when the option comes last.
        auto value = [&](std::string* dst) {
            if (i + 1 >= argc) return false;
            *dst = argv[++i];
            return true;
        };
        if (a == "--extension") {
            if (!value(&o->extension)) return false;
        } else if (a == "--key") {
            if (!value(&o->key)) return false;
        } else if (a == "--in") {
            if (!value(&o->in)) return false;
        } else if (a == "--out") {
            if (!value(&o->out)) return false;
        } else if (o->command.empty() && (a == "list" || a == "sign")) {
            o->command = a;
        } else {
            return false;
        }
    }
    if (o->command == "list") return o->key.empty() && o->in.empty() && o->out.empty();
    return o->command == "sign" && !o->key.empty() && !o->in.empty() && !o->out.empty();
}

}  // namespace

// Both commands load the module and create a token, and list ends after printing its items. sign
// goes on to find the key, open a session, authenticate, sign, write the file and check the
// signature. The exit status is 0 on success, 1 for a failure and 2 for a bad command line.
int main(int argc, char** argv) {
    Options opt;
    if (!Parse(argc, argv, &opt)) return Usage();
    long long keyNumber = 0;
    if (opt.command == "sign") {
        char* end = nullptr;
        errno = 0;
        // Base 0 accepts decimal, hex and octal: 16, 0x10 and 020 all name key 16. errno is
        // cleared first because strtoll leaves it alone on success, and end catches text without
        // digits or with a tail, such as 12a.
        keyNumber = std::strtoll(opt.key.c_str(), &end, 0);
        if (errno != 0 || end == opt.key.c_str() || *end != '\0') return FailText("--key takes a number: " + opt.key);
    }

    std::string why;
    auto module = TKExtensionModule::Load(opt.extension.empty() ? DefaultModulePath() : opt.extension, &why);
    if (!module) return FailText(why);
    auto driver = module->CreateDriver();

    // The system offers the extension a card it is registered for.
    NSError error;
    auto token = TKHostCreateToken(driver, std::make_shared<TKSmartCard>(), &error);
    if (!token) return Fail("no token for the card", error);

    if (opt.command == "list") {
        PrintItems(*token);
        return 0;
    }

    // The file and the key are looked up before the PIN is asked for, so a wrong path or key
    // number costs no PIN entry.
    NSData input;
    if (!ReadFile(opt.in, &input)) return FailText("cannot read " + opt.in);
    auto key = token->keychainContents().keyForObjectID(TKTokenObjectID::number(keyNumber), &error);
    if (!key) return Fail("no key " + opt.key, error);
    // Both choices are message algorithms: TKHostSign hashes when the token cannot, and
    // SecKeyVerifySignature accepts no other kind.
    SecKeyAlgorithm algorithm;
    if (key->keyType() == kSecAttrKeyTypeRSA) {
        algorithm = kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA256;
    } else if (key->keyType() == kSecAttrKeyTypeECSECPrimeRandom) {
        algorithm = kSecKeyAlgorithmECDSASignatureMessageX962SHA256;
    } else {
        TKErrorReport(&error, TKErrorCodeBadParameter, "key type without a signing algorithm");
        return Fail("key " + opt.key, error);
    }
    auto session = TKHostCreateSession(token, &error);
    if (!session) return Fail("no session", error);

    {
        // Echo off before the prompt, so nothing typed after it shows.
        keydesk::TerminalEchoOff quiet;
        std::fprintf(stderr, "PIN for key %s: ", key->objectID().description().c_str());
        std::fflush(stderr);
        // pin lives only to the end of this block, so it is gone before signing starts.
        const keydesk::SecureString pin = ReadPinLine();
        std::fprintf(stderr, "\n");
        if (!TKHostAuthenticate(*session, *key, TKTokenOperationSignData, pin, &error))
            return Fail("PIN operation", error);
    }

    auto signature = TKHostSign(*session, *key, algorithm, input, &error);
    if (!signature) return Fail("signing with key " + opt.key, error);
    // The file is written before the check below, so it exists even when verification fails and
    // the exit status is 1.
    if (!WriteFile(opt.out, *signature)) return FailText("cannot write " + opt.out);
    std::printf("signed %zu bytes with key %s (%s %ld, %s): %zu-byte signature in %s\n", input.size(),
                key->objectID().description().c_str(), KeyTypeName(key->keyType()).c_str(), key->keySizeInBits(),
                key->keyType() == kSecAttrKeyTypeRSA ? "PKCS#1 v1.5 SHA-256" : "ECDSA SHA-256 (DER)",
                signature->size(), opt.out.c_str());

    // The system's own check with the certificate's public key.
    auto cert = CertificateOfKey(*token, *key);
    if (!cert) return FailText("no certificate published for key " + opt.key);
    NSError verifyError;
    // Verifies over the original input, not over the data the token received, so a signature made
    // with another key or from a wrongly built chain step fails here.
    if (!SecKeyVerifySignature(SecCertificateCopyKey(cert->certificate()), algorithm, input, *signature,
                               &verifyError)) {
        std::printf("verification FAILED with certificate %s (%s)\n", cert->objectID().description().c_str(),
                    SecCertificateCopySubjectSummary(cert->certificate()).c_str());
        return 1;
    }
    std::printf("verified with certificate %s (%s)\n", cert->objectID().description().c_str(),
                SecCertificateCopySubjectSummary(cert->certificate()).c_str());
    return 0;
}
