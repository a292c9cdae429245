/*
 * Measures one station run in a second process running this same program. MeasureStationRun starts
 * that process through RunSelf with kFlag and four arguments, then reads two figures from its
 * output: the wall time and the success count. RunStationChild is the child's side. It points the
 * process at the simulated bus, builds the front ends' station runner on the host's services minus
 * the settle pause, and starts it. Then it waits on a ResultCounter until the run ends and prints
 * the figures. ResultCounter's fields are shared between the runner's callbacks and the waiting
 * thread under one mutex.
 */
#include "station_run.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "bench_support.h"
#include "self_process.h"
#include "station_runner.h"
#include "support/forwarding_platform.h"

namespace kov::bench {

namespace {

// argv[1] of the child; with the bus directory, the token count and the two file paths after it, a
// matching call has exactly six argv entries.
constexpr const char* kFlag = "--station-run";

// The host's services without the settle pause.
class NoSettleServices final : public testing::ForwardingServices {
  public:
    using ForwardingServices::ForwardingServices;
    // Drops only the sleeps whose length equals kSettlePauseMs; every other sleep goes through to
    // the host's services.
    void Sleep(uint32_t ms) override {
        if (ms != batch::kSettlePauseMs) {
            inner_.Sleep(ms);
        }
    }
};

// Counts the results and wakes the measuring thread at the last one.
class ResultCounter final : public station::StationObserver {
  public:
    void OnRunStarted(const station::StationOperations&) override {}
    void OnStopRequested() override {}
    void OnSlotChanged(const station::StationSlot&) override {}
    // Called once per token; last_ is overwritten each time, so after the run it holds the time of
    // the latest result.
    void OnTokenResult(const station::StationSlot& slot, const batch::FormatOutcome&) override {
        std::lock_guard lock(mutex_);
        ++results_;
        successes_ += slot.result == Success;
        last_ = std::chrono::steady_clock::now();
        changed_.notify_all();
    }
    void OnCountsChanged(const station::StationCounts&) override {}
    void OnRecordNotStored(const std::string&) override {}
    // Setting ended_ under the mutex makes WaitForEnd's predicate true; the notify wakes it.
    void OnRunEnded(station::StationEnd) override {
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }
    // Waits until the run has ended (bounded: ten minutes).
    bool WaitForEnd() {
        std::unique_lock lock(mutex_);
        // The predicate is re-checked on every wake, including the ones OnTokenResult causes, so
        // only the end releases the wait; false means ten minutes passed without an end.
        return changed_.wait_for(lock, std::chrono::minutes(10), [this] { return ended_; });
    }
    int Results() const { return results_; }
    int Successes() const { return successes_; }
    std::chrono::steady_clock::time_point Last() const { return last_; }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int results_ = 0;
    int successes_ = 0;
    bool ended_ = false;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace

std::optional<StationRun> MeasureStationRun(const std::string& busDirectory, int tokens,
                                            const std::string& isoPath,
                                            const std::string& sigPath) {
    const std::optional<std::string> output =
        RunSelf({kFlag, busDirectory, std::to_string(tokens), isoPath, sigPath});
    StationRun run;
    // Both figures must parse: an output of "812.345 16" gives wallMs 812.345 and successes 16;
    // anything with fewer than two numbers gives nullopt.
    if (!output || std::sscanf(output->c_str(), "%lf %d", &run.wallMs, &run.successes) != 2) {
        return std::nullopt;
    }
    return run;
}

std::optional<int> RunStationChild(int argc, char** argv) {
    if (argc != 6 || std::strcmp(argv[1], kFlag) != 0) {
        return std::nullopt;
    }
    // Before anything chooses the platform: the engine library and this process take the
    // simulated bus.
    setenv("KOVINIT_SIMBUS", argv[2], 1);
    // A count that is not a number comes out as 0.
    const int tokens = std::atoi(argv[3]);
    const FormatParams params = FullFormatParams(argv[4], argv[5], true, true);
    NoSettleServices services(platform::ActiveServices());
    ResultCounter counter;
    // The parameter callback ignores both flags and hands the same PKI-and-image parameters to
    // every token.
    station::CStationRunner runner(
        counter, [&](bool, bool) { return std::optional<FormatParams>(params); },
        platform::Platform{platform::ActiveBus(), services});
    station::StationOptions options;
    options.resultLimit = tokens;
    // Timed from the station's opening on (the library's load and the monitor's start are
    // the same for any number of tokens).
    if (runner.Start({true, true}, options) != station::StationStartResult::Started) {
        // This function prints nothing on its failing paths, so the parent finds no two figures to
        // read.
        return 2;
    }
    const auto started = std::chrono::steady_clock::now();
    if (!counter.WaitForEnd() || counter.Results() != tokens) {
        return 3;
    }
    // The counter has seen the end; the runner is also waited for before the figures are printed.
    runner.Wait();
    // Measured to the last result, not to the end of the run: Start returning at t0 and the last
    // result at t0 + 812 ms print 812.000.
    const double wallMs =
        std::chrono::duration<double, std::milli>(counter.Last() - started).count();
    std::printf("%.3f %d\n", wallMs, counter.Successes());
    return 0;
}

}  // namespace kov::bench
