/*
 * Measures peak resident memory by running this program again as a child with kFlag and four more
 * arguments. The parent side, MeasurePeakMemory, only parses the child's "<baseline> <peak>" line.
 * The child side, RunPeakMemoryChild, builds a platform on the simbus directory and opens the
 * token or tokens. It samples VmHWM, runs the update and samples it again. The child exits with 2
 * when the tokens cannot be set up and with 3 when an update fails or the baseline is unknown.
 */
#include "peak_memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <vector>

#include "bench_support.h"
#include "devices/device_manager.h"
#include "self_process.h"
#include "station/station.h"

namespace kov::bench {

namespace {

constexpr const char* kFlag = "--peak-memory";

}  // namespace

std::optional<PeakMemory> MeasurePeakMemory(const std::string& busDirectory,
                                            const std::string& isoPath, const std::string& sigPath,
                                            size_t tokens) {
    const std::optional<std::string> output =
        RunSelf({kFlag, busDirectory, isoPath, sigPath, std::to_string(tokens)});
    PeakMemory result;
    // Both numbers must be read; any other output, or a child that did not exit with 0 (RunSelf
    // then gives nullopt), yields nullopt.
    if (!output ||
        std::sscanf(output->c_str(), "%ld %ld", &result.baselineKiB, &result.peakKiB) != 2) {
        return std::nullopt;
    }
    return result;
}

std::optional<int> RunPeakMemoryChild(int argc, char** argv) {
    // Six entries: program name, flag, bus directory, image, signature and token count. With
    // anything else the call returns nullopt, so the program goes on as a normal benchmark run.
    if (argc != 6 || std::strcmp(argv[1], kFlag) != 0) {
        return std::nullopt;
    }
    const auto bus = platform::CreateSimbusBus(argv[2]);
    const platform::Platform platform{*bus, platform::ActiveServices()};
    const FormatParams params = FullFormatParams(argv[3], argv[4], true, false);
    const auto tokens = static_cast<size_t>(std::strtoul(argv[5], nullptr, 10));
    long baseline = -1;
    bool succeeded = false;
    if (tokens == 1) {
        operations::Engine engine(platform);
        engine.Initialize();
        if (!engine.OpenFirstDevice()) {
            return 2;
        }
        // The baseline is taken once the engine is started and the device is open, so peak minus
        // baseline is what the update alone adds.
        baseline = PeakRssKiB();
        succeeded = engine.FormatToken(params) == operations::OperationStatus::Ok;
        engine.Finalize();
    } else {
        devices::DeviceManager devices(platform);
        station::SharedImageCache images;
        station::Station desk(platform, devices, images);
        const std::vector<std::string> ids = StationArrivals(desk, tokens);
        if (ids.size() != tokens) {
            return 2;
        }
        baseline = PeakRssKiB();
        std::vector<std::future<bool>> formats;
        for (const std::string& id : ids) {
            // id is copied because the loop variable changes. desk and params are captured by
            // reference, which holds because every future is joined below before they go out of
            // scope.
            formats.push_back(std::async(std::launch::async, [&, id] {
                return desk.Format(id, params, nullptr).result == operations::OperationStatus::Ok;
            }));
        }
        succeeded = true;
        for (auto& format : formats) {
            // get() comes first, so every future is waited for even after one has failed.
            succeeded = format.get() && succeeded;
        }
    }
    const long peak = PeakRssKiB();
    if (!succeeded || baseline < 0) {
        return 3;
    }
    std::printf("%ld %ld\n", baseline, peak);
    return 0;
}

}  // namespace kov::bench
