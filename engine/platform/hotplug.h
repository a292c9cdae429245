// The hot-plug seam: a receiver of device-interface notifications for CD-ROM drives, run
// by the monitor thread, and the sink it delivers to. Each device bus makes its own.
#pragma once

#include <functional>
#include <string>

namespace kov::platform {

// Receives hot-plug notifications for CD-ROM device interfaces. Called on the monitor
// thread only.
class HotplugSink {
  public:
    virtual ~HotplugSink() = default;
    virtual void OnArrival(const std::string& devicePath) = 0;
    virtual void OnRemoval(const std::string& devicePath) = 0;
};

// A source of hot-plug notifications, owned and driven by the monitor thread.
class HotplugReceiver {
  public:
    virtual ~HotplugReceiver() = default;
    // Runs on the monitor thread: prepares the receiver (Windows: hidden window and
    // notification registration; Linux: udev monitor; simbus: inotify watch), calls
    // ready() once it can deliver events, then blocks delivering events to sink until
    // Quit() is called or the source fails. Returns false when preparation failed (ready()
    // is then never called).
    virtual bool Run(HotplugSink& sink, const std::function<void()>& ready) = 0;
    // Any thread, non-blocking: asks Run to return soon. Safe before Run starts and after
    // it ended.
    virtual void Quit() = 0;
};

}  // namespace kov::platform
