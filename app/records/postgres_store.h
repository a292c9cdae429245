// A fleet's shared records on a PostgreSQL server (libpq), with the same schema and
// migrations as the station's SQLite file. Every wait on the server is bounded: the
// connection and each statement of Append must finish within the configured time-out, a
// LookUpSerial within the deadline it is given, else the call returns Unavailable and the
// connection is dropped (a statement it may still complete is harmless: records are keyed
// by uuid).
//
// Threads: one thread at a time (the caller serialises).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "records_store.h"

namespace kov::records {

class PgConnection;
enum class PgOutcome;
using Deadline = std::chrono::steady_clock::time_point;

class PostgresRecordsStore final : public RecordsStore {
  public:
    // conninfo: a "postgresql://" URI or a libpq "key=value ..." string. Nothing is
    // contacted yet: each call connects when it has no connection (migrating the schema
    // on the first connection).
    PostgresRecordsStore(std::string conninfo, std::chrono::milliseconds timeout);
    ~PostgresRecordsStore() override;
    PostgresRecordsStore(const PostgresRecordsStore&) = delete;
    PostgresRecordsStore& operator=(const PostgresRecordsStore&) = delete;

    // Each record is one statement, so one transaction (the record and its day's count).
    RecordsStatus Append(std::span<const ProvisioningRecord> records) override;
    using RecordsStore::Append;
    // Reads wait up to a minute per statement once connected (operators' reports).
    RecordsStatus Find(const RecordFilter& filter,
                       const std::function<void(const ProvisioningRecord&)>& visit) override;
    RecordsStatus Summarize(const RecordFilter& filter, RecordsSummary* summary) override;
    // The latest successful record of serial on the server, connecting (and migrating)
    // first when needed: everything within deadline, else Unavailable.
    SerialLookup LookUpSerial(const std::string& serial, Deadline deadline);
    RecordsStatus Flush() override { return RecordsStatus::Ok; }
    std::int64_t PendingCount() override { return 0; }
    // "PostgreSQL host=... port=... dbname=... user=..." (never the password).
    std::string Describe() const override;
    std::string LastError() const override { return error_; }

    // Checks that a conninfo string parses; false with *error set otherwise.
    static bool ValidConninfo(const std::string& conninfo, std::string* error);
    // "PostgreSQL host=... port=... dbname=... user=..." of a conninfo (never the
    // password; "PostgreSQL" alone when it does not parse).
    static std::string DescribeConninfo(const std::string& conninfo);

  private:
    // Connects and migrates when there is no connection yet, all before deadline.
    RecordsStatus Connect(Deadline deadline);
    RecordsStatus Migrate(Deadline deadline);
    // Records why a statement failed; a lost connection is dropped (Unavailable), a
    // refused statement is Failed.
    RecordsStatus Failure(PgOutcome outcome, const std::string& what, const std::string& error);

    std::string conninfo_;
    std::chrono::milliseconds timeout_;
    std::unique_ptr<PgConnection> connection_;
    std::string error_;
};

}  // namespace kov::records
