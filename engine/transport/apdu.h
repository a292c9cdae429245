// Status-word handling, APDU encoding and secure messaging.
#pragma once

#include <cstdint>

#include "kovinit.h"
#include "transport/token_channel.h"

namespace kov::transport {

inline constexpr uint16_t SW_SUCCESS = 0x9000;
inline constexpr uint16_t SW_EXCHANGE_FAILED = 0xFFFF;  // exchange failed or reply < 2 bytes
inline constexpr uint16_t SW_BUFFER_TOO_SMALL = 0xFFFD;
inline constexpr uint32_t APDU_BUFFER_SIZE = 4102;

// Sends a built command through the channel's locked exchange and splits the reply into
// data and status word. Returns the status word; SW_EXCHANGE_FAILED when the exchange
// failed or the reply is shorter than 2 bytes; SW_BUFFER_TOO_SMALL when data cannot hold
// the reply's data (nothing copied). dataLength (capacity in, data bytes out) and data may
// be null.
uint16_t SendApdu(TokenChannel& channel, const uint8_t* command, uint32_t commandLength,
                  uint8_t* data, uint32_t* dataLength);

// Encodes command into buffer (*length: capacity in, which is cleared; command length
// out). Modes SM_MAC and SM_ENC_MAC protect it with a MAC over the challenge (8 bytes)
// under key (keyLength 8: DES, 16: two-key 3DES). true when built; false (refused) for a
// mode above 2, a bad key length in modes 1 and 2, or a command that does not fit the
// buffer, the one-byte secured length or the cipher limits; the buffer is never written
// past *length. Also refused: a null buffer or length, data missing for a nonzero Lc, and
// in modes 1 and 2 a missing key or challenge. Secured modes send no Le.
bool BuildApdu(const ApduCommand& command, uint8_t* buffer, uint32_t* length, const uint8_t* key,
               uint32_t keyLength, const uint8_t* challenge, uint32_t smMode);

// GET CHALLENGE (secured modes with a key), BuildApdu, SendApdu. Returns the status word,
// or 0 when the challenge step or the build fails. The challenge and the command are two
// exchanges: a caller that must keep another process's command from between them holds
// the channel (TokenChannel::Hold) across the call.
uint16_t TransmitApdu(TokenChannel& channel, const ApduCommand& command, uint8_t* response,
                      uint32_t* responseLength, const uint8_t* key, uint32_t keyLength,
                      uint32_t smMode);

}  // namespace kov::transport
