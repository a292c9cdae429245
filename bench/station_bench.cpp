// Station throughput: N tokens of a kovsim daemon answering each pass-through request after
// 2 ms, formatted at once by one station, each on a thread of its own (PKI and a 1 MiB
// image each), wall time until all are done; the report sets it against N times the one-
// token time of the same run. And the peak memory of 16 concurrent 64 MiB image updates by
// one station, in a fresh process (peak_memory.h).
#include <benchmark/benchmark.h>

#include <future>
#include <string>
#include <vector>

#include "bench_support.h"
#include "devices/device_manager.h"
#include "peak_memory.h"
#include "station/station.h"
#include "support/simulated_bus.h"

namespace {

using namespace kov;

constexpr double kMiB = 1024.0 * 1024.0;

void BM_StationFormat(benchmark::State& state) {
    const auto tokens = static_cast<size_t>(state.range(0));
    bench::ScratchDirectory scratch;
    const auto params = bench::FullFormatParams(scratch.WriteFile("image.iso", 1 << 20),
                                                scratch.WriteFile("image.sig", 256), true, true);
    testing::SimulatedBus bus(KOVSIM_PATH);
    for (size_t i = 0; i < tokens && bus.Ready(); ++i) {
        bus.Plug({"--latency-ms", "2"});
    }
    const auto simbus = platform::CreateSimbusBus(bus.Directory());
    const platform::Platform platform{*simbus, platform::ActiveServices()};
    devices::DeviceManager devices(platform);
    station::SharedImageCache images;
    station::Station desk(platform, devices, images);
    const std::vector<std::string> ids = bench::StationArrivals(desk, tokens);
    if (ids.size() != tokens) {
        state.SkipWithError("the station did not see every token arrive");
        return;
    }
    for (auto _ : state) {
        std::vector<std::future<bool>> formats;
        for (const std::string& id : ids) {
            formats.push_back(std::async(std::launch::async, [&, id] {
                const station::StationFormat format = desk.Format(id, params, nullptr);
                return format.status == station::StationStatus::Ok &&
                       format.result == operations::OperationStatus::Ok;
            }));
        }
        bool succeeded = true;
        for (auto& format : formats) {
            succeeded = format.get() && succeeded;
        }
        if (!succeeded) {
            state.SkipWithError("a format failed");
            break;
        }
    }
    state.counters["tokens"] = static_cast<double>(tokens);
}

void BM_StationPeakMemory(benchmark::State& state) {
    constexpr size_t kTokens = 16;
    constexpr size_t kImageBytes = 64u << 20;
    bench::ScratchDirectory scratch;
    const std::string iso = scratch.WriteFile("image.iso", kImageBytes);
    const std::string sig = scratch.WriteFile("image.sig", 256);
    testing::SimulatedBus bus(KOVSIM_PATH);
    for (size_t i = 0; i < kTokens && bus.Ready(); ++i) {
        bus.Plug();
    }
    std::optional<bench::PeakMemory> measured;
    for (auto _ : state) {
        measured = bench::MeasurePeakMemory(bus.Directory(), iso, sig, kTokens);
    }
    if (!measured) {
        state.SkipWithError("the measuring process failed");
        return;
    }
    state.counters["peak_rss_MiB"] = static_cast<double>(measured->peakKiB) / 1024.0;
    state.counters["updates_extra_MiB"] =
        static_cast<double>(measured->peakKiB - measured->baselineKiB) / 1024.0;
    state.counters["image_MiB"] = static_cast<double>(kImageBytes) / kMiB;
    state.counters["tokens"] = static_cast<double>(kTokens);
}

// Wall clock: the formats wait for the tokens' latency, on threads of their own.
BENCHMARK(BM_StationFormat)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StationPeakMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
