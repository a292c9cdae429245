// The token channel: one object bound to a token (the device bus and host services it is
// reached through, the open handle, and the token's cross-process lock, which may be
// none) that carries everything the engine sends to a token: the APDU tunnel's exchange
// (write phase, read phase, GET RESPONSE chaining, bounded retries), the same exchange under
// the lock, and the CD-ROM sector write with read-back. Operations take one channel instead
// of platform, link and handle as loose arguments; the device manager hands channels out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "kovinit.h"
#include "platform.h"

namespace kov::transport {

// How a channel operation ended.
enum class TransportStatus {
    Ok,
    NoBuffer,  // exchange: the response buffer or its length is missing
    TooSmall,  // exchange: the reply does not fit; *responseLength holds the size needed
    // The command is longer than MAX_TUNNEL_LENGTH or missing with a nonzero length, or the
    // sector longer than IMAGE_SECTOR_SIZE: refused before anything is sent or locked.
    Refused,
    GetResponseFailed,  // a GET RESPONSE link failed, did not fit, or the chain was too long
    PassThroughFailed,  // a pass-through request failed (after its retries); see busStatus
    ReadBackDiffers,    // sector write: the sector read back is not what was written
};

// A channel operation's status with, for PassThroughFailed, how the bus answered the last
// failed request: its status and, for an OS error, the operating system's code.
struct TransportResult {
    TransportStatus status = TransportStatus::Ok;
    platform::PassThroughStatus busStatus = platform::PassThroughStatus::Ok;
    int osError = 0;

    bool Ok() const { return status == TransportStatus::Ok; }
    static TransportResult Of(TransportStatus status) { return {status}; }
    static TransportResult PassThrough(const platform::PassThroughResult& failed) {
        return {TransportStatus::PassThroughFailed, failed.status, failed.osError};
    }
    bool operator==(const TransportResult&) const = default;
};

inline constexpr uint32_t MAX_TUNNEL_LENGTH = 4160;  // longest command or response
inline constexpr uint32_t IMAGE_SECTOR_SIZE = 2048;
// A chain of 61 XX replies longer than this is a faulty token: the exchange gives up.
inline constexpr int MAX_GET_RESPONSE_LINKS = 256;

// Pause between two tries of TokenChannel::TryHold.
inline constexpr uint32_t TRY_HOLD_PAUSE_MS = 10;

// A token's machine-wide lock as the channel sees it (devices/device_lock.h makes them).
// Recursive for the owning thread.
class ExchangeLock {
  public:
    virtual ~ExchangeLock() = default;
    // Blocks until held. A failure of the underlying lock is not reported: the exchange
    // then runs anyway, as it would without a lock.
    virtual void Acquire() = 0;
    // Does not block: false when another thread or process holds the lock; true when it
    // is now held, or when the underlying lock failed (as with Acquire).
    virtual bool TryAcquire() = 0;
    virtual void Release() = 0;
};

// A hold of a channel's lock (none: holds nothing), released when destroyed. Keeps the
// lock alive on its own, so it may outlive the channel it came from. Movable.
class ChannelHold {
  public:
    ChannelHold() = default;
    ~ChannelHold();
    ChannelHold(ChannelHold&& other) noexcept : lock_(std::move(other.lock_)) {}
    ChannelHold& operator=(ChannelHold&&) = delete;
    ChannelHold(const ChannelHold&) = delete;
    ChannelHold& operator=(const ChannelHold&) = delete;

  private:
    friend class TokenChannel;
    // Takes over a lock this thread has just acquired.
    explicit ChannelHold(std::shared_ptr<ExchangeLock> acquired) : lock_(std::move(acquired)) {}

    std::shared_ptr<ExchangeLock> lock_;
};

class TokenChannel {
  public:
    // Whether the channel closes the handle when it is destroyed.
    enum class Ownership { Borrowed, Owned };

    // A channel to device over platform, with lock (null: exchanges run unlocked). A
    // Borrowed handle stays its owner's to close, and must outlive the channel; an Owned one
    // is closed through the bus when the channel is destroyed. The bus and the host
    // services outlive the channel.
    TokenChannel(platform::Platform platform, KovHandle device, std::shared_ptr<ExchangeLock> lock,
                 Ownership ownership = Ownership::Borrowed);
    ~TokenChannel();
    // A moved-from channel holds no handle and no lock.
    TokenChannel(TokenChannel&& other) noexcept;
    TokenChannel& operator=(TokenChannel&&) = delete;
    TokenChannel(const TokenChannel&) = delete;
    TokenChannel& operator=(const TokenChannel&) = delete;

    KovHandle Device() const { return device_; }
    // true when the channel has a lock (its exchanges and holds lock something).
    bool HasLock() const { return lock_ != nullptr; }

    // One exchange without the lock: the command (commandLength bytes, may be null when 0)
    // goes out in a data-out request (5 attempts, 200 ms apart), the reply comes back in a
    // data-in request (5 attempts, no pause); a 2-byte 61 XX reply is followed by GET
    // RESPONSE into the caller's buffer. *responseLength: capacity in, bytes stored out (or
    // the size needed with TooSmall). A request failing every attempt ends it with
    // PassThroughFailed and the last attempt's answer. Blocks for the exchange; pauses
    // through the host services' Sleep.
    TransportResult Exchange(const uint8_t* command, uint32_t commandLength, uint8_t* response,
                             uint32_t* responseLength);

    // The same exchange holding the lock for its whole duration, GET RESPONSE included
    // (each link re-enters it); read requests get 20 attempts 1 ms apart, with or without
    // a lock. Blocks also for as long as someone else holds the lock.
    TransportResult LockedExchange(const uint8_t* command, uint32_t commandLength,
                                   uint8_t* response, uint32_t* responseLength);

    // Writes one CD-ROM sector (length <= 2048 bytes of data; zeros when data is null) and
    // reads it back (2048 bytes, the area pre-filled with 0x4D). No retries, no lock. Ok;
    // PassThroughFailed when the write or the read-back request fails (the read-back is
    // not sent after a failed write); Refused for a length above 2048 (nothing sent). When
    // data is not null the first length bytes read back are compared: a difference prints
    // "Write & Verify error!\n" on standard output and ends with ReadBackDiffers.
    TransportResult WriteSector(const uint8_t* data, uint32_t sectorNumber, uint32_t length);

    // Holds the lock until the returned hold is destroyed, for operations made of several
    // exchanges that must not be interleaved with anyone else's (a format, a challenge and
    // the secured command it was made for, an information read); the exchanges inside
    // re-enter it. Blocks until acquired. Holds nothing on a channel without a lock.
    [[nodiscard]] ChannelHold Hold();
    // The same without blocking on the holder: tries the lock, and while another thread
    // or process holds it tries again every TRY_HOLD_PAUSE_MS (paused with the host
    // services' Sleep, the last pause cut to end with the wait) until waitMs have passed.
    // nullopt when the lock stayed busy; a hold otherwise (an empty one on a channel without
    // a lock). waitMs 0: a single try, no pause.
    [[nodiscard]] std::optional<ChannelHold> TryHold(uint32_t waitMs = 0);

  private:
    platform::Platform platform_;
    KovHandle device_;
    std::shared_ptr<ExchangeLock> lock_;
    Ownership ownership_;
};

}  // namespace kov::transport
