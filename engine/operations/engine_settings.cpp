/*
 * Builds the engine's working format settings. ApplyDefaults resets every field except the
 * customer number to built-in values, then overlays the non-empty texts and nonzero numbers of one
 * FormatParams block. WipeSecrets clears the PIN arrays once a format has used them. Text bounds
 * each fixed field by its NUL or its size.
 */
#include "engine_settings.h"

#include <algorithm>
#include <cstring>

#include "secure_wipe.h"

namespace kov::operations {

namespace {

constexpr char kDefaultLabel[] = "Kovra7100";
constexpr char kDefaultSoPin[] = "vantel";
constexpr char kDefaultUserPin[] = "5826";
constexpr char kDefaultIsoPath[] = "kv7100.iso";
constexpr char kDefaultSigPath[] = "kv7100.sig";
constexpr uint8_t kDefaultRetry = 6;
constexpr uint8_t kKeyPairCount = 9;
constexpr uint32_t kDefaultPublicAreaSize = 30000;
constexpr uint32_t kDefaultPrivateAreaSize = 15000;

// Copies text into a settings array, cut to the array's capacity, NUL-terminated and
// zero-filled behind.
template <size_t N>
void Assign(std::array<char, N>& target, std::string_view text) {
    // Filling first keeps no byte of a longer earlier value behind the new NUL; with N = 33 a
    // 40-character text copies 32 characters and index 32 stays NUL.
    target.fill('\0');
    std::copy_n(text.data(), std::min(text.size(), N - 1), target.data());
}

}  // namespace

std::string_view Text(const char* field, size_t size) {
    // A field without a NUL is read whole and never past its end: a 4-byte field holding four
    // characters yields length 4.
    const void* nul = std::memchr(field, '\0', size);
    return std::string_view(field, nul ? static_cast<const char*>(nul) - field : size);
}

void ApplyDefaults(EngineSettings& settings, const FormatParams& params) {
    Assign(settings.label, kDefaultLabel);
    Assign(settings.soPin, kDefaultSoPin);
    Assign(settings.userPin, kDefaultUserPin);
    Assign(settings.isoPath, kDefaultIsoPath);
    Assign(settings.sigPath, kDefaultSigPath);
    settings.soPinRetry = kDefaultRetry;
    settings.userPinRetry = kDefaultRetry;
    settings.keyPairCount = kKeyPairCount;
    settings.keyPairCount2 = kKeyPairCount;
    settings.publicAreaSize = kDefaultPublicAreaSize;
    settings.privateAreaSize = kDefaultPrivateAreaSize;

    // A field whose first byte is NUL counts as not given and leaves the default in place.
    const auto replaceIfGiven = [](auto& target, const char* field, size_t size) {
        const std::string_view text = Text(field, size);
        if (!text.empty()) {
            Assign(target, text);
        }
    };
    replaceIfGiven(settings.soPin, params.soPin, sizeof(params.soPin));
    replaceIfGiven(settings.userPin, params.userPin, sizeof(params.userPin));
    replaceIfGiven(settings.isoPath, params.isoPath, sizeof(params.isoPath));
    replaceIfGiven(settings.sigPath, params.sigPath, sizeof(params.sigPath));
    replaceIfGiven(settings.label, params.tokenLabel, sizeof(params.tokenLabel));

    if (params.soPinRetry != 0) {
        settings.soPinRetry = params.soPinRetry;
    }
    if (params.userPinRetry != 0) {
        settings.userPinRetry = params.userPinRetry;
    }
    if (params.publicAreaSize != 0) {
        settings.publicAreaSize = params.publicAreaSize;
    }
    if (params.privateAreaSize != 0) {
        settings.privateAreaSize = params.privateAreaSize;
    }
    // The customer number is not reset by the defaults, so an all-zero field keeps the earlier
    // value; any nonzero byte (00 00 00 01) replaces all four.
    const uint8_t* number = params.customerNumber;
    if (std::any_of(number, number + 4, [](uint8_t b) { return b != 0; })) {
        std::copy_n(number, 4, settings.customerNumber.begin());
    }
}

void WipeSecrets(EngineSettings& settings) {
    // The whole arrays are wiped, not only up to the NUL.
    SecureWipe(settings.soPin.data(), settings.soPin.size());
    SecureWipe(settings.userPin.data(), settings.userPin.size());
}

}  // namespace kov::operations
