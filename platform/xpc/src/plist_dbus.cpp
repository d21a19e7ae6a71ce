// Property-list values <-> D-Bus types.
#include "plist_dbus.h"

#include <dlfcn.h>

#include <cstdint>
#include <map>

namespace xpc::detail {
namespace {

// D-Bus allows 32 nested containers per message; a{sv} inside v uses 3.
constexpr int kMaxDepth = 10;

void AppendValue(sdbus::Message& msg, const Value& value);

// What a request has used of its limits so far.
struct Budget {
    const ListenerLimits* limits = nullptr;  // null: no limits
    std::size_t entries = 0;
    std::size_t bytes = 0;
    bool exceeded = false;

    // Counts n more bytes of strings and data; false once beyond the total.
    bool Take(std::size_t n) {
        if (limits == nullptr) return true;
        bytes += n;
        if (bytes > limits->maxRequestBytes) exceeded = true;
        return !exceeded;
    }
    // Counts one more entry, whose key has keyBytes bytes.
    bool TakeEntry(std::size_t keyBytes) {
        if (limits == nullptr) return true;
        if (++entries > limits->maxEntries || keyBytes > limits->maxValueBytes) exceeded = true;
        return !exceeded && Take(keyBytes);
    }
    // The most bytes the value under key may have.
    std::size_t BoundFor(const std::string& key, int depth) const {
        if (limits == nullptr) return SIZE_MAX;
        std::size_t bound = limits->maxValueBytes;
        if (depth == 0) {
            auto it = limits->maxValueBytesByKey.find(key);
            if (it != limits->maxValueBytesByKey.end() && it->second < bound) bound = it->second;
        }
        return bound;
    }
    bool Exceed(std::string* why) {
        exceeded = true;
        *why = "request beyond the service's limits";
        return false;
    }
};

void AppendDict(sdbus::Message& msg, const Dictionary& dict) {
    msg.openContainer("{sv}");
    for (const auto& [key, value] : dict) {
        msg.openDictEntry("sv");
        msg << key;
        AppendValue(msg, value);
        msg.closeDictEntry();
    }
    msg.closeContainer();
}

void AppendValue(sdbus::Message& msg, const Value& value) {
    switch (value.type()) {
    case Value::Type::String:
        msg.openVariant("s");
        msg << *value.string();
        msg.closeVariant();
        break;
    case Value::Type::Data:
        msg.openVariant("ay");
        msg.openContainer("y");
        for (unsigned char b : *value.data()) msg << static_cast<std::uint8_t>(b);
        msg.closeContainer();
        msg.closeVariant();
        break;
    case Value::Type::Integer:
        msg.openVariant("i");
        msg << *value.integer();
        msg.closeVariant();
        break;
    case Value::Type::Bool:
        msg.openVariant("b");
        msg << *value.boolean();
        msg.closeVariant();
        break;
    case Value::Type::Dictionary:
        msg.openVariant("a{sv}");
        AppendDict(msg, *value.dictionary());
        msg.closeVariant();
        break;
    }
}

bool ReadDict(sdbus::Message& msg, Dictionary* dict, std::string* why, int depth, Budget* budget);

// Reads the variant the message is at; its contents signature says the type.
// bound: the most bytes a string or data value may have here.
bool ReadVariant(sdbus::Message& msg, Value* out, std::string* why, int depth, Budget* budget, std::size_t bound) {
    // Inside a{sv} the signature guarantees a variant, whose contents
    // signature peekType can report.
    std::string type, contents;
    msg.peekType(type, contents);
    if (type != "v") {
        *why = "expected a variant";
        return false;
    }
    if (!msg.enterVariant(contents)) {
        *why = "variant cannot be read";
        return false;
    }
    if (contents == "s") {
        std::string s;
        msg >> s;
        if (s.size() > bound || !budget->Take(s.size())) return budget->Exceed(why);
        *out = Value(std::move(s));
    } else if (contents == "i") {
        std::int32_t i = 0;
        msg >> i;
        *out = Value(i);
    } else if (contents == "b") {
        bool b = false;
        msg >> b;
        *out = Value(b);
    } else if (contents == "ay") {
        Data data;
        if (!msg.enterContainer("y")) {
            *why = "byte array cannot be read";
            return false;
        }
        std::uint8_t byte = 0;
        while (msg >> byte) {
            // Counted as it grows, so an oversized value is never copied whole.
            if (data.size() >= bound || !budget->Take(1)) return budget->Exceed(why);
            data.push_back(byte);
        }
        msg.clearFlags();
        msg.exitContainer();
        *out = Value(std::move(data));
    } else if (contents == "a{sv}") {
        Dictionary inner;
        if (!ReadDict(msg, &inner, why, depth + 1, budget)) return false;
        *out = Value(std::move(inner));
    } else {
        *why = "value of D-Bus type '" + contents + "' has no property-list counterpart";
        return false;
    }
    msg.exitVariant();
    return true;
}

bool ReadDict(sdbus::Message& msg, Dictionary* dict, std::string* why, int depth, Budget* budget) {
    if (depth > kMaxDepth) {
        *why = "dictionaries nested too deep";
        return false;
    }
    if (!msg.enterContainer("{sv}")) {
        *why = "expected a{sv}";
        return false;
    }
    while (msg.enterDictEntry("sv")) {
        std::string key;
        if (!(msg >> key)) {
            *why = "dictionary key cannot be read";
            return false;
        }
        if (!budget->TakeEntry(key.size())) return budget->Exceed(why);
        Value value(false);
        if (!ReadVariant(msg, &value, why, depth, budget, budget->BoundFor(key, depth))) return false;
        (*dict).insert_or_assign(std::move(key), std::move(value));
        msg.exitDictEntry();
    }
    msg.clearFlags();
    msg.exitContainer();
    return true;
}

}  // namespace

void AppendDictionary(sdbus::Message& msg, const Dictionary& dict) { AppendDict(msg, dict); }

Decoded ReadDictionary(sdbus::Message& msg, Dictionary* dict, std::string* why, const ListenerLimits* limits) {
    // sdbus-c++ 1.2's peekType cannot be used on basic types (no contents
    // signature), so a wrong type shows up as an error of the read itself.
    Budget budget;
    budget.limits = limits;
    try {
        dict->clear();
        if (ReadDict(msg, dict, why, 0, &budget)) return Decoded::Ok;
    } catch (const sdbus::Error& e) {
        *why = e.getMessage();
    }
    dict->clear();
    return budget.exceeded ? Decoded::TooLarge : Decoded::Invalid;
}

namespace {

// sdbus-c++ keeps the sd-bus message in a protected member; a pointer to it,
// formed in a derived class, reads it from any message.
struct MessageAccess : sdbus::Message {
    static void* Raw(const sdbus::Message& m) { return m.*(&MessageAccess::msg_); }
};

}  // namespace

void MarkSensitive(const sdbus::Message& msg) {
    // Looked up at run time: sd-bus has it from version 245 on.
    using Fn = int (*)(void*);
    static const Fn sensitive = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "sd_bus_message_sensitive"));
    void* raw = MessageAccess::Raw(msg);
    if (sensitive != nullptr && raw != nullptr) sensitive(raw);
}

bool ReadString(sdbus::Message& msg, std::string* s) {
    try {
        return static_cast<bool>(msg >> *s);
    } catch (const sdbus::Error&) {
        return false;
    }
}

}  // namespace xpc::detail
