// The nine-slot table's view of hot-plug: the arrival and removal rules over the device
// manager's token list, the latest-event slot (one event, the last one, is what a wait
// reports) and the wait for the next event, which starts the hot-plug monitor.
//
// Thread safety: the monitor thread delivers arrivals and removals while the engine's
// calling thread waits; the latest event is guarded by a mutex of its own, never held
// across a wait or a platform call.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "devices/change_event.h"
#include "devices/device_manager.h"
#include "devices/hotplug_monitor.h"
#include "platform.h"

namespace kov::devices {

// Latest-event kinds beside TOKEN_EVENT_ARRIVAL and TOKEN_EVENT_REMOVAL (kovinit.h).
inline constexpr uint32_t TOKEN_EVENT_NONE = 0;

// How a WaitTokenEvent ended, beyond what its out parameters carry.
enum class WaitOutcome {
    Event,     // a token arrived or left
    TimedOut,  // the timeout passed without an event
    Stopped,   // StopMonitor woke the wait
};

// What a wait reports.
struct TokenEventReport {
    WaitOutcome outcome = WaitOutcome::TimedOut;
    // The latest event's kind (TOKEN_EVENT_NONE, TOKEN_EVENT_ARRIVAL, TOKEN_EVENT_REMOVAL),
    // reported again when no new event arrived.
    uint32_t kind = TOKEN_EVENT_NONE;
    // For a removal: the handle the removed entry held, KOV_INVALID_HANDLE otherwise or
    // when the entry was not open. It stays open (every request on it fails, the device
    // being gone) until CloseToken(removedHandle), CloseRemovedHandles or FinalizeDevices,
    // so that its number is not given to the next token while a caller still holds it.
    KovHandle removedHandle = KOV_INVALID_HANDLE;
};

class TokenEvents final : private platform::HotplugSink {
  public:
    // devices outlives the object.
    TokenEvents(platform::Platform platform, DeviceManager& devices);
    // Stops the monitor.
    ~TokenEvents() override;
    TokenEvents(const TokenEvents&) = delete;
    TokenEvents& operator=(const TokenEvents&) = delete;

    // The monitor's Start (hotplug_monitor.h): true when it runs and is ready.
    bool StartMonitor();
    // Wakes a pending WaitTokenEvent (it reports Stopped) and stops the monitor
    // (hotplug_monitor.h).
    void StopMonitor();
    // Monitor thread. Arrival: DeviceManager::AddArrival; a token added becomes the latest
    // event (its name). Removal: DeviceManager::RemoveDeparture; a removed entry makes the
    // lower-cased path the latest event. Anything else raises no event. Each event signals
    // the change event.
    void OnTokenArrival(const std::string& devicePath);
    void OnTokenRemoval(const std::string& devicePath);
    // Starts the monitor, then waits for the change event (timeoutMs < 0: no limit) and
    // reports the latest event: for an arrival the new token's handle in *handle (may be
    // null; opening the token and creating its device lock as OpenToken does); for a
    // removal *handle is left unchanged. When the wait ends without a new event (time-out,
    // stop) the previous latest event is reported again, with the outcome saying which it
    // was. nullopt when the monitor cannot be started (nothing waited for).
    std::optional<TokenEventReport> WaitTokenEvent(int32_t timeoutMs, KovHandle* handle);

  private:
    void OnArrival(const std::string& devicePath) override { OnTokenArrival(devicePath); }
    void OnRemoval(const std::string& devicePath) override { OnTokenRemoval(devicePath); }

    DeviceManager& devices_;
    ChangeEvent changeEvent_;
    std::mutex mutex_;  // guards the latest event
    std::string latestId_;
    uint32_t latestKind_ = TOKEN_EVENT_NONE;
    KovHandle latestRemovedHandle_ = KOV_INVALID_HANDLE;
    // Last: destroyed (and so stopped) first, while the rest is still there.
    HotplugMonitor monitor_;
};

}  // namespace kov::devices
