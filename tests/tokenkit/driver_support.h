// The system's side of the driver extension in a test: the built module
// loaded through its one entry, a card offered to it, items looked up, and
// certificates made with openssl for the soft token behind the service.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/command.h"
#include "support/p11.h"
#include "private_bus.h"
#include "support/simtoken_dir.h"
#include "tokenkit/TKHost.h"

namespace keydesk::test {

// The driver extension as the system meets it.
class ExtensionHost {
public:
    ExtensionHost();
    bool ok() const { return driver_ != nullptr; }
    const std::string& error() const { return error_; }
    // Offers a card (valid or not) and returns the driver's token or null.
    std::shared_ptr<TKSmartCardToken> CreateToken(NSError* error, bool validCard = true) const;

private:
    std::shared_ptr<TKSmartCardTokenDriver> driver_;
    std::string error_;
};

// The key item with that identifier number, or null.
std::shared_ptr<TKTokenKeychainKey> KeyItem(const TKToken& token, long long number);
// A session on the token (fails the test when there is none).
std::shared_ptr<TKTokenSession> Session(const std::shared_ptr<TKSmartCardToken>& token);
// The PIN operation of a key's sign constraint with this PIN.
bool Authenticate(TKTokenSession& session, const TKTokenKeychainKey& key, const std::string& pin, NSError* error);

// Files of a key pair and a self-signed certificate made with openssl.
struct CertFiles {
    std::string keyPem;
    std::string certDer;
};
// keySpec: "rsa:2048", "ec:P-256", "ec:P-384", "ec:P-521". serial: openssl's
// -set_serial value, empty for a random one. Throws when openssl fails.
CertFiles MakeCert(const std::string& dir, const std::string& name, const std::string& keySpec,
                   const std::string& serial = "");
// Imports the certificate (and key unless certOnly) into slot 1 under idHex.
CmdResult Import(const SimTokenDir& dir, const CertFiles& files, const std::string& idHex, const std::string& pin,
                 bool certOnly = false);

// A certificate list as the bridge sends it: the pieces joined by 0x7C 0x7C,
// with one more separator at the end when trailing is set.
Bytes JoinCertList(std::initializer_list<Bytes> pieces, bool trailing = false);

// `openssl dgst -<digest> -verify` of data and signature against the DER
// certificate's public key: "" when it verifies, else why.
std::string OpensslDgstVerify(const Bytes& certDer, const Bytes& data, const Bytes& signature,
                              const std::string& digest = "sha256");

// The user PIN tries left on slot 1 (vendor PIN record byte 3), -1 when unknown.
int UserPinTriesLeft();

}  // namespace keydesk::test

namespace keydesk::test {

// Ends the bridge service that this private bus started, if it runs, and
// waits until it is gone (the bus starts a new one on the next command).
void StopService(const PrivateBus& bus);

// A program run with pipes on standard input, output and error, read as it
// writes (for tokenhost, which reads its PIN from standard input).
class Child {
public:
    explicit Child(const std::vector<std::string>& argv);
    ~Child();  // kills the program when it still runs
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    void Write(const std::string& text);
    void CloseInput();
    // Waits (bounded) until standard error holds text.
    bool WaitForError(const std::string& text, std::chrono::milliseconds timeout);
    // Waits (bounded) for the end: the exit status, or -1 on time-out.
    int Wait(std::chrono::milliseconds timeout);
    std::string out() const;
    std::string err() const;

private:
    void Read();
    pid_t pid_ = -1;
    bool reaped_ = false;
    int exitStatus_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::string outText_, errText_;
    bool closed_ = false;
    std::thread reader_;
};

// Runs a program with text on standard input and waits for it (bounded).
CmdResult RunWithInput(const std::vector<std::string>& argv, const std::string& input,
                       std::chrono::milliseconds timeout = std::chrono::seconds(120));

}  // namespace keydesk::test
