// One whole FormatToken against an in-process token: exchanges per format and the
// engine's CPU time for it (the token model's share included: it is in-process).
#include <benchmark/benchmark.h>

#include "bench_support.h"

namespace {

using namespace kov;

void BM_FormatToken(benchmark::State& state, bool image) {
    bench::ScratchDirectory scratch;
    const auto params = bench::FullFormatParams(scratch.WriteFile("image.iso", 1 << 20),
                                                scratch.WriteFile("image.sig", 256), image, true);
    bench::EngineOnBus engine;
    const uint32_t id = engine.TokenId();
    uint64_t exchanges = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const bool opened = engine.Engine().OpenFirstDevice();
        const uint64_t before = engine.Exchanges(id);
        state.ResumeTiming();
        if (!opened || engine.Engine().FormatToken(params) != operations::OperationStatus::Ok) {
            state.SkipWithError("the format failed");
            break;
        }
        exchanges = engine.Exchanges(id) - before;
    }
    state.counters["exchanges"] = static_cast<double>(exchanges);
}

BENCHMARK_CAPTURE(BM_FormatToken, pki, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FormatToken, image_1MiB_and_pki, true)->Unit(benchmark::kMillisecond);

}  // namespace
