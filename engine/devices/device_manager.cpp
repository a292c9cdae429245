/*
 * Keeps the engine's list of token drives, each named and held with its device path and handle,
 * along with the machine-wide locks that keep exchanges on one path apart. Drives are opened and
 * tested outside mutex_, which is then taken only to check for a listed path and add the entry. A
 * departed token's handle is parked in removedHandles_ until CloseToken or CloseRemovedHandles
 * closes it. Locks are keyed by lower-cased path: tokenLocks_ holds the locks of tokens opened
 * through OpenToken, and liveLocks_ holds only weak references that channels share.
 */
#include "devices/device_manager.h"

#include <algorithm>
#include <cstring>

namespace kov::devices {

DeviceManager::DeviceManager(platform::Platform platform) : platform_(platform) {}

DeviceManager::~DeviceManager() {
    FinalizeDevices();
}

// The flag is read and set under the mutex, but enumeration runs without it; a path that a
// concurrent call has already listed is dropped by EnumerateTokens' own check.
void DeviceManager::InitializeDevices() {
    {
        std::lock_guard lock(mutex_);
        if (initialized_) {
            return;
        }
    }
    EnumerateTokens();
    std::lock_guard lock(mutex_);
    // initialized_ is set even when the drive list could not be had, so no new enumeration happens
    // before FinalizeDevices.
    initialized_ = true;
}

void DeviceManager::FinalizeDevices() {
    std::lock_guard lock(mutex_);
    // The flag is cleared first so that the next InitializeDevices enumerates again.
    initialized_ = false;
    for (auto& [name, entry] : tokens_.MutableEntries()) {
        if (entry.handle != KOV_INVALID_HANDLE) {
            platform_.bus.CloseDevice(entry.handle);
        }
    }
    tokens_.Clear();
    for (const auto& [handle, path] : removedHandles_) {
        platform_.bus.CloseDevice(handle);
    }
    removedHandles_.clear();
    tokenLocks_.clear();
}

// Returns an open handle only for a drive that passes IsTokenDrive with its bus type, and the
// caller then owns it; a drive that fails is closed again.
KovHandle DeviceManager::OpenIfToken(const std::string& devicePath) {
    KovHandle device = platform_.bus.OpenDevice(devicePath);
    if (device == KOV_INVALID_HANDLE) {
        return KOV_INVALID_HANDLE;
    }
    if (!IsTokenDrive(devicePath, platform_.bus.QueryBusType(device))) {
        platform_.bus.CloseDevice(device);
        return KOV_INVALID_HANDLE;
    }
    return device;
}

void DeviceManager::EnumerateTokens() {
    const auto paths = platform_.bus.EnumerateCdromPaths();
    if (!paths) {
        return;
    }
    for (size_t index = 0; index < paths->size() && index < kMaxTokenDrives; ++index) {
        const std::string& path = (*paths)[index];
        // A drive that cannot be opened (held by another program, gone meanwhile) is
        // skipped: the tokens after it must still be found.
        KovHandle device = OpenIfToken(path);
        if (device == KOV_INVALID_HANDLE) {
            continue;
        }
        std::unique_lock lock(mutex_);
        // A path already listed keeps its entry; the new handle is closed after the mutex is let
        // go.
        if (tokens_.FindByPath(path) != tokens_.End()) {
            lock.unlock();
            platform_.bus.CloseDevice(device);
            continue;
        }
        tokens_.Add(TOKEN_KIND_CDROM, TokenEntry{path, device});
    }
}

std::vector<std::string> DeviceManager::TokenNames() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, entry] : tokens_.Entries()) {
        names.push_back(name);
    }
    return names;
}

// An entry whose handle was closed is reopened here. *handle is written before the lock is sought,
// so it is set even when NoLock is returned.
DeviceStatus DeviceManager::OpenToken(const std::string& name, KovHandle* handle) {
    std::lock_guard lock(mutex_);
    TokenEntry* entry = tokens_.Find(name);
    if (entry == nullptr) {
        return DeviceStatus::UnknownToken;
    }
    if (entry->handle == KOV_INVALID_HANDLE) {
        entry->handle = platform_.bus.OpenDevice(entry->devicePath);
        if (entry->handle == KOV_INVALID_HANDLE) {
            return DeviceStatus::OpenFailed;
        }
    }
    if (handle != nullptr) {
        *handle = entry->handle;
    }
    std::shared_ptr<DeviceLock> deviceLock = LockOfPathLocked(entry->devicePath);
    if (!deviceLock) {
        return DeviceStatus::NoLock;
    }
    // The lock is kept in tokenLocks_ so it lives as long as the token stays open, whatever
    // channels come and go.
    tokenLocks_[LowerAscii(entry->devicePath)] = std::move(deviceLock);
    return DeviceStatus::Ok;
}

DeviceStatus DeviceManager::CloseToken(KovHandle handle) {
    if (handle == KOV_INVALID_HANDLE) {
        return DeviceStatus::UnknownHandle;
    }
    std::lock_guard lock(mutex_);
    TokenEntry* entry = tokens_.FindByHandle(handle);
    auto removed = removedHandles_.find(handle);
    if (entry == nullptr && removed == removedHandles_.end()) {
        return DeviceStatus::UnknownHandle;
    }
    // The handle is forgotten whether or not the platform close succeeds; only on success is the
    // path's kept lock dropped.
    const bool closed = platform_.bus.CloseDevice(handle);
    std::string path;
    if (entry != nullptr) {
        entry->handle = KOV_INVALID_HANDLE;
        path = entry->devicePath;
    } else {
        path = removed->second;
        removedHandles_.erase(removed);
    }
    if (!closed) {
        return DeviceStatus::CloseFailed;
    }
    tokenLocks_.erase(LowerAscii(path));
    return DeviceStatus::Ok;
}

void DeviceManager::CloseRemovedHandles(KovHandle keep) {
    std::lock_guard lock(mutex_);
    for (auto it = removedHandles_.begin(); it != removedHandles_.end();) {
        // The handle named by keep stays parked; every other removed handle is closed and
        // forgotten.
        if (it->first == keep) {
            ++it;
            continue;
        }
        platform_.bus.CloseDevice(it->first);
        it = removedHandles_.erase(it);
    }
}

// Listed tokens are searched first, then removed handles; an empty string means the handle is
// unknown.
std::string DeviceManager::KnownPathLocked(KovHandle device) const {
    for (const auto& [name, entry] : tokens_.Entries()) {
        if (entry.handle == device) {
            return entry.devicePath;
        }
    }
    if (const auto it = removedHandles_.find(device); it != removedHandles_.end()) {
        return it->second;
    }
    return {};
}

// Matches by the platform's device identity, for a handle the manager did not hand out; returns
// empty when no identity can be had or no drive matches.
std::string DeviceManager::PathByIdentity(KovHandle device) {
    const std::optional<std::string> identity = platform_.bus.DeviceIdentity(device);
    if (!identity) {
        return {};
    }
    {
        // The open tokens first: queried under the mutex so none is closed meanwhile.
        std::lock_guard lock(mutex_);
        for (const auto& [name, entry] : tokens_.Entries()) {
            if (entry.handle != KOV_INVALID_HANDLE &&
                platform_.bus.DeviceIdentity(entry.handle) == identity) {
                return entry.devicePath;
            }
        }
    }
    // A token the engine has not opened (nothing initialised, or not listed yet): the
    // token drives present, each opened for the comparison only.
    const auto paths = platform_.bus.EnumerateCdromPaths();
    if (!paths) {
        return {};
    }
    for (size_t index = 0; index < paths->size() && index < kMaxTokenDrives; ++index) {
        const std::string& path = (*paths)[index];
        if (!HasTokenHardwareId(path)) {
            continue;
        }
        const KovHandle probe = platform_.bus.OpenDevice(path);
        if (probe == KOV_INVALID_HANDLE) {
            continue;
        }
        // Each probe is closed before its result is used, so the scan leaves no handle open.
        const bool same = platform_.bus.DeviceIdentity(probe) == identity;
        platform_.bus.CloseDevice(probe);
        if (same) {
            return path;
        }
    }
    return {};
}

// The caller holds mutex_. An open token's kept lock wins, then one still alive elsewhere, else a
// new one is created; expired weak entries are pruned only on creation, and a failed creation
// records nothing.
std::shared_ptr<DeviceLock> DeviceManager::LockOfPathLocked(const std::string& devicePath) {
    const std::string key = LowerAscii(devicePath);
    if (const auto kept = tokenLocks_.find(key); kept != tokenLocks_.end()) {
        return kept->second;
    }
    if (const auto live = liveLocks_.find(key); live != liveLocks_.end()) {
        if (std::shared_ptr<DeviceLock> lock = live->second.lock()) {
            return lock;
        }
    }
    std::shared_ptr<DeviceLock> lock = DeviceLock::Create(platform_, devicePath);
    if (lock) {
        std::erase_if(liveLocks_, [](const auto& item) { return item.second.expired(); });
        liveLocks_[key] = lock;
    }
    return lock;
}

std::shared_ptr<DeviceLock> DeviceManager::LockOf(KovHandle device) {
    if (device == KOV_INVALID_HANDLE) {
        return nullptr;
    }
    {
        std::lock_guard lock(mutex_);
        const std::string path = KnownPathLocked(device);
        // The mutex is let go before PathByIdentity, which takes it itself and opens drives.
        if (!path.empty()) {
            return LockOfPathLocked(path);
        }
    }
    const std::string path = PathByIdentity(device);
    if (path.empty()) {
        return nullptr;
    }
    std::lock_guard lock(mutex_);
    return LockOfPathLocked(path);
}

transport::TokenChannel DeviceManager::ChannelOf(KovHandle device) {
    return transport::TokenChannel(platform_, device, LockOf(device));
}

// A fresh handle owned by the channel, with no token test and no entry in the list; only its lock
// is shared with other channels on that path.
std::optional<transport::TokenChannel> DeviceManager::OpenChannel(const std::string& devicePath) {
    const KovHandle device = platform_.bus.OpenDevice(devicePath);
    if (device == KOV_INVALID_HANDLE) {
        return std::nullopt;
    }
    std::shared_ptr<DeviceLock> lock;
    {
        std::lock_guard guard(mutex_);
        lock = LockOfPathLocked(devicePath);
    }
    return transport::TokenChannel(platform_, device, std::move(lock),
                                   transport::TokenChannel::Ownership::Owned);
}

std::optional<std::string> DeviceManager::AddArrival(const std::string& devicePath) {
    // The path is lower-cased before the test and the store, so the stored path matches the
    // lower-cased lookups in RemoveDeparture.
    const std::string path = LowerAscii(devicePath);
    const KovHandle device = OpenIfToken(path);
    if (device == KOV_INVALID_HANDLE) {
        return std::nullopt;
    }
    std::unique_lock lock(mutex_);
    if (tokens_.FindByPath(path) != tokens_.End()) {
        lock.unlock();
        platform_.bus.CloseDevice(device);
        return std::nullopt;
    }
    return tokens_.Add(TOKEN_KIND_CDROM, TokenEntry{path, device});
}

std::optional<KovHandle> DeviceManager::RemoveDeparture(const std::string& devicePath) {
    std::lock_guard lock(mutex_);
    auto it = tokens_.FindByPath(LowerAscii(devicePath));
    if (it == tokens_.End()) {
        return std::nullopt;
    }
    // The handle is not closed yet: a caller may still be using it, and a closed
    // descriptor's number would be reused by the next device opened (the next token's
    // arrival), sending the caller's remaining commands to the wrong token.
    const KovHandle handle = it->second.handle;
    if (handle != KOV_INVALID_HANDLE) {
        removedHandles_[handle] = it->second.devicePath;
    }
    // Only this token's lock is let go: the other tokens' exchanges keep theirs.
    tokenLocks_.erase(LowerAscii(it->second.devicePath));
    tokens_.Erase(it);
    // Returns nullopt only when the path is not listed; a listed token that was never opened
    // yields KOV_INVALID_HANDLE.
    return handle;
}

bool DeviceManager::DescribeHandle(KovHandle handle, std::string* name, std::string* devicePath) {
    std::lock_guard lock(mutex_);
    for (const auto& [entryName, entry] : tokens_.Entries()) {
        // Unopened entries hold KOV_INVALID_HANDLE, so an invalid handle is refused rather than
        // matching the first of them; removed handles are not described.
        if (handle != KOV_INVALID_HANDLE && entry.handle == handle) {
            *name = entryName;
            *devicePath = entry.devicePath;
            return true;
        }
    }
    return false;
}

std::vector<std::string> DeviceManager::LockNames() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    // Only the locks kept for opened tokens are named, not the weak ones in liveLocks_.
    for (const auto& [path, deviceLock] : tokenLocks_) {
        names.push_back(deviceLock->Name());
    }
    return names;
}

}  // namespace kov::devices
