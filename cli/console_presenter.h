// kovctl format's observer of the batch run: it prints what the runner reports as lines
// (or JSON objects, one per event), draws its own progress bar while a token is formatted
// on a terminal, and writes the provisioning log (the runner stores the records). See
// docs/cli.md.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <thread>

#include "batch_observer.h"
#include "batch_runner.h"
#include "provisioning_log.h"
#include "result_writer.h"

namespace kov::cli {

struct ConsoleOptions {
    bool json = false;         // one JSON object per event instead of lines
    bool quiet = false;        // the summary (and errors) only
    bool progressBar = false;  // draw the bar (stdout is a terminal, human output)
    bool pkiInitialize = false;
    bool updateCdrom = false;
    int count = 0;  // stop the auto batch after this many tokens; 0: no limit
};

class CConsolePresenter final : public batch::BatchObserver {
  public:
    // out receives events, err errors; log may be null.
    CConsolePresenter(const ConsoleOptions& options, std::ostream& out, std::ostream& err,
                      ProvisioningLog* log);
    ~CConsolePresenter() override;

    // The runner this presenter answers (error messages are acknowledged at once, the
    // count limit clears its auto-batch flag). Set before the run starts.
    void Attach(batch::CBatchRunner& runner) { runner_ = &runner; }

    // Any thread: true once the worker has ended its run.
    bool RunEnded() const { return runEnded_.load(); }
    RunTally Tally() const;

    // Main thread, after the worker has ended: one line (or object) with the counts.
    void PrintSummary(const batch::BatchCounts& counts, bool interrupted);
    // A line for the operator (human output only, not with --quiet).
    void Note(const std::string& text);

    // --- BatchObserver (called by the runner, serialised) ------------------------------
    void OnCountsReset() override {}
    void OnRunStarted(const batch::BatchOperations&) override {}
    void OnRunNotStarted() override {}
    void OnStopped() override {}
    void OnTokenWork(bool busy) override;
    void OnDeviceEvent(int kind) override;
    void OnTokenArrived() override {}
    void OnTokenRemoved() override;
    void OnTokenSkipped(const batch::FormattedToken& token) override;
    void OnFormatStarted(const batch::FormattedToken& token,
                         const batch::BatchOperations& operations) override;
    void OnFormatResult(const batch::FormatOutcome& outcome) override;
    void OnTokenSucceeded(const batch::BatchOperations& operations) override;
    void OnFailureAwaitingAcknowledgement(int result) override;
    void OnFailureAcknowledged() override;
    void OnCountsChanged(const batch::BatchCounts&) override {}
    void OnRecordNotStored(const std::string& error) override;
    void OnRunEnded() override;

  private:
    // Writes one line of human output or one JSON object, clearing the bar first.
    void Emit(const std::string& humanLine, const nlohmann::json& event);
    void DrawBarLocked();
    void ClearBarLocked();
    void TimerMain();
    // The bar for one token: drawn from 0, advanced by step every tick, until StopBar
    // (which clears it). Only with options.progressBar.
    void StartBar(int maximum, int step);
    void StopBar();
    // A prompt line for the operator (human output only).
    void Prompt(const char* text);
    // An error line on standard error, clearing the bar first.
    void Error(const std::string& text);
    // One more token handled, update applied to the tally under its lock; at the --count
    // limit the runner's auto-batch flag is cleared.
    void CountProcessed(const std::function<void(RunTally&)>& update);

    ConsoleOptions options_;
    std::ostream& out_;
    std::ostream& err_;
    ProvisioningLog* log_;
    batch::CBatchRunner* runner_ = nullptr;
    const std::string host_;

    // Worker thread (presenter calls are serialised by the runner).
    bool waitingShown_ = false;
    bool monitorErrorShown_ = false;

    std::atomic<bool> runEnded_{false};
    mutable std::mutex tallyMutex_;
    RunTally tally_;

    // The progress bar: position and range shared with the timer thread.
    std::mutex outMutex_;  // guards output and the bar fields
    int barMaximum_ = 0;
    int barStep_ = 0;
    int barPosition_ = 0;
    bool barVisible_ = false;
    bool timerRunning_ = false;  // the bar is live (the timer_ object is the worker's)
    std::condition_variable timerWake_;
    bool timerStop_ = false;
    std::thread timer_;
};

}  // namespace kov::cli
