// Measuring in a fresh process: this benchmark program run again with arguments that make
// it do one measured job (bench_main dispatches them) and print its figures, so that
// nothing the benchmarks allocated before, and no state chosen once per process (the
// platform backend), counts.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kov::bench {

// Runs /proc/self/exe with args and returns its standard output; nullopt when it could
// not be started or did not exit with status 0.
std::optional<std::string> RunSelf(const std::vector<std::string>& args);

// The high-water mark of this process's resident memory (VmHWM), in KiB; -1 when unknown.
long PeakRssKiB();

}  // namespace kov::bench
