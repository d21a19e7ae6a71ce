// The client side of the bridge as the driver uses it: a connection to the
// service by name and one command at a time with a bounded wait.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "xpc/HdSmartTokenXPCProtocol.h"

namespace keydesk::test {

// A connection to io.keydesk.HdSmartTokenXPC on the session bus.
std::shared_ptr<xpc::NSXPCConnection> BridgeClient();

// Resume, SendCmd, a bounded wait on a semaphore, suspend. nullopt when no
// reply came within the wait.
std::optional<xpc::Dictionary> CallBridge(xpc::NSXPCConnection& conn, const std::string& command,
                                          const xpc::Dictionary& request,
                                          std::chrono::milliseconds wait = std::chrono::seconds(20));

}  // namespace keydesk::test
