// Decoding of one ISO 7816-4 command APDU as the token receives it: short and extended
// length fields, with every length checked against the bytes actually present.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kov::sim {

struct CommandApdu {
    uint8_t cla = 0;
    uint8_t ins = 0;
    uint8_t p1 = 0;
    uint8_t p2 = 0;
    std::span<const uint8_t> data;  // the command data (Lc bytes); empty when absent
    bool hasLe = false;
    uint32_t le = 0;        // expected length when hasLe (a zero field means 256/65536)
    size_t dataOffset = 0;  // where the data starts in the encoded command
};

// Decodes command. nullopt when the bytes are not a well-formed APDU (shorter than a
// header, Lc beyond the data present, trailing bytes that are no Le field). The spans
// point into command.
std::optional<CommandApdu> ParseCommandApdu(std::span<const uint8_t> command);

}  // namespace kov::sim
