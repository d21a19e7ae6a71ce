// HdSmartTokenXPC: the token bridge service of the driver extension, on the
// session bus under io.keydesk.HdSmartTokenXPC (started by bus activation).
#include <cstdio>

#include "HdSmartTokenXPC.h"

int main() {
    ServiceDelegate delegate;
    xpc::NSXPCListener listener(kHdSmartTokenXPCServiceName, HdSmartTokenXPCInterface());
    listener.setDelegate(&delegate);
    listener.setLimits(BridgeListenerLimits());
    listener.resume();  // serves for the life of the process
    std::fprintf(stderr, "HdSmartTokenXPC: %s\n", listener.error().c_str());
    return 1;
}
