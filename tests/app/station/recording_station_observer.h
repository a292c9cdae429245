// An observer for station tests: every fact goes through the station page's policy to a
// view that records its calls as lines ("tile 3 151 blue 100", "counts 1/1/0", "status
// 141", "buttons stop", ...), and the facts themselves are kept: each slot's changes by
// slot number (for the current run), the results of every run, and a line per run fact
// ("started", "stop requested", "ended stopped", "record not stored: ..."), with each
// result's outcome. Tests wait for them in real time.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "station_page_policy.h"

namespace kov::station {

class RecordingStationObserver : public StationObserver, public StationPageView {
  public:
    // --- StationPageView ---
    void ShowTile(const TileView& tile) override {
        static const char* const colours[] = {"black", "blue", "red"};
        View("tile " + std::to_string(tile.number) + " " + std::to_string(tile.statusText) + " " +
             colours[static_cast<int>(tile.colour)] + " " + std::to_string(tile.progress));
    }
    void RemoveTile(uint64_t number) override { View("remove " + std::to_string(number)); }
    void ClearTiles() override { View("clear"); }
    void ShowCounts(const StationCounts& c) override {
        View("counts " + std::to_string(c.total) + "/" + std::to_string(c.success) + "/" +
             std::to_string(c.failure));
    }
    void ShowStatus(int stringId, batch::StatusColour colour) override {
        View("status " + std::to_string(stringId) +
             (colour == batch::StatusColour::Red ? " red" : ""));
    }
    void SetButtons(bool start, bool stop) override {
        View(start ? "buttons start" : stop ? "buttons stop" : "buttons none");
    }
    void RunEnded() override { View("run ended"); }

    // --- StationObserver ---
    void OnRunStarted(const StationOperations& operations) override {
        {
            std::lock_guard lock(mutex_);
            changes_.clear();  // slot numbers start from 1 again
        }
        policy_.OnRunStarted(operations);
        Fact("started");
    }
    void OnStopRequested() override {
        policy_.OnStopRequested();
        Fact("stop requested");
    }
    void OnSlotChanged(const StationSlot& slot) override {
        policy_.OnSlotChanged(slot);
        std::lock_guard lock(mutex_);
        changes_[slot.number].push_back(slot);
        changed_.notify_all();
    }
    void OnTokenResult(const StationSlot& slot, const batch::FormatOutcome& outcome) override {
        policy_.OnTokenResult(slot, outcome);
        std::lock_guard lock(mutex_);
        results_.push_back(slot);
        outcomes_.push_back(outcome);
        changed_.notify_all();
    }
    void OnCountsChanged(const StationCounts& counts) override { policy_.OnCountsChanged(counts); }
    void OnRecordNotStored(const std::string& error) override {
        policy_.OnRecordNotStored(error);
        Fact("record not stored: " + error);
    }
    void OnRunEnded(StationEnd reason) override {
        policy_.OnRunEnded(reason);
        Fact(reason == StationEnd::Stopped         ? "ended stopped"
             : reason == StationEnd::MonitorFailed ? "ended monitor failed"
                                                   : "ended record not stored");
    }

    // --- what the test reads ---
    // Waits (real time, up to 10 s) until condition holds. The condition may look at
    // anything (the runner, a script), so it is tried again at least every 5 ms.
    bool WaitFor(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, std::chrono::milliseconds(5));
        }
        return true;
    }
    std::vector<StationSlot> Changes(uint64_t number) const {
        std::lock_guard lock(mutex_);
        const auto found = changes_.find(number);
        return found == changes_.end() ? std::vector<StationSlot>{} : found->second;
    }
    // The slot's states in order, each run of one state once.
    std::vector<SlotState> StatesOf(uint64_t number) const {
        std::vector<SlotState> states;
        for (const StationSlot& slot : Changes(number)) {
            if (states.empty() || states.back() != slot.state) {
                states.push_back(slot.state);
            }
        }
        return states;
    }
    StationSlot Last(uint64_t number) const {
        const auto changes = Changes(number);
        return changes.empty() ? StationSlot{} : changes.back();
    }
    // The slot has come to the end of its insertion's work.
    bool Done(uint64_t number) const {
        const auto changes = Changes(number);
        if (changes.empty()) {
            return false;
        }
        return IsFinal(changes.back().state);
    }
    bool Removed(uint64_t number) const {
        const auto changes = Changes(number);
        return !changes.empty() && changes.back().state == SlotState::Removed;
    }
    std::vector<StationSlot> Results() const {
        std::lock_guard lock(mutex_);
        return results_;
    }
    std::vector<batch::FormatOutcome> Outcomes() const {
        std::lock_guard lock(mutex_);
        return outcomes_;
    }
    std::vector<std::string> Facts() const {
        std::lock_guard lock(mutex_);
        return facts_;
    }
    std::vector<std::string> ViewLines() const {
        std::lock_guard lock(mutex_);
        return view_;
    }
    // A run fact or a view line.
    bool Contains(const std::string& line) const {
        std::lock_guard lock(mutex_);
        return std::find(facts_.begin(), facts_.end(), line) != facts_.end() ||
               std::find(view_.begin(), view_.end(), line) != view_.end();
    }

  private:
    void View(const std::string& line) {
        std::lock_guard lock(mutex_);
        view_.push_back(line);
        changed_.notify_all();
    }
    void Fact(const std::string& line) {
        std::lock_guard lock(mutex_);
        facts_.push_back(line);
        changed_.notify_all();
    }

    StationPagePolicy policy_{*this};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<uint64_t, std::vector<StationSlot>> changes_;
    std::vector<StationSlot> results_;
    std::vector<batch::FormatOutcome> outcomes_;
    std::vector<std::string> facts_;
    std::vector<std::string> view_;
};

}  // namespace kov::station
