// A platform that hands every operation to the process's real backend (the simulated bus
// in these tests) but runs the front end's pauses on a faster clock, and can pretend the
// engine library is not there. The engine itself keeps its own, real backend.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "support/forwarding_platform.h"

namespace kov::testing {

class FastClockPlatform : public ForwardingPlatform {
  public:
    // Pauses last 1/clockDivisor of what the code asks for; they still pass real time,
    // so StopWorker's 50 polls leave a woken worker time to end.
    explicit FastClockPlatform(unsigned clockDivisor = 20,
                               platform::Platform& inner = platform::ActivePlatform())
        : ForwardingPlatform(inner), divisor_(clockDivisor) {}

    // true: OpenLibrary finds nothing, as on a machine without the engine library.
    std::atomic<bool> libraryMissing{false};
    // Sum of the pauses asked for, in the code's milliseconds.
    std::atomic<uint64_t> requestedSleepMs{0};

    void Sleep(uint32_t ms) override {
        requestedSleepMs += ms;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms / divisor_));
    }
    std::unique_ptr<platform::DynamicLibrary> OpenLibrary(const std::string& fileName) override {
        return libraryMissing ? nullptr : inner_.OpenLibrary(fileName);
    }

  private:
    unsigned divisor_;
};

}  // namespace kov::testing
