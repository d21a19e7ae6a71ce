#include "HdSmartTokenXPC.h"

#include <mutex>

#include "secure_buffer.h"

namespace {

// Commands of all connections reach the shared handle one at a time; the
// handle pointer itself is guarded by the same lock.
std::mutex& HandleMutex() {
    static std::mutex m;
    return m;
}

// Reply keys.
const char* const kStatus = "Status";
const char* const kCerts = "Certs";
const char* const kSignature = "SIGNATURE";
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

bool Sign(PKCS_Handle* handle, const xpc::Dictionary& request, xpc::Dictionary* reply) {
    // A request without its keys ends with "Status" false.
    const auto keyId = xpc::FindInteger(request, kKeyId);
    const xpc::Data* data = xpc::FindData(request, kSignData);
    if (!keyId || data == nullptr) return false;
    // A number outside one byte names no key (it must not wrap onto one).
    if (*keyId < 0 || *keyId > 255) return false;
    xpc::Data signature(kSignatureCapacity, 0);
    unsigned long length = kSignatureCapacity;
    if (handle->generateSign(static_cast<unsigned char>(*keyId), data->data(), data->size(), signature.data(),
                             &length) != PKCS_HANDLE_OK)
        return false;
    signature.resize(length);
    (*reply)[kSignature] = xpc::Value(std::move(signature));
    return true;
}

bool Login(PKCS_Handle* handle, const xpc::Dictionary& request) {
    const xpc::Data* pin = xpc::FindData(request, kPassword);
    if (pin == nullptr) return false;
    // The PIN stays in wiping buffers; it is never logged.
    keydesk::SecureBytes copy(pin->begin(), pin->end());
    return handle->loginToken(copy.data(), copy.size()) == PKCS_HANDLE_OK;
}

}  // namespace

HdSmartTokenXPC::HdSmartTokenXPC() : pkcsHandle(nullptr) {}

HdSmartTokenXPC::~HdSmartTokenXPC() {
    std::lock_guard<std::mutex> lock(HandleMutex());
    // A handle that another connection's object already destroyed is not
    // held any more; only the live shared handle is destroyed.
    if (pkcsHandle != nullptr && pkcsHandle == pkcs11_handle) {
        delete pkcs11_handle;
        pkcs11_handle = nullptr;
    }
    pkcsHandle = nullptr;
}

void HdSmartTokenXPC::SendCmd(const std::string& command, const xpc::Dictionary& request, xpc::ReplyBlock reply) {
    xpc::Dictionary answer;
    {
        std::lock_guard<std::mutex> lock(HandleMutex());
        // Take the single handle when none is held, or when the one held was
        // destroyed with another connection's service object.
        if (pkcsHandle == nullptr || pkcsHandle != pkcs11_handle) pkcsHandle = PKCS_Handle::getInstance();

        // No library, no token or no session: no reply at all.
        if (pkcsHandle->getTokenCount(nullptr) != PKCS_HANDLE_OK) return;

        bool status = false;
        if (command == "ReadCert") {
            status = ReadCert(pkcsHandle, &answer);
        } else if (command == "SIGN") {
            status = Sign(pkcsHandle, request, &answer);
        } else if (command == "Encrypt") {
            status = false;
        } else if (command == "LOGIN") {
            status = Login(pkcsHandle, request);
        } else {
            answer.clear();
            status = false;
        }
        answer[kStatus] = xpc::Value(status);
    }
    if (reply) reply(answer);
}

bool ServiceDelegate::shouldAcceptNewConnection(xpc::NSXPCListener& /*listener*/,
                                                const std::shared_ptr<xpc::NSXPCConnection>& newConnection) {
    newConnection->setExportedInterface(HdSmartTokenXPCInterface());
    newConnection->setExportedObject(std::make_shared<HdSmartTokenXPC>());
    newConnection->resume();
    return true;
}
