// SCSI pass-through and the storage property query on Windows: DeviceIoControl with
// IOCTL_SCSI_PASS_THROUGH and IOCTL_STORAGE_QUERY_PROPERTY on an open device handle.
#pragma once

#include <windows.h>

#include <ntddscsi.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device_bus.h"

namespace kov::platform::windows_backend {

// One buffer is passed as both input and output of IOCTL_SCSI_PASS_THROUGH: the
// SCSI_PASS_THROUGH header, the 24-byte sense area right after it (offset 48 in a 32-bit
// build, 56 in a 64-bit build, where the header is longer), then the data area at offset
// 80. The buffer is 80 bytes plus the transfer length.
inline constexpr uint32_t kSenseLength = 24;
inline constexpr uint32_t kSenseOffset = (sizeof(SCSI_PASS_THROUGH) + 7) & ~uint32_t{7};
inline constexpr uint32_t kDataOffset = 80;
static_assert(kSenseOffset + kSenseLength <= kDataOffset, "sense area overlaps the data area");
// Far above the token's largest transfer (4160 bytes); keeps one request's buffer bounded.
inline constexpr uint32_t kMaxTransferLength = 65536;

// The request buffer for the token's pass-through layout: path 0, target 1, LUN 0,
// command block length 10, sense length 24, the direction code (data-out 0, data-in 1,
// none 2), the transfer length (0 without data), the timeout in seconds, the offsets of
// the sense and data areas, the command block; a data-out request's bytes are copied into
// the data area, everything else is zero. Empty when the request cannot be sent: a
// transfer length above kMaxTransferLength, or no data buffer for a transfer.
std::vector<uint8_t> BuildScsiPassThroughBuffer(const PassThroughRequest& request);

// Whether the answered header reports a completed request: SCSI status GOOD.
bool ScsiPassThroughCompleted(const SCSI_PASS_THROUGH& header);

// Blocking up to the request's timeout. Ok with transferred = the bytes the device moved
// (the header's transfer length after the call, never more than asked; data-in bytes are
// copied to request.data); Refused for a request that cannot be built (nothing sent);
// OsError with GetLastError() of a failed DeviceIoControl; NotCompleted when the call
// succeeded but the device did not complete the request (a SCSI status other than GOOD,
// CHECK CONDITION included).
PassThroughResult ScsiPassThrough(HANDLE device, const PassThroughRequest& request);

// The 12-byte STORAGE_PROPERTY_QUERY input: the device property, standard query.
std::array<uint8_t, 12> BuildStoragePropertyQuery();
// The 40-byte STORAGE_DEVICE_DESCRIPTOR output buffer: zero, with its Size field preset to
// 40.
std::array<uint8_t, 40> BuildDeviceDescriptorBuffer();

// Blocking (short). The descriptor's bus type (7 = USB); nullopt when the query fails or
// the driver returned too little to hold the bus type.
std::optional<uint32_t> QueryBusType(HANDLE device);

// Blocking (short). IOCTL_STORAGE_GET_DEVICE_NUMBER as "type:number:partition", the same
// for every handle of one device; nullopt when the query fails.
std::optional<std::string> QueryDeviceNumber(HANDLE device);

}  // namespace kov::platform::windows_backend
