// What `kovctl format` and `kovctl station` write for the results of a run, in the same
// words and fields: the provisioning-log line of each result, the text of an earlier
// provisioning, the tally beyond the runner's counts and the summary line. The records
// themselves are the runners' (app/batch/run_recorder.h).
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "batch_observer.h"
#include "provisioning_log.h"

namespace kov::cli {

// What a run came to, beyond the runner's counts.
struct RunTally {
    int processed = 0;  // kovctl format: results of any kind and tokens skipped (its --count)
    int uncounted = 0;  // results that are no FormatResult (neither shown nor counted)
    bool logFailed = false;
    bool recordFailed = false;  // a record could not be stored

    // Nothing went wrong beyond the failures the counts show.
    bool Clean() const { return uncounted == 0 && !logFailed && !recordFailed; }
};

// "already provisioned on STATION at TIME", as the records commands say it.
std::string PriorText(const batch::PriorProvisioning& prior);

struct LoggedResult {
    nlohmann::json line;  // the log line (LogLine), also the base of the `result` event
    std::string error;    // why it could not be written to the log; "" when it was (or no log)
};

// The result's log line (time, host, token, serial, COS version, operations, result,
// duration), appended to log when there is one. Blocks for the write and its fsync.
LoggedResult LogResult(ProvisioningLog* log, const std::string& host,
                       const batch::FormatOutcome& outcome,
                       const batch::BatchOperations& operations);

// How a result is shown: the human line "NAME: TEXT (serial S, COS C, D ms)" with
// "; already provisioned on ..." for a token formatted again, and the `result` event (the
// log line's fields, `previously` for a token formatted again).
struct ResultReport {
    std::string human;
    nlohmann::json event;
};
ResultReport ReportResult(const std::string& name, const batch::FormatOutcome& outcome,
                          const LoggedResult& logged);

// The run's last line: "Total: T  Success: S  Failure: F" (with "  Skipped: K",
// "  Not counted: U" and "  (interrupted)" when they apply), or with json the `summary`
// event (total, success, failure, skipped, uncounted, interrupted).
void WriteSummary(std::ostream& out, bool json, const batch::BatchCounts& counts,
                  const RunTally& tally, bool interrupted);

}  // namespace kov::cli
