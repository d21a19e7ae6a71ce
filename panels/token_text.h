// Texts the information panels show for values of the slot model: version
// mappings, slot flags, PIN lengths and memory sizes. No window code here, so
// the rules are testable without a display.
#pragma once

#include <string>

#include "pkcs11.h"

namespace keydesk {

// Hardware version as the token panel shows it: "4.00" reads "2.00", "1.00"
// reads "1.0 (Ostrel-K7 and Ostrel-M21)"; any other text is unchanged.
std::string DisplayHardwareVersion(const std::string& version);
// Firmware version as the token panel shows it: "64.35" and "64.08" read
// "4.0.01", "16.17" reads "1.0.11"; any other text is unchanged.
std::string DisplayFirmwareVersion(const std::string& version);

// "[0x%08X]" of the low 32 bits, then " NAME" / " | NAME" for the bits
// CKF_TOKEN_PRESENT, CKF_REMOVABLE_DEVICE and CKF_HW_SLOT, in that order.
std::string SlotFlagsText(unsigned long flags);

// "%d <unit>" of the value as a 32-bit signed number; the unit is the
// language's word for bytes (PKCS#11 counts PIN lengths in bytes).
std::string PinLengthText(CK_ULONG length, const std::string& unit);
// false for CK_UNAVAILABLE_INFORMATION: the library does not report the size.
bool MemoryReported(CK_ULONG bytes);
// "%d kb" of bytes / 1024 (remainder dropped) as a 32-bit signed number.
std::string MemoryKbText(CK_ULONG bytes);

}  // namespace keydesk
