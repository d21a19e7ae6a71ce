#include "XPCHelp.h"

#include <mutex>

namespace {

// Shared by one command and its reply block. A reply that comes after the
// wait has ended writes here, where nobody reads any more.
struct CommandState {
    std::mutex mutex;
    bool replied = false;
    bool result = true;
    bool loginRequired = false;
    xpc::Data holder;
    xpc::DispatchSemaphore semaphore{0};
};

}  // namespace

XPCHelp& XPCHelp::shared() {
    static std::once_flag once;
    static XPCHelp* instance = nullptr;
    // Lives for the life of the extension process; its destructor runs at exit.
    static std::unique_ptr<XPCHelp> holder;
    std::call_once(once, [] {
        holder.reset(new XPCHelp());
        instance = holder.get();
    });
    return *instance;
}

XPCHelp::XPCHelp() : xpcConnect(xpc::NSXPCConnection::initWithServiceName(kHdSmartTokenXPCServiceName)) {
    xpcConnect->setRemoteObjectInterface(HdSmartTokenXPCInterface());
    std::shared_ptr<std::atomic<bool>> restarted = serviceRestarted_;
    xpcConnect->setInterruptionHandler([restarted] { restarted->store(true); });
}

XPCHelp::~XPCHelp() {
    if (xpcConnect) xpcConnect->invalidate();
    xpcConnect.reset();
}

XPCHelp::Outcome XPCHelp::Run(const char* command, const xpc::Dictionary& request, const char* dataKey) {
    std::lock_guard<std::mutex> serial(commandMutex_);
    auto state = std::make_shared<CommandState>();
    // An error reply (refused, no service, failed) ends the wait at once,
    // as a failure.
    auto proxy = xpcConnect->remoteObjectProxyWithErrorHandler([state](const std::string& /*errorName*/) {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->replied = true;
            state->result = false;
        }
        state->semaphore.signal();
    });
    xpcConnect->resume();
    proxy->SendCmd(command, request, [state, dataKey](const xpc::Dictionary& reply) {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->replied = true;
            if (xpc::FindBool(reply, "Status").value_or(false)) {
                if (dataKey != nullptr) {
                    if (const xpc::Data* d = xpc::FindData(reply, dataKey)) state->holder = *d;
                }
            } else {
                state->result = false;
                state->loginRequired = xpc::FindBool(reply, "LoginRequired").value_or(false);
            }
        }
        state->semaphore.signal();
    });
    const bool arrived = state->semaphore.wait(kReplyWait);
    Outcome out;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        out.replied = arrived && state->replied;
        if (out.replied) {
            out.result = state->result;
            out.loginRequired = state->loginRequired;
            out.holder = state->holder;
        }
    }
    // In every outcome, so that resume and suspend stay balanced.
    xpcConnect->suspend();
    return out;
}

XPCHelp::Outcome XPCHelp::ReadList() {
    // Read from whichever service process answers now.
    serviceRestarted_->store(false);
    Outcome o = Run("ReadCert", {}, "Certs");
    if (!o.holder.empty()) {
        std::lock_guard<std::mutex> lock(listMutex_);
        lastList_ = o.holder;
    }
    return o;
}

bool XPCHelp::PKCS_ReadCertificate(NSData* certData) {
    Outcome o = ReadList();
    if (o.holder.empty() || certData == nullptr) return false;
    certData->assign(o.holder.begin(), o.holder.end());
    return true;
}

bool XPCHelp::PKCS_LoginWithPasswd(const xpc::Data& passwd) {
    Outcome o = Run("LOGIN", {{"PASSWD", xpc::Value(passwd)}}, nullptr);
    return o.replied && o.result;
}

bool XPCHelp::PKCS_SignWithID(unsigned char keyID, const NSData& data, NSData* outData, bool* loginRequired) {
    if (loginRequired != nullptr) *loginRequired = false;
    if (serviceRestarted_->load()) {
        // A restarted service hands out key identifiers only to a client that
        // read its list. The token's items were made from the list read
        // before: they still name the right keys only when it is unchanged.
        xpc::Data before;
        {
            std::lock_guard<std::mutex> lock(listMutex_);
            before = lastList_;
        }
        Outcome l = ReadList();
        if (!l.replied || !l.result || l.holder != before) {
            // Not the same token any more: this token's keys sign nothing.
            serviceRestarted_->store(true);
            std::lock_guard<std::mutex> lock(listMutex_);
            lastList_ = before;
            return false;
        }
    }
    xpc::Dictionary request{{"KID", xpc::Value(static_cast<std::int32_t>(keyID))},
                            {"SIGNDATA", xpc::Value(xpc::Data(data.begin(), data.end()))}};
    Outcome o = Run("SIGN", request, "SIGNATURE");
    if (!o.result) {
        if (loginRequired != nullptr) *loginRequired = o.loginRequired;
        return false;
    }
    if (outData != nullptr) outData->assign(o.holder.begin(), o.holder.end());
    return true;
}
