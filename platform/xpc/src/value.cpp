// Property-list values.
#include "xpc/xpc.h"

namespace xpc {

// The nested dictionary sits behind a shared pointer to const, so copying that pointer shares one
// dictionary, which cannot be changed through it.
Value::Value(Dictionary d) : v_(std::make_shared<const Dictionary>(std::move(d))) {}

std::optional<std::int32_t> Value::integer() const {
    if (const auto* i = std::get_if<std::int32_t>(&v_)) return *i;
    return std::nullopt;
}

std::optional<bool> Value::boolean() const {
    if (const auto* b = std::get_if<bool>(&v_)) return *b;
    return std::nullopt;
}

// The pointer is borrowed: it stays good only while something still holds the shared dictionary.
const Dictionary* Value::dictionary() const {
    if (const auto* d = std::get_if<std::shared_ptr<const Dictionary>>(&v_)) return d->get();
    return nullptr;
}

bool Value::operator==(const Value& other) const {
    if (type() != other.type()) return false;
    // Comparing the variants would compare the shared pointers, so two equal dictionaries built
    // separately would differ; the contents are compared instead, level by level.
    if (type() == Type::Dictionary) return *dictionary() == *other.dictionary();
    return v_ == other.v_;
}

const Value* Find(const Dictionary& dict, const std::string& key) {
    auto it = dict.find(key);
    return it == dict.end() ? nullptr : &it->second;
}

// Null for a missing key as well as for a value of another type; a caller that must tell them
// apart has to use Find.
const Data* FindData(const Dictionary& dict, const std::string& key) {
    const Value* v = Find(dict, key);
    return v != nullptr ? v->data() : nullptr;
}

std::optional<std::int32_t> FindInteger(const Dictionary& dict, const std::string& key) {
    const Value* v = Find(dict, key);
    return v != nullptr ? v->integer() : std::nullopt;
}

std::optional<bool> FindBool(const Dictionary& dict, const std::string& key) {
    const Value* v = Find(dict, key);
    return v != nullptr ? v->boolean() : std::nullopt;
}

// Dots become path levels: "org.example.my-app" gives "/org/example/my_app", and an empty name
// gives "/".
std::string ObjectPathForService(const std::string& serviceName) {
    std::string path = "/";
    for (char c : serviceName) {
        if (c == '.') {
            path += '/';
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
            path += c;
        } else {
            path += '_';  // '-' is allowed in bus names but not in object paths
        }
    }
    return path;
}

}  // namespace xpc
