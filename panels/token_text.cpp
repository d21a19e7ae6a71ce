/*
 * Turns raw token and slot values into display text: certain version strings are swapped for
 * others, slot flags become hex plus names, and PIN lengths and memory sizes share one 32-bit
 * number formatter.
 */
#include "token_text.h"

#include <cstdint>
#include <cstdio>

namespace keydesk {

std::string DisplayHardwareVersion(const std::string& version) {
    if (version == "4.00") return "2.00";
    if (version == "1.00") return "1.0 (Ostrel-K7 and Ostrel-M21)";
    return version;
}

std::string DisplayFirmwareVersion(const std::string& version) {
    if (version == "64.35" || version == "64.08") return "4.0.01";
    if (version == "16.17") return "1.0.11";
    return version;
}

// Flags 5 give "[0x00000005] CKF_TOKEN_PRESENT | CKF_HW_SLOT"; bits without a name here show only
// in the hex number.
std::string SlotFlagsText(unsigned long flags) {
    char number[32];
    std::snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(flags & 0xFFFFFFFFUL));
    std::string text = std::string("[") + number + "]";
    static const struct {
        unsigned long bit;
        const char* name;
    } kNames[] = {{CKF_TOKEN_PRESENT, "CKF_TOKEN_PRESENT"},
                  {CKF_REMOVABLE_DEVICE, "CKF_REMOVABLE_DEVICE"},
                  {CKF_HW_SLOT, "CKF_HW_SLOT"}};
    bool first = true;
    for (const auto& entry : kNames) {
        if ((flags & entry.bit) == 0) continue;
        text += first ? " " : " | ";
        text += entry.name;
        first = false;
    }
    return text;
}

namespace {
// The panel prints its numbers as 32-bit signed values.
std::string Int32Text(CK_ULONG value, const std::string& unit) {
    char number[16];
    std::snprintf(number, sizeof number, "%d", static_cast<int32_t>(static_cast<uint32_t>(value)));
    return std::string(number) + " " + unit;
}
}  // namespace

std::string PinLengthText(CK_ULONG length, const std::string& unit) { return Int32Text(length, unit); }

bool MemoryReported(CK_ULONG bytes) { return bytes != CK_UNAVAILABLE_INFORMATION; }

// The shift divides by 1024 and rounds down: 65536 gives "64 kb", 1535 gives "1 kb".
std::string MemoryKbText(CK_ULONG bytes) { return Int32Text(bytes >> 10, "kb"); }

}  // namespace keydesk
