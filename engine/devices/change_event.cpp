/*
 * Signal sets one reason flag under the mutex and wakes all waiters. Wait sleeps until some flag
 * is set or the time-out passes, then takes the flags and clears them in one step.
 */
#include "change_event.h"

#include <chrono>
#include <utility>

namespace kov::devices {

void ChangeEvent::Signal(Reason reason) {
    {
        std::lock_guard lock(mutex_);
        (reason == Reason::DeviceEvent ? reasons_.deviceEvent : reasons_.stopRequest) = true;
    }
    signalled_.notify_all();
}

ChangeEvent::Reasons ChangeEvent::Wait(int32_t timeoutMs) {
    std::unique_lock lock(mutex_);
    const auto isSignalled = [this] { return reasons_.Any(); };
    if (timeoutMs < 0) {
        signalled_.wait(lock, isSignalled);
    } else if (!signalled_.wait_for(lock, std::chrono::milliseconds(timeoutMs), isSignalled)) {
        return {};
    }
    return std::exchange(reasons_, Reasons{});
}

}  // namespace kov::devices
