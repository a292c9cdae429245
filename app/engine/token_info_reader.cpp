/*
 * Reads a token's information without any user interface and turns it into the ten display
 * strings. QueryTokenInformation picks the device: the one named, or else the first USB CD-ROM
 * found by FindUsbCdromDevice. It then loads the engine and passes its station table to
 * ReadTokenInformation. That function maps the station's return code onto an InfoStatus and, on
 * success, hands the raw struct to the one-argument FormatTokenInformation. That overload copies
 * the struct into fixed buffers and calls the four-argument overload, which converts the bytes
 * into text.
 */
#include "token_info_reader.h"

#include <cstdio>
#include <cstring>

#include "devices/token_identity.h"
#include "engine_loader.h"
#include "operations/token_info_layout.h"

namespace kov::batch {

namespace {

using namespace operations::token_info;

// Assembles four bytes low byte first: bytes 00 10 00 00 give 0x1000, that is 4096. offset + 3
// must lie inside the 512-byte buffer, and the callers pass only fixed offsets.
uint32_t LittleEndian32(const InfoFileBuffer& file, std::size_t offset) {
    return static_cast<uint32_t>(file[offset]) | static_cast<uint32_t>(file[offset + 1]) << 8 |
           static_cast<uint32_t>(file[offset + 2]) << 16 |
           static_cast<uint32_t>(file[offset + 3]) << 24;
}

template <typename... Args>
std::string Format(const char* format, Args... args) {
    // snprintf truncates to 63 characters and a terminator; the longest output here is the
    // 11-character customer number.
    char text[64];
    std::snprintf(text, sizeof(text), format, args...);
    return text;
}

}  // namespace

std::optional<std::string> FindUsbCdromDevice(platform::Platform platform) {
    const std::optional<std::vector<std::string>> paths = platform.bus.EnumerateCdromPaths();
    if (!paths) {
        return std::nullopt;
    }
    // At most kMaxTokenDrives paths are tried, even when the platform lists more.
    for (std::size_t index = 0; index < paths->size() && index < devices::kMaxTokenDrives;
         ++index) {
        const KovHandle handle = platform.bus.OpenDevice((*paths)[index]);
        if (handle == KOV_INVALID_HANDLE) {
            // A drive held by another program, or gone meanwhile: the token may still be
            // further down the list.
            continue;
        }
        // The wrapper closes the handle when each iteration ends, including on the return, so no
        // probed device stays open.
        const DeviceHandle device(platform.bus, handle);
        if (platform.bus.QueryBusType(handle) == platform::kBusTypeUsb) {
            return (*paths)[index];
        }
    }
    return std::nullopt;
}

TokenInformation FormatTokenInformation(const InfoFileBuffer& file,
                                        const CustomerNumber& customerAnswer, uint8_t adminPinByte,
                                        uint8_t userPinByte) {
    TokenInformation info;
    // Stops at the field length or at the first zero byte, so a serial that fills the whole field
    // needs no terminator.
    for (std::size_t i = 0; i < kSerialLength && file[kSerialOffset + i] != 0; ++i) {
        const auto c = static_cast<unsigned char>(file[kSerialOffset + i]);
        // The serial is printable ASCII as the PKI initialisation writes it; anything
        // else is shown as '?' so the text stays valid UTF-8 for widgets and JSON.
        info.serialNumber += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    info.cosVersion = Format("%u.%u", static_cast<unsigned>(file[kCosVersionCopyOffset]),
                             static_cast<unsigned>(file[kCosVersionCopyOffset + 1]));
    // Ties the memcmp length to the array size, so the comparison can never read past
    // customerAnswer.
    static_assert(kCustomerLength == std::tuple_size_v<CustomerNumber>);
    const bool matches =
        std::memcmp(file.data() + kCustomerOffset, customerAnswer.data(), kCustomerLength) == 0;
    // When the bytes match, the text comes from the file bytes, which equal the token's answer.
    info.customerNumber =
        matches ? Format("%02X %02X %02X %02X", file[kCustomerOffset], file[kCustomerOffset + 1],
                         file[kCustomerOffset + 2], file[kCustomerOffset + 3])
                : std::string(kCustomerMismatchText);
    info.publicSize = Format("%u", static_cast<unsigned>(LittleEndian32(file, kPublicSizeOffset)));
    // The same four bytes are read as signed here: FF FF FF FF shows as -1, where the public size
    // would show 4294967295.
    info.privateSize = Format(
        "%d", static_cast<int>(static_cast<int32_t>(LittleEndian32(file, kPrivateSizeOffset))));
    info.rsaKeyPairCount = Format("%d", static_cast<int>(file[kKeyPairCountOffset]));
    // A PIN byte of 0x53 gives a maximum of 5 retries and a current count of 3.
    info.maxAdminPinRetry = Format("%d", adminPinByte >> 4);
    info.currentAdminPinRetry = Format("%d", adminPinByte & 0x0F);
    info.maxUserPinRetry = Format("%d", userPinByte >> 4);
    info.currentUserPinRetry = Format("%d", userPinByte & 0x0F);
    return info;
}

InfoQueryResult ReadTokenInformation(const KovStationFunctionList* station,
                                     const std::string& tokenId) {
    InfoQueryResult result;
    // Checked before the call, so a function the table lacks is never called.
    if (!KOV_STATION_HAS(station, ReadTokenInformation)) {
        result.status = InfoStatus::NoEngine;
        return result;
    }
    KovTokenInformation read{};
    // The struct is zeroed, and its size field is set to the caller's sizeof, before the engine
    // fills it.
    read.size = sizeof(read);
    switch (station->ReadTokenInformation(tokenId.c_str(), &read)) {
        case KOV_STATION_OK:
            break;
        case KOV_STATION_NO_TOKEN:
            result.status = InfoStatus::NoDevice;
            return result;
        case KOV_STATION_BUSY:
            result.status = InfoStatus::Busy;
            return result;
        // Any other station code, unknown ones included, counts as CommandFailed.
        default:
            result.status = InfoStatus::CommandFailed;
            return result;
    }
    result.status = InfoStatus::Success;
    result.info = FormatTokenInformation(read);
    return result;
}

TokenInformation FormatTokenInformation(const KovTokenInformation& read) {
    // The raw file goes into a zeroed 512-byte buffer, so any buffer bytes it does not fill read
    // as zero.
    InfoFileBuffer file{};
    std::memcpy(file.data(), read.infoFile, sizeof(read.infoFile));
    CustomerNumber customer{};
    std::memcpy(customer.data(), read.customerNumber, customer.size());
    return FormatTokenInformation(file, customer, read.adminPinInfo, read.userPinInfo);
}

InfoQueryResult QueryTokenInformation(platform::Platform platform, const std::string& tokenId) {
    // A non-empty tokenId is used as the device path as it stands, without the USB search.
    const std::optional<std::string> device =
        tokenId.empty() ? FindUsbCdromDevice(platform) : std::optional<std::string>(tokenId);
    if (!device) {
        InfoQueryResult result;
        result.status = InfoStatus::NoDevice;
        return result;
    }
    // Loaded for this query only; the loader frees the library when it goes out of scope.
    CEngineLoader loader(platform);
    loader.SetFileName(kEngineFileName);
    // A failed Load passes nullptr as the table.
    return ReadTokenInformation(loader.Load() ? loader.GetStationTable() : nullptr, *device);
}

}  // namespace kov::batch
