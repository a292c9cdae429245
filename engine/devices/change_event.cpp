#include "change_event.h"

#include <chrono>

namespace kov::devices {

void ChangeEvent::Signal(unsigned reason) {
    {
        std::lock_guard lock(mutex_);
        reasons_ |= reason;
    }
    signalled_.notify_all();
}

unsigned ChangeEvent::Wait(int32_t timeoutMs) {
    std::unique_lock lock(mutex_);
    const auto isSignalled = [this] { return reasons_ != 0; };
    if (timeoutMs < 0) {
        signalled_.wait(lock, isSignalled);
    } else if (!signalled_.wait_for(lock, std::chrono::milliseconds(timeoutMs), isSignalled)) {
        return 0;
    }
    const unsigned reasons = reasons_;
    reasons_ = 0;
    return reasons;
}

}  // namespace kov::devices
