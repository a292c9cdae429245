#include "peak_memory.h"

#include <cstdio>
#include <cstring>

#include "bench_support.h"
#include "self_process.h"

namespace kov::bench {

namespace {

constexpr const char* kFlag = "--peak-memory";

}  // namespace

std::optional<PeakMemory> MeasurePeakMemory(const std::string& busDirectory,
                                            const std::string& isoPath,
                                            const std::string& sigPath) {
    const std::optional<std::string> output = RunSelf({kFlag, busDirectory, isoPath, sigPath});
    PeakMemory result;
    if (!output ||
        std::sscanf(output->c_str(), "%ld %ld", &result.baselineKiB, &result.peakKiB) != 2) {
        return std::nullopt;
    }
    return result;
}

std::optional<int> RunPeakMemoryChild(int argc, char** argv) {
    if (argc != 5 || std::strcmp(argv[1], kFlag) != 0) {
        return std::nullopt;
    }
    const auto bus = platform::CreateSimbusBus(argv[2]);
    operations::Engine engine(platform::Platform{*bus, platform::ActiveServices()});
    if (engine.Initialize() != 1 || engine.OpenFirstDevice() != 1) {
        return 2;
    }
    const FormatParams params = FullFormatParams(argv[3], argv[4], true, false);
    const long baseline = PeakRssKiB();
    const int result = engine.FormatToken(params);
    const long peak = PeakRssKiB();
    engine.Finalize();
    if (result != Success || baseline < 0) {
        return 3;
    }
    std::printf("%ld %ld\n", baseline, peak);
    return 0;
}

}  // namespace kov::bench
