// The Linux backend of the platform seam, with its file-system roots injectable for tests.
#pragma once

#include <memory>

#include "linux/device_paths.h"
#include "platform.h"

namespace kov::platform::linux_backend {

// The native backend reading sysfs, device nodes and lock files under the given roots.
std::unique_ptr<Platform> CreateLinuxPlatform(LinuxPaths paths);

}  // namespace kov::platform::linux_backend
