#include "peak_memory.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <vector>

#include "bench_support.h"
#include "devices/device_manager.h"
#include "station/station.h"

extern char** environ;

namespace kov::bench {

namespace {

constexpr const char* kFlag = "--peak-memory";

// The high-water mark of this process's resident memory, in KiB. getrusage's ru_maxrss
// is not used: Linux carries it across execve from the spawning process's address space
// (posix_spawn shares it until the exec), so a fresh process would start with the
// benchmark program's peak. VmHWM belongs to this address space alone.
long PeakRssKiB() {
    std::unique_ptr<FILE, decltype(&std::fclose)> status(std::fopen("/proc/self/status", "r"),
                                                         &std::fclose);
    char line[256];
    long kib = -1;
    while (status && std::fgets(line, sizeof(line), status.get()) != nullptr) {
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) {
            break;
        }
    }
    return kib;
}

}  // namespace

std::optional<PeakMemory> MeasurePeakMemory(const std::string& busDirectory,
                                            const std::string& isoPath, const std::string& sigPath,
                                            size_t tokens) {
    int fds[2];
    if (pipe(fds) != 0) {
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> args{"/proc/self/exe", kFlag,   busDirectory,
                                  isoPath,          sigPath, std::to_string(tokens)};
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string output;
    char buffer[256];
    for (ssize_t n; spawned == 0 && (n = read(fds[0], buffer, sizeof(buffer))) > 0;) {
        output.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    PeakMemory result;
    if (std::sscanf(output.c_str(), "%ld %ld", &result.baselineKiB, &result.peakKiB) != 2) {
        return std::nullopt;
    }
    return result;
}

std::optional<int> RunPeakMemoryChild(int argc, char** argv) {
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
            formats.push_back(std::async(std::launch::async, [&, id] {
                return desk.Format(id, params, nullptr).result == operations::OperationStatus::Ok;
            }));
        }
        succeeded = true;
        for (auto& format : formats) {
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
