// What happens in a station run, as the station runner reports it: facts about the run and
// about each attached token's slot, never texts or colours. The GUI's station page turns
// them into tiles through StationPagePolicy (station_page_policy.h); kovctl station prints
// them its own way; tests record them.
//
// Threading contract (see docs/station.md):
// - Calls come from the thread that calls CStationRunner::Start and Stop (the GUI thread,
//   kovctl's main thread), from the runner's monitor thread and from its slot threads.
//   The runner never makes two calls at once: calls are serialised and arrive in the
//   order the runner makes them. An observer that updates widgets posts each call to the
//   GUI thread in that order.
// - No call may block for long or wait for the GUI thread: other tokens' formats wait
//   while a call runs (their progress is reported through the same lock).
// - From inside a call the observer may call CStationRunner::Stop, Counts and Slots;
//   nothing else of the runner.
// - After CStationRunner's destructor (or the OnRunEnded call) the runner makes no
//   further call for that run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "batch_observer.h"

namespace kov::station {

// The operations and the counts are the batch run's: one token is judged and counted the
// same way on both pages.
using StationOperations = batch::BatchOperations;
using StationCounts = batch::BatchCounts;

// Where one attached token is in its insertion.
enum class SlotState {
    Attached,            // the station saw it arrive
    Settling,            // the designed pause after an arrival, before the first command
    Queued,              // settled; waits for one of the run's format jobs to come free
    Busy,                // another program or station is using the token right now; retried
    Formatting,          // the engine formats it (phase, done, total say how far)
    Succeeded,           // its format succeeded (result Success)
    Failed,              // its format failed (result says how)
    AlreadyProvisioned,  // its serial already succeeded (this run, or the records say so): skipped
    Claimed,             // another station holds it for this insertion; never formatted here
    Stopped,             // the run ended before it was formatted
    Removed,             // it was taken out; the slot is gone after this fact
};

// One slot as it stands after a change. Slots are numbered from 1 in the order their
// tokens arrived in the run; a token taken out and put back gets a new slot.
struct StationSlot {
    uint64_t number = 0;
    std::string id;    // the token's id (device path)
    std::string name;  // the name the engine's list gives it ("" when unknown)
    SlotState state = SlotState::Attached;
    // Read from the token's information file before the format and again after a
    // successful PKI initialisation (which writes them); nullopt when not known.
    std::optional<std::string> serial;
    std::optional<std::string> cosVersion;
    // Formatting: the engine's phase (KOV_PHASE_*) and how far it is (done of total).
    uint32_t phase = 0;
    uint64_t done = 0;
    uint64_t total = 0;
    // Succeeded / Failed: the engine's FormatResult, and the time from the start of the
    // format to its result.
    int result = 0;
    int64_t durationMs = 0;
    // The serial succeeded earlier in this run (AlreadyProvisioned, or formatted again).
    bool provisionedThisRun = false;
    // The serial's latest success in the provisioning records, when there is one
    // (AlreadyProvisioned, or formatted again).
    std::optional<batch::PriorProvisioning> previously;
    bool operator==(const StationSlot&) const = default;
};

// Whether a slot in this state is done with its insertion: its last fact until the token is
// removed (or, Removed, its very last).
inline bool IsFinal(SlotState state) {
    switch (state) {
        case SlotState::Succeeded:
        case SlotState::Failed:
        case SlotState::AlreadyProvisioned:
        case SlotState::Claimed:
        case SlotState::Stopped:
        case SlotState::Removed:
            return true;
        default:
            return false;
    }
}

// How far a phase is, in whole percent (0 when its total is not known).
inline int PercentOf(uint64_t done, uint64_t total) {
    return total == 0 ? 0 : static_cast<int>((done < total ? done : total) * 100 / total);
}
// How far the slot's format is in its phase.
inline int PercentOf(const StationSlot& slot) {
    return PercentOf(slot.done, slot.total);
}

// Why a run ended.
enum class StationEnd {
    Stopped,          // Stop was called (or the result limit was reached)
    MonitorFailed,    // the engine could no longer report arrivals and removals
    RecordNotStored,  // a result's record could not be stored
};

class StationObserver {
  public:
    virtual ~StationObserver() = default;

    // Start's thread: a run begins with these operations; the counts are 0 again.
    virtual void OnRunStarted(const StationOperations& operations) = 0;
    // Any thread: Stop was called; running formats finish, nothing new starts.
    virtual void OnStopRequested() = 0;
    // Monitor or slot thread: one slot changed (state, progress, serial). Progress is
    // reported when the phase or its whole percentage changes.
    virtual void OnSlotChanged(const StationSlot& slot) = 0;
    // Slot thread: a format produced a result (the slot is Succeeded or Failed and was
    // reported so just before): the outcome as the batch run reports one, already stored
    // in the run's records when it keeps them. The counts follow. The place for the log.
    virtual void OnTokenResult(const StationSlot& slot, const batch::FormatOutcome& outcome) = 0;
    // Slot thread: the counts changed (one more token judged, or skipped).
    virtual void OnCountsChanged(const StationCounts& counts) = 0;
    // Slot thread: a result's record could not be stored (error says why); the run stops
    // (Stop) once the formats going on are done.
    virtual void OnRecordNotStored(const std::string& error) = 0;
    // Monitor thread: the run has ended; every slot still attached was reported Stopped
    // (when it never got a result) first. The last call of the run.
    virtual void OnRunEnded(StationEnd reason) = 0;
};

}  // namespace kov::station
