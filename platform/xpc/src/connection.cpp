// NSXPCConnection: the client's and the service's side of one connection.
#include <cstdio>

#include "plist_dbus.h"
#include "sides.h"

namespace xpc {

constexpr const char* kMethodName = "SendCmd";

// ---- client side ----

void RemoteProxy::SendCmd(const std::string& command, const Dictionary& request, ReplyBlock reply) {
    side_->Send(command, request, std::move(reply), error_);
}

namespace {

// Tells the error handlers of commands that were never sent.
void NotSent(const std::vector<ClientSide::Queued>& dropped) {
    for (const auto& q : dropped)
        if (q.error) q.error(kNotSentError);
}

}  // namespace

void ClientSide::Interruption::Fire() {
    std::function<void()> h;
    {
        std::lock_guard<std::mutex> lock(mutex);
        h = handler;
    }
    if (h) h();
}

void ClientSide::Send(std::string command, Dictionary request, ReplyBlock reply, ErrorHandler error) {
    Queued q{std::move(command), std::move(request), std::move(reply), std::move(error)};
    std::string iface;
    std::uint64_t timeout = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!invalidated && suspendCount > 0) {
            queued.push_back(std::move(q));
            return;
        }
        if (!invalidated) {
            iface = interfaceName;
            timeout = timeoutUsec;
        }
    }
    std::shared_ptr<BusLink> l = iface.empty() ? nullptr : Link();
    // Nothing sent: without an error handler the caller's wait runs out.
    if (!l) return NotSent({q});
    SendOn(*l, iface, timeout, q);
}

std::shared_ptr<BusLink> ClientSide::Link() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (invalidated) return nullptr;
        if (link) return link;
    }
    std::shared_ptr<BusLink> made = OpenLink();  // released after the lock when another thread was first
    std::lock_guard<std::mutex> lock(mutex);
    if (invalidated) return nullptr;
    if (!link) link = made;
    return link;
}

std::shared_ptr<BusLink> ClientSide::OpenLink() {
    try {
        auto l = std::make_shared<BusLink>();
        // Explicitly the session bus: the default bus of root is the system bus.
        l->bus = sdbus::createSessionBusConnection();
        l->proxy = sdbus::createProxy(*l->bus, serviceName, ObjectPathForService(serviceName));
        // The service process leaving the bus: the bus announces it before
        // anything a new one sends, so the handler has run by the time a
        // reply of the new one arrives.
        std::shared_ptr<Interruption> interrupted = interruption;
        l->bus->addMatch(
            "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
            "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" + serviceName + "'",
            [interrupted](sdbus::Message& msg) {
                std::string name, oldOwner, newOwner;
                try {
                    msg >> name >> oldOwner >> newOwner;
                } catch (const sdbus::Error&) {
                    return;
                }
                if (!oldOwner.empty()) interrupted->Fire();
            },
            sdbus::floating_slot);
        l->bus->enterEventLoopAsync();
        return l;
    } catch (const sdbus::Error&) {
        return nullptr;  // no bus now; the next command tries again
    }
}

void ClientSide::SendOn(BusLink& l, const std::string& iface, std::uint64_t timeoutUsec, const Queued& q) {
    try {
        auto call = l.proxy->createMethodCall(iface, kMethodName);
        // A request may carry a PIN: the bus library wipes the message when
        // it frees it.
        detail::MarkSensitive(call);
        call << q.command;
        detail::AppendDictionary(call, q.request);
        ReplyBlock reply = q.reply;
        ErrorHandler onError = q.error;
        auto replyThread = l.replyThread;
        l.proxy->callMethod(
            call,
            [replyThread, reply, onError](sdbus::MethodReply& msg, const sdbus::Error* error) {
                replyThread->store(std::this_thread::get_id());
                // An error (no service, refused, failed, timed out) goes to
                // the error handler; without one, nothing is called.
                if (error != nullptr) {
                    if (onError) onError(error->getName());
                    return;
                }
                Dictionary dict;
                std::string why;
                if (detail::ReadDictionary(msg, &dict, &why) != detail::Decoded::Ok) {
                    if (onError) onError("org.freedesktop.DBus.Error.InvalidArgs");
                    return;
                }
                if (reply) reply(dict);
            },
            timeoutUsec);
    } catch (const sdbus::Error& e) {
        // The message could not be sent: no reply will come.
        if (q.error) q.error(e.getName());
    }
}

BusLink::~BusLink() {
    auto teardown = [](std::unique_ptr<sdbus::IConnection> b, std::unique_ptr<sdbus::IProxy> p) {
        // Stop the reply thread first, so no reply block runs afterwards;
        // closing the bus connection then tells the service we left.
        try {
            b->leaveEventLoop();
        } catch (const sdbus::Error&) {
        }
        p.reset();
        b.reset();
    };
    if (!bus) return;
    if (replyThread->load() == std::this_thread::get_id()) {
        // Ended from a reply block: the reply thread cannot wait for itself,
        // so another thread ends it once the block has returned.
        std::thread(teardown, std::move(bus), std::move(proxy)).detach();
    } else {
        teardown(std::move(bus), std::move(proxy));
    }
}

void ClientSide::Resume() {
    std::vector<Queued> toSend;  // destroyed after the lock is released
    std::string iface;
    std::uint64_t timeout = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (invalidated) return;
        if (suspendCount > 0) --suspendCount;
        if (suspendCount > 0) return;
        toSend.swap(queued);
        iface = interfaceName;
        timeout = timeoutUsec;
    }
    // The bus connection is opened by the first resume.
    std::shared_ptr<BusLink> l = iface.empty() ? nullptr : Link();
    // Nothing can be sent now: queued messages are lost like unsent ones.
    if (!l) return NotSent(toSend);
    for (const auto& q : toSend) SendOn(*l, iface, timeout, q);
}

void ClientSide::Suspend() {
    std::lock_guard<std::mutex> lock(mutex);
    ++suspendCount;
}

void ClientSide::Invalidate() {
    std::shared_ptr<BusLink> l;
    std::vector<Queued> dropped;  // reply blocks are released without the lock
    {
        std::lock_guard<std::mutex> lock(mutex);
        invalidated = true;
        dropped.swap(queued);
        l = std::move(link);
    }
    l.reset();  // ends the bus connection unless a sender still uses it
    NotSent(dropped);
}

bool ClientSide::Valid() {
    std::lock_guard<std::mutex> lock(mutex);
    return !invalidated;
}

// ---- service side ----

ServiceSide::~ServiceSide() {
    Retire();
    Join();
    // Only when the last reference went away on the thread itself.
    if (worker.joinable()) worker.detach();
}

void ServiceSide::Start() { worker = std::thread([this] { Run(); }); }

bool ServiceSide::Enqueue(Incoming in, std::size_t maxQueued) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (retired) return true;  // the client has gone: nobody to answer
        if (queue.size() >= maxQueued) return false;
        queue.push_back(std::move(in));
    }
    cv.notify_all();
    return true;
}

void ServiceSide::Resume() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (suspendCount > 0) --suspendCount;
    }
    cv.notify_all();
}

void ServiceSide::Suspend() {
    std::lock_guard<std::mutex> lock(mutex);
    ++suspendCount;
}

void ServiceSide::Retire() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        retired = true;
    }
    cv.notify_all();
}

void ServiceSide::Join() {
    if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
}

void ServiceSide::Run() {
    // A local copy: releasing the exported object may end this ServiceSide.
    std::shared_ptr<std::atomic<bool>> done = finished;
    for (;;) {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [this] { return retired || (suspendCount == 0 && !queue.empty()); });
        if (retired) break;
        Incoming in = std::move(queue.front());
        queue.pop_front();
        std::shared_ptr<Protocol> object = exported;
        lock.unlock();
        if (object) {
            try {
                object->SendCmd(in.command, in.request, MakeReplyBlock(in.reply));
            } catch (...) {
                // Whatever the object threw (allocation, threads, its own
                // faults) ends this command with an error, not the service.
                in.reply->Fail();
            }
        }
        // No exported object: no reply, as an unanswered message.
    }
    // Commands still queued belong to a client that has gone: no one to
    // answer. The exported object is released here, after its last command.
    std::deque<Incoming> dropped;
    std::shared_ptr<Protocol> object;
    {
        std::lock_guard<std::mutex> lock(mutex);
        dropped.swap(queue);
        object = std::move(exported);
    }
    dropped.clear();
    object.reset();  // touch no member after this
    done->store(true);
}

PendingReply::PendingReply(std::shared_ptr<sdbus::IConnection> bus, const sdbus::MethodCall& call)
    : bus_(std::move(bus)),
      reply_(call.createReply()),
      failure_(call.createErrorReply(sdbus::Error(kFailedError, "the service could not carry out the command"))) {}

void PendingReply::Send(const Dictionary& dict) {
    if (used_.exchange(true)) return;
    try {
        detail::AppendDictionary(reply_, dict);
        reply_.send();
    } catch (const sdbus::Error&) {
        // The client has gone: the bus drops the reply, and so do we.
    }
}

void PendingReply::Fail() {
    if (used_.exchange(true)) return;
    try {
        failure_.send();
    } catch (const sdbus::Error&) {
    }
}

ReplyBlock MakeReplyBlock(const std::shared_ptr<PendingReply>& pending) {
    return [pending](const Dictionary& dict) { pending->Send(dict); };
}

// ---- NSXPCConnection ----

NSXPCConnection::NSXPCConnection(Private, std::string serviceName, std::string peerName)
    : serviceName_(std::move(serviceName)), peerName_(std::move(peerName)) {}

NSXPCConnection::~NSXPCConnection() { invalidate(); }

std::shared_ptr<NSXPCConnection> NSXPCConnection::initWithServiceName(const std::string& serviceName) {
    auto conn = std::make_shared<NSXPCConnection>(Private{}, serviceName, std::string());
    conn->client_ = std::make_unique<ClientSide>(serviceName);
    return conn;
}

void NSXPCConnection::setRemoteObjectInterface(const NSXPCInterface& iface) {
    remoteInterface_ = iface;
    if (client_) {
        std::lock_guard<std::mutex> lock(client_->mutex);
        client_->interfaceName = iface.name();
    }
}

void NSXPCConnection::setExportedInterface(const NSXPCInterface& iface) { exportedInterface_ = iface; }

void NSXPCConnection::setExportedObject(std::shared_ptr<Protocol> object) {
    if (service_) {
        std::lock_guard<std::mutex> lock(service_->mutex);
        service_->exported = std::move(object);
    }
}

void NSXPCConnection::resume() {
    if (client_) client_->Resume();
    if (service_) service_->Resume();
}

void NSXPCConnection::suspend() {
    if (client_) client_->Suspend();
    if (service_) service_->Suspend();
}

void NSXPCConnection::invalidate() {
    if (client_) client_->Invalidate();
    if (service_) {
        service_->Retire();
        service_->Join();
    }
}

Protocol* NSXPCConnection::remoteObjectProxy() { return client_ ? &client_->proxy : nullptr; }

std::shared_ptr<Protocol> NSXPCConnection::remoteObjectProxyWithErrorHandler(ErrorHandler handler) {
    if (!client_) return nullptr;
    return std::make_shared<RemoteProxy>(client_.get(), std::move(handler));
}

void NSXPCConnection::setInterruptionHandler(std::function<void()> handler) {
    if (!client_) return;
    std::lock_guard<std::mutex> lock(client_->interruption->mutex);
    client_->interruption->handler = std::move(handler);
}

void NSXPCConnection::setReplyTimeout(std::chrono::milliseconds timeout) {
    if (!client_) return;
    std::lock_guard<std::mutex> lock(client_->mutex);
    client_->timeoutUsec = static_cast<std::uint64_t>(timeout.count()) * 1000;
}

bool NSXPCConnection::isValid() const {
    if (client_) return client_->Valid();
    if (service_) {
        std::lock_guard<std::mutex> lock(service_->mutex);
        return !service_->retired;
    }
    return false;
}

}  // namespace xpc
