// A fleet's records: the shared PostgreSQL store, with the station's SQLite file in front
// of it. Every record is first committed locally together with an outbox entry, then sent;
// while the server is unreachable records wait in the outbox and are sent later, oldest
// first. A record whose sending was interrupted after the server committed it is sent
// again and ignored there (same uuid), so each record arrives exactly once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "postgres_store.h"
#include "sqlite_store.h"

namespace kov::records {

class FleetRecordsStore final : public RecordsStore {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // After a failed attempt the server is left alone for retryInterval: appends then
    // keep records in the outbox at once (Flush always tries). clock is injectable for
    // tests.
    FleetRecordsStore(std::unique_ptr<SqliteRecordsStore> local,
                      std::unique_ptr<PostgresRecordsStore> shared,
                      std::chrono::milliseconds retryInterval,
                      Clock clock = std::chrono::steady_clock::now);

    // Ok once the records are committed locally, whether or not they could be sent.
    RecordsStatus Append(std::span<const ProvisioningRecord> records) override;
    using RecordsStore::Append;
    // The shared store's answer, after sending what waits (Unavailable when the server
    // cannot be reached: read Local() then).
    RecordsStatus Find(const RecordFilter& filter,
                       const std::function<void(const ProvisioningRecord&)>& visit) override;
    RecordsStatus Summarize(const RecordFilter& filter, RecordsSummary* summary) override;
    // Sends the outbox, oldest first, until it is empty (Ok) or the server fails
    // (Unavailable; the rest waits).
    RecordsStatus Flush() override;
    std::int64_t PendingCount() override { return local_->PendingCount(); }
    std::string Describe() const override;
    std::string LastError() const override { return error_; }
    RecordsStore* Local() override { return local_.get(); }

  private:
    bool ServerResting() const;
    RecordsStatus SendQueued();

    std::unique_ptr<SqliteRecordsStore> local_;
    std::unique_ptr<PostgresRecordsStore> shared_;
    std::chrono::milliseconds retryInterval_;
    Clock clock_;
    std::optional<std::chrono::steady_clock::time_point> lastFailure_;
    std::string error_;
};

}  // namespace kov::records
