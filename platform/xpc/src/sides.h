// The two roles of a connection: the client's bus connection with its proxy,
// and the service's per-client command queue.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "xpc/xpc.h"

namespace xpc {

// The remote proxy: forwards SendCmd to the connection, with the proxy's
// error handler when it has one.
class RemoteProxy : public Protocol {
public:
    explicit RemoteProxy(ClientSide* side, ErrorHandler error = nullptr) : side_(side), error_(std::move(error)) {}
    void SendCmd(const std::string& command, const Dictionary& request, ReplyBlock reply) override;

private:
    ClientSide* side_;
    ErrorHandler error_;
};

// The client's bus connection with its reply thread and proxy. Shared by
// the senders of the moment, so that no lock is held while calling into the
// bus library (whose own lock is held while reply blocks run); the last one
// to let go ends it.
struct BusLink {
    ~BusLink();
    std::unique_ptr<sdbus::IConnection> bus;
    std::unique_ptr<sdbus::IProxy> proxy;
    // The thread that runs reply blocks (set by each reply). Shared with the
    // reply handlers, which may still run while a detached teardown waits.
    std::shared_ptr<std::atomic<std::thread::id>> replyThread =
        std::make_shared<std::atomic<std::thread::id>>();
};

struct ClientSide {
    struct Queued {
        std::string command;
        Dictionary request;
        ReplyBlock reply;
        ErrorHandler error;
    };

    ClientSide(std::string serviceName) : serviceName(std::move(serviceName)), proxy(this) {}

    // Sends now when resumed, else queues; nothing when invalidated (the
    // error handler hears of it).
    void Send(std::string command, Dictionary request, ReplyBlock reply, ErrorHandler error);
    void Resume();
    void Suspend();
    void Invalidate();
    bool Valid();

    // Without mutex: the bus connection, opened when there is none yet (null
    // when there is no bus or the connection was invalidated). Opened outside
    // mutex: the bus library takes its own lock, which reply blocks hold
    // while they take mutex.
    std::shared_ptr<BusLink> Link();
    // A new bus connection with its proxy, its watch on the service and its
    // reply thread; null when there is no bus.
    std::shared_ptr<BusLink> OpenLink();
    // Without mutex: one method call with an asynchronous reply.
    static void SendOn(BusLink& link, const std::string& iface, std::uint64_t timeoutUsec, const Queued& q);

    const std::string serviceName;
    RemoteProxy proxy;

    std::mutex mutex;
    std::string interfaceName;
    std::uint64_t timeoutUsec = 60ULL * 1000 * 1000;
    int suspendCount = 1;  // created suspended
    bool invalidated = false;
    std::vector<Queued> queued;
    std::shared_ptr<BusLink> link;

    // Apart from mutex: used on the bus thread, which must never wait for a
    // sender that holds mutex; shared with the bus link's signal handler,
    // which may run while a detached teardown waits.
    struct Interruption {
        std::mutex mutex;
        std::function<void()> handler;
        void Fire();
    };
    std::shared_ptr<Interruption> interruption = std::make_shared<Interruption>();
};

// The answer to one received call, made when the call arrives so that the
// call message itself (the request's bytes) need not be kept: the decoded
// request is the only copy held while the command waits.
class PendingReply {
public:
    PendingReply(std::shared_ptr<sdbus::IConnection> bus, const sdbus::MethodCall& call);
    // The first of Send/Fail answers; later calls do nothing.
    void Send(const Dictionary& dict);
    void Fail();

private:
    std::shared_ptr<sdbus::IConnection> bus_;  // first: outlives the messages
    sdbus::MethodReply reply_;
    sdbus::MethodReply failure_;
    std::atomic<bool> used_{false};
};

// One command received from a client, waiting for the connection's thread.
struct Incoming {
    std::string command;
    Dictionary request;
    std::shared_ptr<PendingReply> reply;
};

struct ServiceSide {
    explicit ServiceSide(std::shared_ptr<sdbus::IConnection> bus) : bus(std::move(bus)) {}
    ~ServiceSide();

    void Start();
    // False when the connection has maxQueued commands waiting already.
    bool Enqueue(Incoming in, std::size_t maxQueued);
    void Resume();
    void Suspend();
    // Stops taking commands; the thread ends after the running command and
    // releases the exported object. Never blocks.
    void Retire();
    // Waits for the thread (not from the thread itself).
    void Join();
    bool Finished() const { return finished->load(); }
    void Run();

    // Declared first so that it outlives every message below.
    std::shared_ptr<sdbus::IConnection> bus;
    std::shared_ptr<Protocol> exported;

    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Incoming> queue;
    int suspendCount = 1;
    bool retired = false;
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    std::thread worker;
};

// The reply block of one received call: the first call sends the reply,
// later calls do nothing; never called, nothing is sent.
ReplyBlock MakeReplyBlock(const std::shared_ptr<PendingReply>& pending);

}  // namespace xpc
