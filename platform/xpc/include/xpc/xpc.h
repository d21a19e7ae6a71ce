// The inter-process connection of the driver extension and its bridge
// service, carried over the D-Bus session bus.
//
// Shape (as the driver and the service use it):
//   client:  NSXPCConnection::initWithServiceName(name) -> suspended connection;
//            setRemoteObjectInterface(); resume(); remoteObjectProxy()->SendCmd(
//            command, request, reply block); DispatchSemaphore::wait(time-out); suspend().
//   service: NSXPCListener(name).setDelegate(d); resume() serves for ever. For each
//            new client the delegate's shouldAcceptNewConnection() sets the
//            exported interface and a fresh exported object, and resumes it.
//
// On the bus: a service owns the well-known name `name`, serves the object
// path made from it ("io.keydesk.X" -> "/io/keydesk/X") and one method
// SendCmd(s command, a{sv} request) -> (a{sv} reply) of the exported interface.
// A client connection is one bus connection, so the service tells clients
// apart by their unique bus names; a client that leaves the bus drops its
// service object, as a closed connection would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "secure_buffer.h"

namespace xpc {

class Value;
// A property-list dictionary: D-Bus a{sv}.
using Dictionary = std::map<std::string, Value>;
// Property-list data: D-Bus ay. Wiped when freed, as it may carry a PIN.
using Data = keydesk::SecureBytes;

// One property-list value: string (s), data (ay), integer (i), bool (b) or
// dictionary (a{sv}). Immutable once made; copies are cheap for dictionaries.
class Value {
public:
    enum class Type { String, Data, Integer, Bool, Dictionary };

    // The bool false, so that dict[key] = value works.
    Value() : v_(false) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(const char* s) : v_(std::string(s != nullptr ? s : "")) {}
    Value(Data d) : v_(std::move(d)) {}
    Value(std::int32_t i) : v_(i) {}
    Value(bool b) : v_(b) {}
    Value(Dictionary d);

    Type type() const { return static_cast<Type>(v_.index()); }

    // The value when it has that type, else null / nullopt.
    const std::string* string() const { return std::get_if<std::string>(&v_); }
    const Data* data() const { return std::get_if<Data>(&v_); }
    std::optional<std::int32_t> integer() const;
    std::optional<bool> boolean() const;
    const Dictionary* dictionary() const;

    bool operator==(const Value& other) const;
    bool operator!=(const Value& other) const { return !(*this == other); }

private:
    std::variant<std::string, Data, std::int32_t, bool, std::shared_ptr<const Dictionary>> v_;
};

// Helpers for reading a request or reply: the value under key when it is
// there with that type.
const Value* Find(const Dictionary& dict, const std::string& key);
const Data* FindData(const Dictionary& dict, const std::string& key);
std::optional<std::int32_t> FindInteger(const Dictionary& dict, const std::string& key);
std::optional<bool> FindBool(const Dictionary& dict, const std::string& key);

// The reply block: called at most once with the reply dictionary. When the
// service never calls it, no reply travels at all.
using ReplyBlock = std::function<void(const Dictionary& reply)>;
// The error handler of a proxy: called at most once, instead of the reply
// block, with the D-Bus error's name when the command ended in an error
// reply (refused, no such service, failed, timed out) or could not be sent.
using ErrorHandler = std::function<void(const std::string& errorName)>;
// The error name given to an error handler when a command could not be sent
// (no bus, connection invalidated).
constexpr const char* kNotSentError = "org.freedesktop.DBus.Error.Disconnected";

// The one method of every exported interface, SendCmd:WithObject:WithReply:.
// The service implements it; the client's remote proxy forwards it.
class Protocol {
public:
    virtual ~Protocol() = default;
    virtual void SendCmd(const std::string& command, const Dictionary& request, ReplyBlock reply) = 0;
};

// Names the D-Bus interface that carries a protocol.
class NSXPCInterface {
public:
    static NSXPCInterface interfaceWithProtocol(std::string busInterfaceName) {
        return NSXPCInterface(std::move(busInterfaceName));
    }
    const std::string& name() const { return name_; }

private:
    explicit NSXPCInterface(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

// "io.keydesk.X" -> "/io/keydesk/X".
std::string ObjectPathForService(const std::string& serviceName);

class NSXPCListener;
struct ClientSide;
struct ServiceSide;
struct ListenerState;

// One connection between a client and a service.
//
// Client side: made by initWithServiceName, suspended. Messages sent through
// the proxy while suspended wait and go out on resume(); resume and suspend
// nest (a count, as the platform's). The bus connection is opened by the
// first resume(); the bus starts the service when the first message is sent.
// Reply blocks run on the connection's own thread (they may invalidate or
// drop the connection). No method throws.
//
// Service side: made by the listener for each new client and handed to the
// delegate, which sets the exported interface and object and calls resume().
// The client's commands reach the exported object one after another on a
// thread of this connection. Anything an exported object or the delegate
// throws is caught and answered with a D-Bus error; the service goes on.
class NSXPCConnection : public std::enable_shared_from_this<NSXPCConnection> {
public:
    // Client side. The session bus comes from DBUS_SESSION_BUS_ADDRESS.
    static std::shared_ptr<NSXPCConnection> initWithServiceName(const std::string& serviceName);
    ~NSXPCConnection();
    NSXPCConnection(const NSXPCConnection&) = delete;
    NSXPCConnection& operator=(const NSXPCConnection&) = delete;

    void setRemoteObjectInterface(const NSXPCInterface& iface);
    void setExportedInterface(const NSXPCInterface& iface);
    void setExportedObject(std::shared_ptr<Protocol> object);
    const std::optional<NSXPCInterface>& exportedInterface() const { return exportedInterface_; }

    void resume();
    void suspend();
    // Ends the connection: the client side closes its bus connection (the
    // service then drops the service object); pending replies are dropped.
    // The service side releases its exported object once its running command
    // is over. Idempotent; the destructor calls it.
    void invalidate();

    // Client side: the proxy of the service's exported object. Lives as long
    // as the connection; SendCmd on an invalidated connection sends nothing.
    // An error reply calls no reply block.
    Protocol* remoteObjectProxy();
    // Client side: a proxy whose commands end in the handler when the answer
    // is an error instead of a reply, or nothing could be sent. Must not
    // outlive the connection.
    std::shared_ptr<Protocol> remoteObjectProxyWithErrorHandler(ErrorHandler handler);
    // Client side: called on the connection's thread when the service process
    // this connection reached has left the bus; the next command reaches a
    // new one, which knows nothing of the old one's state.
    void setInterruptionHandler(std::function<void()> handler);

    // Client side: the longest the bus keeps a sent command's reply pending
    // (the caller's own wait is separate). Default 60 s.
    void setReplyTimeout(std::chrono::milliseconds timeout);

    const std::string& serviceName() const { return serviceName_; }
    // Service side: the client's unique bus name (for diagnostics).
    const std::string& peerName() const { return peerName_; }
    // False once the connection was invalidated (or, service side, its
    // client left the bus).
    bool isValid() const;

private:
    friend class NSXPCListener;
    friend struct ClientSide;
    friend struct ServiceSide;
    friend struct ListenerState;
    struct Private {};

public:
    NSXPCConnection(Private, std::string serviceName, std::string peerName);

private:
    std::string serviceName_;
    std::string peerName_;
    std::optional<NSXPCInterface> remoteInterface_;
    std::optional<NSXPCInterface> exportedInterface_;
    std::unique_ptr<ClientSide> client_;
    std::unique_ptr<ServiceSide> service_;
};

// What a listener takes from its clients. A call beyond a bound is answered
// with the D-Bus error org.freedesktop.DBus.Error.LimitsExceeded and never
// reaches an exported object. The defaults suit a general service; a service
// that knows its commands sets tighter ones.
struct ListenerLimits {
    // Client connections served at once (clients that left but whose last
    // command still runs count too: each holds a thread).
    std::size_t maxConnections = 64;
    // Commands of one connection waiting for its thread (not counting the
    // one that runs).
    std::size_t maxQueuedPerConnection = 64;
    // Bytes of the command string.
    std::size_t maxCommandBytes = 256;
    // Entries of a request, nested dictionaries included.
    std::size_t maxEntries = 4096;
    // Bytes of one string or data value (keys count as strings).
    std::size_t maxValueBytes = 16u << 20;
    // Bytes of all keys and values of one request together.
    std::size_t maxRequestBytes = 16u << 20;
    // Tighter bounds for values under these keys at the top level.
    std::map<std::string, std::size_t> maxValueBytesByKey;
};

// The D-Bus error name of a refused excess.
constexpr const char* kLimitsExceededError = "org.freedesktop.DBus.Error.LimitsExceeded";
// The D-Bus error name of a command whose handler failed (threw).
constexpr const char* kFailedError = "org.freedesktop.DBus.Error.Failed";

class NSXPCListenerDelegate {
public:
    virtual ~NSXPCListenerDelegate() = default;
    // listener:shouldAcceptNewConnection:. Return false to refuse the client
    // (its commands then get a D-Bus error). Called on the listener's thread.
    virtual bool shouldAcceptNewConnection(NSXPCListener& listener,
                                           const std::shared_ptr<NSXPCConnection>& newConnection) = 0;
};

// The service's listener: owns the well-known bus name and hands each new
// client to the delegate.
class NSXPCListener {
public:
    // The exported interface name is registered on the bus at resume; each
    // accepted connection must export the same one.
    NSXPCListener(std::string serviceName, NSXPCInterface iface);
    ~NSXPCListener();
    NSXPCListener(const NSXPCListener&) = delete;
    NSXPCListener& operator=(const NSXPCListener&) = delete;

    // The delegate is not owned and must outlive the listener's serving.
    void setDelegate(NSXPCListenerDelegate* delegate);
    // Set before resume.
    void setLimits(ListenerLimits limits);

    // Serves on the calling thread for the life of the process. Returns only
    // when the service cannot start (no bus, name taken) or the bus goes
    // away; the text of error() then says why.
    void resume();
    // Serves on a thread of its own; false when the service cannot start.
    // For in-process use (tests).
    bool resumeAsync();
    // Stops serving, ends every connection and waits for their threads.
    void invalidate();

    const std::string& serviceName() const { return serviceName_; }
    std::string error() const;
    // Number of client connections being served now.
    std::size_t connectionCount() const;

private:
    bool Start();
    std::string serviceName_;
    NSXPCInterface iface_;
    std::shared_ptr<ListenerState> state_;
};

// A counting semaphore with a bounded wait (the dispatch semaphore the
// client waits on for its reply).
class DispatchSemaphore {
public:
    explicit DispatchSemaphore(long value = 0) : value_(value) {}
    void signal() {
        // Notified under the lock: a waiter that wakes may destroy the
        // semaphore as soon as it can take the lock.
        std::lock_guard<std::mutex> lock(mutex_);
        ++value_;
        cv_.notify_one();
    }
    // True when signalled, false when the time-out ran out first.
    bool wait(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, timeout, [this] { return value_ > 0; })) return false;
        --value_;
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    long value_;
};

}  // namespace xpc
