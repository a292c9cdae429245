// One station run, measured in a fresh process (this program run again with
// --station-run): the station runner of the front ends, with the engine library loaded as
// they load it, provisions every token of a kovsim bus at once. The settle pause after an
// arrival is left out (it is a designed wait, the same for one token as for sixteen);
// everything else is the front ends' path.
#pragma once

#include <optional>
#include <string>

namespace kov::bench {

struct StationRun {
    double wallMs = 0;  // from the station's opening to the last token's result
    int successes = 0;  // results that were Success
};

// Runs the measuring process on the bus directory's tokens (all of them at once): each is
// formatted with PKI initialisation and the image and signature files. nullopt when the
// process fails or not every token gave a result.
std::optional<StationRun> MeasureStationRun(const std::string& busDirectory, int tokens,
                                            const std::string& isoPath, const std::string& sigPath);

// The measuring process's side: when argv asks for it, runs the station and prints its
// figures; returns the exit status. nullopt otherwise.
std::optional<int> RunStationChild(int argc, char** argv);

}  // namespace kov::bench
