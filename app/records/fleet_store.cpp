#include "fleet_store.h"

#include <utility>
#include <vector>

namespace kov::records {
namespace {

constexpr int kSendBatch = 100;

}  // namespace

FleetRecordsStore::FleetRecordsStore(std::unique_ptr<SqliteRecordsStore> local,
                                     std::unique_ptr<PostgresRecordsStore> shared,
                                     std::chrono::milliseconds retryInterval, Clock clock)
    : local_(std::move(local)),
      shared_(std::move(shared)),
      retryInterval_(retryInterval),
      clock_(std::move(clock)) {}

std::string FleetRecordsStore::Describe() const {
    return shared_->Describe() + " (outbox " + local_->Describe() + ")";
}

bool FleetRecordsStore::ServerResting() const {
    return lastFailure_ && clock_() - *lastFailure_ < retryInterval_;
}

RecordsStatus FleetRecordsStore::SendQueued() {
    std::vector<std::pair<std::int64_t, ProvisioningRecord>> batch;
    for (;;) {
        if (const RecordsStatus status = local_->PeekQueued(kSendBatch, &batch);
            status != RecordsStatus::Ok) {
            error_ = local_->LastError();
            return status;
        }
        if (batch.empty()) {
            lastFailure_.reset();
            return RecordsStatus::Ok;
        }
        for (const auto& [position, record] : batch) {
            // Sent first, dequeued after: a crash in between sends it once more, which
            // the server ignores.
            const RecordsStatus sent = shared_->Append(record);
            if (sent != RecordsStatus::Ok) {
                error_ = shared_->LastError();
                lastFailure_ = clock_();
                return sent;
            }
            if (const RecordsStatus status = local_->Dequeue(position);
                status != RecordsStatus::Ok) {
                error_ = local_->LastError();
                return status;
            }
        }
    }
}

RecordsStatus FleetRecordsStore::Flush() {
    return SendQueued();
}

RecordsStatus FleetRecordsStore::Append(std::span<const ProvisioningRecord> records) {
    if (const RecordsStatus status = local_->AppendQueued(records); status != RecordsStatus::Ok) {
        error_ = local_->LastError();
        return status;
    }
    if (!ServerResting()) {
        SendQueued();  // what cannot be sent now waits in the outbox
    }
    return RecordsStatus::Ok;
}

RecordsStatus FleetRecordsStore::Find(const RecordFilter& filter,
                                      const std::function<void(const ProvisioningRecord&)>& visit) {
    if (const RecordsStatus status = SendQueued(); status != RecordsStatus::Ok) {
        return status;
    }
    const RecordsStatus status = shared_->Find(filter, visit);
    error_ = shared_->LastError();
    return status;
}

RecordsStatus FleetRecordsStore::Summarize(const RecordFilter& filter, RecordsSummary* summary) {
    if (const RecordsStatus status = SendQueued(); status != RecordsStatus::Ok) {
        return status;
    }
    const RecordsStatus status = shared_->Summarize(filter, summary);
    error_ = shared_->LastError();
    return status;
}

}  // namespace kov::records
