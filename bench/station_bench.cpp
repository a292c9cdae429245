// Station mode's throughput and memory: the front ends' station runner, in a fresh process,
// provisions every token of a kovsim bus at once.
//
// BM_StationThroughput: N = 1, 2, 4, 8, 16 tokens answering each exchange after 2 ms, each
// formatted with the PKI initialisation and a 1 MiB signed image; wall time from the
// station's opening to the last result. scripts/bench-report sets each N against N times
// the one-token time of the same run (speed-up, tokens per hour).
// BM_StationPeakMemory: sixteen 64 MiB image updates at once (no latency); the measuring
// process's peak resident memory against the image's size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "station_run.h"
#include "support/simulated_bus.h"

namespace {

using namespace kov;

constexpr double kMiB = 1024.0 * 1024.0;

// A bus with `tokens` tokens of COS 1.3 (signed image updates).
testing::SimulatedBus BusWith(int tokens, int latencyMs) {
    return testing::SimulatedBus(KOVSIM_PATH, {"--tokens", std::to_string(tokens), "--cos", "0x13",
                                               "--latency-ms", std::to_string(latencyMs)});
}

// Every count is measured in each of kRounds rounds, the counts taken in turn, so that a
// change in the shared machine's load falls on all of them alike; each count's median goes
// to the counters (wall_ms_N).
void BM_StationThroughput(benchmark::State& state) {
    constexpr int kCounts[] = {1, 2, 4, 8, 16};
    constexpr int kRounds = 5;
    bench::ScratchDirectory scratch;
    const std::string iso = scratch.WriteFile("image.iso", 1 << 20);
    const std::string sig = scratch.WriteFile("image.sig", 256);
    std::map<int, std::vector<double>> wallMs;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            for (const int tokens : kCounts) {
                testing::SimulatedBus bus = BusWith(tokens, 2);
                const auto run =
                    bus.Ready() ? bench::MeasureStationRun(bus.Directory(), tokens, iso, sig, true)
                                : std::nullopt;
                if (!run || run->successes != tokens) {
                    state.SkipWithError("a station run failed");
                    return;
                }
                wallMs[tokens].push_back(run->wallMs);
            }
        }
    }
    for (auto& [tokens, times] : wallMs) {
        std::sort(times.begin(), times.end());
        state.counters["wall_ms_" + std::to_string(tokens)] = times[times.size() / 2];
    }
}
BENCHMARK(BM_StationThroughput)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_StationPeakMemory(benchmark::State& state) {
    constexpr int kTokens = 16;
    constexpr size_t kImageBytes = 64u << 20;
    bench::ScratchDirectory scratch;
    const std::string iso = scratch.WriteFile("image.iso", kImageBytes);
    const std::string sig = scratch.WriteFile("image.sig", 256);
    std::optional<bench::StationRun> run;
    for (auto _ : state) {
        testing::SimulatedBus bus = BusWith(kTokens, 0);
        run = bus.Ready() ? bench::MeasureStationRun(bus.Directory(), kTokens, iso, sig, false)
                          : std::nullopt;
        if (run) {
            state.SetIterationTime(run->wallMs / 1000.0);
        }
    }
    if (!run || run->successes != kTokens) {
        state.SkipWithError("the station run failed");
        return;
    }
    state.counters["tokens"] = kTokens;
    state.counters["peak_rss_MiB"] = static_cast<double>(run->peakKiB) / 1024.0;
    state.counters["baseline_MiB"] = static_cast<double>(run->baselineKiB) / 1024.0;
    state.counters["image_MiB"] = static_cast<double>(kImageBytes) / kMiB;
}
BENCHMARK(BM_StationPeakMemory)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
