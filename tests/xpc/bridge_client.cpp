/*
 * Turns a bridge command's asynchronous reply into a return value: the reply block fills a heap
 * state it co-owns and signals, while the caller waits and then copies the reply out.
 */
#include "bridge_client.h"

#include <mutex>

namespace keydesk::test {

std::shared_ptr<xpc::NSXPCConnection> BridgeClient() {
    auto c = xpc::NSXPCConnection::initWithServiceName(kHdSmartTokenXPCServiceName);
    c->setRemoteObjectInterface(HdSmartTokenXPCInterface());
    return c;
}

std::optional<xpc::Dictionary> CallBridge(xpc::NSXPCConnection& conn, const std::string& command,
                                          const xpc::Dictionary& request, std::chrono::milliseconds wait) {
    // Shared with the reply block, which may run after this call gave up.
    struct State {
        xpc::DispatchSemaphore sem;
        std::mutex mutex;
        std::optional<xpc::Dictionary> reply;
    };
    auto st = std::make_shared<State>();
    conn.resume();
    conn.remoteObjectProxy()->SendCmd(command, request, [st](const xpc::Dictionary& reply) {
        {
            std::lock_guard<std::mutex> lock(st->mutex);
            st->reply = reply;
        }
        // Signalled only after the reply is stored, so a woken caller finds it filled.
        st->sem.signal();
    });
    const bool arrived = st->sem.wait(wait);
    conn.suspend();
    std::lock_guard<std::mutex> lock(st->mutex);
    // A reply landing between the time-out and the lock is still dropped: the wait's result
    // decides, not whether reply is set.
    if (!arrived) return std::nullopt;
    return st->reply;
}

}  // namespace keydesk::test
