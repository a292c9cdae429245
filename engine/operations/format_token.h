// The format operation on one open token: reset, COS version, customer number, optional
// image update, optional PKI initialisation.
#pragma once

#include <cstdint>

#include "engine_settings.h"
#include "format_hooks.h"
#include "operation_status.h"
#include "transport/token_channel.h"

namespace kov::operations {

inline constexpr int SIGNED_UPDATE_MIN_VERSION = 13;
inline constexpr uint32_t RESET_ANSWER_LENGTH = 17;

// The decimal texts of the version byte's two nibbles, joined and read as a number:
// 0x12 -> 12, 0x0D -> 13 ("013"), 0x1A -> 110, 0x00 -> 0.
int CosVersionNumber(uint8_t versionByte);

// Runs the operation on the channel's token (the handle stays open: its owner closes it)
// with the settings already applied; the caller holds the channel (TokenChannel::Hold) for
// the whole operation so no other command comes between two of its own. Ok; Failed when
// the reset gets no 17-byte answer or the customer number cannot be cleared;
// ImageFileError / ImageUpdateFailed from the image update (which comes first and, when it
// fails, skips the PKI initialisation); PkiInitFailed. With pkiInitialize set, area sizes
// above 65535 (they do not fit the file creation data) and PIN retry limits above 15 (the
// token would keep a cut value and could block the PIN for good) are refused with
// PkiInitFailed before anything is sent. hooks: where the image comes from, and where
// progress goes (format_hooks.h); the bytes sent do not depend on them.
OperationStatus RunFormat(transport::TokenChannel& channel, const EngineSettings& settings,
                          bool updateCdrom, bool pkiInitialize, const FormatHooks& hooks = {});

}  // namespace kov::operations
