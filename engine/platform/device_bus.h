// The device-bus seam: how the engine reaches CD-ROM drives (enumerate, open, close, bus
// type, identity, SCSI pass-through, hot-plug). One backend per bus: linux (udev, SG_IO),
// windows (SetupDi, DeviceIoControl), simbus (the token simulator's sockets), and the
// scriptable fake in tests. Nothing here is about the host (threads, locks, clock,
// libraries): that is host_services.h.
//
// Every operation may be called from any thread and says whether it blocks. Errors are
// values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hotplug.h"
#include "kovinit.h"

namespace kov::platform {

// Storage bus type reported for USB devices.
inline constexpr uint32_t kBusTypeUsb = 7;

enum class Direction { None, Out, In };

// One SCSI pass-through request. The token's protocol fixes: path 0, target 1, LUN 0,
// a 10-byte command block and a 24-byte sense area (requested, never examined).
struct PassThroughRequest {
    uint8_t cdb[10] = {};
    Direction direction = Direction::None;
    uint8_t* data = nullptr;      // transfer buffer of at least transferLength bytes
    uint32_t transferLength = 0;  // bytes to send (Out) or the most to receive (In)
    uint32_t timeoutSeconds = 0;
};

// How one pass-through request ended: the bus's status, with the operating system's own
// error code beside it when there is one. Each backend maps its errors here, where they
// occur.
enum class PassThroughStatus {
    Ok,            // completed; transferred holds the bytes the device moved
    Refused,       // not sent: the request cannot be made as asked (no data area, too long)
    OsError,       // the operating system failed it; osError holds errno / GetLastError()
    NotCompleted,  // it reached the device, which (or its adapter or driver) did not complete
                   // it: a SCSI status other than GOOD, an adapter or driver error, a residue
                   // outside the transfer
};

struct PassThroughResult {
    PassThroughStatus status = PassThroughStatus::Ok;
    int osError = 0;           // with OsError: the code; else 0
    uint32_t transferred = 0;  // with Ok: bytes moved (data-in: bytes received); else 0

    bool Ok() const { return status == PassThroughStatus::Ok; }
    static PassThroughResult Done(uint32_t transferred) {
        return {PassThroughStatus::Ok, 0, transferred};
    }
    static PassThroughResult Os(int error) { return {PassThroughStatus::OsError, error, 0}; }
    static PassThroughResult Of(PassThroughStatus status) { return {status, 0, 0}; }
    bool operator==(const PassThroughResult&) const = default;
};

class DeviceBus {
  public:
    virtual ~DeviceBus() = default;

    // Blocking (short). The device paths of the CD-ROM device interfaces present, in the
    // bus's interface order; nullopt when the set cannot be obtained.
    virtual std::optional<std::vector<std::string>> EnumerateCdromPaths() = 0;
    // Opens a device path for reading and writing, shared, the device having to exist.
    // KOV_INVALID_HANDLE on failure.
    virtual KovHandle OpenDevice(const std::string& devicePath) = 0;
    // true when the handle was closed.
    virtual bool CloseDevice(KovHandle device) = 0;
    // The storage bus type of an open device (kBusTypeUsb for USB); nullopt when the
    // query fails.
    virtual std::optional<uint32_t> QueryBusType(KovHandle device) = 0;
    // Blocking (short). What physical device an open handle reaches, as a text that is
    // the same for every handle of that device, in any process, while it stays attached
    // (Linux: the node's device number; simulated bus: the socket it is connected to;
    // Windows: the storage device number). nullopt when the bus cannot tell. Lets the
    // engine find the token, and so the lock, of a handle it did not open itself.
    virtual std::optional<std::string> DeviceIdentity(KovHandle device) = 0;
    // Blocking up to the request's timeout. Sends one pass-through request; for a data-in
    // request the bytes received are in request.data.
    virtual PassThroughResult ScsiPassThrough(KovHandle device,
                                              const PassThroughRequest& request) = 0;
    // A new receiver for CD-ROM device-interface notifications on this bus; nullptr when
    // the bus cannot make one.
    virtual std::unique_ptr<HotplugReceiver> CreateHotplugReceiver() = 0;
};

// Handle conversions for buses whose descriptors are file descriptors.
inline KovHandle HandleFromFd(int fd) {
    return fd < 0 ? KOV_INVALID_HANDLE : reinterpret_cast<KovHandle>(static_cast<intptr_t>(fd));
}
inline int FdFromHandle(KovHandle handle) {
    return handle == KOV_INVALID_HANDLE ? -1 : static_cast<int>(reinterpret_cast<intptr_t>(handle));
}

}  // namespace kov::platform
