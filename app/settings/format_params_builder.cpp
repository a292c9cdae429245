#include "format_params_builder.h"

#include <cstring>
#include <string>

namespace kov::config {
namespace {

// Copies text into a zeroed field, keeping at least one zero byte after it.
template <std::size_t N>
bool CopyText(char (&field)[N], const std::string& text) {
    if (text.size() >= N) {
        return false;
    }
    std::memcpy(field, text.data(), text.size());
    return true;
}

}  // namespace

std::optional<FormatParams> BuildFormatParams(const SettingValues& settings, bool pkiInitialize,
                                              bool updateCdrom) {
    // A failed load may have stored the store's missing-key text as a PIN or the label: it
    // never reaches a token.
    if (pkiInitialize &&
        (settings.soPin == INI_VALUE_MISSING || settings.userPin == INI_VALUE_MISSING ||
         settings.tokenName == INI_VALUE_MISSING)) {
        return std::nullopt;
    }
    FormatParams params;
    std::memset(&params, 0, sizeof(params));
    if (!CopyText(params.tokenLabel, settings.tokenName) ||
        !CopyText(params.soPin, settings.soPin) || !CopyText(params.userPin, settings.userPin) ||
        !CopyText(params.isoPath, settings.isoPath) ||
        !CopyText(params.sigPath, settings.sigPath)) {
        return std::nullopt;
    }
    params.soPinRetry = settings.soPinRetry;
    params.userPinRetry = settings.userPinRetry;
    params.rsaKeyPairCount = settings.rsaCount;
    params.updateCdrom = updateCdrom ? 1u : 0u;
    params.pkiInitialize = pkiInitialize ? 1u : 0u;
    return params;
}

}  // namespace kov::config
