/*
 * Push appends an event under the mutex and wakes one waiter. Wait takes the oldest event or times
 * out. Close empties the queue and wakes every waiter.
 */
#include "station/station_events.h"

#include <chrono>

namespace kov::station {

void StationEvents::Push(StationEvent event) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return;
        }
        queue_.push_back(std::move(event));
    }
    changed_.notify_one();
}

WaitResult StationEvents::Wait(int32_t timeoutMs, StationEvent* out) {
    std::unique_lock lock(mutex_);
    const auto ready = [this] { return closed_ || !queue_.empty(); };
    if (timeoutMs < 0) {
        changed_.wait(lock, ready);
    } else if (!changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
        return WaitResult::TimedOut;
    }
    // Checked before taking an event: once closed, the queue is empty and Push adds nothing, so
    // front() would have nothing to return.
    if (closed_) {
        return WaitResult::Closed;
    }
    *out = std::move(queue_.front());
    queue_.pop_front();
    return WaitResult::Event;
}

void StationEvents::Close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        queue_.clear();
    }
    changed_.notify_all();
}

}  // namespace kov::station
