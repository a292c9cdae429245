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

bool FleetRecordsStore::RestingLocked() const {
    return lastFailure_ && clock_() - *lastFailure_ < retryInterval_;
}

void FleetRecordsStore::SenderMain() {
    std::unique_lock lock(stateMutex_);
    for (;;) {
        wake_.wait(lock, [this] { return sendRequested_ || stopping_; });
        if (!sendRequested_) {
            return;  // closing, nothing asked
        }
        if (RestingLocked()) {
            // The server failed a moment ago: left alone for the rest of retryInterval,
            // then tried again, so that records queued meanwhile do not wait for the next
            // append. A store closing meanwhile leaves them queued for the next one.
            if (stopping_) {
                return;
            }
            wake_.wait_for(lock, retryInterval_, [this] { return stopping_; });
            continue;
        }
        // A request made before the close is still served: the last records of a run
        // reach the server when it is there.
        sendRequested_ = false;
        lock.unlock();
        RecordsStatus sent = RecordsStatus::Ok;
        {
            std::lock_guard send(sendMutex_);
            std::string ignored;  // what cannot be sent now waits in the outbox
            sent = SendQueued(&ignored);
        }
        lock.lock();
        // The server failed (its rest has begun): what waits is tried again after the
        // rest, without waiting for another append.
        if (sent != RecordsStatus::Ok && RestingLocked()) {
            sendRequested_ = true;
        }
    }
}

RecordsStatus FleetRecordsStore::SendQueued(std::string* error) {
    std::vector<std::pair<std::int64_t, ProvisioningRecord>> batch;
    for (;;) {
        if (const RecordsStatus status = outbox_->PeekQueued(kSendBatch, &batch);
            status != RecordsStatus::Ok) {
            *error = outbox_->LastError();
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
                *error = shared_->LastError();
                std::lock_guard lock(stateMutex_);
                lastFailure_ = clock_();
                return sent;
            }
            if (const RecordsStatus status = outbox_->Dequeue(position);
                status != RecordsStatus::Ok) {
                *error = outbox_->LastError();
                return status;
            }
        }
    }
}

RecordsStatus FleetRecordsStore::SendNow() {
    std::lock_guard send(sendMutex_);
    std::string error;
    const RecordsStatus status = SendQueued(&error);
    if (status != RecordsStatus::Ok) {
        SetError(std::move(error));
    }
    return status;
}

RecordsStatus FleetRecordsStore::Flush() {
    return SendNow();
}

RecordsStatus FleetRecordsStore::Append(std::span<const ProvisioningRecord> records) {
    if (const RecordsStatus status = local_->AppendQueued(records); status != RecordsStatus::Ok) {
        SetError(local_->LastError());
        return status;
    }
    {
        std::lock_guard lock(stateMutex_);
        sendRequested_ = true;  // the sender minds the server's rest
    }
    wake_.notify_one();
    return RecordsStatus::Ok;
}

RecordsStatus FleetRecordsStore::Find(const RecordFilter& filter,
                                      const std::function<void(const ProvisioningRecord&)>& visit) {
    if (const RecordsStatus status = SendNow(); status != RecordsStatus::Ok) {
        return status;
    }
    std::lock_guard send(sendMutex_);
    const RecordsStatus status = shared_->Find(filter, visit);
    SetError(shared_->LastError());
    return status;
}

RecordsStatus FleetRecordsStore::Summarize(const RecordFilter& filter, RecordsSummary* summary) {
    if (const RecordsStatus status = SendNow(); status != RecordsStatus::Ok) {
        return status;
    }
    std::lock_guard send(sendMutex_);
    const RecordsStatus status = shared_->Summarize(filter, summary);
    SetError(shared_->LastError());
    return status;
}

}  // namespace kov::records
