// A fleet's records: the shared PostgreSQL store, with the station's SQLite file in front
// of it. Every record is first committed locally together with an outbox entry, then sent;
// while the server is unreachable records wait in the outbox and are sent later, oldest
// first. A record whose sending was interrupted after the server committed it is sent
// again and ignored there (same uuid), so each record arrives exactly once.
//
// Threads: the store is used by one thread at a time, as every RecordsStore. Appends never
// wait for the server: the outbox is sent on the store's own sender thread, which has its
// own connection to the local file, so a server that is slow, frozen or whose host name
// takes long to resolve holds no format up. Flush, Find and Summarize send on the calling
// thread (after a round the sender is in) and block for the server within the store's
// time-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "postgres_store.h"
#include "sqlite_store.h"

namespace kov::records {

class FleetRecordsStore final : public RecordsStore {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // local and outbox are two connections to the same file: local for the caller's
    // appends and reads, outbox for sending. After a failed attempt the sender leaves the
    // server alone for retryInterval, then sends what was queued meanwhile (Flush always
    // tries at once). clock is injectable for tests.
    FleetRecordsStore(std::unique_ptr<SqliteRecordsStore> local,
                      std::unique_ptr<SqliteRecordsStore> outbox,
                      std::unique_ptr<PostgresRecordsStore> shared,
                      std::chrono::milliseconds retryInterval,
                      Clock clock = std::chrono::steady_clock::now);
    // Sends what the last appends queued (one round, within the store's time-out, except a
    // host name the resolver is still looking up; none while the server rests after a
    // failure), then stops the sender thread. What cannot be sent stays in the outbox for
    // the next store on this file or `kovctl records sync`.
    ~FleetRecordsStore() override;
    FleetRecordsStore(const FleetRecordsStore&) = delete;
    FleetRecordsStore& operator=(const FleetRecordsStore&) = delete;

    // Ok once the records are committed locally; they are sent on the sender thread.
    // Returns without waiting for the server.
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
    std::string LastError() const override;
    RecordsStore* Local() override { return local_.get(); }

  private:
    void SenderMain();
    // One round of sending, under sendMutex_; *error says why it stopped short. Not Ok:
    // the rest waits in the outbox (a server failure starts the server's rest).
    RecordsStatus SendQueued(std::string* error);
    // A round on the calling thread (Flush, Find, Summarize); its failure is LastError.
    RecordsStatus SendNow();
    // The caller's last error (the sender's own failures never replace it).
    void SetError(std::string error);
    bool RestingLocked() const;

    std::unique_ptr<SqliteRecordsStore> local_;  // the caller's thread only
    // Used under sendMutex_ only: by the sender thread, or by Flush, Find and Summarize.
    std::mutex sendMutex_;
    std::unique_ptr<SqliteRecordsStore> outbox_;
    std::unique_ptr<PostgresRecordsStore> shared_;
    const std::chrono::milliseconds retryInterval_;
    const Clock clock_;

    mutable std::mutex stateMutex_;  // guards what follows
    std::condition_variable wake_;
    bool sendRequested_ = false;
    bool stopping_ = false;
    std::optional<std::chrono::steady_clock::time_point> lastFailure_;
    std::string error_;

    std::thread sender_;  // last: started once everything above exists
};

}  // namespace kov::records
