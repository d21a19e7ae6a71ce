// NSXPCListener: owns the service's bus name and object, tells clients apart
// by their unique bus names and gives each one its own connection.
#include <cstdio>
#include <new>

#include "plist_dbus.h"
#include "sides.h"

namespace xpc {

struct ListenerState {
    NSXPCListener* owner = nullptr;
    std::string serviceName;
    std::string interfaceName;
    NSXPCListenerDelegate* delegate = nullptr;
    ListenerLimits limits;

    std::shared_ptr<sdbus::IConnection> bus;
    std::unique_ptr<sdbus::IObject> object;
    bool asyncLoop = false;

    mutable std::mutex mutex;
    std::map<std::string, std::shared_ptr<NSXPCConnection>> connections;
    std::vector<std::shared_ptr<NSXPCConnection>> retired;
    std::string error;

    void OnSendCmd(sdbus::MethodCall call);
    void TakeCommand(sdbus::MethodCall& call);
    void OnNameOwnerChanged(sdbus::Message& msg);
    void ReapLocked();
};

namespace {
constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char* kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";
}  // namespace

// Runs on the bus thread, which must never wait for a command: the threads
// running commands need the bus to send their replies. Only the bus
// library's own error may leave: it becomes an error reply, while anything
// else thrown through the library's C frames would end the process.
void ListenerState::OnSendCmd(sdbus::MethodCall call) {
    // Before anything is read from it: a request may carry a PIN, and the bus
    // library then wipes the message (and the buffer it was read into) when
    // it frees it.
    detail::MarkSensitive(call);
    try {
        TakeCommand(call);
    } catch (const sdbus::Error&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw sdbus::Error("org.freedesktop.DBus.Error.NoMemory", "the service is out of memory");
    } catch (...) {
        throw sdbus::Error(kFailedError, "the service could not take the command");
    }
}

void ListenerState::TakeCommand(sdbus::MethodCall& call) {
    std::string command;
    Dictionary request;
    std::string why = "expected a command string";
    if (!detail::ReadString(call, &command)) throw sdbus::Error(kInvalidArgs, why);
    if (command.size() > limits.maxCommandBytes) throw sdbus::Error(kLimitsExceededError, "command name too long");
    switch (detail::ReadDictionary(call, &request, &why, &limits)) {
    case detail::Decoded::Ok:
        break;
    case detail::Decoded::TooLarge:
        throw sdbus::Error(kLimitsExceededError, why);
    case detail::Decoded::Invalid:
        throw sdbus::Error(kInvalidArgs, why);  // sdbus-c++ turns it into an error reply
    }
    const std::string sender = call.getSender();

    std::shared_ptr<NSXPCConnection> conn;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ReapLocked();
        auto it = connections.find(sender);
        if (it != connections.end()) {
            conn = it->second;
        } else if (connections.size() + retired.size() >= limits.maxConnections) {
            throw sdbus::Error(kLimitsExceededError, "too many client connections");
        }
    }
    if (!conn) {
        conn = std::make_shared<NSXPCConnection>(NSXPCConnection::Private{}, serviceName, sender);
        conn->service_ = std::make_unique<ServiceSide>(bus);
        bool accepted = delegate != nullptr && delegate->shouldAcceptNewConnection(*owner, conn);
        if (!accepted || !conn->exportedInterface_ || conn->exportedInterface_->name() != interfaceName) {
            conn->service_->Retire();
            throw sdbus::Error(kAccessDenied, "connection not accepted");
        }
        conn->service_->Start();
        std::lock_guard<std::mutex> lock(mutex);
        connections[sender] = conn;
    }
    auto reply = std::make_shared<PendingReply>(bus, call);
    if (!conn->service_->Enqueue(Incoming{std::move(command), std::move(request), std::move(reply)},
                                 limits.maxQueuedPerConnection)) {
        throw sdbus::Error(kLimitsExceededError, "too many commands waiting from this client");
    }
}

void ListenerState::OnNameOwnerChanged(sdbus::Message& msg) {
    std::string name, oldOwner, newOwner;
    try {
        msg >> name >> oldOwner >> newOwner;
    } catch (const sdbus::Error&) {
        return;
    }
    if (!newOwner.empty()) return;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = connections.find(name);
    if (it != connections.end()) {
        // The client left the bus: its connection is closed. Its thread ends
        // after the running command and releases the service object.
        it->second->service_->Retire();
        retired.push_back(std::move(it->second));
        connections.erase(it);
    }
    ReapLocked();
}

void ListenerState::ReapLocked() {
    for (auto it = retired.begin(); it != retired.end();) {
        if ((*it)->service_->Finished()) {
            (*it)->service_->Join();  // the thread has ended or is ending now
            it = retired.erase(it);
        } else {
            ++it;
        }
    }
}

NSXPCListener::NSXPCListener(std::string serviceName, NSXPCInterface iface)
    : serviceName_(std::move(serviceName)), iface_(std::move(iface)), state_(std::make_shared<ListenerState>()) {
    state_->owner = this;
    state_->serviceName = serviceName_;
    state_->interfaceName = iface_.name();
}

NSXPCListener::~NSXPCListener() { invalidate(); }

void NSXPCListener::setDelegate(NSXPCListenerDelegate* delegate) { state_->delegate = delegate; }

void NSXPCListener::setLimits(ListenerLimits limits) { state_->limits = std::move(limits); }

bool NSXPCListener::Start() {
    if (state_->bus) return true;
    try {
        std::shared_ptr<sdbus::IConnection> bus = sdbus::createSessionBusConnection();
        auto object = sdbus::createObject(*bus, ObjectPathForService(serviceName_));
        ListenerState* st = state_.get();
        object->registerMethod(iface_.name(), "SendCmd", "sa{sv}", "a{sv}",
                               [st](sdbus::MethodCall call) { st->OnSendCmd(std::move(call)); });
        object->finishRegistration();
        bus->addMatch(
            "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
            "interface='org.freedesktop.DBus',member='NameOwnerChanged'",
            [st](sdbus::Message& msg) { st->OnNameOwnerChanged(msg); }, sdbus::floating_slot);
        // The name last: calls queued by bus activation find the object ready.
        bus->requestName(serviceName_);
        state_->bus = std::move(bus);
        state_->object = std::move(object);
        return true;
    } catch (const sdbus::Error& e) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->error = e.getName() + ": " + e.getMessage();
        return false;
    }
}

void NSXPCListener::resume() {
    if (!Start()) return;
    try {
        state_->bus->enterEventLoop();
    } catch (const sdbus::Error& e) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->error = e.getName() + ": " + e.getMessage();
    }
}

bool NSXPCListener::resumeAsync() {
    if (!Start()) return false;
    try {
        state_->bus->enterEventLoopAsync();
        state_->asyncLoop = true;
        return true;
    } catch (const sdbus::Error& e) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->error = e.getName() + ": " + e.getMessage();
        return false;
    }
}

void NSXPCListener::invalidate() {
    if (!state_->bus) return;
    try {
        state_->bus->leaveEventLoop();
    } catch (const sdbus::Error&) {
    }
    std::map<std::string, std::shared_ptr<NSXPCConnection>> connections;
    std::vector<std::shared_ptr<NSXPCConnection>> retired;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        connections.swap(state_->connections);
        retired.swap(state_->retired);
    }
    for (auto& [name, conn] : connections) conn->service_->Retire();
    for (auto& [name, conn] : connections) conn->service_->Join();
    for (auto& conn : retired) conn->service_->Join();
    connections.clear();
    retired.clear();
    state_->object.reset();
    try {
        state_->bus->releaseName(serviceName_);
    } catch (const sdbus::Error&) {
    }
    state_->bus.reset();
}

std::string NSXPCListener::error() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->error;
}

std::size_t NSXPCListener::connectionCount() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->connections.size();
}

}  // namespace xpc
