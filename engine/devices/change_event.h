// The device manager's change event: an auto-reset event that also remembers why it was
// signalled, so a waiter can tell a device event from a stop request or a time-out.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kov::devices {

class ChangeEvent {
  public:
    // Why the event was signalled; several signals before a wait are merged into one
    // wake-up that carries all their reasons.
    enum class Reason { DeviceEvent, StopRequest };
    struct Reasons {
        bool deviceEvent = false;
        bool stopRequest = false;
        bool Any() const { return deviceEvent || stopRequest; }
    };

    // Any thread, non-blocking: signals the event (it stays signalled until one wait
    // consumes it).
    void Signal(Reason reason);
    // Blocks until the event is signalled or timeoutMs passed (negative: no limit). Resets
    // the event and returns the merged reasons, none on a time-out.
    Reasons Wait(int32_t timeoutMs);

  private:
    std::mutex mutex_;
    std::condition_variable signalled_;
    Reasons reasons_;
};

}  // namespace kov::devices
