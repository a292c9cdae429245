// Upper-case hexadecimal text for byte strings (the simulator's dump, state file and
// trace; kovctl's apdu command).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kov {

std::string ToHex(std::span<const uint8_t> bytes);
// nullopt for an odd length or a character that is no hexadecimal digit (either case).
std::optional<std::vector<uint8_t>> FromHex(std::string_view text);

}  // namespace kov
