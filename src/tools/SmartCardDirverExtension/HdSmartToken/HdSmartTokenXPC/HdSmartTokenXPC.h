// The bridge service's objects: the listener's delegate and one service
// object per client connection, all sharing the single PKCS_Handle.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PKCSHandle.h"
#include "xpc/HdSmartTokenXPCProtocol.h"

// Buffer sizes of the commands.
constexpr unsigned long kCertListCapacity = 20480;
constexpr unsigned long kSignatureCapacity = 512;
// The most bytes a request may carry: a PIN needs a few dozen, the data of a
// signature at most a digest with its DigestInfo.
constexpr std::size_t kMaxPinBytes = 64;
constexpr std::size_t kMaxSignDataBytes = 512;

// What the service takes from its clients (each excess is answered with a
// D-Bus error before it reaches a service object).
xpc::ListenerLimits BridgeListenerLimits();

// A request as the handle's operations take it.
struct BridgeRequest {
    enum class Kind { ReadCert, Sign, Encrypt, Login, Other };
    Kind kind = Kind::Other;
    // The keys the command needs are there with their types, sizes and ranges.
    bool usable = false;
    unsigned char keyId = 0;              // "KID" of "SIGN"
    const xpc::Data* bytes = nullptr;     // "SIGNDATA" of "SIGN", "PASSWD" of "LOGIN" (in the request)
};
BridgeRequest DecodeBridgeRequest(const std::string& command, const xpc::Dictionary& request);

// What one command did with the shared handle (for tests and the benchmark).
struct BridgeCommandTrace {
    bool done = false;    // false: the command has its turn and a token, its work begins
    std::string peer;     // the client's bus name
    std::string command;
    int inside = 0;       // commands inside the handle when this one entered, itself included
    unsigned long overtaken = 0;  // commands that entered the handle while this one waited for its turn
    std::chrono::nanoseconds work{0};    // time with the handle, the token search's fixed waits taken off
    std::chrono::nanoseconds waited{0};  // the token search's fixed waits
};
// Called inside every command's turn as its work begins (a throw there is
// handled as a failure of the work) and as its turn ends; empty (the
// default): nothing.
void SetBridgeCommandProbe(std::function<void(const BridgeCommandTrace&)> probe);
// Commands waiting for their turn with the handle now.
unsigned long BridgeCommandsWaiting();

class HdSmartTokenXPC : public HdSmartTokenXPCProtocol {
public:
    explicit HdSmartTokenXPC(std::string peer = std::string());
    // Leaves the shared handle, the library and the token's login alone.
    ~HdSmartTokenXPC() override;
    HdSmartTokenXPC(const HdSmartTokenXPC&) = delete;
    HdSmartTokenXPC& operator=(const HdSmartTokenXPC&) = delete;

    // SendCmd:WithObject:WithReply:. No reply at all when no token is found.
    void SendCmd(const std::string& command, const xpc::Dictionary& request, xpc::ReplyBlock reply) override;

private:
    bool Work(const BridgeRequest& req, xpc::Dictionary* answer);
    // This client's "LOGIN" opened or proved the token's login in force.
    bool LoggedInHere() const;

    PKCS_Handle* pkcsHandle;
    const std::string peer_;
    // The CKA_IDs behind the key identifiers this client was handed by its
    // last "ReadCert"; "SIGN" uses no key other than these.
    std::optional<std::vector<std::vector<unsigned char>>> publishedIds_;
    // The handle's login epoch when this client's last "LOGIN" succeeded; 0:
    // none (never, or its last "LOGIN" failed).
    unsigned long loginEpoch_ = 0;
};

class ServiceDelegate : public xpc::NSXPCListenerDelegate {
public:
    // listener:shouldAcceptNewConnection:. Every connection is accepted: the
    // session bus lets only processes of the same user reach the service.
    bool shouldAcceptNewConnection(xpc::NSXPCListener& listener,
                                   const std::shared_ptr<xpc::NSXPCConnection>& newConnection) override;
};
