// Property-list values <-> D-Bus types.
#include "plist_dbus.h"

#include <cstdint>

namespace xpc::detail {
namespace {

// D-Bus allows 32 nested containers per message; a{sv} inside v uses 3.
constexpr int kMaxDepth = 10;

void AppendValue(sdbus::Message& msg, const Value& value);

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

bool ReadDict(sdbus::Message& msg, Dictionary* dict, std::string* why, int depth);

// Reads the variant the message is at; its contents signature says the type.
bool ReadVariant(sdbus::Message& msg, Value* out, std::string* why, int depth) {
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
        while (msg >> byte) data.push_back(byte);
        msg.clearFlags();
        msg.exitContainer();
        *out = Value(std::move(data));
    } else if (contents == "a{sv}") {
        Dictionary inner;
        if (!ReadDict(msg, &inner, why, depth + 1)) return false;
        *out = Value(std::move(inner));
    } else {
        *why = "value of D-Bus type '" + contents + "' has no property-list counterpart";
        return false;
    }
    msg.exitVariant();
    return true;
}

bool ReadDict(sdbus::Message& msg, Dictionary* dict, std::string* why, int depth) {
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
        Value value(false);
        if (!ReadVariant(msg, &value, why, depth)) return false;
        (*dict).insert_or_assign(std::move(key), std::move(value));
        msg.exitDictEntry();
    }
    msg.clearFlags();
    msg.exitContainer();
    return true;
}

}  // namespace

void AppendDictionary(sdbus::Message& msg, const Dictionary& dict) { AppendDict(msg, dict); }

bool ReadDictionary(sdbus::Message& msg, Dictionary* dict, std::string* why) {
    // sdbus-c++ 1.2's peekType cannot be used on basic types (no contents
    // signature), so a wrong type shows up as an error of the read itself.
    try {
        dict->clear();
        return ReadDict(msg, dict, why, 0);
    } catch (const sdbus::Error& e) {
        *why = e.getMessage();
        return false;
    }
}

bool ReadString(sdbus::Message& msg, std::string* s) {
    try {
        return static_cast<bool>(msg >> *s);
    } catch (const sdbus::Error&) {
        return false;
    }
}

}  // namespace xpc::detail
