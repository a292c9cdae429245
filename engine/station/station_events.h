// A station's arrivals and removals, in the order they happened, until the station closes:
// a first-in first-out queue that drops nothing, and a wait on it that a close ends.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace kov::station {

struct StationEvent {
    uint32_t kind = 0;  // TOKEN_EVENT_ARRIVAL or TOKEN_EVENT_REMOVAL
    std::string id;     // the token's device path (lower-cased)
    std::string name;   // for an arrival, the name the station gave it; "" for a removal
    uint32_t busType = 0;
};

enum class WaitResult {
    Event,     // the oldest event was taken
    TimedOut,  // none came within the time-out
    Closed,    // Close was called (events still queued are not handed out any more)
};

class StationEvents {
  public:
    // Any thread, non-blocking: appends an event and wakes one waiter. Ignored once closed.
    void Push(StationEvent event);
    // Blocks up to timeoutMs (negative: no limit) for the oldest event and takes it into
    // *out. Any thread; each event goes to one waiter.
    WaitResult Wait(int32_t timeoutMs, StationEvent* out);
    // Any thread, non-blocking: every wait, current and later, returns Closed.
    void Close();

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<StationEvent> queue_;
    bool closed_ = false;
};

}  // namespace kov::station
