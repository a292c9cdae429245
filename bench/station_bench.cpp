// Station throughput: N tokens of a kovsim daemon taking 2 ms per exchange, formatted at once, PKI
// and a 1 MiB image each, wall time until all are done; the report sets it against N times the
// one-token time of the same run. Measured twice: by one station of the engine, each token on a
// thread of its own (BM_StationFormat), and along the front ends' whole path, the station runner in
// a fresh process that loads the engine library as kovctl does (BM_StationRunner). And the peak
// memory of 16 concurrent 64 MiB image updates by one station, in a fresh process (peak_memory.h).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "devices/device_manager.h"
#include "peak_memory.h"
#include "station/station.h"
#include "station_run.h"
#include "support/simulated_bus.h"

namespace {

using namespace kov;

constexpr double kMiB = 1024.0 * 1024.0;

// The token counts measured, and how often: every count in each of kRounds rounds, the
// counts taken in turn, so that a change in the shared machine's load falls on all of them
// alike; each count's median goes to the counters (wall_ms_N).
constexpr int kCounts[] = {1, 2, 4, 8, 16};
constexpr int kRounds = 5;

// Measures every count in kRounds rounds, each on a fresh bus of that many tokens at 2 ms
// per exchange, and reports each count's median (wall_ms_N). measure gives a run's wall
// time, nullopt when it failed (the benchmark then fails with what).
void MeasureRounds(benchmark::State& state, const char* what,
                   const std::function<std::optional<double>(const std::string& busDirectory,
                                                             int tokens)>& measure) {
    std::map<int, std::vector<double>> wallMs;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            for (const int tokens : kCounts) {
                testing::SimulatedBus bus(KOVSIM_PATH, {"--tokens", std::to_string(tokens), "--cos",
                                                        "0x13", "--latency-ms", "2"});
                const std::optional<double> wall =
                    bus.Ready() ? measure(bus.Directory(), tokens) : std::nullopt;
                if (!wall) {
                    state.SkipWithError(what);
                    return;
                }
                wallMs[tokens].push_back(*wall);
            }
        }
    }
    for (auto& [tokens, times] : wallMs) {
        std::sort(times.begin(), times.end());
        state.counters["wall_ms_" + std::to_string(tokens)] = times[times.size() / 2];
    }
}

// The wall time of one station of this process formatting every token of the bus at once,
// each on a thread of its own; nullopt when a format failed or a token was not seen.
std::optional<double> FormatAllAtOnce(const std::string& busDirectory, size_t tokens,
                                      const FormatParams& params) {
    const auto simbus = platform::CreateSimbusBus(busDirectory);
    const platform::Platform platform{*simbus, platform::ActiveServices()};
    devices::DeviceManager devices(platform);
    station::SharedImageCache images;
    station::Station desk(platform, devices, images);
    const std::vector<std::string> ids = bench::StationArrivals(desk, tokens);
    if (ids.size() != tokens) {
        return std::nullopt;
    }
    const auto started = std::chrono::steady_clock::now();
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
        return std::nullopt;
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
        .count();
}

void BM_StationFormat(benchmark::State& state) {
    bench::ScratchDirectory scratch;
    const auto params = bench::FullFormatParams(scratch.WriteFile("image.iso", 1 << 20),
                                                scratch.WriteFile("image.sig", 256), true, true);
    MeasureRounds(state, "a station format failed",
                  [&](const std::string& busDirectory, int tokens) {
                      return FormatAllAtOnce(busDirectory, static_cast<size_t>(tokens), params);
                  });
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
BENCHMARK(BM_StationFormat)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StationPeakMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Rounds and medians as BM_StationFormat's.
void BM_StationRunner(benchmark::State& state) {
    bench::ScratchDirectory scratch;
    const std::string iso = scratch.WriteFile("image.iso", 1 << 20);
    const std::string sig = scratch.WriteFile("image.sig", 256);
    MeasureRounds(state, "a station run failed",
                  [&](const std::string& busDirectory, int tokens) -> std::optional<double> {
                      const auto run = bench::MeasureStationRun(busDirectory, tokens, iso, sig);
                      if (!run || run->successes != tokens) {
                          return std::nullopt;
                      }
                      return run->wallMs;
                  });
}
BENCHMARK(BM_StationRunner)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
