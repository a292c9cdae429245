// The token information query without any user interface, shared by the GUI's
// information page and `kovctl info`: find the first USB CD-ROM device (or take the token
// named), have the engine read the token information file, the customer number and the
// two PIN retry bytes, and format the ten values the page shows.
//
// Runs entirely on the calling thread and blocks for the device search, the library load
// and the exchanges. It does not start the engine's device manager.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "kovinit.h"
#include "kovstation.h"
#include "platform.h"

namespace kov::batch {

// Message the information page shows when a query fails (no device, a failed command).
inline constexpr int IDS_INFO_FAILED = 132;
// Message when another program (a format, a station) holds the token: ask again later.
inline constexpr int IDS_INFO_BUSY = 179;

// The customer-number text when the token's answer differs from its information file
// (UTF-8: the Chinese words say "does not match the actual value").
inline constexpr const char* kCustomerMismatchText = "XX XX XX XX 与实际不符";

// The information file as the page reads it: 474 bytes in a zeroed 512-byte buffer.
inline constexpr uint32_t kInfoFileLength = KOV_TOKEN_INFO_FILE_LENGTH;
inline constexpr std::size_t kInfoBufferSize = 512;

using InfoFileBuffer = std::array<uint8_t, kInfoBufferSize>;
using CustomerNumber = std::array<uint8_t, 4>;

// The ten values, formatted as the page shows them (edit controls in brackets).
struct TokenInformation {
    std::string serialNumber;          // [1024] bytes 58-73 up to the first zero, "%s"
    std::string cosVersion;            // [1025] bytes 104, 105, "%u.%u"
    std::string customerNumber;        // [1026] "%02X %02X %02X %02X" or the mismatch text
    std::string publicSize;            // [1027] bytes 86-89 LE unsigned, "%u"
    std::string privateSize;           // [1028] bytes 90-93 LE signed, "%d"
    std::string rsaKeyPairCount;       // [1002] byte 96, "%d"
    std::string maxAdminPinRetry;      // [1003] admin PIN byte, high nibble
    std::string currentAdminPinRetry;  // [1004] admin PIN byte, low nibble
    std::string maxUserPinRetry;       // [1005] user PIN byte, high nibble
    std::string currentUserPinRetry;   // [1007] user PIN byte, low nibble
    bool operator==(const TokenInformation&) const = default;
};

enum class InfoStatus {
    Success,        // info holds the ten values
    NoDevice,       // no USB CD-ROM device (or not the token named) could be opened: show
                    // IDS_INFO_FAILED
    NoEngine,       // the engine library is missing or unusable: show nothing
    CommandFailed,  // a command did not answer as expected: show IDS_INFO_FAILED
    Busy,           // another program held the token for longer than the engine waits (a
                    // format going on): nothing was read; show IDS_INFO_BUSY
};

struct InfoQueryResult {
    InfoStatus status = InfoStatus::NoDevice;
    TokenInformation info;  // only meaningful with Success
    // The message to show: IDS_INFO_FAILED for NoDevice and CommandFailed, IDS_INFO_BUSY
    // for Busy, else 0.
    int MessageId() const {
        switch (status) {
            case InfoStatus::NoDevice:
            case InfoStatus::CommandFailed:
                return IDS_INFO_FAILED;
            case InfoStatus::Busy:
                return IDS_INFO_BUSY;
            default:
                return 0;
        }
    }
};

// An open device handle closed on destruction.
class DeviceHandle {
  public:
    DeviceHandle(platform::DeviceBus& bus, KovHandle handle) : bus_(&bus), handle_(handle) {}
    DeviceHandle(DeviceHandle&& other) noexcept
        : bus_(other.bus_), handle_(std::exchange(other.handle_, KOV_INVALID_HANDLE)) {}
    DeviceHandle& operator=(DeviceHandle&&) = delete;
    DeviceHandle(const DeviceHandle&) = delete;
    ~DeviceHandle() {
        if (handle_ != KOV_INVALID_HANDLE) {
            bus_->CloseDevice(handle_);
        }
    }
    KovHandle get() const { return handle_; }

  private:
    platform::DeviceBus* bus_;
    KovHandle handle_;
};

// The device path of the first CD-ROM device on the USB bus among the first 128 the
// platform lists: each is opened, asked for its bus type and closed again. A device that
// cannot be opened is skipped, as the engine's discovery does. nullopt when none was found
// or the list cannot be had.
std::optional<std::string> FindUsbCdromDevice(platform::Platform platform);

// The ten values from the information file, the customer number the token answered
// (00 00 00 00 when it does not know the command) and the two PIN bytes.
TokenInformation FormatTokenInformation(const InfoFileBuffer& file,
                                        const CustomerNumber& customerAnswer, uint8_t adminPinByte,
                                        uint8_t userPinByte);

// The ten values of what the engine's ReadTokenInformation returned.
TokenInformation FormatTokenInformation(const KovTokenInformation& read);

// One token's information through a loaded engine's station table: its
// ReadTokenInformation of the token tokenId names (its device path), formatted. NoEngine when
// the table lacks the function; NoDevice when the token cannot be opened; Busy when another
// program holds it (the engine waits at most a second for it); CommandFailed
// when a command did not answer as expected (a token never initialised for PKI has no
// information file). Blocks for the exchanges, on the calling thread.
InfoQueryResult ReadTokenInformation(const KovStationFunctionList* station,
                                     const std::string& tokenId);

// The whole query: the token tokenId names (its device path; empty: the first USB CD-ROM
// device, FindUsbCdromDevice), read by the engine's station function ReadTokenInformation
// (CEngineLoader with kEngineFileName), which holds the token's device lock across the
// commands so that no other process's command comes in between; then formatted. The
// library is freed before it returns, whatever the outcome; an engine without that
// function counts as NoEngine.
InfoQueryResult QueryTokenInformation(platform::Platform platform = platform::ActivePlatform(),
                                      const std::string& tokenId = std::string());

}  // namespace kov::batch
