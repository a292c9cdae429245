#include "console_presenter.h"

#include <algorithm>

#include "batch_page_policy.h"
#include "result_text.h"
#include "text_escape.h"
#include "token_info_reader.h"

namespace kov::cli {
namespace {

constexpr int kBarWidth = 40;

nlohmann::json Event(const char* name) {
    return {{"event", name}};
}

// The bar moves on once a second while a token is formatted.
constexpr int kBarTickMs = 1000;

}  // namespace

CConsolePresenter::CConsolePresenter(const ConsoleOptions& options, std::ostream& out,
                                     std::ostream& err, ProvisioningLog* log,
                                     platform::Platform platform)
    : options_(options), out_(out), err_(err), platform_(platform), writer_(log, HostName()) {}

CConsolePresenter::~CConsolePresenter() {
    StopBar();
}

RunTally CConsolePresenter::Tally() const {
    std::lock_guard lock(tallyMutex_);
    return tally_;
}

void CConsolePresenter::Emit(const std::string& humanLine, const nlohmann::json& event) {
    if (options_.quiet) {
        return;
    }
    std::lock_guard lock(outMutex_);
    if (options_.json) {
        out_ << event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
        return;
    }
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
        out_ << "\r\033[K" << std::flush;
        barVisible_ = false;
    }
}

void CConsolePresenter::TimerMain() {
    std::unique_lock lock(outMutex_);
    while (!timerWake_.wait_for(lock, std::chrono::milliseconds(kBarTickMs),
                                [this] { return timerStop_; })) {
        // Advance by the step, start over past the end (as the GUI's bar does).
        barPosition_ += barStep_;
        if (barPosition_ > barMaximum_) {
            barPosition_ = 0;
        }
        DrawBarLocked();
    }
}

void CConsolePresenter::StartBar(int maximum, int step) {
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

void CConsolePresenter::OnFormatStarted(const batch::FormattedToken& token,
                                        const batch::BatchOperations& operations) {
    waitingShown_ = false;
    StartBar(batch::ProgressRange(operations), batch::kProgressStep);
    // The engine names the token it formats (its current device), also with several
    // attached; empty when it cannot say.
    token_ = token.name;
    tokenId_ = token.id;
    started_ = std::chrono::steady_clock::now();

    nlohmann::json event = Event("start");
    event["token"] = token_;
    event["operations"] = OperationsJson(options_.pkiInitialize, options_.updateCdrom);
    Emit((token_.empty() ? std::string("token") : token_) + ": initializing", event);
}

void CConsolePresenter::OnFormatResult(int result) {
    StopBar();
    TokenRecord record;
    record.time = std::chrono::system_clock::now();
    record.token = token_;
    record.devicePath = tokenId_;
    record.pkiInitialize = options_.pkiInitialize;
    record.updateCdrom = options_.updateCdrom;
    record.result = result;
    record.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started_)
                            .count();
    // Serial and COS version as the information page reads them, from the token just
    // initialised, named by its id: never another token's, however many are attached.
    if (result == ::Success && options_.pkiInitialize && !tokenId_.empty()) {
        const batch::InfoQueryResult info = batch::QueryTokenInformation(platform_, tokenId_);
        if (info.status == batch::InfoStatus::Success) {
            record.serial = info.info.serialNumber;
            record.cosVersion = info.info.cosVersion;
        }
    }
    const WrittenResult written = writer_.Write(record);
    if (written.logFailed) {
        Error("cannot write the provisioning log (" + written.logError +
              "); the batch stops after this token");
    }
    if (written.recordFailed) {
        Error("cannot store the provisioning record (" + EscapeBytes(written.recordError, true) +
              "); the batch stops after this token");
    }
    bool limitReached = false;
    {
        std::lock_guard lock(tallyMutex_);
        tally_.Add(result, written);
        limitReached = options_.count > 0 && tally_.processed >= options_.count;
    }
    if ((limitReached || written.logFailed || written.recordFailed) && runner_ != nullptr) {
        runner_->SetAutoBatch(false);
    }

    std::string human =
        (token_.empty() ? std::string("token") : token_) + ": " + ResultLineText(result) + " (";
    if (record.serial) {
        human += "serial " + *record.serial + ", COS " + record.cosVersion.value_or("?") + ", ";
    }
    human += std::to_string(record.durationMs) + " ms)";
    nlohmann::json event = written.line;
    event["event"] = "result";
    if (!written.previously.empty()) {
        human += "; " + EscapeBytes(written.previously, true);
        event["previously"] = written.previously;
    }
    Emit(human, event);
}

void CConsolePresenter::Error(const std::string& text) {
    std::lock_guard lock(outMutex_);
    ClearBarLocked();
    err_ << "kovctl: " << text << std::endl;
}

void CConsolePresenter::OnRunEnded() {
    runEnded_ = true;
}

}  // namespace kov::cli
