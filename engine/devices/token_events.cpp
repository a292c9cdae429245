/*
 * Turns the hot-plug monitor's arrivals and removals into one latest-event slot that the engine's
 * thread can wait for. The monitor thread calls OnTokenArrival and OnTokenRemoval, which first
 * change the device manager's list, then write the slot under mutex_ and signal the change event.
 * WaitTokenEvent starts the monitor, waits, copies the slot and opens an arrived token by its
 * name.
 */
#include "devices/token_events.h"

namespace kov::devices {

TokenEvents::TokenEvents(platform::Platform platform, DeviceManager& devices)
    : devices_(devices), monitor_(platform, *this) {}

TokenEvents::~TokenEvents() {
    StopMonitor();
}

bool TokenEvents::StartMonitor() {
    return monitor_.Start();
}

void TokenEvents::StopMonitor() {
    // The wake signals StopRequest before the receiver is asked to quit, so a pending
    // WaitTokenEvent returns Stopped instead of holding up the stop.
    monitor_.Stop([this] { changeEvent_.Signal(ChangeEvent::Reason::StopRequest); });
}

void TokenEvents::OnTokenArrival(const std::string& devicePath) {
    const std::optional<std::string> name = devices_.AddArrival(devicePath);
    if (!name) {
        return;
    }
    {
        // The slot is written only after AddArrival has listed the token, so a woken waiter's
        // OpenToken finds the new name.
        std::lock_guard lock(mutex_);
        latestId_ = *name;
        latestKind_ = TOKEN_EVENT_ARRIVAL;
        latestRemovedHandle_ = KOV_INVALID_HANDLE;
    }
    changeEvent_.Signal(ChangeEvent::Reason::DeviceEvent);
}

void TokenEvents::OnTokenRemoval(const std::string& devicePath) {
    const std::optional<KovHandle> handle = devices_.RemoveDeparture(devicePath);
    if (!handle) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        latestId_ = LowerAscii(devicePath);
        latestKind_ = TOKEN_EVENT_REMOVAL;
        latestRemovedHandle_ = *handle;
    }
    changeEvent_.Signal(ChangeEvent::Reason::DeviceEvent);
}

std::optional<TokenEventReport> TokenEvents::WaitTokenEvent(int32_t timeoutMs, KovHandle* handle) {
    if (!StartMonitor()) {
        return std::nullopt;
    }
    const ChangeEvent::Reasons reasons = changeEvent_.Wait(timeoutMs);
    std::string id;
    TokenEventReport latest;
    {
        std::lock_guard lock(mutex_);
        id = latestId_;
        latest.kind = latestKind_;
        latest.removedHandle =
            latestKind_ == TOKEN_EVENT_REMOVAL ? latestRemovedHandle_ : KOV_INVALID_HANDLE;
    }
    // deviceEvent is tested first, so a wait woken by both an event and a stop reports Event.
    latest.outcome = reasons.deviceEvent   ? WaitOutcome::Event
                     : reasons.stopRequest ? WaitOutcome::Stopped
                                           : WaitOutcome::TimedOut;
    // For an arrival the id names the new token; for a removal it is a device path, which
    // names no token, so the caller's handle stays as it was. The outcome is not examined.
    devices_.OpenToken(id, handle);
    return latest;
}

}  // namespace kov::devices
