// The one place where property-list values meet D-Bus types:
// string <-> s, data <-> ay, integer <-> i, bool <-> b, dictionary <-> a{sv}.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <string>

#include "xpc/xpc.h"

namespace xpc::detail {

// Appends the dictionary as one a{sv} argument.
void AppendDictionary(sdbus::Message& msg, const Dictionary& dict);

enum class Decoded { Ok, Invalid, TooLarge };

// Reads one a{sv} argument. Invalid (with why) when the argument is missing or
// holds a type that has no property-list counterpart, TooLarge when it goes
// beyond the limits (when given); nothing is thrown.
Decoded ReadDictionary(sdbus::Message& msg, Dictionary* dict, std::string* why,
                       const ListenerLimits* limits = nullptr);

// Reads one s argument; false when there is none.
bool ReadString(sdbus::Message& msg, std::string* s);

// Marks a message as holding a secret: the bus library wipes its memory when
// it frees it (sd_bus_message_sensitive, where the library has it).
void MarkSensitive(const sdbus::Message& msg);

}  // namespace xpc::detail
