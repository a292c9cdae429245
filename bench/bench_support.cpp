/*
 * Helpers shared by the benchmarks: a per-process scratch directory of patterned files, a bus
 * wrapper that times pass-through requests, an engine built over an in-process bus, and helpers
 * for station arrivals and format parameters. EngineOnBus stacks services, bus, TimedBus and
 * engine in that order, so every request the engine sends crosses TimedBus before reaching the
 * simulated token.
 */
#include "bench_support.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <vector>

namespace kov::bench {

ScratchDirectory::ScratchDirectory()
    : path_(std::filesystem::temp_directory_path() /
            ("kov_bench_" + std::to_string(getpid()) + "_" +
             std::to_string(reinterpret_cast<uintptr_t>(this)))) {
    std::filesystem::create_directories(path_);
}

ScratchDirectory::~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDirectory::WriteFile(const std::string& name, size_t size) const {
    std::vector<char> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        // Mixing in i / 2048 shifts the pattern every 2048 bytes, so i = 2048 gives (63488 + 1) &
        // 0xFF = 1, not the 0 at i = 0.
        bytes[i] = static_cast<char>((i * 31 + i / 2048) & 0xFF);
    }
    const std::filesystem::path file = path_ / name;
    // The stream is a temporary, so the file is closed before its path is returned.
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    return file.string();
}

platform::PassThroughResult TimedBus::ScsiPassThrough(KovHandle device,
                                                      const platform::PassThroughRequest& request) {
    const auto start = std::chrono::steady_clock::now();
    const platform::PassThroughResult result = inner_.ScsiPassThrough(device, request);
    // Only the inner call is timed, so the total leaves out the engine's own work.
    passThroughNs_ += static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::steady_clock::now() - start)
                                                .count());
    return result;
}
EngineOnBus::EngineOnBus(const sim::TokenOptions& options)
    : services_(platform::CreateNativeServices()),
      bus_(std::make_unique<sim::InProcessBus>(*services_)),
      timed_(std::make_unique<TimedBus>(*bus_)),
      engine_(std::make_unique<operations::Engine>(platform::Platform{*timed_, *services_})) {
    tokenId_ = bus_->Plug(options);  // before Initialize, which enumerates the tokens
    engine_->Initialize();
}

EngineOnBus::~EngineOnBus() {
    engine_->Finalize();
}

KovHandle EngineOnBus::OpenFirstHandle() {
    KovHandle handle = KOV_INVALID_HANDLE;
    auto& devices = engine_->Devices();
    const std::vector<std::string> names = devices.TokenNames();
    // With no listed token the handle stays KOV_INVALID_HANDLE.
    if (!names.empty()) {
        devices.OpenToken(names.front(), &handle);
    }
    return handle;
}

uint64_t EngineOnBus::Exchanges(uint32_t id) {
    uint64_t count = 0;
    bus_->WithToken(id, [&](sim::Token& token) {
        // The counter comes from the token's state dump, under stats and exchanges.
        count = token.Dump("")["stats"]["exchanges"].get<uint64_t>();
    });
    return count;
}

std::vector<std::string> StationArrivals(station::Station& station, size_t count) {
    std::vector<std::string> ids;
    if (station.Open() != station::StationStatus::Ok) {
        return ids;
    }
    station::StationEvent event;
    // Each wait is capped at 10 s; a result other than an event ends the loop, and non-arrival
    // events are passed over.
    while (ids.size() < count && station.Wait(10000, &event) == station::WaitResult::Event) {
        if (event.kind == TOKEN_EVENT_ARRIVAL) {
            ids.push_back(event.id);
        }
    }
    return ids;
}

FormatParams FullFormatParams(const std::string& isoPath, const std::string& sigPath, bool image,
                              bool pki) {
    FormatParams params{};
    // Copying at most size - 1 bytes into the zeroed block keeps a terminating NUL and cuts longer
    // paths short.
    std::strncpy(params.isoPath, isoPath.c_str(), sizeof(params.isoPath) - 1);
    std::strncpy(params.sigPath, sigPath.c_str(), sizeof(params.sigPath) - 1);
    params.updateCdrom = image ? 1 : 0;
    params.pkiInitialize = pki ? 1 : 0;
    return params;
}

}  // namespace kov::bench
