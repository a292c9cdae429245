/*
 * Implements the station subcommand. CLI11 parses the options into a shared options object, and
 * the subcommand's callback only sets the command action to call RunStation later. RunStation
 * prepares the settings, log and records, then wires a presenter as the runner's observer and
 * starts the runner. It then polls on the main thread for the run's end or Ctrl-C. Finally it
 * prints a summary and maps the runner's counts and the presenter's tally and monitor flag to an
 * exit code.
 */
#include "station_command.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include "interrupt.h"
#include "kov_version.h"
#include "run_setup.h"
#include "station_presenter.h"
#include "station_runner.h"
#include "store_recorder.h"
#include "text_escape.h"

namespace kov::cli {
namespace {

// count stays 0 unless --count is given, and the option accepts only positive values. jobs starts
// at kMaxJobs, which is also the upper bound of its range check.
struct StationCommandOptions {
    RunFiles files;
    int jobs = station::kMaxJobs;
    int count = 0;
    bool json = false;
    bool quiet = false;
};

// How often the main thread looks whether the run has ended or Ctrl-C came.
constexpr std::chrono::milliseconds kPollInterval{100};

int Fail(int code, const std::string& message) {
    std::cerr << "kovctl station: " << message << "\n";
    return code;
}

int RunStation(const StationCommandOptions& options) {
    // Before any thread exists, so that Ctrl-C reaches no thread but this one's wait.
    InterruptCatcher interrupts;

    // A null adjust means station applies no command-line overrides to the settings. On failure
    // PrepareRun has already printed its message.
    std::optional<PreparedRun> run = PrepareRun("station", options.files, nullptr, std::cerr);
    if (!run) {
        return EXIT_USAGE;
    }
    config::ToolSettings& settings = run->Settings();
    const config::SettingValues& values = settings.Values();

    StationConsoleOptions console;
    console.json = options.json;
    console.quiet = options.quiet;
    // The live view is used only for human, non-quiet output to a terminal. Piped or redirected
    // output gets plain lines instead.
    console.live = !options.json && !options.quiet && isatty(STDOUT_FILENO) == 1;
    // Asked at each redraw, so a resized terminal is followed. It returns 0 when the window-size
    // ioctl fails, for example when stdout is not a terminal.
    console.columns = [] {
        winsize size{};
        return ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 ? static_cast<int>(size.ws_col) : 0;
    };
    CStationPresenter presenter(console, std::cout, std::cerr, run->log.get());
    station::CStationRunner runner(presenter, batch::ParamsFromToolSettings(settings));
    // Attach comes before Start so that a log failure during the run can stop the runner.
    presenter.Attach(runner);
    // One record per result, in the store [Records] names, opened when the run starts.
    std::string recordsError;
    // The opener captures run and recordsError by reference. runner is declared after run, so it
    // is destroyed first. The error text the opener leaves is what the RecordsUnavailable message
    // shows.
    runner.SetRecorderOpener([&](const batch::BatchOperations& operations) {
        return batch::OpenStoreRecorder(run->records, values, operations, kVersion, &recordsError);
    });

    station::StationOptions stationOptions;
    stationOptions.jobs = options.jobs;
    stationOptions.resultLimit = options.count;
    // The operations come from the settings' PKI format and ISO update values. Problems with
    // settings or records map to EXIT_USAGE, and problems with the engine library or bus map to
    // EXIT_ENGINE.
    switch (runner.Start({values.pkiFormat, values.updateIso}, stationOptions)) {
        case station::StationStartResult::Started:
            break;
        case station::StationStartResult::SettingsInvalid:
            return Fail(EXIT_USAGE, "a setting does not fit the engine's parameter block");
        case station::StationStartResult::RecordsUnavailable:
            return Fail(EXIT_USAGE, "cannot open the records: " + EscapeBytes(recordsError, true));
        case station::StationStartResult::EngineUnavailable:
            return Fail(EXIT_ENGINE,
                        "the engine library kovinit_SCSI.so was not found beside kovctl or in "
                        "the library search path, or it is unusable");
        case station::StationStartResult::NoStationTable:
            return Fail(EXIT_ENGINE, "the engine library has no station contexts (too old)");
        case station::StationStartResult::NoMonitor:
            return Fail(EXIT_ENGINE, "the engine cannot watch the bus for tokens");
        case station::StationStartResult::ThreadFailed:
            return Fail(EXIT_ENGINE, "the station could not be started");
        // PrepareRun already refuses a run with neither operation. These two results are still
        // reported as usage errors.
        case station::StationStartResult::NoOperation:
        case station::StationStartResult::RunActive:
            return Fail(EXIT_USAGE, "the run could not start");
    }

    bool interrupted = false;
    // Wait returns true when Ctrl-C arrived within the 100 ms interval. Otherwise the loop simply
    // looks again whether the runner is still running.
    while (runner.Running()) {
        // A second Ctrl-C changes nothing: the formats are finished all the same.
        if (interrupts.Wait(kPollInterval) && !interrupted) {
            interrupted = true;
            presenter.Note("interrupted: finishing the tokens being formatted, then stopping");
            runner.Stop();
        }
    }
    // The runner is waited for after Running turns false, so the counts read below belong to a
    // finished run.
    runner.Wait();

    const station::StationCounts counts = runner.Counts();
    presenter.PrintSummary(counts, interrupted);
    // A single failed token, a tally entry (uncounted result, unwritten log line or record) or a
    // lost bus monitor turns the exit code into EXIT_FAILED. For example, 10 successes with one
    // record not stored still exit EXIT_FAILED.
    return counts.failure == 0 && presenter.Tally().Clean() && !presenter.MonitorFailed()
               ? EXIT_OK
               : EXIT_FAILED;
}

}  // namespace

void RegisterStationCommand(CLI::App& app, CommandAction& action) {
    // Held by a shared pointer so the options outlive this function: CLI11 writes into them while
    // parsing, and the action reads them when invoked.
    auto options = std::make_shared<StationCommandOptions>();
    CLI::App* sub = app.add_subcommand(
        "station",
        "Provision every token attached, several at once, each once per insertion, until "
        "Ctrl-C or --count results");
    sub->add_option("--ini", options->files.ini,
                    "INI file with the settings (default: kovctl.ini beside this program)");
    sub->add_option("--jobs", options->jobs,
                    "Format at most N tokens at once (default and most: 16)")
        ->check(CLI::Range(1, station::kMaxJobs));
    sub->add_option("--count", options->count,
                    "Stop after N tokens dealt with (formatted, skipped or claimed)")
        ->check(CLI::PositiveNumber);
    sub->add_flag("--json", options->json, "One JSON object per event");
    sub->add_option("--log", options->files.log,
                    "Append one JSON line per token result to FILE (flushed to disk per line)");
    sub->add_option("--store", options->files.store,
                    "Records store for this run: a SQLite file or a PostgreSQL connection "
                    "(default: [Records] Store=, else the user's data directory)");
    sub->add_option("--already-provisioned", options->files.alreadyProvisioned,
                    "A token whose serial already has a successful record: skip it or format "
                    "it again (default: [Records] AlreadyProvisioned=, else skip)")
        ->check(CLI::IsMember({"skip", "again"}, CLI::ignore_case));
    sub->add_flag("--quiet", options->quiet, "Print the summary only");
    sub->footer(EXIT_CODES_HELP);
    // The callback runs during parsing and only stores the action. The station itself runs when
    // the caller invokes action.
    sub->callback([options, &action] { action = [options] { return RunStation(*options); }; });
}

}  // namespace kov::cli
