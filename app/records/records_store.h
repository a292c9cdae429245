// The records store: one interface in front of every backend (the station's SQLite file,
// a fleet's PostgreSQL server with the station's file as its outbox). Front ends append
// one record per token result; whether a serial was provisioned before is asked through
// ProvisionedLookup (provisioned_lookup.h), which any thread may use.
//
// Threads: a store object is used by one thread at a time (the caller serialises); any
// number of processes may use the same database at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "record.h"

namespace kov::records {

enum class RecordsStatus {
    Ok = 0,
    Unavailable,  // the shared server could not be reached (or answered too late)
    Failed,       // the database refused or failed the request (LastError says why)
    Invalid,      // a record or argument the store cannot take (LastError says why)
};

// Counts of one day or one station: every record and the successful ones.
struct CountRow {
    std::string key;  // "2026-12-13", or the station's name
    std::int64_t total = 0;
    std::int64_t success = 0;
};

struct RecordsSummary {
    std::vector<CountRow> perDay;      // oldest day first
    std::vector<CountRow> perStation;  // by name
    std::int64_t total = 0;
    std::int64_t success = 0;
};

// The answer to "was this serial provisioned already?".
struct SerialLookup {
    RecordsStatus status = RecordsStatus::Ok;
    std::optional<ProvisioningRecord> lastSuccess;  // the latest successful record
    // The shared server did not answer in time: only this station's records were asked.
    bool localOnly = false;
    // Why, when status is not Ok or localOnly is set ("" otherwise).
    std::string error;
};

class RecordsStore {
  public:
    virtual ~RecordsStore() = default;

    // Stores the records, each committed in its own transaction, in order; returns once
    // they are durable (or kept in the station's outbox for a shared store: Ok as well,
    // PendingCount tells). A uuid already stored is skipped, so retrying is safe.
    // Invalid for a record without uuid. Blocks on the database (a shared store: at most
    // its time-out per attempt to send).
    virtual RecordsStatus Append(std::span<const ProvisioningRecord> records) = 0;
    RecordsStatus Append(const ProvisioningRecord& record) { return Append({&record, 1}); }

    // Calls visit for every record the filter selects, oldest first (ties in the order
    // they were stored).
    virtual RecordsStatus Find(const RecordFilter& filter,
                               const std::function<void(const ProvisioningRecord&)>& visit) = 0;

    // Per-day and per-station counts of the records the filter selects (its serial is
    // ignored).
    virtual RecordsStatus Summarize(const RecordFilter& filter, RecordsSummary* summary) = 0;

    // Sends records waiting in the outbox (a shared store; Ok at once otherwise).
    virtual RecordsStatus Flush() = 0;
    // Records waiting to be sent (0 for a store that sends nothing).
    virtual std::int64_t PendingCount() = 0;

    // Where the records live, for operators (a path, or the server without password).
    virtual std::string Describe() const = 0;
    // Why the last call did not return Ok.
    virtual std::string LastError() const = 0;
    // The station's own store behind a shared one (nullptr for a local store): what to
    // read when the server is unavailable.
    virtual RecordsStore* Local() { return nullptr; }
};

}  // namespace kov::records
