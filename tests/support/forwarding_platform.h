// Seams that pass every call to another one: the bases of test and benchmark wrappers
// that change or observe one call (for example failing a chosen pass-through request,
// timing them, or running pauses faster) and leave the rest alone.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform.h"

namespace kov::testing {

// Each override calls the same method on the wrapped seam and returns its result unchanged, with
// the thread function moved through rather than copied. ForwardingBus wraps a DeviceBus and
// ForwardingServices wraps a HostServices; the two are independent, so a wrapper can replace
// either seam alone. A derived class overrides only the call it changes or observes and can still
// reach the real behaviour through inner_.
class ForwardingBus : public platform::DeviceBus {
  public:
    explicit ForwardingBus(platform::DeviceBus& inner) : inner_(inner) {}

    std::optional<std::vector<std::string>> EnumerateCdromPaths() override {
        return inner_.EnumerateCdromPaths();
    }
    KovHandle OpenDevice(const std::string& path) override { return inner_.OpenDevice(path); }
    bool CloseDevice(KovHandle device) override { return inner_.CloseDevice(device); }
    std::optional<uint32_t> QueryBusType(KovHandle device) override {
        return inner_.QueryBusType(device);
    }
    std::optional<std::string> DeviceIdentity(KovHandle device) override {
        return inner_.DeviceIdentity(device);
    }
    platform::PassThroughResult ScsiPassThrough(
        KovHandle device, const platform::PassThroughRequest& request) override {
        return inner_.ScsiPassThrough(device, request);
    }
    std::unique_ptr<platform::HotplugReceiver> CreateHotplugReceiver() override {
        return inner_.CreateHotplugReceiver();
    }

  protected:
    // Held by reference and not owned, so the wrapped bus must outlive this wrapper; protected so
    // a derived override can call through to it.
    platform::DeviceBus& inner_;
};

class ForwardingServices : public platform::HostServices {
  public:
    // The reference member cannot be reseated, which also leaves this class without copy
    // assignment.
    explicit ForwardingServices(platform::HostServices& inner) : inner_(inner) {}

    std::unique_ptr<platform::PlatformThread> StartThread(std::function<void()> fn) override {
        return inner_.StartThread(std::move(fn));
    }
    std::unique_ptr<platform::NamedLock> CreateNamedLock(const std::string& name) override {
        return inner_.CreateNamedLock(name);
    }
    platform::ClaimAttempt TryClaim(const std::string& name) override {
        return inner_.TryClaim(name);
    }
    void Sleep(uint32_t ms) override { inner_.Sleep(ms); }
    std::unique_ptr<platform::DynamicLibrary> OpenLibrary(const std::string& name) override {
        return inner_.OpenLibrary(name);
    }
    std::string ProgramPath() override { return inner_.ProgramPath(); }

  protected:
    // Same rule as the bus: not owned, must outlive the wrapper, and reachable from derived
    // overrides.
    platform::HostServices& inner_;
};

}  // namespace kov::testing
