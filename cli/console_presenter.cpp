/*
 * Presents a batch run on the console. Runner events arrive as human lines or as one JSON object
 * per line, and a timer thread redraws a text progress bar once a second while a token is
 * formatted. The presenter keeps a RunTally of processed, uncounted and failed tokens, which
 * PrintSummary reads at the end. It turns the runner's auto-batch off when the --count limit is
 * reached or the log cannot be written. outMutex_ guards the streams and all bar state, so lines
 * and bar redraws never interleave. tallyMutex_ guards the tally on its own.
 */
#include "console_presenter.h"

#include <algorithm>

#include "batch_page_policy.h"
#include "records_settings.h"
#include "result_judgement.h"
#include "result_text.h"
#include "text_escape.h"

namespace kov::cli {
namespace {

// The bar is this many characters between the brackets.
constexpr int kBarWidth = 40;

nlohmann::json Event(const char* name) {
    return {{"event", name}};
}

// The bar moves on once a second while a token is formatted.
constexpr int kBarTickMs = 1000;

}  // namespace

CConsolePresenter::CConsolePresenter(const ConsoleOptions& options, std::ostream& out,
                                     std::ostream& err, ProvisioningLog* log)
    : options_(options), out_(out), err_(err), log_(log), host_(records::HostName()) {}

// Stops and joins the timer thread before the members it draws with are destroyed.
CConsolePresenter::~CConsolePresenter() {
    StopBar();
}

RunTally CConsolePresenter::Tally() const {
    // Returns a copy taken under the lock, so callers can read it while the run goes on.
    std::lock_guard lock(tallyMutex_);
    return tally_;
}

void CConsolePresenter::Emit(const std::string& humanLine, const nlohmann::json& event) {
    // Quiet mode silences every Emit, and so every Note and Prompt; Error and PrintSummary still
    // write.
    if (options_.quiet) {
        return;
    }
    std::lock_guard lock(outMutex_);
    if (options_.json) {
        // dump(-1) keeps each event on one line; the replace handler substitutes invalid UTF-8
        // instead of throwing.
        out_ << event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
        return;
    }
    // The bar is cleared, the line written and the bar redrawn, so the bar always sits below the
    // newest line.
    ClearBarLocked();
    out_ << humanLine << std::endl;
    if (timerRunning_) {
        DrawBarLocked();
    }
}

void CConsolePresenter::Note(const std::string& text) {
    if (!options_.json) {
        Emit(text, nullptr);
    }
}

void CConsolePresenter::PrintSummary(const batch::BatchCounts& counts, bool interrupted) {
    const RunTally tally = Tally();
    std::lock_guard lock(outMutex_);
    ClearBarLocked();
    WriteSummary(out_, options_.json, counts, tally, interrupted);
}

// --- progress bar -----------------------------------------------------------------------

void CConsolePresenter::DrawBarLocked() {
    // With maximum 100 and position 37, filled = 37 * 40 / 100 = 14, giving 14 '#', 26 '-' and
    // 37%; a maximum below 1 counts as 1 so nothing divides by zero.
    const int maximum = std::max(barMaximum_, 1);
    const int position = std::clamp(barPosition_, 0, maximum);
    const int filled = position * kBarWidth / maximum;
    out_ << "\r[" << std::string(static_cast<std::size_t>(filled), '#')
         << std::string(static_cast<std::size_t>(kBarWidth - filled), '-') << "] "
         << position * 100 / maximum << "%" << std::flush;
    barVisible_ = true;
}

void CConsolePresenter::ClearBarLocked() {
    if (barVisible_) {
        // A carriage return and an erase to the end of the line remove the bar without leaving a
        // blank line.
        out_ << "\r\033[K" << std::flush;
        barVisible_ = false;
    }
}

void CConsolePresenter::TimerMain() {
    std::unique_lock lock(outMutex_);
    // The lock is released while waiting; a timeout returns false and draws one tick, and a stop
    // request returns true and ends the loop.
    while (!timerWake_.wait_for(lock, std::chrono::milliseconds(kBarTickMs),
                                [this] { return timerStop_; })) {
        // Advance by the step, start over past the end (as the GUI's bar does).
        barPosition_ += barStep_;
        // With maximum 100 and step 30, the position runs 30, 60, 90, then 120 exceeds the maximum
        // and restarts at 0.
        if (barPosition_ > barMaximum_) {
            barPosition_ = 0;
        }
        DrawBarLocked();
    }
}

void CConsolePresenter::StartBar(int maximum, int step) {
    // No bar without the progress-bar option; a StartBar while the timer thread still runs is
    // ignored.
    if (!options_.progressBar || timer_.joinable()) {
        return;
    }
    {
        std::lock_guard lock(outMutex_);
        barMaximum_ = maximum;
        barStep_ = step;
        barPosition_ = 0;
        timerStop_ = false;
        timerRunning_ = true;
    }
    timer_ = std::thread([this] { TimerMain(); });
}

void CConsolePresenter::StopBar() {
    if (!timer_.joinable()) {
        return;
    }
    {
        std::lock_guard lock(outMutex_);
        timerStop_ = true;
        timerRunning_ = false;
        // The stop flag is set under the lock before the notify, so the thread cannot miss it;
        // timerRunning_ false keeps Emit from redrawing the bar.
        ClearBarLocked();
    }
    timerWake_.notify_all();
    timer_.join();
}

// --- the run's events -------------------------------------------------------------------

void CConsolePresenter::Prompt(const char* text) {
    // The operator's prompts after a result or a removal (human output only).
    if (!options_.json) {
        Emit(std::string("  ") + text, nullptr);
    }
}

void CConsolePresenter::OnTokenWork(bool busy) {
    // Done with a token: the worker is about to wait for the next insertion.
    if (!busy && !waitingShown_ && runner_ != nullptr && runner_->AutoBatch()) {
        waitingShown_ = true;
        Emit("waiting for a token…", Event("waiting"));
    }
}

void CConsolePresenter::OnTokenRemoved() {
    Prompt(kAttachPrompt);
}

void CConsolePresenter::OnTokenSucceeded(const batch::BatchOperations& operations) {
    Prompt(SuccessPrompt(operations));
}

void CConsolePresenter::OnFailureAwaitingAcknowledgement(int) {
    // Nobody is there to close a message box: the result line has said it all.
    if (runner_ != nullptr) {
        // Acknowledged at once, so the runner does not stay waiting for an operator.
        runner_->AcknowledgeMessage();
    }
}

void CConsolePresenter::OnFailureAcknowledged() {
    Prompt(kAttachPrompt);
}

void CConsolePresenter::OnDeviceEvent(int kind) {
    waitingShown_ = false;
    switch (kind) {
        case TOKEN_EVENT_ARRIVAL:
            Emit("token inserted", Event("arrival"));
            break;
        case TOKEN_EVENT_REMOVAL:
            Emit("token removed", Event("removal"));
            break;
        // Kind 0 reports the hot-plug monitor failing; the message goes to err_ once per
        // presenter, even in JSON or quiet mode.
        case 0:
            if (!monitorErrorShown_) {
                monitorErrorShown_ = true;
                std::lock_guard lock(outMutex_);
                ClearBarLocked();
                err_ << "kovctl: the engine cannot watch for tokens (hot-plug monitor did not "
                        "start); retrying"
                     << std::endl;
            }
            break;
        default:
            break;
    }
}

void CConsolePresenter::Error(const std::string& text) {
    std::lock_guard lock(outMutex_);
    ClearBarLocked();
    err_ << "kovctl: " << text << std::endl;
}

void CConsolePresenter::CountProcessed(const std::function<void(RunTally&)>& update) {
    bool limitReached = false;
    {
        std::lock_guard lock(tallyMutex_);
        ++tally_.processed;
        update(tally_);
        // A count of 0 means no limit; with count 3, the third processed token turns auto-batch
        // off.
        limitReached = options_.count > 0 && tally_.processed >= options_.count;
    }
    // Called after the tally lock is released, so the runner is never called while that lock is
    // held.
    if (limitReached && runner_ != nullptr) {
        runner_->SetAutoBatch(false);
    }
}

void CConsolePresenter::OnTokenSkipped(const batch::FormattedToken& token) {
    waitingShown_ = false;
    // A token without prior provisioning is described with a default-constructed
    // PriorProvisioning.
    const std::string previously = PriorText(token.previously.value_or(batch::PriorProvisioning{}));
    nlohmann::json event = Event("skipped");
    event["token"] = token.name;
    event["serial"] = token.serial.value_or("");
    event["previously"] = previously;
    Emit((token.name.empty() ? std::string("token") : token.name) + ": serial " +
             EscapeBytes(token.serial.value_or("?"), true) + " " + EscapeBytes(previously, true) +
             "; skipped, not formatted",
         event);
    // A skip counts as processed with no other change to the tally.
    CountProcessed([](RunTally&) {});
    Prompt(kRemovePrompt);
}

void CConsolePresenter::OnFormatStarted(const batch::FormattedToken& token,
                                        const batch::BatchOperations& operations) {
    waitingShown_ = false;
    // The bar's range comes from the operations; StartBar ignores this call while a bar is already
    // running.
    StartBar(batch::ProgressRange(operations), batch::kProgressStep);
    // The engine names the token it formats (its current device), also with several
    // attached; empty when it cannot say.
    const std::string name = token.name.empty() ? std::string("token") : token.name;
    nlohmann::json event = Event("start");
    event["token"] = token.name;
    event["operations"] = OperationsJson(options_.pkiInitialize, options_.updateCdrom);
    std::string human = name + ": initializing";
    if (token.previously) {
        const std::string previously = PriorText(*token.previously);
        event["previously"] = previously;
        human += " again (" + EscapeBytes(previously, true) + ")";
    }
    Emit(human, event);
}

void CConsolePresenter::OnFormatResult(const batch::FormatOutcome& outcome) {
    StopBar();
    // The log is written before the tally, so a log failure both marks the tally and stops the
    // batch after this token.
    const LoggedResult logged =
        LogResult(log_, host_, outcome, {options_.pkiInitialize, options_.updateCdrom});
    const bool logFailed = !logged.error.empty();
    if (logFailed) {
        Error("cannot write the provisioning log (" + logged.error +
              "); the batch stops after this token");
    }
    const int result = outcome.result;
    CountProcessed([&](RunTally& tally) {
        // Results judged Uncounted are still processed, and are also counted apart.
        if (batch::JudgeResult(result) == batch::ResultJudgement::Uncounted) {
            ++tally.uncounted;
        }
        tally.logFailed = tally.logFailed || logFailed;
    });
    if (logFailed && runner_ != nullptr) {
        runner_->SetAutoBatch(false);
    }

    const ResultReport report = ReportResult(
        outcome.token.name.empty() ? std::string("token") : outcome.token.name, outcome, logged);
    Emit(report.human, report.event);
}

void CConsolePresenter::OnRecordNotStored(const std::string& error) {
    {
        std::lock_guard lock(tallyMutex_);
        tally_.recordFailed = true;
    }
    // The runner has cleared its auto-batch flag: the run ends after this token.
    Error("cannot store the provisioning record (" + EscapeBytes(error, true) +
          "); the batch stops after this token");
}

void CConsolePresenter::OnRunEnded() {
    // Only records that the run ended; nothing is printed here.
    runEnded_ = true;
}

}  // namespace kov::cli
