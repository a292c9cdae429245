// The benchmark program's entry: the peak-memory measuring process, or Google Benchmark.
#include <benchmark/benchmark.h>

#include "peak_memory.h"

int main(int argc, char** argv) {
    if (const auto status = kov::bench::RunPeakMemoryChild(argc, argv)) {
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
