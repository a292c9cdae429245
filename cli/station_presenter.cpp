/*
 * Renders a station run's events for kovctl station. Each observer call from the runner updates
 * per-slot state under one mutex, then writes one of three outputs: a live in-place view, a plain
 * line per change, or a JSON object per event. Token results are also appended to the provisioning
 * log. They feed a tally of uncounted results and log or record failures, which the command turns
 * into its exit code. The live view keeps one line per slot number plus a totals line. Every write
 * above it erases the drawn block with ANSI cursor movement and then redraws it underneath.
 */
#include "station_presenter.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "kovstation.h"
#include "records_settings.h"
#include "result_judgement.h"
#include "result_text.h"
#include "text_escape.h"

namespace kov::cli {
namespace {

using station::PercentOf;
using station::SlotState;
using station::StationSlot;

// kBarWidth is the number of cells in a live progress bar. kLiveRedrawMs is the minimum gap
// between redraws caused by progress alone.
constexpr int kBarWidth = 20;
constexpr int kLiveRedrawMs = 50;

// Every phase other than image and PKI reads as reset, including 0 before any phase is reported.
const char* PhaseName(uint32_t phase) {
    switch (phase) {
        case KOV_PHASE_IMAGE:
            return "image";
        case KOV_PHASE_PKI:
            return "pki";
        default:
            return "reset";
    }
}

// The longest start of line (valid UTF-8, as EscapeBytes leaves it) that fits columns: a
// character beyond ASCII is taken as two columns wide, as East Asian ones are, so the cut
// line never wraps; never cut inside a character.
std::string FitColumns(const std::string& line, int columns) {
    // Example: "ab" followed by a three-byte character, with columns 3. a and b use 2 columns, the
    // character needs 2 more, 4 > 3, so the result is "ab". A sequence truncated at the end of the
    // line also stops the cut.
    std::size_t end = 0;
    int used = 0;
    while (end < line.size()) {
        const auto lead = static_cast<unsigned char>(line[end]);
        // The lead byte alone gives the length, which relies on the line being valid UTF-8.
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        const int width = lead < 0x80 ? 1 : 2;
        if (used + width > columns || end + length > line.size()) {
            break;
        }
        used += width;
        end += length;
    }
    return line.substr(0, end);
}

// Slot number and escaped token name, or "token" when the name is empty, as in "#3 token".
std::string Label(const StationSlot& slot) {
    return "#" + std::to_string(slot.number) + " " +
           (slot.name.empty() ? std::string("token") : EscapeBytes(slot.name, true));
}

// A missing value becomes JSON null rather than an absent key, so these fields are always present.
nlohmann::json Optional(const std::optional<std::string>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// What every slot event carries: the slot, the token's id, name and serial.
nlohmann::json SlotEvent(const char* name, const StationSlot& slot) {
    return {{"event", name},
            {"slot", slot.number},
            {"id", slot.id},
            {"token", slot.name},
            {"serial", Optional(slot.serial)}};
}

}  // namespace

const char* SlotStateName(SlotState state) {
    switch (state) {
        case SlotState::Attached:
            return "attached";
        case SlotState::Settling:
            return "settling";
        case SlotState::Queued:
            return "queued";
        case SlotState::Busy:
            return "busy";
        case SlotState::Formatting:
            return "formatting";
        case SlotState::Succeeded:
            return "succeeded";
        case SlotState::Failed:
            return "failed";
        case SlotState::AlreadyProvisioned:
            return "already_provisioned";
        case SlotState::Claimed:
            return "claimed";
        case SlotState::Stopped:
            return "stopped";
        case SlotState::Removed:
            return "removed";
    }
    // Reached only for a value outside the listed enumerators.
    return "unknown";
}

std::string SlotLine(const StationSlot& slot) {
    switch (slot.state) {
        case SlotState::Attached:
            return "attached";
        case SlotState::Settling:
            return "settling";
        case SlotState::Queued:
            return "waiting for a free job";
        case SlotState::Busy:
            return "in use by another program, waiting";
        case SlotState::Formatting:
            switch (slot.phase) {
                case KOV_PHASE_IMAGE:
                    return "formatting: CD-ROM image " + std::to_string(PercentOf(slot)) + "%";
                case KOV_PHASE_PKI:
                    return "formatting: PKI initialisation " + std::to_string(PercentOf(slot)) +
                           "%";
                default:
                    return "formatting: reset";
            }
        case SlotState::Succeeded:
        case SlotState::Failed:
            return ResultLineText(slot.result);
        case SlotState::AlreadyProvisioned:
            // An earlier stored record is described through PriorText. Without one, the text says
            // the token was provisioned earlier in this run.
            return slot.previously ? EscapeBytes(PriorText(*slot.previously), true) + "; skipped"
                                   : std::string("already provisioned in this run; skipped");
        case SlotState::Claimed:
            return "claimed by another station; not formatted";
        case SlotState::Stopped:
            return "stopped before it was formatted";
        case SlotState::Removed:
            return "removed";
    }
    return {};
}

// The host name is looked up once here and passed with every logged result.
CStationPresenter::CStationPresenter(const StationConsoleOptions& options, std::ostream& out,
                                     std::ostream& err, ProvisioningLog* log)
    : options_(options), out_(out), err_(err), log_(log), host_(records::HostName()) {}

// Returns a copy taken under the lock, so the main thread can read it while observer calls
// continue.
RunTally CStationPresenter::Tally() const {
    std::lock_guard lock(mutex_);
    return tally_;
}

// --- output -----------------------------------------------------------------------------

void CStationPresenter::EraseLiveLocked() {
    // \r goes to column 0, ESC[nA moves up over the n drawn lines, and ESC[J clears to the end of
    // the screen. Resetting drawnLines_ makes a second erase do nothing.
    if (drawnLines_ > 0) {
        out_ << "\r\033[" << drawnLines_ << "A\033[J";
        drawnLines_ = 0;
    }
}

void CStationPresenter::DrawLiveLocked() {
    // Lines are cut to columns - 1 so none fills the last column and wraps. With an unknown width
    // (0) or 1 column, lines are drawn whole.
    const int columns = options_.columns ? options_.columns() : 0;
    const auto draw = [&](const std::string& line) {
        out_ << (columns > 1 ? FitColumns(line, columns - 1) : line) << "\n";
        ++drawnLines_;
    };
    // liveLines_ is a std::map, so slots are drawn in slot-number order.
    for (const auto& [number, line] : liveLines_) {
        draw(line);
    }
    std::string totals = "Total: " + std::to_string(liveCounts_.total) +
                         "  Success: " + std::to_string(liveCounts_.success) +
                         "  Failure: " + std::to_string(liveCounts_.failure);
    // Skipped is shown only once something has been skipped.
    if (liveCounts_.skipped > 0) {
        totals += "  Skipped: " + std::to_string(liveCounts_.skipped);
    }
    draw(totals);
    out_ << std::flush;
}

void CStationPresenter::Emit(const std::string& humanLine, const nlohmann::json& event) {
    if (options_.quiet) {
        return;
    }
    std::lock_guard lock(mutex_);
    if (options_.json) {
        // The replace handler substitutes invalid UTF-8 instead of throwing from dump. endl
        // flushes each object so a reader sees it at once.
        out_ << event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
        return;
    }
    // Human output with an empty line writes nothing; events meant only for JSON are passed this
    // way.
    if (humanLine.empty()) {
        return;
    }
    // The live block is erased first so the new line scrolls above it, and it is redrawn
    // underneath afterwards.
    EraseLiveLocked();
    out_ << humanLine << "\n";
    if (options_.live) {
        DrawLiveLocked();
    }
    out_ << std::flush;
}

// Errors are written even with --quiet or --json. Around them the live view is erased and redrawn
// so the message is not drawn over.
void CStationPresenter::Error(const std::string& text) {
    std::lock_guard lock(mutex_);
    EraseLiveLocked();
    err_ << "kovctl: " << text << std::endl;
    if (options_.live && !options_.quiet) {
        DrawLiveLocked();
    }
}

void CStationPresenter::Note(const std::string& text) {
    if (!options_.json) {
        // The null event is never printed, because JSON output is excluded here.
        Emit(text, nullptr);
    }
}

void CStationPresenter::PrintSummary(const station::StationCounts& counts, bool interrupted) {
    // Tally locks the mutex itself and std::mutex is not recursive, so the tally is read before
    // this lock is taken.
    const RunTally tally = Tally();
    std::lock_guard lock(mutex_);
    // The live view is erased and not drawn again here, so the summary follows the last scrolled
    // line.
    EraseLiveLocked();
    WriteSummary(out_, options_.json, counts, tally, interrupted);
}

// --- the run's facts --------------------------------------------------------------------

void CStationPresenter::OnRunStarted(const station::StationOperations& operations) {
    {
        std::lock_guard lock(mutex_);
        // Kept under the lock for the log entries OnTokenResult writes.
        operations_ = operations;
    }
    Note("station: every token attached is provisioned once; Ctrl-C stops");
}

void CStationPresenter::OnStopRequested() {
    // Unlike Note, this reaches JSON output too, as a stopping event.
    Emit("stopping: the tokens being formatted are finished first", {{"event", "stopping"}});
}

void CStationPresenter::OnSlotChanged(const StationSlot& slot) {
    if (options_.quiet) {
        return;
    }
    // In live mode only the slot's line is updated and redrawn. Plain and JSON output go through
    // EmitSlotChange instead.
    if (options_.live) {
        std::lock_guard lock(mutex_);
        if (slot.state == SlotState::Removed) {
            liveLines_.erase(slot.number);
        } else {
            // Example: formatting at 45% gives 45 * 20 / 100 = 9 filled cells and 11 dashes. A
            // succeeded slot shows a full bar; every state other than formatting and succeeded
            // shows an empty one.
            const int percent = slot.state == SlotState::Succeeded    ? 100
                                : slot.state == SlotState::Formatting ? PercentOf(slot)
                                                                      : 0;
            const int filled = percent * kBarWidth / 100;
            // The serial is left-aligned and padded to 16 characters so the bars of all slots line
            // up.
            char serial[20];
            std::snprintf(serial, sizeof(serial), "%-16s",
                          slot.serial ? EscapeBytes(*slot.serial, true).c_str() : "-");
            liveLines_[slot.number] =
                Label(slot) + "  " + serial + "  [" +
                std::string(static_cast<std::size_t>(filled), '#') +
                std::string(static_cast<std::size_t>(kBarWidth - filled), '-') + "] " +
                SlotLine(slot);
        }
        // A change of progress alone is drawn at most every kLiveRedrawMs: a terminal
        // over a slow line would otherwise fall behind sixteen bars.
        Shown& shown = shown_[slot.number];
        // Only a formatting slot whose state and phase are both unchanged counts as mere progress.
        // Any other change redraws at once.
        const bool progressOnly = shown.state == slot.state && shown.phase == slot.phase &&
                                  slot.state == SlotState::Formatting;
        shown.state = slot.state;
        shown.phase = slot.phase;
        // Forgetting a removed slot means a later token under the same number starts from the
        // default Shown.
        if (slot.state == SlotState::Removed) {
            shown_.erase(slot.number);
        }
        const auto now = std::chrono::steady_clock::now();
        // Example: two progress updates 20 ms apart. The second is not drawn, but its text is
        // already in liveLines_ and appears at the next draw.
        if (progressOnly && now - lastDraw_ < std::chrono::milliseconds(kLiveRedrawMs)) {
            return;
        }
        lastDraw_ = now;
        EraseLiveLocked();
        DrawLiveLocked();
        return;
    }
    // operator[] creates a default Shown (Attached, phase 0, decile -1) the first time a slot
    // number is seen.
    Shown& shown = shown_[slot.number];
    EmitSlotChange(slot, shown);
    if (slot.state == SlotState::Removed) {
        shown_.erase(slot.number);
    }
}

void CStationPresenter::EmitSlotChange(const StationSlot& slot, Shown& shown) {
    // Attached always counts as a change. Otherwise a new token reported as Attached would match
    // the default Shown and print nothing.
    const bool stateChanged = shown.state != slot.state || slot.state == SlotState::Attached;
    // The format's start (phase 0) and its reset phase read the same.
    const bool phaseChanged = slot.state == SlotState::Formatting &&
                              std::string_view(PhaseName(shown.phase)) != PhaseName(slot.phase);
    // Progress is reported per tenth: 37% and 39% share decile 3, so only the first of them yields
    // a JSON progress event.
    const int decile = PercentOf(slot) / 10;
    const bool progressed = slot.state == SlotState::Formatting && decile != shown.decile;
    if (stateChanged || phaseChanged) {
        // Resetting the decile makes the first progress after a new state or phase report, even
        // within the same tenth as before.
        shown.decile = -1;
    }
    if (options_.json) {
        if (stateChanged) {
            nlohmann::json event = SlotEvent("slot", slot);
            event["state"] = SlotStateName(slot.state);
            event["cos_version"] = Optional(slot.cosVersion);
            if (slot.state == SlotState::AlreadyProvisioned) {
                event["previously"] =
                    slot.previously ? PriorText(*slot.previously) : std::string("this run");
            }
            Emit({}, event);
        }
        // Phase 0 gets no progress events. The decile is updated only when an event is actually
        // sent.
        if (slot.state == SlotState::Formatting && slot.phase != 0 &&
            (phaseChanged || progressed)) {
            nlohmann::json event = SlotEvent("progress", slot);
            event["phase"] = PhaseName(slot.phase);
            event["done"] = slot.done;
            event["total"] = slot.total;
            event["percent"] = PercentOf(slot);
            Emit({}, event);
            shown.decile = decile;
        }
    } else if ((stateChanged || phaseChanged) && slot.state != SlotState::Succeeded &&
               slot.state != SlotState::Failed) {
        // Results have a line of their own (OnTokenResult).
        std::string line = Label(slot);
        if (slot.serial) {
            line += " (serial " + EscapeBytes(*slot.serial, true) + ")";
        }
        Emit(line + ": " +
                 (slot.state == SlotState::Formatting
                      ? std::string("formatting: ") + PhaseName(slot.phase)
                      : SlotLine(slot)),
             nullptr);
    }
    shown.state = slot.state;
    shown.phase = slot.phase;
}

void CStationPresenter::OnTokenResult(const StationSlot& slot,
                                      const batch::FormatOutcome& outcome) {
    // Logged outside the lock. log_ is null when there is no --log.
    const LoggedResult logged = LogResult(log_, host_, outcome, operations_);
    const bool logFailed = !logged.error.empty();
    if (logFailed) {
        // Error takes the mutex itself, so it is called before the locked block below.
        Error("cannot write the provisioning log (" + logged.error +
              "); the station stops once the tokens being formatted are done");
    }
    {
        std::lock_guard lock(mutex_);
        // Only results judged Uncounted are tallied here; successes and failures come from the
        // runner's counts.
        if (batch::JudgeResult(outcome.result) == batch::ResultJudgement::Uncounted) {
            ++tally_.uncounted;
        }
        tally_.logFailed = tally_.logFailed || logFailed;
    }
    // Stop lets the formats in progress finish. runner_ stays null if Attach was never called.
    if (logFailed && runner_ != nullptr) {
        runner_->Stop();
    }

    ResultReport report = ReportResult(Label(slot), outcome, logged);
    // The slot number and id are added to the result event so JSON readers can match it to the
    // slot events.
    report.event["slot"] = slot.number;
    report.event["id"] = slot.id;
    Emit(report.human, report.event);
}

void CStationPresenter::OnRecordNotStored(const std::string& error) {
    {
        std::lock_guard lock(mutex_);
        tally_.recordFailed = true;
    }
    // The runner stops itself: the formats going on finish, nothing new starts.
    Error("cannot store the provisioning record (" + EscapeBytes(error, true) +
          "); the station stops once the tokens being formatted are done");
}

void CStationPresenter::OnCountsChanged(const station::StationCounts& counts) {
    // Totals are drawn only by the live view. Plain and JSON output show them in the summary.
    if (!options_.live || options_.quiet) {
        return;
    }
    std::lock_guard lock(mutex_);
    liveCounts_ = counts;
    EraseLiveLocked();
    DrawLiveLocked();
}

void CStationPresenter::OnRunEnded(station::StationEnd reason) {
    // Other end reasons print nothing here. monitorFailed_ is atomic, so MonitorFailed reads it
    // without the mutex.
    if (reason == station::StationEnd::MonitorFailed) {
        monitorFailed_ = true;
        Error("the engine can no longer watch for tokens; the station stopped");
    }
}

}  // namespace kov::cli
