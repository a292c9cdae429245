// A platform that hands every operation to the process's real backend (the simulated bus
// in these tests) but runs the front end's pauses on a faster clock, and can pretend the
// engine library is not there. The engine itself keeps its own, real backend.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "platform.h"

namespace kov::testing {

class ForwardingPlatform : public platform::Platform {
  public:
    // Pauses last 1/clockDivisor of what the code asks for; they still pass real time,
    // so StopWorker's 50 polls leave a woken worker time to end.
    explicit ForwardingPlatform(unsigned clockDivisor = 20,
                                platform::Platform& inner = platform::ActivePlatform())
        : inner_(inner), divisor_(clockDivisor) {}

    // true: OpenLibrary finds nothing, as on a machine without the engine library.
    std::atomic<bool> libraryMissing{false};
    // Sum of the pauses asked for, in the code's milliseconds.
    std::atomic<uint64_t> requestedSleepMs{0};

    std::optional<std::vector<std::string>> EnumerateCdromPaths() override {
        return inner_.EnumerateCdromPaths();
    }
    KovHandle OpenDevice(const std::string& devicePath) override {
        return inner_.OpenDevice(devicePath);
    }
    bool CloseDevice(KovHandle device) override { return inner_.CloseDevice(device); }
    std::optional<uint32_t> QueryBusType(KovHandle device) override {
        return inner_.QueryBusType(device);
    }
    int ScsiPassThrough(KovHandle device, const platform::PassThroughRequest& request,
                        uint32_t* transferred) override {
        return inner_.ScsiPassThrough(device, request, transferred);
    }
    std::unique_ptr<platform::HotplugReceiver> CreateHotplugReceiver() override {
        return inner_.CreateHotplugReceiver();
    }
    std::unique_ptr<platform::PlatformThread> StartThread(std::function<void()> fn) override {
        return inner_.StartThread(std::move(fn));
    }
    std::unique_ptr<platform::NamedLock> CreateNamedLock(const std::string& name) override {
        return inner_.CreateNamedLock(name);
    }
    void Sleep(uint32_t ms) override {
        requestedSleepMs += ms;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms / divisor_));
    }
    std::unique_ptr<platform::DynamicLibrary> OpenLibrary(const std::string& fileName) override {
        return libraryMissing ? nullptr : inner_.OpenLibrary(fileName);
    }
    std::string ProgramPath() override { return inner_.ProgramPath(); }

  private:
    platform::Platform& inner_;
    unsigned divisor_;
};

}  // namespace kov::testing
