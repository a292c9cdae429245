// The station run without any user interface: every token attached to the station is
// provisioned once per insertion, several at once. The runner opens a station context of
// the engine's station table (kovstation.h, loaded through CEngineLoader), and keeps one
// slot per attached token:
//
//   attached -> settling (2 s) -> [queued] -> formatting -> succeeded | failed -> removed
//
// with busy (the token is in use elsewhere; retried), claimed (another station holds it),
// already provisioned (its serial succeeded before; skipped unless the records' setting
// says to format it again) and stopped (the run ended first) beside them. What happens is reported
// to a StationObserver as facts.
//
// Threads: Start, Stop, Wait, Running and the destructor are called on one thread (the
// GUI thread, kovctl's main thread); Stop, Counts and Slots also from any thread and from
// inside observer calls. The runner's monitor thread waits for the station's events; each
// attached token has a slot thread of its own that settles, reads and formats it. Pauses
// (the settle, the busy retry) are taken through the platform's Sleep, so tests run them
// on a fake clock. See docs/station.md.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "batch_runner.h"
#include "engine_loader.h"
#include "kovstation.h"
#include "platform.h"
#include "run_recorder.h"
#include "station_observer.h"

namespace kov::station {

// At most this many formats at once (and the default: every attached token, up to it).
inline constexpr int kMaxJobs = 16;
// How long the monitor waits for an event before it looks at its stop request again.
inline constexpr int32_t kEventPollMs = 200;

struct StationOptions {
    int jobs = kMaxJobs;  // formats at once, 1 to kMaxJobs (others are clamped)
    // End the run after this many tokens were dealt with (a result, skipped as provisioned
    // before, claimed by another station); 0: no limit.
    int resultLimit = 0;
};

enum class StationStartResult {
    Started,
    RunActive,           // the last run has not ended yet
    NoOperation,         // neither PKI initialisation nor CD-ROM update chosen
    SettingsInvalid,     // the builder refused the settings
    RecordsUnavailable,  // the recorder opener gave no recorder: nothing was started
    EngineUnavailable,   // library missing, export missing or unusable
    NoStationTable,      // the engine has no station contexts (an older engine)
    NoMonitor,           // the engine cannot watch the bus (OpenStation: NO_MONITOR)
    ThreadFailed,        // the monitor thread could not be started
};

class CStationRunner {
  public:
    CStationRunner(StationObserver& observer, batch::FormatParamsBuilder buildParams,
                   platform::Platform platform = platform::ActivePlatform());
    // Stops a run still going and waits for it to end (running formats finish first).
    ~CStationRunner();

    CStationRunner(const CStationRunner&) = delete;
    CStationRunner& operator=(const CStationRunner&) = delete;

    // Opens the run's provisioning records at each Start (none: no records; only this
    // run's successes count as provisioned, and such a token is skipped). With records a
    // token's serial is looked up before its format (RunRecorder::PriorSuccess), a token
    // provisioned before is skipped or formatted again as SkipsProvisioned says, and every
    // result is stored (RunRecorder::Record). Set before Start.
    void SetRecorderOpener(batch::RecorderOpener opener) { openRecorder_ = std::move(opener); }

    // Builds the parameter block, opens the run's records, loads the engine
    // (kEngineFileName), opens a station context, reports OnRunStarted and starts the
    // monitor. The counts start from 0.
    // Blocks for the library load. A run that has ended is joined first; one still
    // going answers RunActive.
    StationStartResult Start(const StationOperations& operations, const StationOptions& options);
    // Any thread, also inside an observer call: no new format starts; tokens being
    // formatted finish (their results are reported and counted); then the run ends
    // (OnRunEnded). Does not block. Nothing when no run is going or it is already stopping.
    void Stop();
    // Blocks until the run has ended and its threads are joined (immediately when there
    // is none).
    void Wait();
    // true from Start until the run has ended.
    bool Running() const;

    StationCounts Counts() const;
    // The slots of the run as they stand (attached tokens, in arrival order).
    std::vector<StationSlot> Slots() const;

  private:
    struct Slot;
    // What a format call came to: the station's answer, and the FormatResult when the
    // format ran (nullopt: busy, claimed or closing, nothing to count).
    struct FormatOutcome {
        int status = KOV_STATION_OK;
        std::optional<int> result;
    };

    // Monitor thread.
    void MonitorMain();
    void OnArrival(const KovTokenRef& token);
    void OnRemoval(const std::string& id);
    // Joins and forgets the slots whose token was removed and whose thread is done.
    void ReapRemovedSlots();
    // At the run's end, every slot thread done: a slot left without a last fact (it gave
    // up because the engine saw its token leave, and the removal did not come before the
    // end) is reported Stopped, so that no tile stays mid-format.
    void ReportUnfinishedSlotsStopped();

    // Slot thread.
    void SlotMain(Slot& slot);
    // Settles, reads, looks up and formats the token, retrying while it is busy. The
    // slot's last state, or nullopt when it gave up (removed, the run stopping).
    std::optional<SlotState> Work(Slot& slot);
    enum class InformationRead { Read, Busy, Unreadable };
    // Reads the token's serial and COS version into the slot (Read). Busy: another program
    // holds the token, nothing changed. Unreadable: no information file or no answer; the
    // slot's serial and COS version are then unknown.
    InformationRead ReadInformation(Slot& slot);
    // Whether the station still lists the slot's token (true when it cannot say).
    bool StillAttached(const Slot& slot) const;
    // Whether the slot's token is skipped as provisioned before: its serial succeeded in
    // this run, or the records know a success and the run skips such tokens. Sets the
    // slot's provisionedThisRun and previously.
    bool SkipAsProvisioned(Slot& slot);
    // Waits for a free job (and, with a result limit, a token left to deal with); false
    // when the slot gives up instead (removed, the run stopping).
    bool AcquireJob(Slot& slot);
    // dealtWith: the token got a result, was skipped or claimed (it used up one of the
    // result limit); else the budget is free again.
    void ReleaseJob(bool dealtWith);
    // One token dealt with; the run stops once the result limit is reached. Under mutex_.
    void CountTowardLimitLocked();
    FormatOutcome Format(Slot& slot);
    // Reads a new serial back after a PKI initialisation, stores the result's record,
    // judges and counts it and reports slot, result and counts. Returns the slot's state.
    SlotState FinishWithResult(Slot& slot, int result);
    // Pauses ms on the platform's clock; false when the slot was removed or the run is
    // stopping once the pause is over.
    bool Pause(Slot& slot, uint32_t ms);
    bool Abandoned(const Slot& slot) const;
    bool Removed(const Slot& slot) const;

    // Sets the slot's state and reports the slot.
    void Report(Slot& slot, SlotState state);
    // Runs fn(observer) under the observer lock.
    template <typename Fn>
    void Present(Fn&& fn);

    StationObserver& observer_;
    batch::FormatParamsBuilder buildParams_;
    platform::Platform platform_;
    batch::CEngineLoader loader_;
    const KovStationFunctionList* table_ = nullptr;
    KovStation* station_ = nullptr;
    batch::RecorderOpener openRecorder_;
    // The run's records (null without them), used by the slot threads one at a time.
    std::unique_ptr<batch::RunRecorder> recorder_;
    std::mutex recorderMutex_;

    // The run's snapshot, written by Start before the monitor starts.
    StationOperations operations_;
    StationOptions options_;
    FormatParams params_{};

    // Guards everything below, and every slot's fields.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    bool ended_ = true;
    StationCounts counts_;
    int jobsInUse_ = 0;
    int started_ = 0;            // tokens holding a job or dealt with (the result limit's budget)
    int dealtWith_ = 0;          // tokens dealt with: a result, skipped or claimed
    bool recordFailed_ = false;  // a result's record could not be stored
    uint64_t nextSlot_ = 1;
    std::set<std::string> provisioned_;  // serials that succeeded in this run
    std::list<std::unique_ptr<Slot>> slots_;

    // Serialises observer calls; taken before mutex_ when both are held, so that a state
    // change and its report stay together and an observer may call Counts or Slots.
    std::mutex observerMutex_;

    // Last member: destroyed (joined) first.
    std::unique_ptr<platform::PlatformThread> monitor_;
};

}  // namespace kov::station
