#include "HdSmartTokenXPC.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "secure_buffer.h"

namespace {

// Commands of all connections reach the shared handle one at a time and in
// the order they asked for it, so each client is served in turn: a client
// with a long line of commands gets one turn, then the others waiting get
// theirs (a plain mutex lets the thread that just left take it again). The
// handle pointer itself is guarded by the same turns.
class HandleTurns {
public:
    // Waits for the turn; answers how many turns began in between.
    unsigned long Take() {
        std::unique_lock<std::mutex> lock(mutex_);
        const unsigned long number = next_++;
        const unsigned long enteredBefore = entered_;
        cv_.wait(lock, [&] { return serving_ == number; });
        return entered_++ - enteredBefore;
    }
    unsigned long Waiting() {
        std::lock_guard<std::mutex> lock(mutex_);
        return next_ - entered_;
    }
    void Leave() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++serving_;
        }
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    unsigned long next_ = 0;
    unsigned long serving_ = 0;
    unsigned long entered_ = 0;
};

HandleTurns& Turns() {
    static HandleTurns turns;
    return turns;
}

// One turn with the handle, left in every outcome.
class Turn {
public:
    Turn() : overtaken_(Turns().Take()), inside_(++Inside()) {}
    ~Turn() {
        --Inside();
        Turns().Leave();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    // Turns that began between asking and entering.
    unsigned long Overtaken() const { return overtaken_; }
    int inside() const { return inside_; }

private:
    // Counted apart from the turns, so that a fault of the turns shows.
    static std::atomic<int>& Inside() {
        static std::atomic<int> n{0};
        return n;
    }
    const unsigned long overtaken_;
    const int inside_;
};

std::mutex& ProbeMutex() {
    static std::mutex m;
    return m;
}
std::function<void(const BridgeCommandTrace&)>& Probe() {
    static std::function<void(const BridgeCommandTrace&)> p;
    return p;
}
void CallProbe(const BridgeCommandTrace& trace) {
    std::function<void(const BridgeCommandTrace&)> probe;
    {
        std::lock_guard<std::mutex> lock(ProbeMutex());
        probe = Probe();
    }
    if (probe) probe(trace);
}

// Reply keys.
const char* const kStatus = "Status";
const char* const kCerts = "Certs";
const char* const kSignature = "SIGNATURE";
// With "Status" false on "SIGN": this client has no login in force (it never
// logged in, or the login it proved has ended); a new "LOGIN" is needed.
const char* const kLoginRequired = "LoginRequired";
// Request keys.
const char* const kKeyId = "KID";
const char* const kSignData = "SIGNDATA";
const char* const kPassword = "PASSWD";

bool ReadCert(PKCS_Handle* handle, xpc::Dictionary* reply) {
    xpc::Data buffer(kCertListCapacity, 0);
    unsigned long length = kCertListCapacity;
    if (handle->readTokenCertificate(buffer.data(), &length) != PKCS_HANDLE_OK) return false;
    buffer.resize(length);
    (*reply)[kCerts] = xpc::Value(std::move(buffer));
    return true;
}

bool Sign(PKCS_Handle* handle, const BridgeRequest& req, xpc::Dictionary* reply) {
    xpc::Data signature(kSignatureCapacity, 0);
    unsigned long length = kSignatureCapacity;
    if (handle->generateSign(req.keyId, req.bytes->data(), req.bytes->size(), signature.data(), &length) !=
        PKCS_HANDLE_OK)
        return false;
    signature.resize(length);
    (*reply)[kSignature] = xpc::Value(std::move(signature));
    return true;
}

bool Login(PKCS_Handle* handle, const BridgeRequest& req) {
    // The PIN stays in wiping buffers; it is never logged.
    keydesk::SecureBytes copy(req.bytes->begin(), req.bytes->end());
    return handle->loginToken(copy.data(), copy.size()) == PKCS_HANDLE_OK;
}

}  // namespace

xpc::ListenerLimits BridgeListenerLimits() {
    xpc::ListenerLimits l;
    l.maxConnections = 16;
    // The driver sends one command at a time; a few more may wait after a
    // time-out on its side.
    l.maxQueuedPerConnection = 4;
    l.maxCommandBytes = 32;
    l.maxEntries = 8;
    l.maxValueBytes = kMaxSignDataBytes;
    l.maxRequestBytes = 1024;
    l.maxValueBytesByKey = {{kPassword, kMaxPinBytes}, {kSignData, kMaxSignDataBytes}};
    return l;
}

BridgeRequest DecodeBridgeRequest(const std::string& command, const xpc::Dictionary& request) {
    // Compared exactly, in this order.
    BridgeRequest r;
    if (command == "ReadCert") {
        r.kind = BridgeRequest::Kind::ReadCert;
        r.usable = true;
    } else if (command == "SIGN") {
        r.kind = BridgeRequest::Kind::Sign;
        const auto keyId = xpc::FindInteger(request, kKeyId);
        r.bytes = xpc::FindData(request, kSignData);
        // A number outside one byte names no key (it must not wrap onto one).
        r.usable = keyId && *keyId >= 0 && *keyId <= 255 && r.bytes != nullptr && r.bytes->size() <= kMaxSignDataBytes;
        if (r.usable) r.keyId = static_cast<unsigned char>(*keyId);
    } else if (command == "Encrypt") {
        r.kind = BridgeRequest::Kind::Encrypt;
    } else if (command == "LOGIN") {
        r.kind = BridgeRequest::Kind::Login;
        r.bytes = xpc::FindData(request, kPassword);
        r.usable = r.bytes != nullptr && r.bytes->size() <= kMaxPinBytes;
    }
    if (!r.usable) r.bytes = nullptr;
    return r;
}

void SetBridgeCommandProbe(std::function<void(const BridgeCommandTrace&)> probe) {
    std::lock_guard<std::mutex> lock(ProbeMutex());
    Probe() = std::move(probe);
}

unsigned long BridgeCommandsWaiting() { return Turns().Waiting(); }

HdSmartTokenXPC::HdSmartTokenXPC(std::string peer) : pkcsHandle(nullptr), peer_(std::move(peer)) {}

// The shared handle stays: the library, the token's session and its login
// belong to the service process, not to one client.
HdSmartTokenXPC::~HdSmartTokenXPC() = default;

bool HdSmartTokenXPC::LoggedInHere() const {
    return loginEpoch_ != 0 && pkcsHandle->loggedIn() && pkcsHandle->loginEpoch() == loginEpoch_;
}

bool HdSmartTokenXPC::Work(const BridgeRequest& req, xpc::Dictionary* answer) {
    if (!req.usable) return false;  // also a request without the keys its command needs
    switch (req.kind) {
    case BridgeRequest::Kind::ReadCert:
        if (!ReadCert(pkcsHandle, answer)) return false;
        publishedIds_ = pkcsHandle->listedIds();
        return true;
    case BridgeRequest::Kind::Sign: {
        // Only for a client that proved the PIN of the login in force: another
        // program on the bus does not sign with the driver's login.
        if (!LoggedInHere()) {
            (*answer)[kLoginRequired] = xpc::Value(true);
            return false;
        }
        // No list handed out to this client: no key identifier of it is known.
        if (!publishedIds_) return false;
        pkcsHandle->setPublishedIds(&*publishedIds_);
        bool ok = Sign(pkcsHandle, req, answer);
        pkcsHandle->setPublishedIds(nullptr);
        return ok;
    }
    case BridgeRequest::Kind::Login: {
        const bool ok = Login(pkcsHandle, req);
        loginEpoch_ = ok ? pkcsHandle->loginEpoch() : 0;
        return ok;
    }
    case BridgeRequest::Kind::Encrypt:
    case BridgeRequest::Kind::Other:
        break;
    }
    return false;
}

void HdSmartTokenXPC::SendCmd(const std::string& command, const xpc::Dictionary& request, xpc::ReplyBlock reply) {
    xpc::Dictionary answer;
    {
        Turn turn;
        const auto start = std::chrono::steady_clock::now();
        const auto waitedBefore = PKCS_Handle::TimeWaited();
        BridgeCommandTrace trace;
        trace.peer = peer_;
        trace.command = command;
        trace.inside = turn.inside();
        trace.overtaken = turn.Overtaken();

        if (pkcsHandle == nullptr) pkcsHandle = PKCS_Handle::getInstance();

        // No library, no token or no session: no reply at all.
        if (pkcsHandle->getTokenCount(nullptr) != PKCS_HANDLE_OK) return;

        bool status = false;
        try {
            CallProbe(trace);
            status = Work(DecodeBridgeRequest(command, request), &answer);
        } catch (...) {
            // Whatever went wrong (allocation, most likely) ends the command,
            // not the service and the driver's login with it.
            pkcsHandle->setPublishedIds(nullptr);
            status = false;
        }
        if (!status) {
            // A failure carries no data key, only the reason a client acts on.
            const bool loginRequired = xpc::FindBool(answer, kLoginRequired).value_or(false);
            answer.clear();
            if (loginRequired) answer[kLoginRequired] = xpc::Value(true);
        }
        answer[kStatus] = xpc::Value(status);

        trace.done = true;
        trace.waited = PKCS_Handle::TimeWaited() - waitedBefore;
        trace.work = std::chrono::steady_clock::now() - start - trace.waited;
        CallProbe(trace);
    }
    if (reply) reply(answer);
}

bool ServiceDelegate::shouldAcceptNewConnection(xpc::NSXPCListener& /*listener*/,
                                                const std::shared_ptr<xpc::NSXPCConnection>& newConnection) {
    newConnection->setExportedInterface(HdSmartTokenXPCInterface());
    newConnection->setExportedObject(std::make_shared<HdSmartTokenXPC>(newConnection->peerName()));
    newConnection->resume();
    return true;
}
