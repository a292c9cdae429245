// The device manager's change event: an auto-reset event that also remembers why it was
// signalled, so a waiter can tell a device event from a stop request or a time-out.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kov::devices {

class ChangeEvent {
  public:
    // Reasons a signal carries; several signals before a wait are merged into one wake-up.
    static constexpr unsigned kDeviceEvent = 1;
    static constexpr unsigned kStopRequest = 2;

    // Any thread, non-blocking: signals the event (it stays signalled until one wait
    // consumes it).
    void Signal(unsigned reason);
    // Blocks until the event is signalled or timeoutMs passed (negative: no limit). Resets
    // the event and returns the merged reasons, 0 on a time-out.
    unsigned Wait(int32_t timeoutMs);

  private:
    std::mutex mutex_;
    std::condition_variable signalled_;
    unsigned reasons_ = 0;
};

}  // namespace kov::devices
