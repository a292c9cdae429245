#include "batch_runner.h"

#include <chrono>
#include <utility>

#include "format_params_builder.h"
#include "result_judgement.h"
#include "token_info_reader.h"

namespace kov::batch {

FormatParamsBuilder ParamsFromToolSettings(const config::ToolSettings& settings) {
    return [&settings](bool pkiInitialize, bool updateCdrom) {
        return config::BuildFormatParams(settings.Values(), pkiInitialize, updateCdrom);
    };
}

CBatchRunner::CBatchRunner(BatchObserver& observer, FormatParamsBuilder buildParams,
                           platform::Platform platform)
    : observer_(observer),
      buildParams_(std::move(buildParams)),
      platform_(platform),
      loader_(platform) {}

CBatchRunner::~CBatchRunner() {
    BeginDestroy();
    if (worker_ != nullptr && !StopWorker()) {
        // Still inside FormatToken: it returns on its own (the engine's retries are
        // bounded), and the destroying flag then ends the worker at once.
        worker_.reset();
    }
    if (finalizeOwed_ && table_ != nullptr) {
        table_->Finalize();
        finalizeOwed_ = false;
    }
    // loader_ frees the library after this body; no thread runs in it any more.
}

template <typename Fn>
void CBatchRunner::Present(Fn&& fn) {
    std::lock_guard lock(observerMutex_);
    if (!destroying_) {
        fn(observer_);
    }
}

StartResult CBatchRunner::OnStart(const BatchOptions& options) {
    autoBatch_ = options.autoBatch;
    if (!options.pkiInitialize && !options.updateCdrom) {
        return StartResult::NoOperation;
    }
    if (!StopWorker()) {
        return StartResult::WorkerBusy;
    }
    // The run works on a copy of the settings taken here, on the GUI thread, so that the
    // page may reload its settings while a worker runs.
    std::optional<FormatParams> params = buildParams_(options.pkiInitialize, options.updateCdrom);
    if (!params) {
        return StartResult::SettingsInvalid;
    }
    // The last run's records go with its worker, which is gone now.
    recorder_.reset();
    if (openRecorder_) {
        recorder_ = openRecorder_({options.pkiInitialize, options.updateCdrom});
        if (recorder_ == nullptr) {
            return StartResult::RecordsUnavailable;
        }
    }
    loader_.SetFileName(kEngineFileName);
    if (!loader_.Load()) {
        return StartResult::EngineUnavailable;
    }
    table_ = loader_.GetFunctionTable();
    if (table_->Initialize() == 0) {
        return StartResult::InitializeFailed;
    }
    finalizeOwed_ = true;
    operations_ = {options.pkiInitialize, options.updateCdrom};
    params_ = *params;
    // Cleared here rather than by the new worker: a StopWorker that comes before the
    // thread has begun must not be undone by it.
    stopRequest_ = false;
    Present([this](BatchObserver& o) { o.OnRunStarted(operations_); });
    worker_ = platform_.host.StartThread([this] { WorkerMain(); });
    if (worker_ == nullptr) {
        table_->Finalize();
        finalizeOwed_ = false;
        Present([](BatchObserver& o) { o.OnRunNotStarted(); });
        return StartResult::ThreadFailed;
    }
    return StartResult::Started;
}

void CBatchRunner::OnStop() {
    autoBatch_ = false;
    Present([](BatchObserver& o) { o.OnStopped(); });
}

void CBatchRunner::OnPageShown() {
    std::lock_guard lock(observerMutex_);
    {
        std::lock_guard counts(countsMutex_);
        counts_ = {};
    }
    if (!destroying_) {
        observer_.OnCountsReset();
    }
}

void CBatchRunner::OnPageHidden() {
    autoBatch_ = false;
}

void CBatchRunner::SetAutoBatch(bool autoBatch) {
    autoBatch_ = autoBatch;
}

void CBatchRunner::BeginDestroy() {
    {
        // Taken so that an observer call the worker is making has finished before the
        // flag is seen: after this block the observer is never called again.
        std::lock_guard lock(observerMutex_);
        destroying_ = true;
    }
    {
        // Release a worker waiting for an answer nobody will give now.
        std::lock_guard lock(messageMutex_);
        messageAnswered_.notify_all();
    }
    autoBatch_ = false;
}

void CBatchRunner::OnDestroy() {
    BeginDestroy();
    const bool stopped = StopWorker();
    platform_.host.Sleep(kUnloadPauseMs);
    if (stopped) {
        loader_.Unload();
        table_ = nullptr;
    }
}

bool CBatchRunner::StopWorker() {
    stopRequest_ = true;
    if (worker_ == nullptr) {
        return true;
    }
    for (int poll = 0;; ++poll) {
        // Finalize wakes a worker blocked in WaitDeviceChange. It is tried only while the
        // worker is outside OpenFirstDevice and FormatToken (it closes every token
        // handle), and repeated every tenth poll while the worker is still blocked in
        // WaitDeviceChange, in case the first one came just before the wait began.
        const bool rewake = !finalizeOwed_ && waitingForDevice_ && poll % 10 == 0;
        if ((finalizeOwed_ || rewake) && table_ != nullptr) {
            std::unique_lock engine(engineMutex_, std::try_to_lock);
            if (engine.owns_lock()) {
                table_->Finalize();
                finalizeOwed_ = false;
            }
        }
        if (!finalizeOwed_ && worker_->Finished()) {
            break;
        }
        if (poll == kStopPolls) {
            return false;
        }
        platform_.host.Sleep(kStopPollMs);
    }
    worker_.reset();  // joins the finished thread
    return true;
}

void CBatchRunner::AcknowledgeMessage() {
    std::lock_guard lock(messageMutex_);
    messagePending_ = false;
    messageAnswered_.notify_all();
}

BatchCounts CBatchRunner::Counts() const {
    std::lock_guard lock(countsMutex_);
    return counts_;
}

bool CBatchRunner::WorkerRunning() const {
    return worker_ != nullptr && !worker_->Finished();
}

// --- worker thread --------------------------------------------------------------------

void CBatchRunner::WorkerMain() {
    RunOnPresentToken();
    Present([](BatchObserver& o) { o.OnTokenWork(false); });
    while (autoBatch_) {
        if (destroying_) {
            return;
        }
        if (stopRequest_) {
            break;
        }
        WaitAndRunNext();
        if (stopRequest_) {
            break;
        }
    }
    Present([](BatchObserver& o) { o.OnRunEnded(); });
}

int CBatchRunner::OpenFirstDeviceUnlessStopping() {
    std::lock_guard engine(engineMutex_);
    return stopRequest_ ? 0 : table_->OpenFirstDevice();
}

void CBatchRunner::RunOnPresentToken() {
    Present([](BatchObserver& o) { o.OnTokenWork(true); });
    int r = OpenFirstDeviceUnlessStopping();
    while (r > 1) {
        platform_.host.Sleep(kRetryPauseMs);
        r = OpenFirstDeviceUnlessStopping();
    }
    if (r == 1) {
        FormatCurrentToken();
        Present([](BatchObserver& o) { o.OnTokenWork(false); });
    }
}

void CBatchRunner::WaitAndRunNext() {
    waitingForDevice_ = true;
    const int r = table_->WaitDeviceChange();
    waitingForDevice_ = false;
    if (stopRequest_) {
        // Woken by StopWorker's Finalize: the engine is gone, the event means nothing.
        return;
    }
    Present([r](BatchObserver& o) { o.OnDeviceEvent(r); });
    switch (r) {
        case 0:
            platform_.host.Sleep(kRetryPauseMs);
            break;
        case TOKEN_EVENT_ARRIVAL:
            if (!autoBatch_) {
                return;
            }
            Present([](BatchObserver& o) { o.OnTokenArrived(); });
            platform_.host.Sleep(kSettlePauseMs);
            // The engine made the token that arrived its current device: that one is
            // formatted, never the first of the list (which may be one already done).
            Present([](BatchObserver& o) { o.OnTokenWork(true); });
            FormatCurrentToken();
            Present([](BatchObserver& o) { o.OnTokenWork(false); });
            break;
        case TOKEN_EVENT_REMOVAL:
            Present([](BatchObserver& o) { o.OnTokenRemoved(); });
            platform_.host.Sleep(kRetryPauseMs);
            break;
        default:
            return;
    }
}

void CBatchRunner::FormatCurrentToken() {
    FormatOutcome outcome;
    outcome.result = Failed;
    {
        std::lock_guard engine(engineMutex_);
        if (stopRequest_) {
            return;  // StopWorker is about to finalise the engine: leave the token alone
        }
        // An arrival whose token could not be opened leaves no current device: a failure
        // of that token, and no other token is formatted in its place.
        const bool open = table_->IsDeviceOpen() != 0;
        FormattedToken token = open ? CurrentToken() : FormattedToken{};
        if (recorder_ != nullptr && !token.id.empty()) {
            // The serial an earlier PKI initialisation wrote, looked up before anything
            // on the token changes (bounded: see RunRecorder::PriorSuccess).
            ReadSerial(token.id, &token.serial, &token.cosVersion);
            if (token.serial) {
                token.previously = recorder_->PriorSuccess(*token.serial);
            }
            if (token.previously && recorder_->SkipsProvisioned()) {
                Present([&token](BatchObserver& o) { o.OnTokenSkipped(token); });
                Count(Judged::Skipped);
                return;
            }
        }
        Present([this, &token](BatchObserver& o) { o.OnFormatStarted(token, operations_); });
        const auto started = std::chrono::steady_clock::now();
        outcome.result = open ? table_->FormatToken(params_) : Failed;
        outcome.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - started)
                                 .count();
        outcome.timeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        outcome.serial = token.serial;
        outcome.cosVersion = token.cosVersion;
        // A successful PKI initialisation has just written them: read from the token
        // formatted, by its id, never from another one however many are attached.
        if (outcome.result == Success && operations_.pkiInitialize && !token.id.empty()) {
            ReadSerial(token.id, &outcome.serial, &outcome.cosVersion);
        }
        outcome.token = std::move(token);
    }
    std::string recordError;
    const bool recorded = recorder_ == nullptr || recorder_->Record(outcome, &recordError);
    Present([&outcome](BatchObserver& o) { o.OnFormatResult(outcome); });
    Judge(outcome.result);
    if (!recorded) {
        autoBatch_ = false;
        Present([&recordError](BatchObserver& o) { o.OnRecordNotStored(recordError); });
    }
}

void CBatchRunner::ReadSerial(const std::string& tokenId, std::optional<std::string>* serial,
                              std::optional<std::string>* cosVersion) const {
    InfoQueryResult info = ReadTokenInformation(loader_.GetStationTable(), tokenId);
    // Not while the worker is asked to stop: StopWorker waits for the engine's lock.
    for (int tries = 1; info.status == InfoStatus::Busy && tries < kReadBackTries && !stopRequest_;
         ++tries) {
        platform_.host.Sleep(kRetryPauseMs);
        info = ReadTokenInformation(loader_.GetStationTable(), tokenId);
    }
    const bool read = info.status == InfoStatus::Success && !info.info.serialNumber.empty();
    *serial = read ? std::optional<std::string>(info.info.serialNumber) : std::nullopt;
    *cosVersion = read ? std::optional<std::string>(info.info.cosVersion) : std::nullopt;
}

FormattedToken CBatchRunner::CurrentToken() const {
    const KovStationFunctionList* station = loader_.GetStationTable();
    KovTokenRef ref{};
    ref.size = sizeof(ref);
    if (!KOV_STATION_HAS(station, GetCurrentToken) ||
        station->GetCurrentToken(&ref) != KOV_STATION_OK) {
        return {};
    }
    FormattedToken token;
    token.name = ref.name;
    token.id = ref.id;
    return token;
}

void CBatchRunner::Judge(int result) {
    switch (JudgeResult(result)) {
        case ResultJudgement::Success:
            Present([this](BatchObserver& o) { o.OnTokenSucceeded(operations_); });
            Count(Judged::Success);
            break;
        case ResultJudgement::Failure:
            AwaitAcknowledgement(result);
            Count(Judged::Failure);
            break;
        case ResultJudgement::Uncounted:
            // Anything unknown: neither judged nor counted.
            break;
    }
}

void CBatchRunner::AwaitAcknowledgement(int result) {
    {
        std::lock_guard lock(messageMutex_);
        messagePending_ = true;
    }
    Present([result](BatchObserver& o) { o.OnFailureAwaitingAcknowledgement(result); });
    {
        std::unique_lock lock(messageMutex_);
        messageAnswered_.wait(lock, [this] { return !messagePending_ || destroying_; });
        messagePending_ = false;
    }
    Present([](BatchObserver& o) { o.OnFailureAcknowledged(); });
}

void CBatchRunner::Count(Judged judged) {
    // Under the observer lock so that a reset by OnPageShown cannot fall between the
    // count and its display.
    std::lock_guard lock(observerMutex_);
    BatchCounts counts;
    {
        std::lock_guard guard(countsMutex_);
        ++counts_.total;
        ++(judged == Judged::Success   ? counts_.success
           : judged == Judged::Failure ? counts_.failure
                                       : counts_.skipped);
        counts = counts_;
    }
    if (!destroying_) {
        observer_.OnCountsChanged(counts);
    }
}

}  // namespace kov::batch
