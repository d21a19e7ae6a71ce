// The extension's single client of the bridge service HdSmartTokenXPC: each
// command is a synchronous call that waits at most 30 s for the reply.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "tokenkit/Foundation.h"
#include "xpc/HdSmartTokenXPCProtocol.h"

class XPCHelp {
public:
    // The one client of the process, made on first use.
    static XPCHelp& shared();
    // dealloc: invalidates the connection.
    ~XPCHelp();
    XPCHelp(const XPCHelp&) = delete;
    XPCHelp& operator=(const XPCHelp&) = delete;

    // "ReadCert": true when a list of at least one byte arrived; certData then
    // holds it (unchanged otherwise).
    bool PKCS_ReadCertificate(NSData* certData);
    // "LOGIN": true only when the service confirmed the login in time.
    bool PKCS_LoginWithPasswd(const xpc::Data& passwd);
    // "SIGN": false when the service answered "Status" false (or with an
    // error); otherwise true with outData replaced by the signature, which is
    // empty when no reply came within the wait. loginRequired, when given,
    // says whether the service refused because this client has no login in
    // force. After the service process was restarted, the list is read again
    // first, and nothing is signed unless it is the list read before.
    bool PKCS_SignWithID(unsigned char keyID, const NSData& data, NSData* outData, bool* loginRequired = nullptr);

    // The longest a command waits for its reply.
    static constexpr std::chrono::seconds kReplyWait{30};

private:
    XPCHelp();
    struct Outcome {
        bool replied = false;        // a reply arrived within the wait
        bool result = true;          // false once a reply said "Status" false, or an error came
        bool loginRequired = false;  // the reply said "LoginRequired"
        xpc::Data holder;            // the reply's data key
    };
    Outcome Run(const char* command, const xpc::Dictionary& request, const char* dataKey);
    // "ReadCert" into the holder, remembered as the last list read.
    Outcome ReadList();

    std::shared_ptr<xpc::NSXPCConnection> xpcConnect;
    // Commands go through the shared connection one at a time.
    std::mutex commandMutex_;
    // Set when the service process left the bus: the new one has no list of
    // this client (and no login).
    std::shared_ptr<std::atomic<bool>> serviceRestarted_ = std::make_shared<std::atomic<bool>>(false);
    std::mutex listMutex_;
    xpc::Data lastList_;  // the last certificate list read
};
