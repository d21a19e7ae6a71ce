// The bridge service's request decoding under hostile input: the input
// drives the building of one SendCmd call (command string, then a{sv} with
// values of every D-Bus type, nested), which is decoded as the service's
// listener decodes it, with the service's limits, and then into the
// service's request values. Checked: nothing beyond the limits gets through,
// the service's values stay inside their bounds, and what decodes travels
// through a message and back unchanged.
#include <fuzzer/FuzzedDataProvider.h>
#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>

#include "HdSmartTokenXPC.h"
#include "plist_dbus.h"

namespace {

constexpr const char* kInterface = "io.keydesk.HdSmartTokenXPCProtocol";

struct Bus {
    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IProxy> proxy;
};

Bus& TheBus() {
    static Bus bus = [] {
        Bus b;
        b.connection = sdbus::createSessionBusConnection();
        b.proxy = sdbus::createProxy(*b.connection, "io.keydesk.HdSmartTokenXPC", "/io/keydesk/HdSmartTokenXPC");
        return b;
    }();
    return bus;
}

void Check(bool ok) {
    if (!ok) std::abort();
}

// Text that D-Bus accepts (valid UTF-8 without NUL): ASCII and a few
// multi-byte characters, chosen by the input; sometimes a key the service knows.
std::string Text(FuzzedDataProvider& in) {
    static const char* const kKnown[] = {"KID", "SIGNDATA", "PASSWD", "Status", "Certs", "SIGNATURE",
                                         "ReadCert", "SIGN", "LOGIN", "Encrypt", "readcert", ""};
    if (in.ConsumeBool()) return kKnown[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kKnown) - 1)];
    std::string s;
    const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 80);
    for (std::size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) {
        const std::uint8_t c = in.ConsumeIntegral<std::uint8_t>();
        if (c < 0xF0) {
            s += static_cast<char>(0x20 + c % 0x5F);
        } else {
            s += "\xC3\xA9";  // é
        }
    }
    return s;
}

void AppendDict(sdbus::Message& msg, FuzzedDataProvider& in, int depth);

void AppendVariant(sdbus::Message& msg, FuzzedDataProvider& in, int depth) {
    switch (in.ConsumeIntegralInRange<int>(0, 17)) {
    case 0:
        msg.openVariant("s");
        msg << Text(in);
        break;
    case 1:
        msg.openVariant("i");
        msg << in.ConsumeIntegral<std::int32_t>();
        break;
    case 2:
        msg.openVariant("b");
        msg << in.ConsumeBool();
        break;
    case 3:
    case 4: {
        msg.openVariant("ay");
        msg.openContainer("y");
        // Mostly around the service's bounds (64 and 512 bytes).
        static const std::size_t kSizes[] = {0, 8, 63, 64, 65, 511, 512, 513, 1025};
        std::size_t n = in.ConsumeBool() ? kSizes[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kSizes) - 1)]
                                         : in.ConsumeIntegralInRange<std::size_t>(0, 2048);
        const std::uint8_t fill = in.ConsumeIntegral<std::uint8_t>();
        for (std::size_t i = 0; i < n; ++i) msg << static_cast<std::uint8_t>(fill + i);
        msg.closeContainer();
        break;
    }
    case 5:
    case 6:
        msg.openVariant("a{sv}");
        AppendDict(msg, in, depth + 1);
        break;
    case 7:
        msg.openVariant("u");
        msg << in.ConsumeIntegral<std::uint32_t>();
        break;
    case 8:
        msg.openVariant("x");
        msg << in.ConsumeIntegral<std::int64_t>();
        break;
    case 9:
        msg.openVariant("d");
        msg << in.ConsumeFloatingPoint<double>();
        break;
    case 10:
        msg.openVariant("y");
        msg << in.ConsumeIntegral<std::uint8_t>();
        break;
    case 11:
        msg.openVariant("n");
        msg << in.ConsumeIntegral<std::int16_t>();
        break;
    case 12:
        msg.openVariant("as");
        msg.openContainer("s");
        for (int i = in.ConsumeIntegralInRange<int>(0, 3); i > 0; --i) msg << Text(in);
        msg.closeContainer();
        break;
    case 13:
        msg.openVariant("o");
        msg << sdbus::ObjectPath("/io/keydesk/x");
        break;
    case 14:
        msg.openVariant("g");
        msg << sdbus::Signature("a{sv}");
        break;
    case 15:
        msg.openVariant("(is)");
        msg.openStruct("is");
        msg << in.ConsumeIntegral<std::int32_t>() << Text(in);
        msg.closeStruct();
        break;
    case 16:
        msg.openVariant("v");
        msg.openVariant("i");
        msg << in.ConsumeIntegral<std::int32_t>();
        msg.closeVariant();
        break;
    default:
        msg.openVariant("a{ss}");
        msg.openContainer("{ss}");
        msg.openDictEntry("ss");
        msg << Text(in) << Text(in);
        msg.closeDictEntry();
        msg.closeContainer();
        break;
    }
    msg.closeVariant();
}

void AppendDict(sdbus::Message& msg, FuzzedDataProvider& in, int depth) {
    msg.openContainer("{sv}");
    // D-Bus itself allows 32 nested containers; stay below so the message is valid.
    const int n = depth > 9 ? 0 : in.ConsumeIntegralInRange<int>(0, depth == 0 ? 12 : 4);
    for (int i = 0; i < n && in.remaining_bytes() > 0; ++i) {
        msg.openDictEntry("sv");
        msg << Text(in);
        AppendVariant(msg, in, depth);
        msg.closeDictEntry();
    }
    msg.closeContainer();
}

// Bytes of all keys and values, and the entries, of a decoded dictionary.
void Measure(const xpc::Dictionary& dict, std::size_t* bytes, std::size_t* entries) {
    for (const auto& [key, value] : dict) {
        ++*entries;
        *bytes += key.size();
        if (value.string()) *bytes += value.string()->size();
        if (value.data()) *bytes += value.data()->size();
        if (value.dictionary()) Measure(*value.dictionary(), bytes, entries);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    Bus& bus = TheBus();
    const bool withLimits = in.ConsumeBool();
    sdbus::MethodCall call;
    try {
        call = bus.proxy->createMethodCall(kInterface, "SendCmd");
        call << Text(in);
        AppendDict(call, in, 0);
        call.seal();
        call.rewind(true);
    } catch (const sdbus::Error&) {
        return 0;  // a message D-Bus itself would not carry
    }

    const xpc::ListenerLimits limits = BridgeListenerLimits();
    std::string command;
    xpc::Dictionary request;
    std::string why;
    if (!xpc::detail::ReadString(call, &command)) std::abort();
    const auto decoded = xpc::detail::ReadDictionary(call, &request, &why, withLimits ? &limits : nullptr);
    if (decoded != xpc::detail::Decoded::Ok) {
        Check(request.empty() && !why.empty());
        return 0;
    }
    if (withLimits) {
        std::size_t bytes = 0, entries = 0;
        Measure(request, &bytes, &entries);
        Check(bytes <= limits.maxRequestBytes && entries <= limits.maxEntries);
        for (const auto& [key, bound] : limits.maxValueBytesByKey) {
            if (const xpc::Data* d = xpc::FindData(request, key)) Check(d->size() <= bound);
            if (const xpc::Value* v = xpc::Find(request, key); v && v->string()) Check(v->string()->size() <= bound);
        }
    }

    // Into the service's values.
    const BridgeRequest r = DecodeBridgeRequest(command, request);
    Check(r.usable == (r.bytes != nullptr) || r.kind == BridgeRequest::Kind::ReadCert);
    if (r.kind == BridgeRequest::Kind::Sign && r.usable) {
        Check(r.bytes == xpc::FindData(request, "SIGNDATA") && r.bytes->size() <= kMaxSignDataBytes);
        Check(xpc::FindInteger(request, "KID") == static_cast<std::int32_t>(r.keyId));
    }
    if (r.kind == BridgeRequest::Kind::Login && r.usable)
        Check(r.bytes == xpc::FindData(request, "PASSWD") && r.bytes->size() <= kMaxPinBytes);
    if (r.kind == BridgeRequest::Kind::Other || r.kind == BridgeRequest::Kind::Encrypt) Check(!r.usable);

    // What decoded travels through a message and back unchanged.
    try {
        auto again = bus.proxy->createMethodCall(kInterface, "SendCmd");
        xpc::detail::AppendDictionary(again, request);
        again.seal();
        again.rewind(true);
        xpc::Dictionary back;
        Check(xpc::detail::ReadDictionary(again, &back, &why) == xpc::detail::Decoded::Ok && back == request);
    } catch (const sdbus::Error&) {
        std::abort();
    }
    return 0;
}
