// The Linux device bus, with its file-system roots injectable for tests.
#pragma once

#include <memory>

#include "device_bus.h"
#include "linux/device_paths.h"

namespace kov::platform::linux_backend {

// The native bus reading sysfs and device nodes under the given roots (its lockDirectory
// is the host services' concern and not used here).
std::unique_ptr<DeviceBus> CreateLinuxBus(LinuxPaths paths);

}  // namespace kov::platform::linux_backend
