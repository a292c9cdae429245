// The token information record's layout: the one definition of where each field sits, for
// the PKI initialisation that writes the record at the start of the token information file
// (A001) and for every reader of that file (the information query in app/engine). Plain
// constants: a front end includes it without linking any engine code.
#pragma once

#include <cstddef>

#include "kovstation.h"

namespace kov::operations::token_info {

// The information file the record starts, and the record itself (bytes).
inline constexpr std::size_t kFileSize = KOV_TOKEN_INFO_FILE_LENGTH;
inline constexpr std::size_t kRecordSize = 114;

// Fields: offset and length in bytes; numbers of 32 bits are little-endian.
inline constexpr std::size_t kMagicOffset = 0;  // "KLFS"
inline constexpr std::size_t kMagicLength = 4;
inline constexpr std::size_t kFormatVersionOffset = 4;  // two bytes: 1, 0
inline constexpr std::size_t kCustomerOffset = 6;       // the customer number
inline constexpr std::size_t kCustomerLength = 4;
inline constexpr std::size_t kLabelOffset = 10;  // the token label, padded with spaces
inline constexpr std::size_t kLabelLength = 32;
inline constexpr std::size_t kProductOffset = 42;  // the product name, padded with spaces
inline constexpr std::size_t kProductLength = 16;
inline constexpr std::size_t kSerialOffset = 58;  // the serial as 16 upper-case hex digits
inline constexpr std::size_t kSerialLength = 16;
// Three 32-bit numbers every record carries with the same values (0, 16, 4).
inline constexpr std::size_t kFixedNumbersOffset = 74;
inline constexpr std::size_t kPublicSizeOffset = 86;   // public area size, 32 bits
inline constexpr std::size_t kPrivateSizeOffset = 90;  // private area size, 32 bits
// Two bytes every record carries with the same values (60, 30).
inline constexpr std::size_t kFixedBytesOffset = 94;
inline constexpr std::size_t kKeyPairCountOffset = 96;  // one byte each
inline constexpr std::size_t kSecondKeyPairCountOffset = 97;
// The COS version as two bytes (major, minor), written twice; the information page shows
// the second copy.
inline constexpr std::size_t kCosVersionOffset = 102;
inline constexpr std::size_t kCosVersionCopyOffset = 104;

static_assert(kCosVersionCopyOffset + 2 <= kRecordSize && kRecordSize <= kFileSize);

}  // namespace kov::operations::token_info
