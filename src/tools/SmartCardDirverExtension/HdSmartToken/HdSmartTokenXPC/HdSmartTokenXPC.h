// The bridge service's objects: the listener's delegate and one service
// object per client connection, all sharing the single PKCS_Handle.
#pragma once

#include <memory>
#include <string>

#include "PKCSHandle.h"
#include "xpc/HdSmartTokenXPCProtocol.h"

// Buffer sizes of the commands.
constexpr unsigned long kCertListCapacity = 20480;
constexpr unsigned long kSignatureCapacity = 512;

class HdSmartTokenXPC : public HdSmartTokenXPCProtocol {
public:
    HdSmartTokenXPC();
    // Destroys the shared handle when this object still holds it, so that
    // the next command of any connection builds a fresh one.
    ~HdSmartTokenXPC() override;
    HdSmartTokenXPC(const HdSmartTokenXPC&) = delete;
    HdSmartTokenXPC& operator=(const HdSmartTokenXPC&) = delete;

    // SendCmd:WithObject:WithReply:. No reply at all when no token is found.
    void SendCmd(const std::string& command, const xpc::Dictionary& request, xpc::ReplyBlock reply) override;

private:
    PKCS_Handle* pkcsHandle;
};

class ServiceDelegate : public xpc::NSXPCListenerDelegate {
public:
    // listener:shouldAcceptNewConnection:. Every connection is accepted: the
    // session bus lets only processes of the same user reach the service.
    bool shouldAcceptNewConnection(xpc::NSXPCListener& listener,
                                   const std::shared_ptr<xpc::NSXPCConnection>& newConnection) override;
};
