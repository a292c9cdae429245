#include "fleet_store.h"

#include <utility>
#include <vector>

namespace kov::records {
namespace {

constexpr int kSendBatch = 100;

}  // namespace

FleetRecordsStore::FleetRecordsStore(std::unique_ptr<SqliteRecordsStore> local,
                                     std::unique_ptr<SqliteRecordsStore> outbox,
                                     std::unique_ptr<PostgresRecordsStore> shared,
                                     std::chrono::milliseconds retryInterval, Clock clock)
    : local_(std::move(local)),
      outbox_(std::move(outbox)),
      shared_(std::move(shared)),
      retryInterval_(retryInterval),
      clock_(std::move(clock)),
      sender_([this] { SenderMain(); }) {}

FleetRecordsStore::~FleetRecordsStore() {
    {
        std::lock_guard lock(stateMutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    sender_.join();
}

std::string FleetRecordsStore::Describe() const {
    return shared_->Describe() + " (outbox " + local_->Describe() + ")";
}

std::string FleetRecordsStore::LastError() const {
    std::lock_guard lock(stateMutex_);
    return error_;
}

void FleetRecordsStore::SetError(std::string error) {
    std::lock_guard lock(stateMutex_);
    error_ = std::move(error);
}

void FleetRecordsStore::SenderMain() {
    std::unique_lock lock(stateMutex_);
    for (;;) {
        wake_.wait(lock, [this] { return sendRequested_ || stopping_; });
        // A request made before the stop is still served: the last records of a run
        // reach the server when it is there.
        if (sendRequested_) {
            sendRequested_ = false;
            lock.unlock();
            {
                std::lock_guard send(sendMutex_);
                SendQueued();  // what cannot be sent now waits in the outbox
            }
            lock.lock();
            continue;
        }
        return;
    }
}

RecordsStatus FleetRecordsStore::SendQueued() {
    std::vector<std::pair<std::int64_t, ProvisioningRecord>> batch;
    for (;;) {
        if (const RecordsStatus status = outbox_->PeekQueued(kSendBatch, &batch);
            status != RecordsStatus::Ok) {
            SetError(outbox_->LastError());
            return status;
        }
        if (batch.empty()) {
            std::lock_guard lock(stateMutex_);
            lastFailure_.reset();
            return RecordsStatus::Ok;
        }
        for (const auto& [position, record] : batch) {
            // Sent first, dequeued after: a crash in between sends it once more, which
            // the server ignores.
            const RecordsStatus sent = shared_->Append(record);
            if (sent != RecordsStatus::Ok) {
                std::lock_guard lock(stateMutex_);
                error_ = shared_->LastError();
                lastFailure_ = clock_();
                return sent;
            }
            if (const RecordsStatus status = outbox_->Dequeue(position);
                status != RecordsStatus::Ok) {
                SetError(outbox_->LastError());
                return status;
            }
        }
    }
}

RecordsStatus FleetRecordsStore::Flush() {
    std::lock_guard send(sendMutex_);
    return SendQueued();
}

RecordsStatus FleetRecordsStore::Append(std::span<const ProvisioningRecord> records) {
    if (const RecordsStatus status = local_->AppendQueued(records); status != RecordsStatus::Ok) {
        SetError(local_->LastError());
        return status;
    }
    {
        std::lock_guard lock(stateMutex_);
        const bool resting = lastFailure_ && clock_() - *lastFailure_ < retryInterval_;
        if (resting) {
            return RecordsStatus::Ok;  // sent by a later append or a Flush
        }
        sendRequested_ = true;
    }
    wake_.notify_one();
    return RecordsStatus::Ok;
}

RecordsStatus FleetRecordsStore::Find(const RecordFilter& filter,
                                      const std::function<void(const ProvisioningRecord&)>& visit) {
    std::lock_guard send(sendMutex_);
    if (const RecordsStatus status = SendQueued(); status != RecordsStatus::Ok) {
        return status;
    }
    const RecordsStatus status = shared_->Find(filter, visit);
    SetError(shared_->LastError());
    return status;
}

RecordsStatus FleetRecordsStore::Summarize(const RecordFilter& filter, RecordsSummary* summary) {
    std::lock_guard send(sendMutex_);
    if (const RecordsStatus status = SendQueued(); status != RecordsStatus::Ok) {
        return status;
    }
    const RecordsStatus status = shared_->Summarize(filter, summary);
    SetError(shared_->LastError());
    return status;
}

}  // namespace kov::records
