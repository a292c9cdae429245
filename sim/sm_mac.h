// The token's reference MAC computations, built on OpenSSL's DES and kept apart from the
// engine's own DES so that the simulator checks the engine instead of mirroring it.
// Both pad the data with ISO/IEC 9797-1 method 2 (0x80 then zeros, always at least one
// byte) and return the first four bytes of the final chaining state.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace kov::sim {

using Mac = std::array<uint8_t, 4>;

// CBC-MAC under single DES with iv as the initial state.
Mac SingleDesMac(std::span<const uint8_t, 8> key, std::span<const uint8_t, 8> iv,
                 std::span<const uint8_t> data);

// ISO/IEC 9797-1 MAC algorithm 3 (retail MAC) under the two-key triple-DES key K1 || K2.
Mac RetailMac(std::span<const uint8_t, 16> key, std::span<const uint8_t, 8> iv,
              std::span<const uint8_t> data);

}  // namespace kov::sim
