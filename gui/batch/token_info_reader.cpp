/*
 * Finds a USB CD-ROM device, loads the engine library and reads a token's details with plain APDUs
 * sent through the engine's TransmitApdu. QueryTokenInformation runs the steps in a fixed order:
 * select the information file, read it in three chunks, ask for the customer number, then read the
 * user and admin PIN bytes. It stops at the first failure, and only on success turns the raw bytes
 * into display strings. The reads name no file, so they depend on the selection made just before
 * them. The engine is loaded for one query only.
 */
#include "token_info_reader.h"

#include <cstdio>
#include <cstring>

#include "engine_loader.h"

namespace kov::batch {

namespace {

// Both are compared with the masked result of Transmit. 0x6D00 is the only failing status that
// GetCustomerNumber accepts.
constexpr int SW_SUCCESS = 0x9000;
constexpr int SW_INS_NOT_SUPPORTED = 0x6D00;
// Indices of the interface set the search looks at.
constexpr std::size_t kMaxCdromDevices = 128;
// Response capacities of SELECT FILE and of the customer-number command.
constexpr uint32_t kCommandResponseCapacity = 100;

// The information file's fields.
constexpr std::size_t kCustomerOffset = 6;
constexpr std::size_t kSerialOffset = 58;
constexpr std::size_t kSerialLength = 16;
// Both sizes are 4-byte little-endian values. The private size is printed as signed.
constexpr std::size_t kPublicSizeOffset = 86;
constexpr std::size_t kPrivateSizeOffset = 90;
constexpr std::size_t kRsaCountOffset = 96;
constexpr std::size_t kCosMajorOffset = 104;
constexpr std::size_t kCosMinorOffset = 105;

// The status word of one plain command, in its low 16 bits.
int Transmit(const InitFunctionList& engine, KovHandle device, const ApduCommand& command,
             uint8_t* response, uint32_t* responseLength) {
    // Masking keeps only the status word, so any bits the engine sets above bit 15 never reach the
    // comparisons with SW_SUCCESS.
    return engine.TransmitApdu(device, &command, response, responseLength, nullptr, 0, SM_PLAIN) &
           0xFFFF;
}

// The lowest byte comes first: bytes 10 20 00 00 give 0x2010 = 8208.
uint32_t LittleEndian32(const InfoFileBuffer& file, std::size_t offset) {
    return static_cast<uint32_t>(file[offset]) | static_cast<uint32_t>(file[offset + 1]) << 8 |
           static_cast<uint32_t>(file[offset + 2]) << 16 |
           static_cast<uint32_t>(file[offset + 3]) << 24;
}

template <typename... Args>
std::string Format(const char* format, Args... args) {
    // Longer output would be cut at 63 characters. The longest format used, "%02X %02X %02X %02X",
    // gives 11.
    char text[64];
    std::snprintf(text, sizeof(text), format, args...);
    return text;
}

}  // namespace

// Looks only at the first kMaxCdromDevices paths and returns the first that opens and reports a
// USB bus. It returns nullopt when enumeration fails, the list is empty or no path qualifies.
std::optional<DeviceHandle> FindUsbCdromDevice(platform::Platform& platform) {
    const std::optional<std::vector<std::string>> paths = platform.EnumerateCdromPaths();
    if (!paths) {
        return std::nullopt;
    }
    for (std::size_t index = 0; index < paths->size() && index < kMaxCdromDevices; ++index) {
        const KovHandle handle = platform.OpenDevice((*paths)[index]);
        if (handle == KOV_INVALID_HANDLE) {
            // A drive held by another program, or gone meanwhile: the token may still be
            // further down the list.
            continue;
        }
        // The handle is wrapped before the bus check, so it sits in a DeviceHandle whichever way
        // the check goes.
        DeviceHandle device(platform, handle);
        if (platform.QueryBusType(handle) == platform::kBusTypeUsb) {
            return device;
        }
    }
    return std::nullopt;
}

bool SelectFile(const InitFunctionList& engine, KovHandle device, uint16_t fileId) {
    // The file id goes out high byte first: 0x1234 is sent as 12 34.
    const uint8_t data[2] = {static_cast<uint8_t>(fileId >> 8), static_cast<uint8_t>(fileId)};
    // Two data bytes and no expected length. Any reply up to 100 bytes is dropped; only the status
    // word decides.
    const ApduCommand command{0x00, 0xA4, 0x00, 0x00, sizeof(data), 0, data};
    uint8_t response[kCommandResponseCapacity];
    uint32_t length = sizeof(response);
    return Transmit(engine, device, command, response, &length) == SW_SUCCESS;
}

bool ReadBinary(const InitFunctionList& engine, KovHandle device, uint16_t offset, uint8_t length,
                uint8_t* out) {
    // P1 and P2 carry the offset's high and low bytes: offset 232 gives P1 0x00 and P2 0xE8. The
    // expected length is the chunk length.
    const ApduCommand command{
        0x80,   0xB0,   static_cast<uint32_t>(offset >> 8), static_cast<uint32_t>(offset & 0xFF), 0,
        length, nullptr};
    // The capacity is exactly the chunk length, so a longer reply does not fit into out.
    uint32_t received = length;
    return Transmit(engine, device, command, out, &received) == SW_SUCCESS;
}

bool ReadInformationFile(const InitFunctionList& engine, KovHandle device, InfoFileBuffer& buffer) {
    struct Chunk {
        uint16_t offset;
        uint8_t length;
    };
    // The chunks cover bytes 0 to 473, which is 474 bytes. Each chunk is at most 232 bytes, so its
    // length fits the one-byte length field.
    static constexpr Chunk kChunks[] = {{0, 232}, {232, 232}, {464, 10}};
    static_assert(464 + 10 == kInfoFileLength && kInfoFileLength <= kInfoBufferSize);
    // Bytes past the file's 474 stay zero.
    buffer.fill(0);
    for (const Chunk& chunk : kChunks) {
        if (!ReadBinary(engine, device, chunk.offset, chunk.length, buffer.data() + chunk.offset)) {
            return false;
        }
    }
    return true;
}

bool GetCustomerNumber(const InitFunctionList& engine, KovHandle device, CustomerNumber& number) {
    const ApduCommand command{0x80, 0xFC, 0x02, 0x00, 0, 4, nullptr};
    uint8_t response[kCommandResponseCapacity] = {};
    uint32_t length = sizeof(response);
    const int sw = Transmit(engine, device, command, response, &length);
    // A token without this instruction still succeeds. The number then keeps the caller's
    // contents, which QueryTokenInformation zeroes.
    if (sw == SW_INS_NOT_SUPPORTED) {
        return true;
    }
    // The reply must be exactly as long as the number; a shorter or longer one fails.
    if (sw != SW_SUCCESS || length != number.size()) {
        return false;
    }
    std::memcpy(number.data(), response, number.size());
    return true;
}

std::optional<uint8_t> GetPinInfo(const InitFunctionList& engine, KovHandle device, uint8_t pinId) {
    const ApduCommand command{0x80, 0xFC, 0x04, pinId, 0, 1, nullptr};
    uint8_t pinByte = 0;
    // The PIN byte carries the maximum retry count in its high nibble and the current count in its
    // low one.
    uint32_t length = sizeof(pinByte);
    if (Transmit(engine, device, command, &pinByte, &length) != SW_SUCCESS) {
        return std::nullopt;
    }
    return pinByte;
}

TokenInformation FormatTokenInformation(const InfoFileBuffer& file,
                                        const CustomerNumber& customerAnswer, uint8_t adminPinByte,
                                        uint8_t userPinByte) {
    TokenInformation info;
    // The serial ends at the first zero byte or after 16 bytes, whichever comes first.
    for (std::size_t i = 0; i < kSerialLength && file[kSerialOffset + i] != 0; ++i) {
        const auto c = static_cast<unsigned char>(file[kSerialOffset + i]);
        // The serial is printable ASCII as the PKI initialisation writes it; anything
        // else is shown as '?' so the text stays valid UTF-8 for widgets and JSON.
        info.serialNumber += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    info.cosVersion = Format("%u.%u", static_cast<unsigned>(file[kCosMajorOffset]),
                             static_cast<unsigned>(file[kCosMinorOffset]));
    // The file's customer bytes are shown only when they equal the token's answer. A zeroed
    // answer, as left by an unsupported instruction, matches only zeroed file bytes.
    const bool matches = std::memcmp(file.data() + kCustomerOffset, customerAnswer.data(),
                                     customerAnswer.size()) == 0;
    info.customerNumber =
        matches ? Format("%02X %02X %02X %02X", file[kCustomerOffset], file[kCustomerOffset + 1],
                         file[kCustomerOffset + 2], file[kCustomerOffset + 3])
                : std::string(kCustomerMismatchText);
    info.publicSize = Format("%u", static_cast<unsigned>(LittleEndian32(file, kPublicSizeOffset)));
    // The bytes are reinterpreted as signed: FF FF FF FF prints as -1.
    info.privateSize = Format(
        "%d", static_cast<int>(static_cast<int32_t>(LittleEndian32(file, kPrivateSizeOffset))));
    info.rsaKeyPairCount = Format("%d", static_cast<int>(file[kRsaCountOffset]));
    // An admin byte of 0x53 gives a maximum of 5 and a current count of 3.
    info.maxAdminPinRetry = Format("%d", adminPinByte >> 4);
    info.currentAdminPinRetry = Format("%d", adminPinByte & 0x0F);
    info.maxUserPinRetry = Format("%d", userPinByte >> 4);
    info.currentUserPinRetry = Format("%d", userPinByte & 0x0F);
    return info;
}

InfoQueryResult QueryTokenInformation(platform::Platform& platform) {
    InfoQueryResult result;
    std::optional<DeviceHandle> device = FindUsbCdromDevice(platform);
    if (!device) {
        result.status = InfoStatus::NoDevice;
        return result;
    }
    // Loaded for this query only; the loader frees the library when it goes out of scope.
    CEngineLoader loader(platform);
    loader.SetFileName(kEngineFileName);
    if (!loader.Load()) {
        result.status = InfoStatus::NoEngine;
        return result;
    }
    const InitFunctionList& engine = *loader.GetFunctionTable();
    const KovHandle handle = device->get();
    InfoFileBuffer file{};
    CustomerNumber customer{};
    std::optional<uint8_t> userPin;
    std::optional<uint8_t> adminPin;
    // The conditions short-circuit, so a failed step leaves the later commands unsent. The user
    // PIN is read before the admin PIN.
    if (!SelectFile(engine, handle, kInfoFileId) || !ReadInformationFile(engine, handle, file) ||
        !GetCustomerNumber(engine, handle, customer) ||
        !(userPin = GetPinInfo(engine, handle, kUserPinId)) ||
        !(adminPin = GetPinInfo(engine, handle, kAdminPinId))) {
        result.status = InfoStatus::CommandFailed;
        return result;
    }
    result.status = InfoStatus::Success;
    // The arguments take the admin byte before the user byte, the reverse of the order in which
    // they were read.
    result.info = FormatTokenInformation(file, customer, *adminPin, *userPin);
    return result;
}

}  // namespace kov::batch
