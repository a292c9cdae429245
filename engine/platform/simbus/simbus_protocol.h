// The wire contract between the simulated bus (kovsim) and the simbus backend: how token
// sockets are named in the bus directory and the frames exchanged over them. Header only,
// shared by both sides so that they cannot drift apart.
//
// Token socket name: "tok<id>#cdrom&ven_usb&prod_<product>&rev_1.00" (lower case), with
// <id> the token's decimal id. The control socket "control.sock" and sockets still being
// set up (".bind-<id>", renamed into place once listening) are not tokens.
//
// Request frame (integers little-endian):
//   u32 body length
//   u8  operation: 1 = pass-through, 2 = storage bus type query
//   pass-through only:
//     u8[10] command block
//     u8     direction: 0 none, 1 data-out, 2 data-in
//     u32    transfer length
//     data-out bytes: exactly the transfer length for data-out, nothing otherwise
// Response frame:
//   u32 body length
//   u32 status: 0 success, otherwise an errno value (EIO: the device rejected the request)
//   pass-through data-in: the bytes the device returned (at most the transfer length)
//   bus type query: u32 bus type
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kov::platform::simbus {

inline constexpr const char* kControlSocketName = "control.sock";
inline constexpr std::string_view kTokenPrefix = "tok";
inline constexpr std::string_view kTempPrefix = ".bind-";

inline constexpr uint8_t kOpPassThrough = 1;
inline constexpr uint8_t kOpBusType = 2;
inline constexpr uint8_t kDirNone = 0;
inline constexpr uint8_t kDirOut = 1;
inline constexpr uint8_t kDirIn = 2;

inline constexpr uint32_t kPassThroughHeader = 1 + 10 + 1 + 4;
// Largest transfer either side accepts; the token protocol needs at most 4160 bytes.
inline constexpr uint32_t kMaxTransfer = 65536;
inline constexpr uint32_t kMaxRequestBody = kPassThroughHeader + kMaxTransfer;
inline constexpr uint32_t kMaxResponseBody = 4 + kMaxTransfer;

inline std::string TokenSocketName(uint32_t id, const std::string& product) {
    std::string name = std::string(kTokenPrefix) + std::to_string(id) + "#cdrom&ven_usb&prod_" +
                       product + "&rev_1.00";
    for (char& c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return name;
}

// The token id of a token socket name; nullopt for any other name.
inline std::optional<uint32_t> TokenIdFromSocketName(std::string_view name) {
    if (name.substr(0, kTokenPrefix.size()) != kTokenPrefix) {
        return std::nullopt;
    }
    uint64_t id = 0;
    size_t i = kTokenPrefix.size();
    for (; i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])); ++i) {
        id = id * 10 + static_cast<uint64_t>(name[i] - '0');
        if (id > UINT32_MAX) {
            return std::nullopt;
        }
    }
    if (i == kTokenPrefix.size() || i >= name.size() || name[i] != '#' ||
        name.find("#cdrom&") != i) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(id);
}

inline void PutU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
}

inline uint32_t GetU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Writes all of bytes to a stream socket (retrying after signals; no SIGPIPE when the peer
// is gone). false when the connection failed. Used by both ends of the bus.
inline bool SendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace kov::platform::simbus
