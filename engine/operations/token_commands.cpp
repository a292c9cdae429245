/*
 * Wraps three blocking exchanges on the channel: a MAC-secured customer-number write, a plain
 * serial read and a plain chunked binary write, each judged by the status word the transmit
 * returns.
 */
#include "token_commands.h"

#include <algorithm>

namespace kov::operations {

using transport::SW_SUCCESS;

namespace {
constexpr uint16_t SW_INS_NOT_SUPPORTED = 0x6D00;
}

bool SetCustomerNumber(transport::TokenChannel& channel, const std::array<uint8_t, 4>& number) {
    const ApduCommand command{0x84, 0xEC, 0x02, 0x00, 4, 0, number.data()};
    const uint16_t sw = transport::TransmitApdu(channel, command, nullptr, nullptr,
                                                TRANSPORT_KEY.data(), TRANSPORT_KEY.size(), SM_MAC);
    // 0x6D00 also counts as success, so a token lacking the command does not stop the caller's
    // script.
    return sw == SW_SUCCESS || sw == SW_INS_NOT_SUPPORTED;
}

std::optional<std::array<uint8_t, 8>> ReadTokenSerial(transport::TokenChannel& channel) {
    const ApduCommand command{0x80, 0xEA, 0x00, 0x00, 0, 8, nullptr};
    std::array<uint8_t, 8> serial{};
    uint32_t length = serial.size();
    const uint16_t sw =
        transport::TransmitApdu(channel, command, serial.data(), &length, nullptr, 0, SM_PLAIN);
    // A short answer, for example 6 bytes with 0x9000, is rejected instead of returning a partly
    // filled serial.
    if (sw != SW_SUCCESS || length != serial.size()) {
        return std::nullopt;
    }
    return serial;
}

bool WriteBinaryChunked(transport::TokenChannel& channel, const uint8_t* data, uint32_t length) {
    if (length == 0) {
        return false;
    }
    for (uint32_t offset = 0; offset < length; offset += BINARY_CHUNK_SIZE) {
        // For 500 bytes the pieces are 224 at offset 0, 224 at 224, then 52 at 448, whose P1 P2
        // are 01 C0.
        const uint32_t piece = std::min(BINARY_CHUNK_SIZE, length - offset);
        const ApduCommand command{0x00,  0xD6, (offset >> 8) & 0xFF, offset & 0xFF,
                                  piece, 0,    data + offset};
        if (transport::TransmitApdu(channel, command, nullptr, nullptr, nullptr, 0, SM_PLAIN) !=
            SW_SUCCESS) {
            return false;
        }
    }
    return true;
}

}  // namespace kov::operations
