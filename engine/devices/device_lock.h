// The machine-wide lock that keeps the exchanges of several threads and processes with one
// token apart. Named from the token's device path; recursive for the owning thread, so the
// GET RESPONSE exchange nested inside a held exchange re-enters it.
#pragma once

#include <memory>
#include <string>

#include "devices/token_identity.h"
#include "platform.h"
#include "transport/token_channel.h"

namespace kov::devices {

// Longest part of a device path that goes into a lock name.
inline constexpr size_t MAX_LOCK_PATH = 256;

// "Global\" followed by the first 256 characters of the device path with every backslash
// replaced by the letter R (so the name is one object name, not a path).
std::string DeviceLockName(const std::string& devicePath);

class DeviceLock final : public transport::ExchangeLock {
  public:
    // Creates or opens the machine-wide lock for that device path; nullptr when the
    // platform cannot. The path is taken with ASCII letters lower-cased, since a token's
    // path is reported lower-cased for an arrival and as the platform spells it at
    // discovery: both must reach one lock (Windows object names ignore case anyway).
    static std::unique_ptr<DeviceLock> Create(platform::Platform platform,
                                              const std::string& devicePath);

    // Blocks without limit; a lock left by a dead owner counts as acquired. A failure of
    // the platform lock is ignored: the exchange then runs anyway.
    void Acquire() override;
    // Does not block; false only when another thread or process holds the lock.
    bool TryAcquire() override;
    void Release() override;
    const std::string& Name() const { return name_; }

  private:
    DeviceLock(std::string name, std::unique_ptr<platform::NamedLock> lock)
        : name_(std::move(name)), lock_(std::move(lock)) {}

    std::string name_;
    std::unique_ptr<platform::NamedLock> lock_;
};

}  // namespace kov::devices
