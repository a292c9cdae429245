// A 64 MiB CD-ROM image update, signed (COS 1.3: APDUs) and sector by sector (COS 1.2:
// write and read back), through an engine over an in-process token, next to memcpy of the
// same bytes; and the engine's peak resident memory for the same update, measured in a
// fresh process whose token lives in a kovsim daemon, so that only the engine's memory
// is counted.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "peak_memory.h"
#include "support/simulated_bus.h"

namespace {

using namespace kov;

constexpr size_t kImageBytes = 64u << 20;
constexpr double kMiB = 1024.0 * 1024.0;

sim::TokenOptions Cos(uint8_t version) {
    sim::TokenOptions options;
    options.cosVersion = version;
    return options;
}

void BM_ImageUpdate(benchmark::State& state, uint8_t cosVersion) {
    bench::ScratchDirectory scratch;
    const auto params = bench::FullFormatParams(scratch.WriteFile("image.iso", kImageBytes),
                                                scratch.WriteFile("image.sig", 256), true, false);
    bench::EngineOnBus engine(Cos(cosVersion));
    uint64_t totalNs = 0;
    uint64_t tokenNs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const bool opened = engine.Engine().OpenFirstDevice();
        const uint64_t tokenBefore = engine.TokenNs();
        const auto start = std::chrono::steady_clock::now();
        state.ResumeTiming();
        if (!opened || engine.Engine().FormatToken(params) != operations::OperationStatus::Ok) {
            state.SkipWithError("the image update failed");
            break;
        }
        totalNs += static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::steady_clock::now() - start)
                                             .count());
        tokenNs += engine.TokenNs() - tokenBefore;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
    // The share of the time spent outside the token model and the in-process bus: the
    // engine's own path carries the bytes at bytes_per_second / engine_share.
    if (totalNs != 0) {
        state.counters["engine_share"] =
            static_cast<double>(totalNs - tokenNs) / static_cast<double>(totalNs);
    }
}

void BM_ImageMemcpy(benchmark::State& state) {
    std::vector<uint8_t> source(kImageBytes, 0x5A);
    std::vector<uint8_t> target(kImageBytes, 0);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), kImageBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
}

void BM_ImagePeakMemory(benchmark::State& state, uint8_t cosVersion) {
    bench::ScratchDirectory scratch;
    const std::string iso = scratch.WriteFile("image.iso", kImageBytes);
    const std::string sig = scratch.WriteFile("image.sig", 256);
    testing::SimulatedBus bus(KOVSIM_PATH);
    char cos[8];
    std::snprintf(cos, sizeof(cos), "0x%02X", cosVersion);
    if (!bus.Ready() || !bus.Plug({"--cos", cos})) {
        state.SkipWithError("kovsim did not start");
        return;
    }
    std::optional<bench::PeakMemory> measured;
    for (auto _ : state) {
        measured = bench::MeasurePeakMemory(bus.Directory(), iso, sig);
    }
    if (!measured) {
        state.SkipWithError("the measuring process failed");
        return;
    }
    const double extra = static_cast<double>(measured->peakKiB - measured->baselineKiB) * 1024.0;
    state.counters["peak_rss_MiB"] = static_cast<double>(measured->peakKiB) / 1024.0;
    state.counters["engine_extra_MiB"] = extra / kMiB;
    state.counters["image_MiB"] = static_cast<double>(kImageBytes) / kMiB;
}

// CPU time throughout (all of it on the benchmark's thread): the machine may be shared.
BENCHMARK(BM_ImageMemcpy)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ImageUpdate, signed, 0x13)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ImageUpdate, sector, 0x12)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ImagePeakMemory, signed, 0x13)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ImagePeakMemory, sector, 0x12)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
