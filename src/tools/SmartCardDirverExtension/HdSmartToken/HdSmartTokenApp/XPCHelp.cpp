#include "XPCHelp.h"

#include <mutex>

namespace {

// Shared by one command and its reply block. A reply that comes after the
// wait has ended writes here, where nobody reads any more.
struct CommandState {
    std::mutex mutex;
    bool replied = false;
    bool result = true;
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
}

XPCHelp::~XPCHelp() {
    if (xpcConnect) xpcConnect->invalidate();
    xpcConnect.reset();
}

XPCHelp::Outcome XPCHelp::Run(const char* command, const xpc::Dictionary& request, const char* dataKey) {
    std::lock_guard<std::mutex> serial(commandMutex_);
    auto state = std::make_shared<CommandState>();
    xpcConnect->resume();
    xpcConnect->remoteObjectProxy()->SendCmd(command, request, [state, dataKey](const xpc::Dictionary& reply) {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->replied = true;
            if (xpc::FindBool(reply, "Status").value_or(false)) {
                if (dataKey != nullptr) {
                    if (const xpc::Data* d = xpc::FindData(reply, dataKey)) state->holder = *d;
                }
            } else {
                state->result = false;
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
            out.holder = state->holder;
        }
    }
    // In every outcome, so that resume and suspend stay balanced.
    xpcConnect->suspend();
    return out;
}

bool XPCHelp::PKCS_ReadCertificate(NSData* certData) {
    Outcome o = Run("ReadCert", {}, "Certs");
    if (o.holder.empty() || certData == nullptr) return false;
    certData->assign(o.holder.begin(), o.holder.end());
    return true;
}

bool XPCHelp::PKCS_LoginWithPasswd(const xpc::Data& passwd) {
    Outcome o = Run("LOGIN", {{"PASSWD", xpc::Value(passwd)}}, nullptr);
    return o.replied && o.result;
}

bool XPCHelp::PKCS_SignWithID(unsigned char keyID, const NSData& data, NSData* outData) {
    xpc::Dictionary request{{"KID", xpc::Value(static_cast<std::int32_t>(keyID))},
                            {"SIGNDATA", xpc::Value(xpc::Data(data.begin(), data.end()))}};
    Outcome o = Run("SIGN", request, "SIGNATURE");
    if (!o.result) return false;
    if (outData != nullptr) outData->assign(o.holder.begin(), o.holder.end());
    return true;
}
