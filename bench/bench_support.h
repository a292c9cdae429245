// Shared pieces of the benchmarks: an engine over in-process tokens, image files on disk,
// and counting wrappers, so that each benchmark file shows only what it measures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine.h"
#include "kovinit.h"
#include "platform.h"
#include "sim/in_process_bus.h"
#include "station/station.h"
#include "support/forwarding_platform.h"

namespace kov::bench {

// A private scratch directory, removed with everything in it on destruction.
class ScratchDirectory {
  public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    const std::filesystem::path& Path() const { return path_; }
    // Writes `size` bytes of a fixed pattern (not all one value) and returns the path.
    std::string WriteFile(const std::string& name, size_t size) const;

  private:
    std::filesystem::path path_;
};

// Passes everything to another bus and adds up the time pass-through requests spend
// there, so that a benchmark can tell the engine's share from the token model's.
class TimedBus final : public testing::ForwardingBus {
  public:
    using ForwardingBus::ForwardingBus;
    // Nanoseconds spent inside the inner bus's ScsiPassThrough so far.
    uint64_t PassThroughNs() const { return passThroughNs_; }
    platform::PassThroughResult ScsiPassThrough(
        KovHandle device, const platform::PassThroughRequest& request) override;

  private:
    uint64_t passThroughNs_ = 0;  // the engine calls from one thread at a time here
};

// The native host services (threads, locks, clock) under an in-process bus with one token
// plugged, and an engine started over that bus: what the engine library does, minus
// sockets and devices.
class EngineOnBus {
  public:
    explicit EngineOnBus(const sim::TokenOptions& options = {});
    ~EngineOnBus();
    sim::InProcessBus& Bus() { return *bus_; }
    // Time the token model (with the in-process bus) took so far.
    uint64_t TokenNs() const { return timed_->PassThroughNs(); }
    operations::Engine& Engine() { return *engine_; }
    uint32_t TokenId() const { return tokenId_; }
    // Opens a handle of the first listed token for TransmitApdu, through the device
    // manager as a front end would. KOV_INVALID_HANDLE on failure.
    KovHandle OpenFirstHandle();
    // The token's exchange counter (commands written through the tunnel).
    uint64_t Exchanges(uint32_t id);

  private:
    std::unique_ptr<platform::HostServices> services_;
    std::unique_ptr<sim::InProcessBus> bus_;
    std::unique_ptr<TimedBus> timed_;
    std::unique_ptr<operations::Engine> engine_;
    uint32_t tokenId_ = 0;
};

// Opens the station and waits (10 s at most for each) for count tokens to arrive; their
// ids in arrival order (fewer when the station did not open or an arrival did not come).
std::vector<std::string> StationArrivals(station::Station& station, size_t count);

// Format parameters for a full format: image update from isoPath/sigPath and, when pki
// is set, the PKI initialisation with default settings.
FormatParams FullFormatParams(const std::string& isoPath, const std::string& sigPath, bool image,
                              bool pki);

}  // namespace kov::bench
