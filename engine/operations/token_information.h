// The token information query: the commands that read a token's information file, its
// customer number and its two PIN information bytes, as the information page shows them.
#pragma once

#include "kovinit.h"
#include "kovstation.h"
#include "transport/apdu.h"

namespace kov::operations {

using TokenInformationBytes = KovTokenInformation;

// The information file and its chunks.
inline constexpr uint16_t INFO_FILE_ID = 0xA001;
inline constexpr uint8_t USER_PIN_ID = 0x00;
inline constexpr uint8_t ADMIN_PIN_ID = 0x01;

// SELECT FILE A001; READ BINARY (80 B0) of 474 bytes in chunks of 232, 232 and 10; GET
// DATA 80 FC 02 00 (9000 with four bytes, or 6D00: no such command); PIN information
// 80 FC 04 pinId for the user, then the SO PIN (9000). Every command plain, judged by its
// status word. Fills out (its size field untouched) and returns true; false at the first
// command that fails (out is then partly filled). Blocks for the exchanges; the caller
// holds the token's lock across them.
bool ReadInformation(transport::TokenChannel& channel, TokenInformationBytes* out);

}  // namespace kov::operations
