/*
 * Builds each result's output for a run. LogResult turns a FormatOutcome into a TokenRecord and
 * its log line and appends that line. ReportResult copies the line into the JSON `result` event
 * and builds the human text, and WriteSummary prints the final totals. ReportResult needs the
 * LoggedResult, so LogResult must run first for each outcome.
 */
#include "result_writer.h"

#include "provisioned_lookup.h"
#include "record.h"
#include "result_text.h"
#include "text_escape.h"

namespace kov::cli {

std::string PriorText(const batch::PriorProvisioning& prior) {
    return records::DescribeProvisioned(prior.station, records::FormatUtc(prior.timeMs),
                                        prior.localOnly);
}

LoggedResult LogResult(ProvisioningLog* log, const std::string& host,
                       const batch::FormatOutcome& outcome,
                       const batch::BatchOperations& operations) {
    TokenRecord record;
    // outcome.timeMs is taken as milliseconds since the system clock's epoch.
    record.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(outcome.timeMs));
    record.token = outcome.token.name;
    record.pkiInitialize = operations.pkiInitialize;
    record.updateCdrom = operations.updateCdrom;
    record.result = outcome.result;
    record.durationMs = outcome.durationMs;
    record.serial = outcome.serial;
    record.cosVersion = outcome.cosVersion;
    LoggedResult logged;
    logged.line = LogLine(record, host);
    if (log != nullptr) {
        // With no log the line is still built and error stays empty.
        log->Append(logged.line, &logged.error);  // sets the error only when it fails
    }
    return logged;
}

ResultReport ReportResult(const std::string& name, const batch::FormatOutcome& outcome,
                          const LoggedResult& logged) {
    ResultReport report;
    // For example, name "T1", Success, serial "A1", no COS and 850 ms give "T1: Success (serial
    // A1, COS ?, 850 ms)".
    report.human = name + ": " + ResultLineText(outcome.result) + " (";
    if (outcome.serial) {
        report.human += "serial " + EscapeBytes(*outcome.serial, true) + ", COS " +
                        EscapeBytes(outcome.cosVersion.value_or("?"), true) + ", ";
    }
    report.human += std::to_string(outcome.durationMs) + " ms)";
    report.event = logged.line;
    // Adds the event key to the copy of the log line, leaving logged.line itself unchanged.
    report.event["event"] = "result";
    if (outcome.token.previously) {
        const std::string previously = PriorText(*outcome.token.previously);
        report.human += "; " + EscapeBytes(previously, true);
        // The event carries the unescaped text; only the human line is escaped.
        report.event["previously"] = previously;
    }
    return report;
}

void WriteSummary(std::ostream& out, bool json, const batch::BatchCounts& counts,
                  const RunTally& tally, bool interrupted) {
    // The JSON form always carries skipped, uncounted and interrupted; the text form shows them
    // only when they apply.
    if (json) {
        out << nlohmann::json{{"event", "summary"},        {"total", counts.total},
                              {"success", counts.success}, {"failure", counts.failure},
                              {"skipped", counts.skipped}, {"uncounted", tally.uncounted},
                              {"interrupted", interrupted}}
                   .dump()
            << std::endl;
        return;
    }
    out << "Total: " << counts.total << "  Success: " << counts.success
        << "  Failure: " << counts.failure;
    if (counts.skipped > 0) {
        out << "  Skipped: " << counts.skipped;
    }
    if (tally.uncounted > 0) {
        out << "  Not counted: " << tally.uncounted;
    }
    if (interrupted) {
        out << "  (interrupted)";
    }
    out << std::endl;
}

}  // namespace kov::cli
