#include "batch_runner.h"

#include <utility>

#include "format_params_builder.h"

namespace kov::batch {

FormatParamsBuilder ParamsFromToolSettings(const config::ToolSettings& settings) {
    return [&settings](bool pkiInitialize, bool updateCdrom) {
        return config::BuildFormatParams(settings.Values(), pkiInitialize, updateCdrom);
    };
}

CBatchRunner::CBatchRunner(BatchPresenter& presenter, FormatParamsBuilder buildParams,
                           platform::Platform& platform)
    : presenter_(presenter),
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
    std::lock_guard lock(presenterMutex_);
    if (!destroying_) {
        fn(presenter_);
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
    pkiInitialize_ = options.pkiInitialize;
    updateCdrom_ = options.updateCdrom;
    params_ = *params;
    // Cleared here rather than by the new worker: a StopWorker that comes before the
    // thread has begun must not be undone by it.
    stopRequest_ = false;
    Present([](BatchPresenter& p) { p.SetOptionsEnabled(false); });
    worker_ = platform_.StartThread([this] { WorkerMain(); });
    if (worker_ == nullptr) {
        table_->Finalize();
        finalizeOwed_ = false;
        Present([](BatchPresenter& p) { p.SetOptionsEnabled(true); });
        return StartResult::ThreadFailed;
    }
    return StartResult::Started;
}

void CBatchRunner::OnStop() {
    autoBatch_ = false;
    Present([](BatchPresenter& p) {
        p.ShowStatus(IDS_INSERT_AND_START, StatusColour::Unchanged);
        p.SetOptionsEnabled(true);
    });
}

void CBatchRunner::OnPageShown() {
    std::lock_guard lock(presenterMutex_);
    {
        std::lock_guard counts(countsMutex_);
        counts_ = {};
    }
    if (!destroying_) {
        presenter_.ShowCounts(BatchCounts{});
        presenter_.ShowStatus(IDS_INSERT_AND_START, StatusColour::Black);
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
        // Taken so that a presenter call the worker is making has finished before the
        // flag is seen: after this block the presenter is never called again.
        std::lock_guard lock(presenterMutex_);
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
    platform_.Sleep(kUnloadPauseMs);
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
        platform_.Sleep(kStopPollMs);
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
    Present([](BatchPresenter& p) { p.SetStopEnabled(true); });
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
    Present([](BatchPresenter& p) {
        p.SetOptionsEnabled(true);
        p.OnRunEnded();
    });
}

int CBatchRunner::OpenFirstDeviceUnlessStopping() {
    std::lock_guard engine(engineMutex_);
    return stopRequest_ ? 0 : table_->OpenFirstDevice();
}

void CBatchRunner::RunOnPresentToken() {
    Present([](BatchPresenter& p) { p.SetStopEnabled(false); });
    int r = OpenFirstDeviceUnlessStopping();
    while (r > 1) {
        platform_.Sleep(kRetryPauseMs);
        r = OpenFirstDeviceUnlessStopping();
    }
    if (r == 1) {
        FormatCurrentToken();
        Present([](BatchPresenter& p) { p.SetStopEnabled(true); });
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
    Present([r](BatchPresenter& p) { p.OnDeviceEvent(r); });
    switch (r) {
        case 0:
            platform_.Sleep(kRetryPauseMs);
            break;
        case TOKEN_EVENT_ARRIVAL:
            if (!autoBatch_) {
                return;
            }
            Present([](BatchPresenter& p) { p.ShowStatus(IDS_INITIALIZING, StatusColour::Black); });
            platform_.Sleep(kSettlePauseMs);
            // The engine made the token that arrived its current device: that one is
            // formatted, never the first of the list (which may be one already done).
            Present([](BatchPresenter& p) { p.SetStopEnabled(false); });
            FormatCurrentToken();
            Present([](BatchPresenter& p) { p.SetStopEnabled(true); });
            break;
        case TOKEN_EVENT_REMOVAL:
            ShowAttachPrompt();
            platform_.Sleep(kRetryPauseMs);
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
        const int range = pkiInitialize_ && updateCdrom_ ? kProgressBoth
                          : pkiInitialize_               ? kProgressPkiOnly
                                                         : kProgressCdromOnly;
        // An arrival whose token could not be opened leaves no current device: a failure
        // of that token, and no other token is formatted in its place.
        const bool open = table_->IsDeviceOpen() != 0;
        const FormattedToken token = open ? CurrentToken() : FormattedToken{};
        Present([range, &token](BatchPresenter& p) {
            p.StartOperationTimer();
            p.SetProgressRange(range, kProgressStep);
            p.SetProgressPosition(0);
            p.ShowStatus(IDS_INITIALIZING, StatusColour::Black);
            p.OnFormatStarted(token);
        });
        result = open ? table_->FormatToken(params_) : Failed;
    }
    Present([result](BatchPresenter& p) {
        p.StopOperationTimer();
        p.OnFormatResult(result);
    });
    ShowResult(result);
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

void CBatchRunner::ShowResult(int result) {
    switch (result) {
        case Success: {
            const int position = pkiInitialize_ && updateCdrom_ ? kProgressBoth
                                 : pkiInitialize_               ? kProgressPkiOnly
                                                                : kProgressCdromOnly;
            const int text = pkiInitialize_ && updateCdrom_ ? IDS_SUCCESS_BOTH
                             : pkiInitialize_               ? IDS_SUCCESS_PKI
                                                            : IDS_SUCCESS_CDROM;
            Present([&](BatchPresenter& p) {
                p.SetProgressPosition(position);
                p.ShowStatus(text, StatusColour::Black);
            });
            Count(true);
            break;
        }
        case ImageUpdateFailed:
            ShowError(IDS_UPDATE_ISO_FAILED);
            break;
        case PkiInitFailed:
            ShowError(IDS_FORMAT_PKI_FAILED);
            break;
        case Failed:
            ShowError(IDS_INTERNAL_ERROR);
            break;
        case ImageFileError:
            ShowError(IDS_IMAGE_FILE_ERROR);
            break;
        default:
            // Anything unknown: neither shown nor counted; the operator sees the last
            // "Initializing" line and the bar where the timer left it.
            break;
    }
}

void CBatchRunner::ShowError(int stringId) {
    Present([](BatchPresenter& p) { p.SetProgressPosition(0); });
    {
        std::lock_guard lock(messageMutex_);
        messagePending_ = true;
    }
    Present([stringId](BatchPresenter& p) { p.RaiseErrorMessage(stringId); });
    {
        std::unique_lock lock(messageMutex_);
        messageAnswered_.wait(lock, [this] { return !messagePending_ || destroying_; });
        messagePending_ = false;
    }
    Present([](BatchPresenter& p) { p.ShowStatus(IDS_ATTACH_USBKEY, StatusColour::Red); });
    Count(false);
}

void CBatchRunner::ShowAttachPrompt() {
    Present([](BatchPresenter& p) {
        p.SetProgressPosition(0);
        p.ShowStatus(IDS_ATTACH_USBKEY, StatusColour::Black);
    });
}

void CBatchRunner::Count(bool success) {
    // Under the presenter lock so that a reset by OnPageShown cannot fall between the
    // count and its display.
    std::lock_guard lock(presenterMutex_);
    BatchCounts counts;
    {
        std::lock_guard guard(countsMutex_);
        ++counts_.total;
        ++(success ? counts_.success : counts_.failure);
        counts = counts_;
    }
    if (!destroying_) {
        presenter_.ShowCounts(counts);
    }
}

}  // namespace kov::batch
