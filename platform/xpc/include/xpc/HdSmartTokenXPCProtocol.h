// The bridge service's names on the session bus and its protocol, shared by
// the driver extension (client) and HdSmartTokenXPC (service).
#pragma once

#include "xpc/xpc.h"

// Bus name of the service; the object path follows from it.
constexpr const char* kHdSmartTokenXPCServiceName = "io.keydesk.HdSmartTokenXPC";
// The D-Bus interface that carries HdSmartTokenXPCProtocol.
constexpr const char* kHdSmartTokenXPCProtocolInterface = "io.keydesk.HdSmartTokenXPCProtocol";

// SendCmd:WithObject:WithReply: is the only method of the protocol.
using HdSmartTokenXPCProtocol = xpc::Protocol;

inline xpc::NSXPCInterface HdSmartTokenXPCInterface() {
    return xpc::NSXPCInterface::interfaceWithProtocol(kHdSmartTokenXPCProtocolInterface);
}
