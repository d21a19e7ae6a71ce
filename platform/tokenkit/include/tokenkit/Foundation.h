// The few Foundation shapes the token framework's calls use: data and the
// error out-parameter.
#pragma once

#include <string>
#include <vector>

// NSData / NSMutableData: bytes owned by value.
using NSData = std::vector<unsigned char>;

// NSError: what a failed call reports through its optional error argument.
struct NSError {
    std::string domain;
    long code = 0;
    std::string localizedDescription;
};

// Fills *error when the caller gave one (the "when an error argument is
// given" rule of the framework's calls).
inline void NSErrorReport(NSError* error, const std::string& domain, long code, const std::string& description = {}) {
    if (error == nullptr) return;
    error->domain = domain;
    error->code = code;
    error->localizedDescription = description;
}
