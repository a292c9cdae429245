// The APDU tunnel and image sector commands over SCSI pass-through, and the exchange
// built on them: write phase, read phase, GET RESPONSE chaining, bounded retries.
#pragma once

#include <cstdint>

#include "kovinit.h"
#include "platform.h"

namespace kov::transport {

// Transport result codes (TransportError). Any other nonzero value is the platform's
// error code of the last failed pass-through request.
inline constexpr int TRANSPORT_OK = 0;
inline constexpr int TRANSPORT_NO_BUFFER = 2;     // response buffer or length missing
inline constexpr int TRANSPORT_TOO_SMALL = 4;     // *responseLength now holds the size needed
inline constexpr int TRANSPORT_GET_RESPONSE = 8;  // the GET RESPONSE chain failed or was too long
// The command is longer than MAX_TUNNEL_LENGTH, or missing with a nonzero length: refused
// before anything is sent or locked (the same "does not fit" code as BUILD_REFUSED).
inline constexpr int TRANSPORT_COMMAND_REFUSED = 7;

inline constexpr uint32_t MAX_TUNNEL_LENGTH = 4160;  // longest command or response
inline constexpr uint32_t IMAGE_SECTOR_SIZE = 2048;
// A chain of 61 XX replies longer than this is a faulty token: the exchange gives up.
inline constexpr int MAX_GET_RESPONSE_LINKS = 256;

// WriteImageSector results.
inline constexpr int SECTOR_WRITTEN = 1;
inline constexpr int SECTOR_WRITE_FAILED = 10;
inline constexpr int SECTOR_READ_FAILED = 11;

// The machine-wide device lock as the exchange sees it (the device manager owns it).
class ExchangeLock {
  public:
    virtual ~ExchangeLock() = default;
    virtual void Acquire() = 0;  // blocks; recursive for the owning thread
    virtual void Release() = 0;
};

// One exchange without any lock: the command (commandLength bytes, may be null when 0)
// goes out in a data-out request (5 attempts, 200 ms apart), the reply comes back in a
// data-in request (5 attempts, no pause); a 2-byte 61 XX reply is followed by GET
// RESPONSE into the caller's buffer. *responseLength: capacity in, bytes stored out (or
// the size needed with TRANSPORT_TOO_SMALL). Blocks for the exchange.
int ScsiTransmit(platform::Platform platform, KovHandle device, const uint8_t* command,
                 uint32_t commandLength, uint8_t* response, uint32_t* responseLength);

// The same exchange holding lock (may be null: runs unlocked) for its whole duration,
// GET RESPONSE included; read requests get 20 attempts 1 ms apart.
int LockedExchange(platform::Platform platform, ExchangeLock* lock, KovHandle device,
                   const uint8_t* command, uint32_t commandLength, uint8_t* response,
                   uint32_t* responseLength);

// Writes one CD-ROM sector (length <= 2048 bytes of data) and reads it back (2048 bytes,
// the area pre-filled with 0x4D). No retries, no lock. Returns SECTOR_WRITTEN, or
// SECTOR_WRITE_FAILED / SECTOR_READ_FAILED. When data is not null the first length bytes
// read back are compared; a difference prints "Write & Verify error!\n" on standard output
// and sets *mismatch (when given) but still returns SECTOR_WRITTEN. A length above 2048
// is refused with SECTOR_WRITE_FAILED before anything is sent.
int WriteImageSector(platform::Platform platform, KovHandle device, const uint8_t* data,
                     uint32_t sectorNumber, uint32_t length, bool* mismatch = nullptr);

}  // namespace kov::transport
