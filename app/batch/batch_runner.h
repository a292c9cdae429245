// The batch run without any user interface: Start and Stop, the page's show/hide effects
// on the run, and the worker thread that opens the present token, formats it through the
// engine's table, shows and counts the result and, in auto-batch mode, waits for the next
// insertion and formats the token that arrived (the engine's current device after the
// arrival; OpenFirstDevice only at the start of a run). What happens is reported to a
// BatchObserver as facts; how they are shown is the observer's business. With a
// RunRecorder (SetRecorderOpener) the worker reads a token's serial before formatting it,
// looks it up in the provisioning records (skipping a token already provisioned, or
// formatting it again, as the records' setting says) and stores one record per result.
//
// Threads: the handlers, StopWorker and WorkerRunning are called on one thread, the GUI
// thread (kovctl: its main thread). The worker thread calls the engine's blocking
// functions. They share three flags (auto-batch, stop request, destroying) as atomics;
// the worker never waits for the GUI thread except for the answer to a modal error
// message. AcknowledgeMessage, Counts, AutoBatch, SetAutoBatch and OnPageHidden may be
// called from any thread, also from inside an observer call; nothing else may be called
// from inside an observer call. See docs/batch.md.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "batch_observer.h"
#include "engine_loader.h"
#include "kovinit.h"
#include "platform.h"
#include "run_recorder.h"
#include "tool_settings.h"

namespace kov::batch {

// The options of one run, as the page's three check boxes hold them.
struct BatchOptions {
    bool autoBatch = false;      // keep waiting for further tokens after each one
    bool updateCdrom = false;    // rewrite the token's CD-ROM image
    bool pkiInitialize = false;  // initialise the token for PKI use
};

// Builds the engine's parameter block from the tool settings for a run with these two
// operation flags; nullopt when a setting does not fit its field (nothing is cut). The
// front ends bind it to their settings (kov::config::BuildFormatParams). Called on the
// GUI thread only, once per Start.
using FormatParamsBuilder =
    std::function<std::optional<FormatParams>(bool pkiInitialize, bool updateCdrom)>;

// The builder over a front end's tool settings: kov::config::BuildFormatParams of the
// values settings holds when Start is pressed. settings must outlive the runner.
FormatParamsBuilder ParamsFromToolSettings(const config::ToolSettings& settings);

// Why OnStart did not start a run (Started when it did).
enum class StartResult {
    Started,
    NoOperation,         // neither PKI initialisation nor CD-ROM update chosen: nothing done
    WorkerBusy,          // the last run's worker is still inside FormatToken
    SettingsInvalid,     // the builder refused the settings (the page shows message 126)
    EngineUnavailable,   // library missing, export missing or unusable
    InitializeFailed,    // the engine's Initialize returned 0
    ThreadFailed,        // no worker thread could be started (the engine was finalised)
    RecordsUnavailable,  // the recorder opener gave no recorder: nothing was started
};

// Pauses of the run (taken through the platform's Sleep).
inline constexpr uint32_t kRetryPauseMs = 500;    // after an empty event, a removal, a busy open
inline constexpr uint32_t kSettlePauseMs = 2000;  // after an arrival, before opening
inline constexpr uint32_t kStopPollMs = 100;      // StopWorker's poll interval
inline constexpr int kStopPolls = 50;             // StopWorker's bound
// Reads of the serial a PKI initialisation wrote while another program holds the token,
// kRetryPauseMs apart (the batch runner's and the station runner's).
inline constexpr int kReadBackTries = 10;
inline constexpr uint32_t kUnloadPauseMs = 1000;  // OnDestroy: before the library is freed

class CBatchRunner {
  public:
    CBatchRunner(BatchObserver& observer, FormatParamsBuilder buildParams,
                 platform::Platform platform = platform::ActivePlatform());
    // Ends the run for good: like OnDestroy, but waits without bound for a worker that
    // is still inside FormatToken (a thread is never left behind), then finalises the
    // engine if that is still owed. The engine library is freed with the loader.
    ~CBatchRunner();

    CBatchRunner(const CBatchRunner&) = delete;
    CBatchRunner& operator=(const CBatchRunner&) = delete;

    // --- handlers (GUI thread) --------------------------------------------------------
    // How each run opens its provisioning records (nullptr, the default: a run keeps no
    // records and checks no serial). Takes effect at the next OnStart.
    void SetRecorderOpener(RecorderOpener opener) { openRecorder_ = std::move(opener); }
    // Start pressed with the check boxes' options. The auto-batch flag takes the box's
    // value first. Then, when at least one operation is chosen: StopWorker, build the
    // parameter block, open the run's records (with an opener set), SetFileName(
    // kEngineFileName) and Load, Initialize, OnRunStarted and start the worker. Blocks for
    // StopWorker (up to 50 polls), the records' opening and the engine's Initialize.
    StartResult OnStart(const BatchOptions& options);
    // Stop pressed: clears the auto-batch flag and reports OnStopped. A running operation is not
    // interrupted; a waiting worker ends after the next device event.
    void OnStop();
    // The page was shown: counts back to 0 (OnCountsReset).
    // The page then reads its settings and passes the auto-batch box with SetAutoBatch.
    void OnPageShown();
    // The page was hidden: the auto-batch flag is cleared (the run ends after its
    // current step).
    void OnPageHidden();
    // The auto-batch check box as taken from the page (also while a run waits: a set
    // flag keeps a waiting worker going).
    void SetAutoBatch(bool autoBatch);
    // The page is going away: no observer call after this returns; the auto-batch flag
    // is cleared, the worker stopped, and after a pause of 1000 ms the engine library is
    // freed, unless the worker is still inside FormatToken (then the destructor finishes
    // the job).
    void OnDestroy();

    // Stops the last run's worker. Sets the stop request; finalises the engine (which
    // wakes a WaitDeviceChange), but never while the worker is inside FormatToken or
    // OpenFirstDevice or checks a token's serial; then polls up to 50 times, 100 ms apart,
    // for the worker to end. true when no worker is left (it was joined and forgotten, the
    // engine finalised); false when the worker is still running, which happens when it
    // stays inside FormatToken throughout (it remains the runner's worker).
    bool StopWorker();

    // true while a worker exists that has not ended (GUI thread).
    bool WorkerRunning() const;

    // --- any thread -------------------------------------------------------------------
    // The failure reported by BatchObserver::OnFailureAwaitingAcknowledgement was seen.
    void AcknowledgeMessage();
    // The statistics of the current showing of the page.
    BatchCounts Counts() const;
    bool AutoBatch() const { return autoBatch_.load(); }

  private:
    // Sets the destroying flag (no observer call after it), releases a pending message
    // wait and clears the auto-batch flag.
    void BeginDestroy();

    // Worker thread.
    void WorkerMain();
    void RunOnPresentToken();
    void WaitAndRunNext();
    void FormatCurrentToken();
    FormattedToken CurrentToken() const;
    // Sets *serial and *cosVersion from the token's information file, waiting up to
    // kReadBackTries pauses for another program that holds the token (none once a stop
    // was asked for); nullopt when the
    // file cannot be read (never what they held before: after a PKI initialisation that
    // would be the old serial).
    void ReadSerial(const std::string& tokenId, std::optional<std::string>* serial,
                    std::optional<std::string>* cosVersion) const;
    void Judge(int result);
    void AwaitAcknowledgement(int result);
    int OpenFirstDeviceUnlessStopping();

    // Runs fn(observer) unless the runner is being destroyed; serialises all observer
    // calls.
    template <typename Fn>
    void Present(Fn&& fn);
    enum class Judged { Success, Failure, Skipped };
    void Count(Judged judged);

    BatchObserver& observer_;
    FormatParamsBuilder buildParams_;
    platform::Platform platform_;
    CEngineLoader loader_;
    InitFunctionList* table_ = nullptr;

    // The run's snapshot, written on the GUI thread before the worker starts.
    BatchOperations operations_;
    FormatParams params_{};
    RecorderOpener openRecorder_;
    // The run's records (nullptr without an opener); replaced by OnStart only once the
    // last worker is gone, used by the worker only.
    std::unique_ptr<RunRecorder> recorder_;
    // GUI thread only: an Initialize that still needs its Finalize.
    bool finalizeOwed_ = false;

    // The three flags the GUI thread and the worker share.
    std::atomic<bool> autoBatch_{false};
    std::atomic<bool> stopRequest_{false};
    std::atomic<bool> destroying_{false};
    // Set while the worker is blocked in WaitDeviceChange, so StopWorker can wake it
    // again if its first Finalize came before the wait began.
    std::atomic<bool> waitingForDevice_{false};

    // Held by the worker across OpenFirstDevice and FormatToken (with the stop check
    // before them); StopWorker only tries it, so Finalize never overlaps those calls and
    // the GUI thread never blocks on the worker.
    std::mutex engineMutex_;
    // Serialises observer calls.
    std::mutex observerMutex_;
    // Guards counts_ (taken inside observerMutex_ when both are needed).
    mutable std::mutex countsMutex_;
    BatchCounts counts_;
    // The pending modal message.
    std::mutex messageMutex_;
    std::condition_variable messageAnswered_;
    bool messagePending_ = false;

    // Last member: destroyed (joined) first.
    std::unique_ptr<platform::PlatformThread> worker_;
};

}  // namespace kov::batch
