// A station context: the tokens one provisioning station watches, claims and formats. It
// has its own hot-plug monitor and event queue (the nine-slot table's current device and
// latest event are not touched), names every call's token by its id (the device path,
// lower-cased), and formats on the caller's thread over a token channel of its own, so
// formats of distinct tokens run in parallel. Several stations may coexist in one process
// beside the nine-slot table; the shared pieces (the device manager's locks, the image
// cache) are thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "devices/device_manager.h"
#include "devices/hotplug_monitor.h"
#include "devices/token_list.h"
#include "format_hooks.h"
#include "kovinit.h"
#include "operation_status.h"
#include "platform.h"
#include "station/shared_image_cache.h"
#include "station/station_events.h"
#include "station/token_claims.h"

namespace kov::station {

enum class StationStatus {
    Ok,
    NoToken,    // the station has not seen the token arrive (or has seen it leave), or its
                // device cannot be opened
    Busy,       // another thread or process holds the token's device lock
    Claimed,    // another station holds the token's claim
    Closed,     // Close has begun
    NoMonitor,  // the bus cannot report arrivals and removals
    Failed,     // the platform could not do it (a claim that cannot be made)
};

struct StationToken {
    std::string id;  // the device path, lower-cased
    std::string name;
    uint32_t busType = 0;
};

struct StationFormat {
    StationStatus status = StationStatus::Failed;
    // How the format ended, when status is Ok.
    operations::OperationStatus result = operations::OperationStatus::Failed;
};

class Station final : private platform::HotplugSink {
  public:
    // devices and images outlive the station.
    Station(platform::Platform platform, devices::DeviceManager& devices, SharedImageCache& images);
    // Close.
    ~Station() override;
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    // Starts the station's hot-plug monitor (host clock waits, hotplug_monitor.h), then
    // queues an arrival for every token present (at most kMaxTokenDrives drives looked at),
    // before any event the monitor reports. NoMonitor when the monitor cannot run. Call
    // once, before anything else.
    StationStatus Open();
    // Ends every Wait (they return Closed) and refuses later calls, waits for the calls in
    // flight (formats included) to end, stops the monitor and lets go of every claim. Any
    // thread; blocks for the running formats. Idempotent.
    void Close();

    // The tokens present now, in name order. Closed once Close has begun. Any thread.
    StationStatus Tokens(std::vector<StationToken>* out);
    // The next arrival or removal (station_events.h). Any thread.
    WaitResult Wait(int32_t timeoutMs, StationEvent* out);
    // Formats the token with that id: claims it for this station (until its removal or
    // Close; Claimed at once when another station holds it, nothing sent), opens a channel
    // of its own to it and holds its device lock without waiting (Busy at once when
    // another thread or process holds it), then runs the format with params' settings for
    // this call only (a zero customer number is 00 00 00 00) and the shared image cache,
    // reporting to progress (may be null) on this thread. Ok with the format's result;
    // Failed as the result when the format throws. Any thread; blocks for the format.
    StationFormat Format(const std::string& id, const FormatParams& params,
                         operations::FormatProgress* progress);

  private:
    // Counts a call in flight for Close, or refuses it once Close has begun.
    class CallScope;

    // Monitor thread.
    void OnArrival(const std::string& devicePath) override;
    void OnRemoval(const std::string& devicePath) override;
    // Whether the drive at path is a token: opened and identified for the question only.
    bool IsTokenAt(const std::string& path);
    // Lists the token at path and queues its arrival. mutex_ held.
    void AddLocked(const std::string& path);

    platform::Platform platform_;
    devices::DeviceManager& devices_;
    SharedImageCache& images_;
    StationEvents events_;

    std::mutex mutex_;  // guards everything below; never held across an exchange
    std::condition_variable idle_;
    devices::TokenList present_;
    TokenClaims claims_;
    int calls_ = 0;
    bool closing_ = false;

    // Last: destroyed (and so stopped) first, while the rest is still there.
    devices::HotplugMonitor monitor_;
};

}  // namespace kov::station
