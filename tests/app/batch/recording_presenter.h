// An observer for tests: the runner's facts go through the batch page's policy to a view
// that records every call as a line of text ("status 123 black", "counts 1/1/0",
// "message 1050", ...), so the log shows what the page would show; the facts the page does
// not show on widgets are recorded after the policy's calls ("event 2", "format started",
// "result 1", "ended"). The test can wait for a line in real time.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "batch_page_policy.h"
#include "batch_runner.h"

namespace kov::batch {

inline const char* ColourName(StatusColour colour) {
    switch (colour) {
        case StatusColour::Black:
            return "black";
        case StatusColour::Red:
            return "red";
        default:
            return "unchanged";
    }
}

class RecordingPresenter : public BatchObserver, public BatchPageView {
  public:
    // --- BatchPageView: the page's widgets ---
    void ShowStatus(int id, StatusColour colour) override {
        Record("status " + std::to_string(id) + " " + ColourName(colour));
    }
    void ShowStatusWith(int id, StatusColour colour,
                        const std::vector<std::string>& arguments) override {
        std::string line = "status " + std::to_string(id) + " " + ColourName(colour);
        for (const std::string& argument : arguments) {
            line += " " + argument;
        }
        Record(line);
    }
    void ShowCounts(const BatchCounts& c) override {
        Record("counts " + std::to_string(c.total) + "/" + std::to_string(c.success) + "/" +
               std::to_string(c.failure) + (c.skipped > 0 ? "/" + std::to_string(c.skipped) : ""));
    }
    void SetProgressRange(int maximum, int step) override {
        Record("range " + std::to_string(maximum) + "/" + std::to_string(step));
    }
    void SetProgressPosition(int position) override { Record("pos " + std::to_string(position)); }
    void StartOperationTimer() override { Record("timer start"); }
    void StopOperationTimer() override { Record("timer stop"); }
    void SetOptionsEnabled(bool on) override { Record(on ? "options on" : "options off"); }
    void SetStopEnabled(bool on) override { Record(on ? "stop on" : "stop off"); }
    void RaiseErrorMessage(int id) override {
        Record("message " + std::to_string(id));
        if (autoAcknowledge) {
            runner->AcknowledgeMessage();
        }
    }

    // --- BatchObserver: each fact through the page's policy, then recorded if the page
    // shows nothing of its own for it ---
    void OnCountsReset() override { policy_.OnCountsReset(); }
    void OnRunStarted(const BatchOperations& operations) override {
        policy_.OnRunStarted(operations);
    }
    void OnRunNotStarted() override { policy_.OnRunNotStarted(); }
    void OnStopped() override { policy_.OnStopped(); }
    void OnTokenWork(bool busy) override { policy_.OnTokenWork(busy); }
    void OnDeviceEvent(int kind) override {
        policy_.OnDeviceEvent(kind);
        Record("event " + std::to_string(kind));
    }
    void OnTokenArrived() override { policy_.OnTokenArrived(); }
    void OnTokenRemoved() override { policy_.OnTokenRemoved(); }
    void OnTokenSkipped(const FormattedToken& token) override {
        policy_.OnTokenSkipped(token);
        Record("skipped");
        std::lock_guard lock(tokensMutex_);
        tokens_.push_back(token);
    }
    void OnFormatStarted(const FormattedToken& token, const BatchOperations& operations) override {
        policy_.OnFormatStarted(token, operations);
        Record("format started");
        {
            std::lock_guard lock(tokensMutex_);
            tokens_.push_back(token);
        }
    }
    // The tokens OnFormatStarted and OnTokenSkipped named, in order.
    std::vector<FormattedToken> Tokens() const {
        std::lock_guard lock(tokensMutex_);
        return tokens_;
    }
    void OnFormatResult(const FormatOutcome& outcome) override {
        policy_.OnFormatResult(outcome);
        {
            std::lock_guard lock(tokensMutex_);
            outcomes_.push_back(outcome);
        }
        Record("result " + std::to_string(outcome.result));
    }
    // The outcomes OnFormatResult reported, in order.
    std::vector<FormatOutcome> Outcomes() const {
        std::lock_guard lock(tokensMutex_);
        return outcomes_;
    }
    void OnTokenSucceeded(const BatchOperations& operations) override {
        policy_.OnTokenSucceeded(operations);
    }
    void OnFailureAwaitingAcknowledgement(int result) override {
        policy_.OnFailureAwaitingAcknowledgement(result);
    }
    void OnFailureAcknowledged() override { policy_.OnFailureAcknowledged(); }
    void OnCountsChanged(const BatchCounts& counts) override { policy_.OnCountsChanged(counts); }
    void OnRecordNotStored(const std::string& error) override {
        policy_.OnRecordNotStored(error);
        Record("record not stored");
    }
    void OnRunEnded() override {
        policy_.OnRunEnded();
        Record("ended");
    }

    // Forgets everything recorded so far (before the next run of a test).
    void Clear() {
        {
            std::lock_guard lock(tokensMutex_);
            tokens_.clear();
            outcomes_.clear();
        }
        std::lock_guard lock(mutex_);
        log_.clear();
    }
    std::vector<std::string> Log() {
        std::lock_guard lock(mutex_);
        return log_;
    }
    bool Contains(const std::string& line) {
        std::lock_guard lock(mutex_);
        return std::find(log_.begin(), log_.end(), line) != log_.end();
    }
    int CountOf(const std::string& line) {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count(log_.begin(), log_.end(), line));
    }
    // Real-time wait for a line to appear (count times); false after the timeout.
    bool WaitFor(const std::string& line, int count = 1,
                 std::chrono::seconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(
            lock, timeout, [&] { return std::count(log_.begin(), log_.end(), line) >= count; });
    }

    CBatchRunner* runner = nullptr;
    bool autoAcknowledge = true;
    bool keepLog = true;

  private:
    BatchPagePolicy policy_{*this};
    void Record(std::string line) {
        std::lock_guard lock(mutex_);
        if (keepLog || line == "ended") {
            log_.push_back(std::move(line));
        }
        changed_.notify_all();
    }
    std::mutex mutex_;
    mutable std::mutex tokensMutex_;
    std::vector<FormattedToken> tokens_;
    std::vector<FormatOutcome> outcomes_;
    std::condition_variable changed_;
    std::vector<std::string> log_;
};

}  // namespace kov::batch
