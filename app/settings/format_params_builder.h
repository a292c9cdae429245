// Building the engine's parameter block from the tool settings for one token.
#pragma once

#include <optional>

#include "kovinit.h"
#include "tool_settings.h"

namespace kov::config {

// A zero-filled FormatParams with the token label, the PINs, the full image and signature
// paths (texts as their bytes, each followed by at least one zero byte), the two retry
// limits, the key-pair count and the two operation flags of this run. Area sizes and the
// customer number stay zero, so the engine's defaults apply to them.
//
// nullopt when a text does not fit its field with a terminator (the settings loader
// refuses such values, but a failed load may still have stored one): a text is never cut
// and a field never overrun. Also nullopt for a PKI run whose PIN or label is the store's
// missing-key text (stored by a load that failed on it).
std::optional<FormatParams> BuildFormatParams(const SettingValues& settings, bool pkiInitialize,
                                              bool updateCdrom);

}  // namespace kov::config
