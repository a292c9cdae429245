// The PKI initialisation script: erase the token's file system and build it anew.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine_settings.h"
#include "format_hooks.h"
#include "kovinit.h"
#include "token_info_layout.h"
#include "transport/apdu.h"

namespace kov::operations {

// MD5 of the PIN text with every 0xFF byte of the digest replaced by 0xFE; nullopt when
// the digest cannot be computed.
std::optional<std::array<uint8_t, 16>> HashPin(std::string_view pin);

// The 114-byte token information record (token_info_layout.h): "KLFS", version, customer
// number, label padded with spaces, product name, serial as 16 upper-case hex digits, area
// sizes, key-pair counts, COS version (1.0 when the version byte is 0).
std::array<uint8_t, token_info::kRecordSize> BuildTokenInfoRecord(
    const EngineSettings& settings, const std::array<uint8_t, 8>& serial, uint8_t versionByte);

// Runs the whole script (select, erase, create MF, customer number, application DF, file
// FF FD, nine key slots, key record, user and SO PIN records, token information file and
// its contents, public and private data files). Every secured step is MAC-protected and
// must answer 0x9000 (0x6D00 also for the customer number); the select and the erase are
// not checked. true on success, false at the first failing step (nothing is undone). The
// PIN digests are wiped before it returns. progress (may be null) hears 0 of
// PkiCommandCount(settings) before the first command and the count after each one.
bool PkiInitialize(transport::TokenChannel& channel, uint8_t versionByte,
                   const EngineSettings& settings, FormatProgress* progress = nullptr);

// The commands the script sends when every step succeeds (a secured command counts once,
// its challenge not apart): what its progress counts to.
uint64_t PkiCommandCount(const EngineSettings& settings);

}  // namespace kov::operations
