/*
 * Registers the "format" subcommand, whose parsed options fill a shared FormatOptions and whose
 * callback leaves a deferred action that calls RunFormat. RunFormat holds the interrupt signals,
 * prepares the settings with the command line's overrides, and wires a CConsolePresenter and a
 * CBatchRunner to each other before starting the run. The main thread then only polls for the
 * worker's end or a signal. It stops the worker, prints the summary and turns the runner's counts
 * and the presenter's tally into an exit code.
 */
#include "format_command.h"

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include "batch_runner.h"
#include "console_presenter.h"
#include "interrupt.h"
#include "kov_version.h"
#include "run_setup.h"
#include "store_recorder.h"
#include "text_escape.h"

namespace kov::cli {
namespace {

// Filled by CLI11 while parsing; the shared_ptr in RegisterFormatCommand keeps it alive until the
// deferred action reads it.
struct FormatOptions {
    std::string ini;
    // +1 per --pki, -1 per --no-pki (CLI11 sums an integer flag); 0: the INI decides.
    int pki = 0;
    // Summed like pki, so "--cdrom --no-cdrom" gives 0 and the INI's UpdateISO stays.
    int cdrom = 0;
    bool autoBatch = false;
    bool once = false;
    // Stays 0 unless given, because CLI::PositiveNumber rejects 0 and negative values; RunFormat
    // passes it on only in auto mode.
    int count = 0;
    bool json = false;
    std::string log;
    std::string store;
    std::string alreadyProvisioned;  // "" : [Records] AlreadyProvisioned decides
    bool quiet = false;
};

// How often the main thread looks whether the worker has ended or Ctrl-C came.
constexpr std::chrono::milliseconds kPollInterval{100};

// Returns EXIT_USAGE, so that a caller can write its message and end in a single return statement.
int UsageError(const std::string& message) {
    std::cerr << "kovctl format: " << message << "\n";
    return EXIT_USAGE;
}

int RunFormat(const FormatOptions& options) {
    // Before any thread exists, so that Ctrl-C reaches no thread but this one's wait.
    InterruptCatcher interrupts;

    // Example: pki -1 sets pkiFormat false and pki 0 keeps the INI's value; --auto forces
    // autoBatch on, --once forces it off, and with neither the INI decides (CLI11 refuses the two
    // together).
    const auto adjust = [&options](config::SettingValues& values) {
        // The command line's choices for this run, as the page's check boxes give them.
        values.pkiFormat = options.pki == 0 ? values.pkiFormat : options.pki > 0;
        values.updateIso = options.cdrom == 0 ? values.updateIso : options.cdrom > 0;
        values.autoBatch = options.autoBatch || (!options.once && values.autoBatch);
    };
    // An empty result ends the command with EXIT_USAGE; PrepareRun is handed std::cerr for its
    // messages.
    std::optional<PreparedRun> run =
        PrepareRun("format", {options.ini, options.log, options.store, options.alreadyProvisioned},
                   adjust, std::cerr);
    if (!run) {
        return EXIT_USAGE;
    }
    config::ToolSettings& settings = run->Settings();
    const config::SettingValues& values = settings.Values();
    const records::RecordsSettings& records = run->records;
    // Written by the recorder opener and read only when OnStart reports RecordsUnavailable; it is
    // declared before the runner, so it outlives the runner that holds the lambda.
    std::string recordsError;

    ConsoleOptions console;
    console.json = options.json;
    console.quiet = options.quiet;
    // The bar only goes to a terminal with human, non-quiet output; isatty returns 1 only for a
    // terminal.
    console.progressBar = !options.json && !options.quiet && isatty(STDOUT_FILENO) == 1;
    console.pkiInitialize = values.pkiFormat;
    console.updateCdrom = values.updateIso;
    // Outside auto mode the limit is forced to 0, the presenter's "no limit".
    console.count = values.autoBatch ? options.count : 0;
    CConsolePresenter presenter(console, std::cout, std::cerr, run->log.get());
    batch::CBatchRunner runner(presenter, batch::ParamsFromToolSettings(settings));
    // Must come before OnStart, because the presenter acknowledges errors and clears the
    // auto-batch flag through this runner.
    presenter.Attach(runner);
    // Captures records, values and recordsError by reference; all of them live until RunFormat
    // returns, after StopWorker has ended the worker.
    runner.SetRecorderOpener([&](const batch::BatchOperations& operations) {
        return batch::OpenStoreRecorder(records, values, operations, kVersion, &recordsError);
    });

    // Only Started falls through to the wait; each other result ends the command here with
    // EXIT_USAGE or EXIT_ENGINE.
    switch (runner.OnStart({values.autoBatch, values.updateIso, values.pkiFormat})) {
        case batch::StartResult::Started:
            break;
        case batch::StartResult::SettingsInvalid:
            return UsageError("a setting does not fit the engine's parameter block");
        case batch::StartResult::RecordsUnavailable:
            return UsageError("cannot open the records: " + EscapeBytes(recordsError, true));
        case batch::StartResult::EngineUnavailable:
            std::cerr << "kovctl format: the engine library kovinit_SCSI.so was not found beside "
                         "kovctl or in the library search path, or it is unusable\n";
            return EXIT_ENGINE;
        case batch::StartResult::InitializeFailed:
        case batch::StartResult::ThreadFailed:
            std::cerr << "kovctl format: the engine could not be started\n";
            return EXIT_ENGINE;
        case batch::StartResult::NoOperation:
        case batch::StartResult::WorkerBusy:
            return UsageError("the run could not start");
    }

    bool interrupted = false;
    // Each Wait blocks for at most kPollInterval, so the end of the run is seen within about 100
    // ms.
    while (!presenter.RunEnded()) {
        if (interrupts.Wait(kPollInterval)) {
            interrupted = true;
            presenter.Note("interrupted: finishing the current token, then stopping");
            // Clearing auto mode keeps the runner from waiting for further tokens; the loop is
            // left at once and StopWorker below waits for the current token.
            runner.SetAutoBatch(false);
            break;
        }
    }
    // Ends the worker (a token being formatted is finished first) and finalises the
    // engine; the bounded stop is repeated until the worker is gone.
    while (!runner.StopWorker()) {
    }

    // Read only after StopWorker has succeeded, so no token can still change the counts.
    const batch::BatchCounts counts = runner.Counts();
    presenter.PrintSummary(counts, interrupted);
    const RunTally tally = presenter.Tally();
    // Only outside auto mode: a run that handled no token reports "no token present" even when it
    // was interrupted before any token.
    if (!values.autoBatch && tally.processed == 0) {
        std::cerr << "kovctl format: no token present\n";
        return EXIT_FAILED;
    }
    // EXIT_OK needs both a zero failure count from the runner and a clean tally from the
    // presenter.
    return counts.failure == 0 && tally.Clean() ? EXIT_OK : EXIT_FAILED;
}

}  // namespace

void RegisterFormatCommand(CLI::App& app, CommandAction& action) {
    // Shared between the CLI11 bindings, which write into it during parse, and the action closure,
    // which reads it afterwards.
    auto options = std::make_shared<FormatOptions>();
    CLI::App* sub = app.add_subcommand(
        "format",
        "Run a provisioning batch: format the token present, then (auto mode) each token "
        "inserted, until Ctrl-C or --count tokens");
    sub->add_option("--ini", options->ini,
                    "INI file with the settings (default: kovctl.ini beside this program)");
    // The "!" form is the negating flag; each use subtracts one from the same integer.
    sub->add_flag("--pki,!--no-pki", options->pki,
                  "Initialise tokens for PKI use (default: PKIFormat of the INI file)");
    sub->add_flag("--cdrom,!--no-cdrom", options->cdrom,
                  "Rewrite the tokens' CD-ROM image (default: UpdateISO of the INI file)");
    auto* autoFlag = sub->add_flag(
        "--auto", options->autoBatch,
        "Keep waiting for further tokens after the present one (default: BatchFormat)");
    auto* onceFlag = sub->add_flag("--once", options->once, "Format the present token only");
    // CLI11 rejects --auto with --once and --count with --once during parse, before any action is
    // set.
    autoFlag->excludes(onceFlag);
    auto* countOption =
        sub->add_option("--count", options->count, "In auto mode, stop after N tokens")
            ->check(CLI::PositiveNumber);
    countOption->excludes(onceFlag);
    sub->add_flag("--json", options->json, "One JSON object per event");
    sub->add_option("--log", options->log,
                    "Append one JSON line per token result to FILE (flushed to disk per line)");
    sub->add_option("--store", options->store,
                    "Records store for this run: a SQLite file or a PostgreSQL connection "
                    "(default: [Records] Store=, else the user's data directory)");
    sub->add_option("--already-provisioned", options->alreadyProvisioned,
                    "A token whose serial already has a successful record: skip it or format "
                    "it again (default: [Records] AlreadyProvisioned=, else skip)")
        ->check(CLI::IsMember({"skip", "again"}, CLI::ignore_case));
    sub->add_flag("--quiet", options->quiet, "Print the summary only");
    sub->footer(EXIT_CODES_HELP);
    // CLI11 runs this callback only when "format" was chosen; main calls the stored action after
    // parsing, and the closure holds its own copy of the shared_ptr.
    sub->callback([options, &action] { action = [options] { return RunFormat(*options); }; });
}

}  // namespace kov::cli
