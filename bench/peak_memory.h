// The engine's peak resident memory (VmHWM) over one image update (or, for a station, over
// one image update of every token at once), measured in a fresh process
// (this program run again with --peak-memory) so that nothing the benchmarks allocated
// before counts, and against a kovsim daemon so that the token's copy of the image lives
// in another process, as it does on a real token.
#pragma once

#include <optional>
#include <string>

namespace kov::bench {

struct PeakMemory {
    long baselineKiB = 0;  // peak RSS with the engine started and the token open
    long peakKiB = 0;      // peak RSS after the update
};

// Runs the measuring process with the image and signature files: with tokens 1 a
// FormatToken of the bus directory's first token; with more, one station formatting that
// many tokens of the bus at once, each on a thread of its own. nullopt when it fails.
std::optional<PeakMemory> MeasurePeakMemory(const std::string& busDirectory,
                                            const std::string& isoPath, const std::string& sigPath,
                                            size_t tokens = 1);

// The measuring process's side: when argv asks for it, runs the update, prints
// "<baseline> <peak>" in KiB and returns the exit status; nullopt otherwise.
std::optional<int> RunPeakMemoryChild(int argc, char** argv);

}  // namespace kov::bench
