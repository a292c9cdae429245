/*
 * Builds and sends the token's SCSI commands through IOCTL_SCSI_PASS_THROUGH, and queries a
 * device's bus type and device number. BuildScsiPassThroughBuffer lays out one zeroed buffer with
 * the header, sense area and data area. ScsiPassThrough sends that buffer as both input and
 * output, checks the answered header's SCSI status, and copies back no more data than was asked
 * for. QueryBusType and QueryDeviceNumber read fixed-size storage structures and reject answers
 * too short to hold the field they need.
 */
#include "windows/scsi_pass_through.h"

#include <winioctl.h>

#include <cstddef>
#include <cstring>

namespace kov::platform::windows_backend {

// These assertions pin the control codes and structure sizes that the 12- and 40-byte arrays below
// rely on.
static_assert(IOCTL_SCSI_PASS_THROUGH == 0x4D004, "pass-through control code");
static_assert(IOCTL_STORAGE_QUERY_PROPERTY == 0x2D1400, "property query control code");
static_assert(sizeof(STORAGE_PROPERTY_QUERY) == 12, "property query input size");
static_assert(sizeof(STORAGE_DEVICE_DESCRIPTOR) == 40, "device descriptor size");

namespace {

constexpr UCHAR kPathId = 0;
constexpr UCHAR kTargetId = 1;
constexpr UCHAR kLun = 0;

// None, and any value not listed, maps to SCSI_IOCTL_DATA_UNSPECIFIED.
UCHAR DirectionCode(Direction direction) {
    switch (direction) {
        case Direction::Out:
            return SCSI_IOCTL_DATA_OUT;
        case Direction::In:
            return SCSI_IOCTL_DATA_IN;
        case Direction::None:
            break;
    }
    return SCSI_IOCTL_DATA_UNSPECIFIED;
}

}  // namespace

std::vector<uint8_t> BuildScsiPassThroughBuffer(const PassThroughRequest& request) {
    // With no data phase, transferLength and data are ignored and the length is forced to 0.
    const uint32_t length = request.direction == Direction::None ? 0 : request.transferLength;
    if (length > kMaxTransferLength || (length > 0 && request.data == nullptr)) {
        return {};
    }
    // The whole buffer starts as zero, so the sense area and any data-in area are zero before the
    // call.
    std::vector<uint8_t> buffer(kDataOffset + length, 0);

    SCSI_PASS_THROUGH header = {};
    header.Length = sizeof(SCSI_PASS_THROUGH);
    header.PathId = kPathId;
    header.TargetId = kTargetId;
    header.Lun = kLun;
    header.CdbLength = sizeof(request.cdb);
    header.SenseInfoLength = kSenseLength;
    header.DataIn = DirectionCode(request.direction);
    header.DataTransferLength = length;
    header.TimeOutValue = request.timeoutSeconds;
    header.DataBufferOffset = kDataOffset;
    header.SenseInfoOffset = kSenseOffset;
    std::memcpy(header.Cdb, request.cdb, sizeof(request.cdb));
    // Only sizeof(header) bytes are copied, so the zero padding between the header and
    // kSenseOffset stays in place.
    std::memcpy(buffer.data(), &header, sizeof(header));

    if (request.direction == Direction::Out && length > 0) {
        std::memcpy(buffer.data() + kDataOffset, request.data, length);
    }
    return buffer;
}

bool ScsiPassThroughCompleted(const SCSI_PASS_THROUGH& header) {
    return header.ScsiStatus == 0;
}

PassThroughResult ScsiPassThrough(HANDLE device, const PassThroughRequest& request) {
    std::vector<uint8_t> buffer = BuildScsiPassThroughBuffer(request);
    if (buffer.empty()) {
        return PassThroughResult::Of(PassThroughStatus::Refused);
    }
    // The size fits in a DWORD because it is at most kDataOffset + kMaxTransferLength.
    const auto size = static_cast<DWORD>(buffer.size());
    DWORD returned = 0;
    if (!DeviceIoControl(device, IOCTL_SCSI_PASS_THROUGH, buffer.data(), size, buffer.data(), size,
                         &returned, nullptr)) {
        const DWORD error = GetLastError();
        // A failure that reports error 0 is given ERROR_GEN_FAILURE, so an OsError result never
        // carries 0.
        return PassThroughResult::Os(error != 0 ? static_cast<int>(error) : ERROR_GEN_FAILURE);
    }
    // The sense bytes are not read (the token answers through the data-in phase), but a
    // request the device did not complete moved no answer. The driver reports the bytes
    // it moved in the header's transfer length; it is never trusted beyond the area that
    // was asked for.
    SCSI_PASS_THROUGH header;
    std::memcpy(&header, buffer.data(), sizeof(header));
    if (!ScsiPassThroughCompleted(header)) {
        return PassThroughResult::Of(PassThroughStatus::NotCompleted);
    }
    // For example, if 2048 bytes were asked for and the driver reports 4096, moved is 2048.
    const uint32_t asked = buffer.size() - kDataOffset;
    const uint32_t moved = header.DataTransferLength < asked ? header.DataTransferLength : asked;
    // Only data-in copies bytes back. A data-out request just reports how many bytes moved.
    if (request.direction == Direction::In && moved > 0) {
        std::memcpy(request.data, buffer.data() + kDataOffset, moved);
    }
    return PassThroughResult::Done(moved);
}

std::array<uint8_t, 12> BuildStoragePropertyQuery() {
    STORAGE_PROPERTY_QUERY query = {};
    query.PropertyId = StorageDeviceProperty;
    query.QueryType = PropertyStandardQuery;
    std::array<uint8_t, 12> bytes;
    std::memcpy(bytes.data(), &query, sizeof(query));
    return bytes;
}

std::array<uint8_t, 40> BuildDeviceDescriptorBuffer() {
    STORAGE_DEVICE_DESCRIPTOR descriptor = {};
    descriptor.Size = sizeof(descriptor);
    std::array<uint8_t, 40> bytes;
    std::memcpy(bytes.data(), &descriptor, sizeof(descriptor));
    return bytes;
}

std::optional<uint32_t> QueryBusType(HANDLE device) {
    std::array<uint8_t, 12> query = BuildStoragePropertyQuery();
    std::array<uint8_t, 40> output = BuildDeviceDescriptorBuffer();
    DWORD returned = 0;
    if (!DeviceIoControl(device, IOCTL_STORAGE_QUERY_PROPERTY, query.data(),
                         static_cast<DWORD>(query.size()), output.data(),
                         static_cast<DWORD>(output.size()), &returned, nullptr)) {
        return std::nullopt;
    }
    constexpr size_t kBusTypeEnd =
        offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) + sizeof(STORAGE_BUS_TYPE);
    // Without this check, a short answer would let the zero byte preset in the buffer be returned
    // as a bus type.
    if (returned < kBusTypeEnd) {
        return std::nullopt;
    }
    STORAGE_DEVICE_DESCRIPTOR descriptor;
    std::memcpy(&descriptor, output.data(), sizeof(descriptor));
    return static_cast<uint32_t>(descriptor.BusType);
}

std::optional<std::string> QueryDeviceNumber(HANDLE device) {
    STORAGE_DEVICE_NUMBER number = {};
    DWORD returned = 0;
    // A short answer is refused as well, so all three fields printed below were filled by the
    // driver.
    if (!DeviceIoControl(device, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number,
                         sizeof(number), &returned, nullptr) ||
        returned < sizeof(number)) {
        return std::nullopt;
    }
    return std::to_string(number.DeviceType) + ":" + std::to_string(number.DeviceNumber) + ":" +
           std::to_string(number.PartitionNumber);
}

}  // namespace kov::platform::windows_backend
