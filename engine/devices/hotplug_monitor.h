// The hot-plug monitor: runs a device bus's hot-plug receiver (platform/hotplug.h) on a
// thread of its own, delivering arrivals and removals to one sink on that thread, and
// starts and stops it with bounded waits on the host services' clock. What the events mean
// is the sink's business (token_events.h for the nine-slot table).
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "platform.h"

namespace kov::devices {

class HotplugMonitor {
  public:
    // sink receives the events on the monitor thread and outlives the monitor.
    HotplugMonitor(platform::Platform platform, platform::HotplugSink& sink);
    // Stops a monitor still running.
    ~HotplugMonitor();
    HotplugMonitor(const HotplugMonitor&) = delete;
    HotplugMonitor& operator=(const HotplugMonitor&) = delete;

    // Starts the monitor thread unless it runs; waits up to 10 x 500 ms (host clock) for
    // its receiver to be ready. true when the monitor already runs or the new one became
    // ready; false when the bus has no receiver, no thread can be started, or the new one
    // never became ready (its thread is left running, and a later call answers true, until
    // Stop). Any thread; serialised with Stop.
    bool Start();
    // When a monitor runs: calls wake (which wakes whoever waits for its events), asks the
    // receiver to quit and polls up to 10 x 100 ms (host clock) for the thread to end, then
    // ends it by force. Nothing when none runs. Blocks for that time.
    void Stop(const std::function<void()>& wake = {});

  private:
    struct State;

    platform::Platform platform_;
    platform::HotplugSink& sink_;
    std::mutex control_;  // serialises Start and Stop
    std::shared_ptr<State> state_;
    std::shared_ptr<platform::HotplugReceiver> receiver_;
    std::unique_ptr<platform::PlatformThread> thread_;
};

}  // namespace kov::devices
