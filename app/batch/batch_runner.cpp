#include "batch_runner.h"

#include <utility>

#include "format_params_builder.h"
#include "result_judgement.h"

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
    int result = Failed;
    {
        std::lock_guard engine(engineMutex_);
        if (stopRequest_) {
            return;  // StopWorker is about to finalise the engine: leave the token alone
        }
        // An arrival whose token could not be opened leaves no current device: a failure
        // of that token, and no other token is formatted in its place.
        const bool open = table_->IsDeviceOpen() != 0;
        const FormattedToken token = open ? CurrentToken() : FormattedToken{};
        Present([this, &token](BatchObserver& o) { o.OnFormatStarted(token, operations_); });
        result = open ? table_->FormatToken(params_) : Failed;
    }
    Present([result](BatchObserver& o) { o.OnFormatResult(result); });
    Judge(result);
}

FormattedToken CBatchRunner::CurrentToken() const {
    const KovStationFunctionList* station = loader_.GetStationTable();
    KovTokenRef ref{};
    ref.size = sizeof(ref);
    if (!KOV_STATION_HAS(station, GetCurrentToken) ||
        station->GetCurrentToken(&ref) != KOV_STATION_OK) {
        return {};
    }
    return {ref.name, ref.id};
}

void CBatchRunner::Judge(int result) {
    switch (JudgeResult(result)) {
        case ResultJudgement::Success:
            Present([this](BatchObserver& o) { o.OnTokenSucceeded(operations_); });
            Count(true);
            break;
        case ResultJudgement::Failure:
            AwaitAcknowledgement(result);
            Count(false);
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

void CBatchRunner::Count(bool success) {
    // Under the observer lock so that a reset by OnPageShown cannot fall between the
    // count and its display.
    std::lock_guard lock(observerMutex_);
    BatchCounts counts;
    {
        std::lock_guard guard(countsMutex_);
        ++counts_.total;
        ++(success ? counts_.success : counts_.failure);
        counts = counts_;
    }
    if (!destroying_) {
        observer_.OnCountsChanged(counts);
    }
}

}  // namespace kov::batch
