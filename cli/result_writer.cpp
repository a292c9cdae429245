#include "result_writer.h"

#include "result_judgement.h"
#include "result_recorder.h"
#include "result_text.h"

namespace kov::cli {

void RunTally::Add(int result, const WrittenResult& written) {
    ++processed;
    if (batch::JudgeResult(result) == batch::ResultJudgement::Uncounted) {
        ++uncounted;
    }
    logFailed = logFailed || written.logFailed;
    recordFailed = recordFailed || written.recordFailed;
}

void WriteSummary(std::ostream& out, bool json, const batch::BatchCounts& counts,
                  const RunTally& tally, bool interrupted) {
    if (json) {
        out << nlohmann::json{{"event", "summary"},           {"total", counts.total},
                              {"success", counts.success},    {"failure", counts.failure},
                              {"uncounted", tally.uncounted}, {"interrupted", interrupted}}
                   .dump()
            << std::endl;
        return;
    }
    out << "Total: " << counts.total << "  Success: " << counts.success
        << "  Failure: " << counts.failure;
    if (tally.uncounted > 0) {
        out << "  Not counted: " << tally.uncounted;
    }
    if (interrupted) {
        out << "  (interrupted)";
    }
    out << std::endl;
}

WrittenResult ResultWriter::Write(const TokenRecord& record) {
    WrittenResult written;
    written.line = LogLine(record, host_);
    if (log_ != nullptr && !log_->Append(written.line, &written.logError)) {
        written.logFailed = true;
    }
    if (store_ == nullptr) {
        return written;
    }
    records::TokenResult result;
    result.timeMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(record.time.time_since_epoch())
            .count();
    result.tokenName = record.token;
    result.devicePath = record.devicePath;
    result.serial = record.serial;
    result.cosVersion = record.cosVersion;
    result.resultCode = record.result;
    result.resultName = FormatResultName(record.result);
    result.durationMs = record.durationMs;
    const records::RecordOutcome outcome = records::RecordTokenResult(*store_, *context_, result);
    written.previously = outcome.previously;
    written.recordFailed = !outcome.stored;
    written.recordError = outcome.error;
    return written;
}

}  // namespace kov::cli
