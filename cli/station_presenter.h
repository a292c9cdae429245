// kovctl station's observer of the station run. On a terminal: a live view, one line and
// bar per attached token and a totals line, redrawn in place (ANSI), with the result lines
// scrolling above it. Otherwise: one plain line per change of a token's state, or one JSON
// object per event (--json). It writes the provisioning log (the runner stores the
// records). See docs/station.md and docs/cli.md.
#pragma once

#include <functional>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "provisioning_log.h"
#include "result_writer.h"
#include "station_observer.h"
#include "station_runner.h"

namespace kov::cli {

struct StationConsoleOptions {
    bool json = false;   // one JSON object per event
    bool quiet = false;  // the summary (and errors) only
    bool live = false;   // the live view (stdout is a terminal, human output)
    // The terminal's width in columns now (asked at each redraw; 0 or none: unknown). A
    // live line longer than the width would wrap onto a second row, which the redraw
    // cannot take back: each is cut to one column less.
    std::function<int()> columns;
};

class CStationPresenter final : public station::StationObserver {
  public:
    // out receives events, err errors; log may be null.
    CStationPresenter(const StationConsoleOptions& options, std::ostream& out, std::ostream& err,
                      ProvisioningLog* log);

    // The runner to stop when a log line or a record cannot be written. Set before the
    // run starts.
    void Attach(station::CStationRunner& runner) { runner_ = &runner; }

    RunTally Tally() const;
    // true when the run ended because the engine could no longer watch the bus.
    bool MonitorFailed() const { return monitorFailed_.load(); }

    // Main thread, after the run has ended: one line (or object) with the counts.
    void PrintSummary(const station::StationCounts& counts, bool interrupted);
    // A line for the operator (human output only, not with --quiet).
    void Note(const std::string& text);

    // --- StationObserver (called by the runner, serialised) ---------------------------
    void OnRunStarted(const station::StationOperations& operations) override;
    void OnStopRequested() override;
    void OnSlotChanged(const station::StationSlot& slot) override;
    void OnTokenResult(const station::StationSlot& slot,
                       const batch::FormatOutcome& outcome) override;
    void OnCountsChanged(const station::StationCounts& counts) override;
    void OnRecordNotStored(const std::string& error) override;
    void OnRunEnded(station::StationEnd reason) override;

  private:
    // What the presenter last showed of a slot (plain and JSON output show changes).
    struct Shown {
        station::SlotState state = station::SlotState::Attached;
        uint32_t phase = 0;
        int decile = -1;  // JSON progress: the last tenth reported
    };

    // Writes a line above the live view (human) or one JSON object; nothing with --quiet.
    void Emit(const std::string& humanLine, const nlohmann::json& event);
    void Error(const std::string& text);
    // The live view: erase what was drawn, draw every line again.
    void EraseLiveLocked();
    void DrawLiveLocked();
    void EmitSlotChange(const station::StationSlot& slot, Shown& shown);

    StationConsoleOptions options_;
    std::ostream& out_;
    std::ostream& err_;
    ProvisioningLog* log_;
    const std::string host_;
    station::CStationRunner* runner_ = nullptr;

    mutable std::mutex mutex_;  // guards output and everything below
    station::StationOperations operations_;
    RunTally tally_;
    std::map<uint64_t, Shown> shown_;
    // The live view: one line per slot (by slot number) and the totals.
    std::map<uint64_t, std::string> liveLines_;
    station::StationCounts liveCounts_;
    int drawnLines_ = 0;
    std::chrono::steady_clock::time_point lastDraw_;
    std::atomic<bool> monitorFailed_{false};
};

// The words of one slot's line in the live view (without its bar).
std::string SlotLine(const station::StationSlot& slot);
// The JSON name of a slot state ("settling", "already_provisioned", ...).
const char* SlotStateName(station::SlotState state);

}  // namespace kov::cli
