// The engine's working copy of the format settings, refilled from each FormatParams block.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "kovinit.h"

namespace kov::operations {

inline constexpr size_t LABEL_MAX = 32;
inline constexpr size_t TEXT_MAX = 259;           // PINs and paths
inline constexpr uint32_t MAX_AREA_SIZE = 65535;  // what the file creation data can carry
// Highest PIN retry limit: the PIN record keeps it in a nibble. A larger value would be cut
// there and could leave the PIN blocked for good.
inline constexpr uint8_t MAX_PIN_RETRY = 15;

// Texts are NUL-terminated in fixed arrays so that the PINs can be wiped in place.
struct EngineSettings {
    std::array<char, LABEL_MAX + 1> label{};
    std::array<char, TEXT_MAX + 1> soPin{};
    std::array<char, TEXT_MAX + 1> userPin{};
    std::array<char, TEXT_MAX + 1> isoPath{};
    std::array<char, TEXT_MAX + 1> sigPath{};
    uint8_t soPinRetry = 0;
    uint8_t userPinRetry = 0;
    uint8_t keyPairCount = 0;
    uint8_t keyPairCount2 = 0;
    uint32_t publicAreaSize = 0;
    uint32_t privateAreaSize = 0;
    std::array<uint8_t, 4> customerNumber{};  // kept across calls while the library is loaded
};

// Fills settings from the built-in defaults, then from the non-empty / nonzero fields of
// params. A text field is read up to its NUL or the end of its field, never past it; the
// label keeps its first 32 characters. An all-zero customerNumber keeps the current one.
// rsaKeyPairCount and the reserved fields are not read: nine key-pair slots, always.
void ApplyDefaults(EngineSettings& settings, const FormatParams& params);

// Wipes the PIN texts (the rest of the settings are not secret).
void WipeSecrets(EngineSettings& settings);

// The text in a fixed settings array (up to its NUL).
std::string_view Text(const char* field, size_t size);
template <size_t N>
std::string_view Text(const std::array<char, N>& field) {
    return Text(field.data(), N);
}

}  // namespace kov::operations
