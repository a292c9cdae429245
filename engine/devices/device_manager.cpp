#include "devices/device_manager.h"

#include <algorithm>
#include <cstring>

#include "transport/exchange.h"

namespace kov::devices {

namespace {
// The platform's interface order is walked up to this many drives.
constexpr size_t kMaxInterfaces = 128;
}  // namespace

DeviceManager::DeviceManager(platform::Platform& platform) : platform_(platform) {}

DeviceManager::~DeviceManager() {
    FinalizeDevices();
}

int DeviceManager::InitializeDevices(const char*, int, int) {
    {
        std::lock_guard lock(mutex_);
        if (initialized_) {
            return 1;
        }
    }
    EnumerateTokens();
    std::lock_guard lock(mutex_);
    initialized_ = true;
    return 1;
}

void DeviceManager::FinalizeDevices() {
    {
        std::lock_guard lock(mutex_);
        initialized_ = false;
    }
    StopMonitor();
    std::lock_guard lock(mutex_);
    for (auto& [name, entry] : tokens_.MutableEntries()) {
        if (entry.handle != KOV_INVALID_HANDLE) {
            platform_.CloseDevice(entry.handle);
        }
    }
    tokens_.Clear();
    for (KovHandle handle : removedHandles_) {
        platform_.CloseDevice(handle);
    }
    removedHandles_.clear();
}

KovHandle DeviceManager::OpenIfToken(const std::string& devicePath) {
    KovHandle device = platform_.OpenDevice(devicePath);
    if (device == KOV_INVALID_HANDLE) {
        return KOV_INVALID_HANDLE;
    }
    uint32_t kind = 0;
    if (IdentifyToken(device, devicePath, &kind) == 0 || kind == 0) {
        platform_.CloseDevice(device);
        return KOV_INVALID_HANDLE;
    }
    return device;
}

void DeviceManager::EnumerateTokens() {
    const auto paths = platform_.EnumerateCdromPaths();
    if (!paths) {
        return;
    }
    for (size_t index = 0; index < paths->size() && index < kMaxInterfaces; ++index) {
        const std::string& path = (*paths)[index];
        // A drive that cannot be opened (held by another program, gone meanwhile) is
        // skipped: the tokens after it must still be found.
        KovHandle device = OpenIfToken(path);
        if (device == KOV_INVALID_HANDLE) {
            continue;
        }
        std::unique_lock lock(mutex_);
        if (tokens_.FindByPath(path) != tokens_.End()) {
            lock.unlock();
            platform_.CloseDevice(device);
            continue;
        }
        tokens_.Add(TOKEN_KIND_CDROM, TokenEntry{path, device});
    }
}

int DeviceManager::IdentifyToken(KovHandle device, const std::string& devicePath, uint32_t* kind) {
    if (device == KOV_INVALID_HANDLE) {
        return 0;
    }
    const auto busType = platform_.QueryBusType(device);
    if (!busType) {
        return 0;
    }
    const bool token = devicePath.find(TOKEN_HARDWARE_ID) != std::string::npos &&
                       *busType == platform::kBusTypeUsb;
    if (kind != nullptr) {
        *kind = token ? TOKEN_KIND_CDROM : 0;
    }
    return 1;
}

int DeviceManager::ListTokens(char* buffer, uint32_t* size) {
    std::lock_guard lock(mutex_);
    uint32_t needed = 0;
    for (const auto& [name, entry] : tokens_.Entries()) {
        needed += static_cast<uint32_t>(name.size() + 1);
    }
    if (size == nullptr) {
        return DEVICE_NO_SIZE;
    }
    if (buffer == nullptr) {
        *size = needed;
        return DEVICE_OK;
    }
    if (*size < needed) {
        *size = needed;
        return DEVICE_TOO_SMALL;
    }
    // The declared capacity covers the names; the final zero is the caller's extra byte.
    char* out = buffer;
    for (const auto& [name, entry] : tokens_.Entries()) {
        std::memcpy(out, name.c_str(), name.size() + 1);
        out += name.size() + 1;
    }
    *out = '\0';
    *size = needed;
    return DEVICE_OK;
}

int DeviceManager::OpenToken(const std::string& name, KovHandle* handle) {
    std::lock_guard lock(mutex_);
    TokenEntry* entry = tokens_.Find(name);
    if (entry == nullptr) {
        return DEVICE_FAILED;
    }
    if (entry->handle == KOV_INVALID_HANDLE) {
        entry->handle = platform_.OpenDevice(entry->devicePath);
        if (entry->handle == KOV_INVALID_HANDLE) {
            return DEVICE_FAILED;
        }
    }
    if (handle != nullptr) {
        *handle = entry->handle;
    }
    if (!lock_) {
        lock_ = DeviceLock::Create(platform_, entry->devicePath);
        if (!lock_) {
            return DEVICE_FAILED;
        }
    }
    return DEVICE_OK;
}

int DeviceManager::CloseToken(KovHandle handle) {
    if (handle == KOV_INVALID_HANDLE) {
        return DEVICE_UNKNOWN_HANDLE;
    }
    std::lock_guard lock(mutex_);
    TokenEntry* entry = tokens_.FindByHandle(handle);
    auto removed = std::find(removedHandles_.begin(), removedHandles_.end(), handle);
    if (entry == nullptr && removed == removedHandles_.end()) {
        return DEVICE_UNKNOWN_HANDLE;
    }
    const bool closed = platform_.CloseDevice(handle);
    if (entry != nullptr) {
        entry->handle = KOV_INVALID_HANDLE;
    } else {
        removedHandles_.erase(removed);
    }
    if (!closed) {
        return DEVICE_FAILED;
    }
    lock_.reset();
    return DEVICE_OK;
}

int DeviceManager::LockedScsiTransmit(KovHandle device, const uint8_t* command,
                                      uint32_t commandLength, uint8_t* response,
                                      uint32_t* responseLength) {
    std::shared_ptr<DeviceLock> held;
    {
        std::lock_guard lock(mutex_);
        held = lock_;
    }
#ifdef KOV_DEVICES_TEST_WITHOUT_LOCK
    // Test-only build (kov_devices_nolock): shows that the lock is what keeps concurrent
    // exchanges apart.
    held.reset();
#endif
    return transport::LockedExchange(platform_, held.get(), device, command, commandLength,
                                     response, responseLength);
}

std::string DeviceManager::LockName() const {
    std::lock_guard lock(mutex_);
    return lock_ ? lock_->Name() : std::string();
}

}  // namespace kov::devices
