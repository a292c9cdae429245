// MD5, used only to derive the PIN values the token stores.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kov::operations {

// The 16-byte MD5 digest of length bytes at data (data may be null when length is 0).
std::array<uint8_t, 16> Md5Digest(const uint8_t* data, size_t length);

}  // namespace kov::operations
