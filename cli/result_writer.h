// What kovctl does with every token result, in `format` and `station` alike: one line in
// the provisioning log (with --log) and one record in the records store, the serial looked
// up first. The presenters print what came of it in their own words.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "batch_observer.h"
#include "provisioning_log.h"
#include "records_store.h"
#include "run_context.h"

namespace kov::cli {

struct WrittenResult {
    nlohmann::json line;      // the log line (LogLine), also the base of the `result` event
    std::string previously;   // an earlier success of the serial ("already provisioned ..."), or ""
    std::string logError;     // why the log line could not be written; "" when it was
    std::string recordError;  // why the record could not be stored; "" when it was
    bool logFailed = false;
    bool recordFailed = false;
};

// What a run came to, beyond the runner's counts.
struct RunTally {
    int processed = 0;  // format results of any kind
    int uncounted = 0;  // results that are no FormatResult (neither shown nor counted)
    bool logFailed = false;
    bool recordFailed = false;  // a record could not be stored

    // Takes one result and what came of writing it.
    void Add(int result, const WrittenResult& written);
    // Nothing went wrong beyond the failures the counts show.
    bool Clean() const { return uncounted == 0 && !logFailed && !recordFailed; }
};

// The run's last line: "Total: T  Success: S  Failure: F" (with "  Not counted: U" and
// "  (interrupted)" when they apply), or with json the `summary` event (total, success,
// failure, uncounted, interrupted).
void WriteSummary(std::ostream& out, bool json, const batch::BatchCounts& counts,
                  const RunTally& tally, bool interrupted);

class ResultWriter {
  public:
    // log and the records may be null (nothing written there). host goes into log lines.
    explicit ResultWriter(ProvisioningLog* log, std::string host)
        : log_(log), host_(std::move(host)) {}

    // The store and what every record of this run shares; both must outlive the writer.
    void AttachRecords(records::RecordsStore& store, const records::RunContext& context) {
        store_ = &store;
        context_ = &context;
    }

    // Writes the log line, then the record (lookup first). Blocks on the disk and the
    // store; one caller at a time (the presenters are called serialised).
    WrittenResult Write(const TokenRecord& record);

  private:
    ProvisioningLog* log_;
    std::string host_;
    records::RecordsStore* store_ = nullptr;
    const records::RunContext* context_ = nullptr;
};

}  // namespace kov::cli
