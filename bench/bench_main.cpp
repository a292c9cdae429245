// The benchmark program's entry: one of the measuring processes (peak memory, a station
// run), or Google Benchmark.
#include <benchmark/benchmark.h>

#include "peak_memory.h"
#include "station_run.h"

int main(int argc, char** argv) {
    if (const auto status = kov::bench::RunPeakMemoryChild(argc, argv)) {
        return *status;
    }
    if (const auto status = kov::bench::RunStationChild(argc, argv)) {
        return *status;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
