// libudev: the CD-ROM drives present and their hot-plug notifications.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device_bus.h"

namespace kov::platform::linux_backend {

// Blocking (short). The device paths (see device_paths.h) of the block devices udev marks
// ID_CDROM=1, in udev's order; nullopt when udev cannot be used.
std::optional<std::vector<std::string>> EnumerateCdromDrives();

// A receiver on the udev monitor ("udev" source, block/disk) that reports CD-ROM drives
// being added and removed. nullptr when its quit channel cannot be made.
std::unique_ptr<HotplugReceiver> CreateUdevHotplugReceiver();

}  // namespace kov::platform::linux_backend
