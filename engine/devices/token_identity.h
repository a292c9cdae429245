// Which CD-ROM drives are tokens: the rule the engine's device manager applies when it
// scans and on every arrival, and that kovctl applies to list tokens the way the engine
// names them. Header-only, so a front end can use it without linking the device code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform.h"

namespace kov::devices {

// The hardware identifier in the device path of every token's CD-ROM interface.
inline constexpr const char* TOKEN_HARDWARE_ID = "cdrom&ven_usb&prod_token_zaridezu&rev_1.00";

// The platform's drive list is walked up to this many drives.
inline constexpr std::size_t kMaxTokenDrives = 128;

// true when the path carries the token's hardware identifier (compared as given: paths of
// arrivals are lower-cased first, see LowerAscii).
inline bool HasTokenHardwareId(std::string_view devicePath) {
    return devicePath.find(TOKEN_HARDWARE_ID) != std::string_view::npos;
}

// The whole test: the hardware identifier in the path and the device on USB (busType as
// the platform's QueryBusType answered for the opened drive; nullopt when it could not).
inline bool IsTokenDrive(std::string_view devicePath, std::optional<uint32_t> busType) {
    return HasTokenHardwareId(devicePath) && busType == platform::kBusTypeUsb;
}

// The path with ASCII capitals lower-cased, other bytes unchanged: how an arrival's path is
// kept, and the token list's and the device lock's comparison.
inline std::string LowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

}  // namespace kov::devices
