// A mocked kernel for the Linux backend: a umockdev testbed holding USB CD-ROM drives in
// the kernel's sysfs layout (USB device and interface, SCSI host, target and device, the
// block node srN and the SCSI generic node sgN), with udev's properties, so the real
// libudev enumerates them and the real udev monitor sees their uevents. SG_IO on a token's
// sg node is answered by the simulator's token model (one model per token), with resid,
// status, host and driver status and sense data filled in as the kernel fills them.
//
// The program must run under umockdev-wrapper (umockdev_main.cpp re-executes it so).
// One testbed at a time per process; SG_IO handlers run on umockdev's own thread, so
// everything here is safe to call from any thread while the engine runs.
//
// umockdev 0.17.16 does not wrap fstat(): a descriptor opened on a mocked node looks like
// the regular file it is. This fixture's fstat() reports such a descriptor with the mode
// and device number stat() gives for the node, as the kernel does for a real node.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "sim/token_options.h"

namespace kov::testing {

// What the kernel reports for the next requests on a token's sg node instead of the
// device's answer. The token model does not see a faulted request.
enum class KernelFault {
    HostStatus,         // host_status DID_NO_CONNECT (the adapter lost the device)
    DriverStatus,       // driver_status DRIVER_TIMEOUT
    CheckCondition,     // status CHECK CONDITION, DRIVER_SENSE, sense NOT READY / 3A
    ResidBeyondLength,  // status GOOD but a residue larger than the transfer length
    IoError,            // the ioctl itself fails with EIO
};

class TokenTestbed {
  public:
    // The identity udev reports for a token ("USB" / "Token_Zaridezu" / "1.00").
    static constexpr const char* kTokenHardwareId = "cdrom&ven_usb&prod_token_zaridezu&rev_1.00";

    TokenTestbed();  // aborts the program when not under umockdev-wrapper
    ~TokenTestbed();
    TokenTestbed(const TokenTestbed&) = delete;
    TokenTestbed& operator=(const TokenTestbed&) = delete;

    // Each Add* plugs one drive (its "add" uevents go out) and returns its number n: its
    // nodes are /dev/srN and /dev/sgN.
    // When a token's SCSI generic node becomes usable: before its block device is
    // announced, or only after it (udev may finish the sg node's rules later; the sg
    // node's "add" then follows the block device's), when AnnounceGenericNode says so.
    enum class GenericReady { BeforeBlock, AfterBlock };
    // A token on USB answering SG_IO with a fresh token model.
    int AddToken(sim::TokenOptions options = {}, GenericReady generic = GenericReady::BeforeBlock);
    // A CD-ROM drive on USB that is no token (another maker and product).
    int AddOtherCdrom();
    // A drive with the token's identity on an ATA bus: only the bus tells it apart.
    int AddNonUsbDrive();

    // Makes the /dev/sgN of a token added with GenericReady::AfterBlock and sends its
    // "add" uevent.
    void AnnounceGenericNode(int drive);
    // A "change" uevent for the drive's block device.
    void Change(int drive);
    // Unplugs the drive: "remove" uevents (sg, then sr), then its devices leave sysfs and
    // /dev. Requests on descriptors still open fail with ENODEV.
    void Remove(int drive);
    // The drive's /dev nodes vanish while sysfs and udev still list it (no uevent).
    void RemoveNodes(int drive);

    // The device path the engine builds for the drive ("/dev/srN#<hardware id>").
    std::string DevicePath(int drive) const;
    std::string GenericNode(int drive) const;  // "/dev/sgN"

    // After `after` more requests are answered normally, the next `count` SG_IO requests on
    // the drive's sg node get `fault`.
    void InjectFault(int drive, KernelFault fault, unsigned count, unsigned after = 0);
    // The token model's state as `kovsim dump` prints it.
    nlohmann::json Dump(int drive);
    // SG_IO requests answered on the drive's sg node so far, faults included.
    uint64_t Requests(int drive);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kov::testing
