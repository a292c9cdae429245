#include "transport/token_channel.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

namespace kov::transport {
namespace {

using platform::Direction;
using platform::PassThroughRequest;

constexpr uint32_t WRITE_TIMEOUT_SECONDS = 2;
constexpr uint32_t READ_TIMEOUT_SECONDS = 100;
constexpr uint32_t SECTOR_TIMEOUT_SECONDS = 100;
constexpr int WRITE_ATTEMPTS = 5;
constexpr uint32_t WRITE_PAUSE_MS = 200;

struct ReadPolicy {
    int attempts;
    uint32_t pauseMs;
};
// Under the device lock another process may just have finished with the token, so reads
// are retried longer there.
constexpr ReadPolicy UNLOCKED_READ{5, 0};
constexpr ReadPolicy LOCKED_READ{20, 1};

constexpr uint8_t kVendorTag[5] = {'K', 'O', 'V', 'R', 'A'};

void FillApduCdb(uint8_t cdb[10]) {
    cdb[0] = 0xFF;
    std::memcpy(cdb + 1, kVendorTag, sizeof(kVendorTag));
    cdb[6] = cdb[7] = cdb[8] = 0x00;
    cdb[9] = 0x55;
}

void FillSectorCdb(uint8_t cdb[10], uint32_t sectorNumber) {
    cdb[0] = 0xFE;
    std::memcpy(cdb + 1, kVendorTag, sizeof(kVendorTag));
    cdb[6] = static_cast<uint8_t>(sectorNumber >> 24);
    cdb[7] = static_cast<uint8_t>(sectorNumber >> 16);
    cdb[8] = static_cast<uint8_t>(sectorNumber >> 8);
    cdb[9] = static_cast<uint8_t>(sectorNumber);
}

// Holds the exchange lock (when there is one) for the lifetime of the object.
class LockHold {
  public:
    explicit LockHold(ExchangeLock* lock) : lock_(lock) {
        if (lock_ != nullptr) {
            lock_->Acquire();
        }
    }
    ~LockHold() {
        if (lock_ != nullptr) {
            lock_->Release();
        }
    }
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;

  private:
    ExchangeLock* lock_;
};

using TransferArea = std::array<uint8_t, MAX_TUNNEL_LENGTH>;

// One tunnel round trip: the write phase (skipped for an empty command) and the read
// phase into area. Ok with *received set, or PassThroughFailed with the last failed
// request's answer. commandLength is at most MAX_TUNNEL_LENGTH.
TransportResult RoundTrip(platform::Platform platform, KovHandle device, const uint8_t* command,
                          uint32_t commandLength, ReadPolicy read, TransferArea& area,
                          uint32_t* received) {
    PassThroughRequest request;
    FillApduCdb(request.cdb);
    request.data = area.data();
    if (commandLength != 0) {
        request.direction = Direction::Out;
        request.transferLength = commandLength;
        request.timeoutSeconds = WRITE_TIMEOUT_SECONDS;
        // Only commandLength bytes go out, so the rest of the area need not be cleared.
        std::memcpy(area.data(), command, commandLength);
        for (int attempt = 1;; ++attempt) {
            const platform::PassThroughResult sent = platform.bus.ScsiPassThrough(device, request);
            if (sent.Ok()) {
                break;
            }
            if (attempt == WRITE_ATTEMPTS) {
                return TransportResult::PassThrough(sent);
            }
            platform.host.Sleep(WRITE_PAUSE_MS);
        }
    }
    request.direction = Direction::In;
    request.transferLength = MAX_TUNNEL_LENGTH;
    request.timeoutSeconds = READ_TIMEOUT_SECONDS;
    for (int attempt = 1;; ++attempt) {
        area.fill(0);
        const platform::PassThroughResult reply = platform.bus.ScsiPassThrough(device, request);
        if (reply.Ok()) {
            // A backend reporting more than the area holds must not make us read past it.
            *received = std::min(reply.transferred, MAX_TUNNEL_LENGTH);
            return {};
        }
        if (attempt == read.attempts) {
            return TransportResult::PassThrough(reply);
        }
        if (read.pauseMs != 0) {
            platform.host.Sleep(read.pauseMs);
        }
    }
}

bool IsMoreDataReply(const uint8_t* reply, uint32_t length) {
    return length == 2 && reply[0] == 0x61;
}

TransportResult RunExchange(platform::Platform platform, ExchangeLock* lock, KovHandle device,
                            const uint8_t* command, uint32_t commandLength, uint8_t* response,
                            uint32_t* responseLength, ReadPolicy read) {
    if (commandLength > MAX_TUNNEL_LENGTH || (command == nullptr && commandLength != 0)) {
        return TransportResult::Of(TransportStatus::Refused);
    }
    const LockHold hold(lock);
    TransferArea area;
    uint32_t received = 0;
    const TransportResult first =
        RoundTrip(platform, device, command, commandLength, read, area, &received);
    if (!first.Ok()) {
        return first;
    }
    if (response == nullptr || responseLength == nullptr) {
        return TransportResult::Of(TransportStatus::NoBuffer);
    }
    const uint32_t capacity = *responseLength;
    if (capacity < received) {
        *responseLength = received;
        return TransportResult::Of(TransportStatus::TooSmall);
    }
    std::memcpy(response, area.data(), received);

    // GET RESPONSE chaining, iterative and bounded so a token answering 61 XX forever can
    // neither exhaust the stack nor hold the lock for ever. Each link is a nested exchange:
    // it re-enters the lock and receives over the 61 XX bytes with the whole capacity.
    for (int link = 0; IsMoreDataReply(response, received); ++link) {
        if (link == MAX_GET_RESPONSE_LINKS) {
            return TransportResult::Of(TransportStatus::GetResponseFailed);
        }
        const uint8_t getResponse[5] = {0x00, 0xC0, 0x00, 0x00,
                                        response[1] == 0x00 ? uint8_t{0x80} : response[1]};
        const LockHold nested(lock);
        if (!RoundTrip(platform, device, getResponse, sizeof(getResponse), read, area, &received)
                 .Ok() ||
            capacity < received) {
            // The caller's length stays as it came in.
            return TransportResult::Of(TransportStatus::GetResponseFailed);
        }
        std::memcpy(response, area.data(), received);
    }
    *responseLength = received;
    return {};
}

}  // namespace

ChannelHold::~ChannelHold() {
    if (lock_) {
        lock_->Release();
    }
}

TokenChannel::TokenChannel(platform::Platform platform, KovHandle device,
                           std::shared_ptr<ExchangeLock> lock, Ownership ownership)
    : platform_(platform), device_(device), lock_(std::move(lock)), ownership_(ownership) {}

TokenChannel::TokenChannel(TokenChannel&& other) noexcept
    : platform_(other.platform_),
      device_(std::exchange(other.device_, KOV_INVALID_HANDLE)),
      lock_(std::move(other.lock_)),
      ownership_(std::exchange(other.ownership_, Ownership::Borrowed)) {}

TokenChannel::~TokenChannel() {
    if (ownership_ == Ownership::Owned && device_ != KOV_INVALID_HANDLE) {
        platform_.bus.CloseDevice(device_);
    }
}

TransportResult TokenChannel::Exchange(const uint8_t* command, uint32_t commandLength,
                                       uint8_t* response, uint32_t* responseLength) {
    return RunExchange(platform_, nullptr, device_, command, commandLength, response,
                       responseLength, UNLOCKED_READ);
}

TransportResult TokenChannel::LockedExchange(const uint8_t* command, uint32_t commandLength,
                                             uint8_t* response, uint32_t* responseLength) {
    return RunExchange(platform_, lock_.get(), device_, command, commandLength, response,
                       responseLength, LOCKED_READ);
}

ChannelHold TokenChannel::Hold() {
    if (!lock_) {
        return {};
    }
    lock_->Acquire();
    return ChannelHold(lock_);
}

std::optional<ChannelHold> TokenChannel::TryHold(uint32_t waitMs) {
    if (!lock_) {
        return ChannelHold();
    }
    for (uint32_t waited = 0;;) {
        if (lock_->TryAcquire()) {
            return ChannelHold(lock_);
        }
        if (waited >= waitMs) {
            return std::nullopt;
        }
        const uint32_t pause = std::min(TRY_HOLD_PAUSE_MS, waitMs - waited);
        platform_.host.Sleep(pause);
        waited += pause;
    }
}

TransportResult TokenChannel::WriteSector(const uint8_t* data, uint32_t sectorNumber,
                                          uint32_t length) {
    if (length > IMAGE_SECTOR_SIZE) {
        return TransportResult::Of(TransportStatus::Refused);
    }
    // Only the first length bytes go out: they are the data, or zeros when there is none.
    std::array<uint8_t, IMAGE_SECTOR_SIZE> area;
    if (data != nullptr && length != 0) {
        std::memcpy(area.data(), data, length);
    } else {
        std::memset(area.data(), 0, length);
    }
    PassThroughRequest request;
    FillSectorCdb(request.cdb, sectorNumber);
    request.direction = Direction::Out;
    request.data = area.data();
    request.transferLength = length;
    request.timeoutSeconds = SECTOR_TIMEOUT_SECONDS;
    if (const auto written = platform_.bus.ScsiPassThrough(device_, request); !written.Ok()) {
        return TransportResult::PassThrough(written);
    }
    // Bytes the device does not return keep this fill, so they never compare equal by
    // accident to a cleared buffer.
    area.fill(0x4D);
    request.direction = Direction::In;
    request.transferLength = IMAGE_SECTOR_SIZE;
    if (const auto readBack = platform_.bus.ScsiPassThrough(device_, request); !readBack.Ok()) {
        return TransportResult::PassThrough(readBack);
    }
    if (data != nullptr && length != 0 && std::memcmp(area.data(), data, length) != 0) {
        std::fputs("Write & Verify error!\n", stdout);
        std::fflush(stdout);
        return TransportResult::Of(TransportStatus::ReadBackDiffers);
    }
    return {};
}

}  // namespace kov::transport
