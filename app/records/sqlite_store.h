// The station's own records: one SQLite file (WAL mode, synchronous commits, one
// transaction per record), created and migrated on open. With a shared server configured
// it is also the outbox of records not yet sent.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "records_store.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kov::records {

class SqliteRecordsStore final : public RecordsStore {
  public:
    // Opens the database file at path (created when missing; its directory must exist)
    // and brings its schema to SCHEMA_VERSION. nullptr with *error set when the file
    // cannot be opened, is not a records database, or was written by a newer program.
    // Waits up to 10 s for another process's write transaction.
    static std::unique_ptr<SqliteRecordsStore> Open(const std::string& path, std::string* error);
    ~SqliteRecordsStore() override;
    SqliteRecordsStore(const SqliteRecordsStore&) = delete;
    SqliteRecordsStore& operator=(const SqliteRecordsStore&) = delete;

    RecordsStatus Append(std::span<const ProvisioningRecord> records) override;
    using RecordsStore::Append;
    RecordsStatus Find(const RecordFilter& filter,
                       const std::function<void(const ProvisioningRecord&)>& visit) override;
    RecordsStatus Summarize(const RecordFilter& filter, RecordsSummary* summary) override;
    // The latest successful record of serial in this file.
    SerialLookup LookUpSerial(const std::string& serial);
    // Nothing to send from here: Ok.
    RecordsStatus Flush() override { return RecordsStatus::Ok; }
    // Records in the outbox.
    std::int64_t PendingCount() override;
    std::string Describe() const override { return path_; }
    std::string LastError() const override { return error_; }

    // --- the outbox of a shared store ---------------------------------------------------
    // Appends the records as Append does and queues each one for sending in the same
    // transaction.
    RecordsStatus AppendQueued(std::span<const ProvisioningRecord> records);
    // Up to limit queued records, oldest first, with their queue positions.
    RecordsStatus PeekQueued(int limit,
                             std::vector<std::pair<std::int64_t, ProvisioningRecord>>* out);
    // Takes a record off the queue once the server has it.
    RecordsStatus Dequeue(std::int64_t position);

  private:
    SqliteRecordsStore(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
    RecordsStatus AppendRecords(std::span<const ProvisioningRecord> records, bool queue);
    RecordsStatus Migrate();
    RecordsStatus Fail(const std::string& what);

    sqlite3* db_;
    std::string path_;
    std::string error_;
};

}  // namespace kov::records
