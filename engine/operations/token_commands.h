// Token commands shared by the format operation and the PKI script, and the keys they use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "kovinit.h"
#include "transport/apdu.h"

namespace kov::operations {

// Single-DES transport key: secures commands before the application directory exists.
inline constexpr std::array<uint8_t, 8> TRANSPORT_KEY = {0x3A, 0x5C, 0x71, 0x0E,
                                                         0x9B, 0x24, 0xD6, 0x48};
// Two-key 3DES application key: the master file and the application directory are created
// with it, and every later secured command uses it.
inline constexpr std::array<uint8_t, 16> APPLICATION_KEY = {
    0x4E, 0x17, 0xA2, 0xC9, 0x0B, 0x63, 0xF5, 0xD8, 0x91, 0x7E, 0x2A, 0x4C, 0xB0, 0x5D, 0x3F, 0x66};

inline constexpr uint32_t BINARY_CHUNK_SIZE = 224;

// 84 EC 02 00 with the four bytes, MAC under the transport key. true for 0x9000 and for
// 0x6D00 (a token without the command).
bool SetCustomerNumber(transport::TokenChannel& channel, const std::array<uint8_t, 4>& number);

// 80 EA 00 00 Le 8, plain: the token's 8-byte hardware serial; nullopt unless 0x9000 with
// exactly 8 bytes.
std::optional<std::array<uint8_t, 8>> ReadTokenSerial(transport::TokenChannel& channel);

// The commands WriteBinaryChunked sends for length bytes.
constexpr uint64_t BinaryChunks(uint32_t length) {
    return (uint64_t{length} + BINARY_CHUNK_SIZE - 1) / BINARY_CHUNK_SIZE;
}

// UPDATE BINARY (00 D6, offset in P1 P2) of the selected file in 224-byte pieces from
// offset 0, then the remainder. true when every piece got 0x9000; an empty write fails.
bool WriteBinaryChunked(transport::TokenChannel& channel, const uint8_t* data, uint32_t length);

}  // namespace kov::operations
