// Linux device paths for token CD-ROM drives and the sysfs look-ups behind them. Pure
// functions over a sysfs root and a /dev root, so tests can point them at a temporary
// directory tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kov::platform::linux_backend {

// Where the backend finds the kernel's device tree, the device nodes and the lock files.
struct LinuxPaths {
    std::string sysfsRoot = "/sys";
    std::string devRoot = "/dev";
    std::string lockDirectory = "/dev/shm";
};

// The hardware identifier in the form Windows puts into a CD-ROM interface path:
// "cdrom&ven_<vendor>&prod_<model>&rev_<revision>", lower-cased, blanks as '_'.
std::string HardwareId(const std::string& vendor, const std::string& model,
                       const std::string& revision);

// The device path of a CD-ROM drive: its node, '#', its hardware identifier, for example
// "/dev/sr0#cdrom&ven_usb&prod_token_zaridezu&rev_1.00". The same drive gives the same
// path at enumeration, arrival and removal, so the removal finds the entry.
std::string DevicePath(const std::string& node, const std::string& vendor, const std::string& model,
                       const std::string& revision);

// The device node a device path names: the text before the first '#' (all of it when
// there is none, so a bare node such as "/dev/sg3" may be opened too).
std::string NodeOfDevicePath(const std::string& devicePath);

// The SCSI generic node of a block node ("/dev/sr0" -> "<devRoot>/sg3") found through
// <sysfsRoot>/class/block/sr0/device/scsi_generic/; nullopt when the drive has none
// (the sg driver is not loaded) or the block device is unknown.
std::optional<std::string> ScsiGenericNode(const LinuxPaths& paths, const std::string& blockNode);

// Whether the device numbered major:minor (character or block) sits on a USB bus: some
// device above it in sysfs belongs to the "usb" subsystem. nullopt when sysfs does not
// know the device.
std::optional<bool> IsOnUsb(const std::string& sysfsRoot, bool characterDevice, unsigned major,
                            unsigned minor);

}  // namespace kov::platform::linux_backend
