/*
 * Builds the lock name from the device path and wraps the platform's named lock, forwarding
 * acquire, try and release to it. Create lower-cases the path first, so differently cased reports
 * of one path share one lock.
 */
#include "device_lock.h"

#include <algorithm>

namespace kov::devices {

std::string DeviceLockName(const std::string& devicePath) {
    std::string name = devicePath.substr(0, MAX_LOCK_PATH);
    std::replace(name.begin(), name.end(), '\\', 'R');
    return "Global\\" + name;
}

std::unique_ptr<DeviceLock> DeviceLock::Create(platform::Platform platform,
                                               const std::string& devicePath) {
    std::string name = DeviceLockName(LowerAscii(devicePath));
    auto lock = platform.host.CreateNamedLock(name);
    if (!lock) {
        return nullptr;
    }
    return std::unique_ptr<DeviceLock>(new DeviceLock(std::move(name), std::move(lock)));
}

void DeviceLock::Acquire() {
    lock_->Acquire();
}

bool DeviceLock::TryAcquire() {
    // Any attempt result other than Busy counts as acquired.
    return lock_->TryAcquire() != platform::LockAttempt::Busy;
}

void DeviceLock::Release() {
    lock_->Release();
}

}  // namespace kov::devices
