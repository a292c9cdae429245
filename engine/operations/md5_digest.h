// MD5, used only to derive the PIN values the token stores.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kov::operations {

// The 16-byte MD5 digest of length bytes at data (data may be null when length is 0), or
// nullopt when the platform's hash service fails (a PIN must never be set from a digest
// that was not computed).
std::optional<std::array<uint8_t, 16>> Md5Digest(const uint8_t* data, size_t length);

}  // namespace kov::operations
