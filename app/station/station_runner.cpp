#include "station_runner.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "result_judgement.h"
#include "token_info_reader.h"

namespace kov::station {

struct CStationRunner::Slot {
    StationSlot view;
    bool removed = false;  // the token was taken out
    bool done = false;     // the slot thread reports nothing more
    std::unique_ptr<platform::PlatformThread> thread;
};

namespace {

// What the progress callback needs: the runner reports through it, on the slot's thread.
struct ProgressContext {
    std::function<void(uint32_t phase, uint64_t done, uint64_t total)> report;
    uint32_t lastPhase = 0;
    int lastPercent = -1;
};

extern "C" void OnEngineProgress(void* context, uint32_t phase, uint64_t done, uint64_t total) {
    auto& progress = *static_cast<ProgressContext*>(context);
    const int percent = PercentOf(done, total);
    // Only when something an operator can see has changed: a format may report tens of
    // thousands of steps, and every report goes through the observer's lock.
    if (phase == progress.lastPhase && percent == progress.lastPercent) {
        return;
    }
    progress.lastPhase = phase;
    progress.lastPercent = percent;
    progress.report(phase, done, total);
}

}  // namespace

CStationRunner::CStationRunner(StationObserver& observer, batch::FormatParamsBuilder buildParams,
                               platform::Platform platform)
    : observer_(observer),
      buildParams_(std::move(buildParams)),
      platform_(platform),
      loader_(platform) {}

CStationRunner::~CStationRunner() {
    Stop();
    Wait();
}

template <typename Fn>
void CStationRunner::Present(Fn&& fn) {
    std::lock_guard lock(observerMutex_);
    fn(observer_);
}

StationStartResult CStationRunner::Start(const StationOperations& operations,
                                         const StationOptions& options) {
    {
        std::lock_guard lock(mutex_);
        if (!ended_) {
            return StationStartResult::RunActive;
        }
    }
    monitor_.reset();  // the last run's monitor has ended: joined here
    if (!operations.pkiInitialize && !operations.updateCdrom) {
        return StationStartResult::NoOperation;
    }
    const std::optional<FormatParams> params =
        buildParams_(operations.pkiInitialize, operations.updateCdrom);
    if (!params) {
        return StationStartResult::SettingsInvalid;
    }
    // The last run's records went with its threads, which are gone now. This run's are
    // kept only once it has started: a refused start closes them again at once.
    recorder_.reset();
    std::unique_ptr<batch::RunRecorder> recorder;
    if (openRecorder_) {
        recorder = openRecorder_(operations);
        if (recorder == nullptr) {
            return StationStartResult::RecordsUnavailable;
        }
    }
    loader_.SetFileName(batch::kEngineFileName);
    if (!loader_.Load()) {
        return StationStartResult::EngineUnavailable;
    }
    const KovStationFunctionList* table = loader_.GetStationTable();
    if (!KOV_STATION_HAS(table, OpenStation) || !KOV_STATION_HAS(table, CloseStation) ||
        !KOV_STATION_HAS(table, WaitStationEvent) || !KOV_STATION_HAS(table, FormatStationToken) ||
        !KOV_STATION_HAS(table, ReadTokenInformation)) {
        return StationStartResult::NoStationTable;
    }
    KovStation* station = nullptr;
    switch (table->OpenStation(&station)) {
        case KOV_STATION_OK:
            break;
        case KOV_STATION_NO_MONITOR:
            return StationStartResult::NoMonitor;
        default:
            return StationStartResult::EngineUnavailable;
    }
    table_ = table;
    station_ = station;
    recorder_ = std::move(recorder);
    operations_ = operations;
    options_ = options;
    options_.jobs = std::clamp(options.jobs, 1, kMaxJobs);
    params_ = *params;
    {
        std::lock_guard lock(mutex_);
        stopping_ = false;
        ended_ = false;
        counts_ = {};
        jobsInUse_ = 0;
        started_ = 0;
        dealtWith_ = 0;
        recordFailed_ = false;
        nextSlot_ = 1;
        provisioned_.clear();
    }
    Present([&](StationObserver& o) { o.OnRunStarted(operations_); });
    monitor_ = platform_.host.StartThread([this] { MonitorMain(); });
    if (monitor_ == nullptr) {
        table_->CloseStation(station_);
        station_ = nullptr;
        recorder_.reset();
        Present([](StationObserver& o) { o.OnRunEnded(StationEnd::Stopped); });
        std::lock_guard lock(mutex_);
        ended_ = true;
        return StationStartResult::ThreadFailed;
    }
    return StationStartResult::Started;
}

void CStationRunner::Stop() {
    std::lock_guard lock(mutex_);
    if (!ended_) {
        stopping_ = true;
        changed_.notify_all();
    }
}

void CStationRunner::Wait() {
    monitor_.reset();
}

bool CStationRunner::Running() const {
    std::lock_guard lock(mutex_);
    return !ended_;
}

StationCounts CStationRunner::Counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
}

std::vector<StationSlot> CStationRunner::Slots() const {
    std::lock_guard lock(mutex_);
    std::vector<StationSlot> slots;
    for (const auto& slot : slots_) {
        if (!slot->removed) {
            slots.push_back(slot->view);
        }
    }
    return slots;
}

void CStationRunner::Report(Slot& slot, SlotState state) {
    std::lock_guard present(observerMutex_);
    StationSlot view;
    {
        std::lock_guard lock(mutex_);
        slot.view.state = state;
        view = slot.view;
    }
    observer_.OnSlotChanged(view);
}

// --- monitor thread ---------------------------------------------------------------------

void CStationRunner::MonitorMain() {
    StationEnd reason = StationEnd::Stopped;
    bool stopReported = false;
    bool watching = true;
    for (;;) {
        bool stopping = false;
        bool slotsWorking = false;
        {
            std::lock_guard lock(mutex_);
            stopping = stopping_;
            slotsWorking = std::any_of(slots_.begin(), slots_.end(),
                                       [](const auto& slot) { return !slot->done; });
        }
        if (stopping && !stopReported) {
            stopReported = true;
            Present([](StationObserver& o) { o.OnStopRequested(); });
        }
        if (stopping && !slotsWorking) {
            break;
        }
        if (watching) {
            KovStationEvent event{};
            event.size = sizeof(event);
            event.token.size = sizeof(event.token);
            switch (table_->WaitStationEvent(station_, kEventPollMs, &event)) {
                case KOV_STATION_OK:
                    if (event.kind == TOKEN_EVENT_ARRIVAL && !stopping) {
                        OnArrival(event.token);
                    } else if (event.kind == TOKEN_EVENT_REMOVAL) {
                        OnRemoval(event.token.id);
                    }
                    break;
                case KOV_STATION_TIMED_OUT:
                    break;
                default:
                    // The bus no longer reports arrivals and removals: the run ends once
                    // the formats going on have ended.
                    watching = false;
                    reason = StationEnd::MonitorFailed;
                    Stop();
                    break;
            }
        } else {
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, std::chrono::milliseconds(kEventPollMs));
        }
        ReapRemovedSlots();
    }
    table_->CloseStation(station_);
    station_ = nullptr;
    ReportUnfinishedSlotsStopped();
    if (reason == StationEnd::Stopped) {
        std::lock_guard lock(mutex_);
        reason = recordFailed_ ? StationEnd::RecordNotStored : reason;
    }
    std::list<std::unique_ptr<Slot>> slots;
    {
        std::lock_guard lock(mutex_);
        slots.swap(slots_);
    }
    slots.clear();  // every slot thread is done: joined here, outside the locks
    {
        // Before the last fact: an observer that starts the next run on hearing it finds
        // this one ended (Start joins this thread first).
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    Present([reason](StationObserver& o) { o.OnRunEnded(reason); });
}

void CStationRunner::ReportUnfinishedSlotsStopped() {
    std::lock_guard present(observerMutex_);
    std::vector<StationSlot> unfinished;
    {
        std::lock_guard lock(mutex_);
        for (const auto& slot : slots_) {
            if (!slot->removed && !IsFinal(slot->view.state)) {
                slot->view.state = SlotState::Stopped;
                unfinished.push_back(slot->view);
            }
        }
    }
    for (const StationSlot& view : unfinished) {
        observer_.OnSlotChanged(view);
    }
}

void CStationRunner::OnArrival(const KovTokenRef& token) {
    std::lock_guard present(observerMutex_);
    std::unique_lock lock(mutex_);
    const std::string id = token.id;
    // An arrival of a token that is attached already (the first listing and a
    // notification may both report it) changes nothing.
    if (std::any_of(slots_.begin(), slots_.end(),
                    [&](const auto& slot) { return !slot->removed && slot->view.id == id; })) {
        return;
    }
    auto slot = std::make_unique<Slot>();
    slot->view.number = nextSlot_++;
    slot->view.id = id;
    slot->view.name = token.name;
    Slot& added = *slot;
    slots_.push_back(std::move(slot));
    StationSlot view = added.view;
    lock.unlock();
    observer_.OnSlotChanged(view);
    lock.lock();
    added.thread = platform_.host.StartThread([this, &added] { SlotMain(added); });
    if (added.thread == nullptr) {
        added.view.state = SlotState::Stopped;
        added.done = true;
        view = added.view;
        lock.unlock();
        observer_.OnSlotChanged(view);
    }
}

void CStationRunner::OnRemoval(const std::string& id) {
    std::lock_guard present(observerMutex_);
    std::unique_lock lock(mutex_);
    const auto found = std::find_if(slots_.begin(), slots_.end(), [&](const auto& slot) {
        return !slot->removed && slot->view.id == id;
    });
    if (found == slots_.end()) {
        return;
    }
    Slot& slot = **found;
    slot.removed = true;
    changed_.notify_all();
    // A slot thread still at work reports the removal itself when it ends, after its
    // last fact.
    if (slot.done) {
        slot.view.state = SlotState::Removed;
        const StationSlot view = slot.view;
        lock.unlock();
        observer_.OnSlotChanged(view);
    }
}

void CStationRunner::ReapRemovedSlots() {
    std::list<std::unique_ptr<Slot>> reaped;
    {
        std::lock_guard lock(mutex_);
        for (auto it = slots_.begin(); it != slots_.end();) {
            const auto next = std::next(it);
            if ((*it)->removed && (*it)->done) {
                reaped.splice(reaped.end(), slots_, it);
            }
            it = next;
        }
    }
    // Joined outside the locks: a slot thread may still be returning from its last call.
}

// --- slot thread ------------------------------------------------------------------------

bool CStationRunner::Removed(const Slot& slot) const {
    std::lock_guard lock(mutex_);
    return slot.removed;
}

bool CStationRunner::Abandoned(const Slot& slot) const {
    std::lock_guard lock(mutex_);
    return slot.removed || stopping_;
}

bool CStationRunner::Pause(Slot& slot, uint32_t ms) {
    platform_.host.Sleep(ms);
    return !Abandoned(slot);
}

void CStationRunner::SlotMain(Slot& slot) {
    std::optional<SlotState> last = Work(slot);
    std::lock_guard present(observerMutex_);
    std::unique_lock lock(mutex_);
    slot.done = true;
    if (slot.removed) {
        last = SlotState::Removed;
    } else if (!last && stopping_) {
        last = SlotState::Stopped;
    } else {
        // A finished slot stays as its last fact showed it until the token is removed; one
        // that gave up because the engine saw the token leave waits for that removal.
        return;
    }
    slot.view.state = *last;
    const StationSlot view = slot.view;
    lock.unlock();
    observer_.OnSlotChanged(view);
}

std::optional<SlotState> CStationRunner::Work(Slot& slot) {
    Report(slot, SlotState::Settling);
    if (!Pause(slot, batch::kSettlePauseMs)) {
        return std::nullopt;
    }
    for (;;) {
        // The job first: the serial is read and looked up just before the format, so that
        // a wait in the queue cannot make the answer stale (another station's success
        // recorded meanwhile).
        if (!AcquireJob(slot)) {
            return std::nullopt;
        }
        if (ReadInformation(slot) == InformationRead::Busy) {
            ReleaseJob(false);
            Report(slot, SlotState::Busy);
            if (!Pause(slot, batch::kRetryPauseMs)) {
                return std::nullopt;
            }
            continue;
        }
        if (SkipAsProvisioned(slot)) {
            std::lock_guard present(observerMutex_);
            StationSlot view;
            StationCounts counts;
            {
                std::lock_guard lock(mutex_);
                slot.view.state = SlotState::AlreadyProvisioned;
                ++counts_.total;
                ++counts_.skipped;
                view = slot.view;
                counts = counts_;
                CountTowardLimitLocked();
            }
            ReleaseJob(true);
            observer_.OnSlotChanged(view);
            observer_.OnCountsChanged(counts);
            return SlotState::AlreadyProvisioned;
        }
        const FormatOutcome outcome = Format(slot);
        if (outcome.status == KOV_STATION_NO_TOKEN && !StillAttached(slot)) {
            // Taken out before its format began: no result; its removal follows.
            ReleaseJob(false);
            return std::nullopt;
        }
        if (outcome.result) {
            ReleaseJob(true);
            return FinishWithResult(slot, *outcome.result);
        }
        if (outcome.status == KOV_STATION_CLAIMED) {
            {
                std::lock_guard lock(mutex_);
                CountTowardLimitLocked();
            }
            ReleaseJob(true);
            Report(slot, SlotState::Claimed);
            return SlotState::Claimed;
        }
        ReleaseJob(false);
        if (outcome.status != KOV_STATION_BUSY) {
            return std::nullopt;  // the station is closing
        }
        Report(slot, SlotState::Busy);
        if (!Pause(slot, batch::kRetryPauseMs)) {
            return std::nullopt;
        }
    }
}

CStationRunner::InformationRead CStationRunner::ReadInformation(Slot& slot) {
    const batch::InfoQueryResult read = batch::ReadTokenInformation(table_, slot.view.id);
    if (read.status == batch::InfoStatus::Busy) {
        return InformationRead::Busy;
    }
    std::lock_guard lock(mutex_);
    if (read.status != batch::InfoStatus::Success) {
        // A token never initialised has no information file; one that cannot be opened
        // fails its format, which says so. Either way no serial is known, also not the
        // one read before a format.
        slot.view.serial.reset();
        slot.view.cosVersion.reset();
        return InformationRead::Unreadable;
    }
    slot.view.serial = read.info.serialNumber.empty()
                           ? std::nullopt
                           : std::optional<std::string>(read.info.serialNumber);
    slot.view.cosVersion = read.info.cosVersion;
    return InformationRead::Read;
}

bool CStationRunner::StillAttached(const Slot& slot) const {
    if (!KOV_STATION_HAS(table_, ListStationTokens)) {
        return true;
    }
    uint32_t count = 0;
    if (table_->ListStationTokens(station_, nullptr, &count) != KOV_STATION_OK && count == 0) {
        return true;  // cannot say: taken as attached, so the answer counts as its failure
    }
    // The list may grow between the two calls: asked again with room to spare.
    std::vector<KovTokenRef> tokens(count + kMaxJobs);
    for (KovTokenRef& token : tokens) {
        token.size = sizeof(token);
    }
    count = static_cast<uint32_t>(tokens.size());
    if (table_->ListStationTokens(station_, tokens.data(), &count) != KOV_STATION_OK) {
        return true;
    }
    return std::any_of(tokens.begin(), tokens.begin() + count,
                       [&](const KovTokenRef& token) { return slot.view.id == token.id; });
}

bool CStationRunner::SkipAsProvisioned(Slot& slot) {
    std::optional<std::string> serial;
    {
        std::lock_guard lock(mutex_);
        serial = slot.view.serial;
        if (!serial) {
            return false;  // never initialised: nothing to look up
        }
        slot.view.provisionedThisRun = provisioned_.contains(*serial);
    }
    if (recorder_ == nullptr) {
        std::lock_guard lock(mutex_);
        return slot.view.provisionedThisRun;
    }
    // Outside the runner's lock: the lookup may take its bounded time.
    std::lock_guard records(recorderMutex_);
    std::optional<batch::PriorProvisioning> previously = recorder_->PriorSuccess(*serial);
    std::lock_guard lock(mutex_);
    slot.view.previously = std::move(previously);
    return (slot.view.provisionedThisRun || slot.view.previously) && recorder_->SkipsProvisioned();
}

bool CStationRunner::AcquireJob(Slot& slot) {
    std::unique_lock lock(mutex_);
    const auto free = [this] {
        return jobsInUse_ < options_.jobs &&
               (options_.resultLimit == 0 || started_ < options_.resultLimit);
    };
    if (!free() && !slot.removed && !stopping_) {
        lock.unlock();
        Report(slot, SlotState::Queued);
        lock.lock();
        changed_.wait(lock, [&] { return free() || slot.removed || stopping_; });
    }
    if (slot.removed || stopping_) {
        return false;
    }
    ++jobsInUse_;
    ++started_;
    return true;
}

void CStationRunner::CountTowardLimitLocked() {
    ++dealtWith_;
    if (options_.resultLimit > 0 && dealtWith_ >= options_.resultLimit) {
        stopping_ = true;
        changed_.notify_all();
    }
}

void CStationRunner::ReleaseJob(bool dealtWith) {
    std::lock_guard lock(mutex_);
    --jobsInUse_;
    if (!dealtWith) {
        --started_;  // nothing came of it: the budget is free again
    }
    changed_.notify_all();
}

CStationRunner::FormatOutcome CStationRunner::Format(Slot& slot) {
    {
        std::lock_guard lock(mutex_);
        slot.view.phase = 0;
        slot.view.done = 0;
        slot.view.total = 0;
    }
    Report(slot, SlotState::Formatting);
    ProgressContext progress;
    progress.report = [this, &slot](uint32_t phase, uint64_t done, uint64_t total) {
        {
            std::lock_guard lock(mutex_);
            slot.view.phase = phase;
            slot.view.done = done;
            slot.view.total = total;
        }
        Report(slot, SlotState::Formatting);
    };
    const auto started = std::chrono::steady_clock::now();
    int formatResult = Failed;
    const int status = table_->FormatStationToken(station_, slot.view.id.c_str(), &params_,
                                                  OnEngineProgress, &progress, &formatResult);
    const int64_t durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - started)
                                   .count();
    switch (status) {
        case KOV_STATION_OK:
            break;
        case KOV_STATION_BUSY:
        case KOV_STATION_CLAIMED:
        case KOV_STATION_CLOSED:
            return {status, std::nullopt};
        default:
            // The token could not be opened or the call was refused: its failure.
            formatResult = Failed;
            break;
    }
    std::lock_guard lock(mutex_);
    slot.view.durationMs = durationMs;
    return {status, formatResult};
}

SlotState CStationRunner::FinishWithResult(Slot& slot, int result) {
    const batch::ResultJudgement judgement = batch::JudgeResult(result);
    batch::FormatOutcome outcome;
    outcome.result = result;
    outcome.timeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    {
        std::lock_guard lock(mutex_);
        outcome.token = {slot.view.name, slot.view.id, slot.view.serial, slot.view.cosVersion,
                         slot.view.previously};
        outcome.durationMs = slot.view.durationMs;
    }
    // The PKI initialisation has just written the token's serial and COS version: the
    // record and the "already provisioned" checks need the new serial, never the one read
    // before the format. Another program holding the token is waited for a little (also
    // when the run is stopping); a serial that cannot be read is recorded as unknown.
    if (judgement == batch::ResultJudgement::Success && operations_.pkiInitialize) {
        int tries = 0;
        while (ReadInformation(slot) == InformationRead::Busy) {
            if (++tries == batch::kReadBackTries || Removed(slot)) {
                std::lock_guard lock(mutex_);
                slot.view.serial.reset();
                slot.view.cosVersion.reset();
                break;
            }
            platform_.host.Sleep(batch::kRetryPauseMs);
        }
    }
    {
        std::lock_guard lock(mutex_);
        outcome.serial = slot.view.serial;
        outcome.cosVersion = slot.view.cosVersion;
    }
    std::string recordError;
    bool recorded = true;
    if (recorder_ != nullptr) {
        std::lock_guard records(recorderMutex_);
        recorded = recorder_->Record(outcome, &recordError);
    }

    std::lock_guard present(observerMutex_);
    StationSlot view;
    StationCounts counts;
    {
        std::lock_guard lock(mutex_);
        slot.view.result = result;
        slot.view.state =
            judgement == batch::ResultJudgement::Success ? SlotState::Succeeded : SlotState::Failed;
        if (judgement == batch::ResultJudgement::Success && slot.view.serial) {
            provisioned_.insert(*slot.view.serial);
        }
        if (judgement != batch::ResultJudgement::Uncounted) {
            ++counts_.total;
            ++(judgement == batch::ResultJudgement::Success ? counts_.success : counts_.failure);
        }
        counts = counts_;
        view = slot.view;
        CountTowardLimitLocked();
        // A record that cannot be stored ends the run, as it ends a batch.
        recordFailed_ = recordFailed_ || !recorded;
        if (!recorded) {
            stopping_ = true;
            changed_.notify_all();
        }
    }
    observer_.OnSlotChanged(view);
    observer_.OnTokenResult(view, outcome);
    if (judgement != batch::ResultJudgement::Uncounted) {
        observer_.OnCountsChanged(counts);
    }
    if (!recorded) {
        observer_.OnRecordNotStored(recordError);
    }
    return view.state;
}

}  // namespace kov::station
