// What a caller may hook into one format beyond its settings: where the image and
// signature come from, and a progress report between exchanges. The nine-slot table's
// FormatToken uses neither (files streamed from disk, no report); a station uses both.
#pragma once

#include <cstdint>

#include "image_source.h"
#include "kovstation.h"

namespace kov::operations {

// The phases of a format, in order; the numbers are the station table's KOV_PHASE_*.
enum class FormatPhase : uint32_t {
    Reset = KOV_PHASE_RESET,  // reset, COS version, customer number: 0..1 of 1
    Image = KOV_PHASE_IMAGE,  // CD-ROM image update: image bytes sent of the image's size
    Pki = KOV_PHASE_PKI,      // PKI initialisation: script commands answered of all of them
};

// Receives a format's progress on the formatting thread, between exchanges. Within a
// phase done never decreases; a phase the format does not run is not reported.
class FormatProgress {
  public:
    virtual ~FormatProgress() = default;
    virtual void Report(FormatPhase phase, uint64_t done, uint64_t total) = 0;
};

struct FormatHooks {
    ImageFiles* images = nullptr;        // nullptr: StreamedImageFiles
    FormatProgress* progress = nullptr;  // nullptr: no report
};

// progress->Report(...) when there is a progress to report to.
inline void ReportProgress(FormatProgress* progress, FormatPhase phase, uint64_t done,
                           uint64_t total) {
    if (progress != nullptr) {
        progress->Report(phase, done, total);
    }
}

}  // namespace kov::operations
