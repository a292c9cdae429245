/*
 * Answers whether a serial already has a successful record. The local SQLite store is read on the
 * caller's thread, and the server question is handed to one background thread through a queue of
 * shared Question objects. A caller waits on answered_ until its own deadline, while the server
 * thread waits on asked_, runs each live question within that deadline and writes the answer back
 * under mutex_. After a late or failed server answer, restingUntil_ makes callers skip the server
 * for retryInterval_ and use the local records alone. ProvisionedLookup forwards to Impl.
 */
#include "provisioned_lookup.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "postgres_store.h"
#include "sqlite_store.h"

namespace kov::records {

class ProvisionedLookup::Impl {
  public:
    Impl(std::unique_ptr<SqliteRecordsStore> local, std::unique_ptr<PostgresRecordsStore> shared,
         std::chrono::milliseconds bound, std::chrono::milliseconds retryInterval)
        : bound_(bound),
          local_(std::move(local)),
          shared_(std::move(shared)),
          retryInterval_(retryInterval) {
        // The thread starts only when there is a shared store. Without one, Check returns before
        // reaching AskServer.
        if (shared_) {
            thread_ = std::thread([this] { ServerMain(); });
        }
    }

    // stopping_ is set under mutex_ before the notify, so the server thread cannot miss it between
    // testing its predicate and waiting. join then waits for a server call that is still running.
    ~Impl() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        asked_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    SerialLookup Check(const std::string& serial) {
        // The deadline is fixed before the local read, so time spent reading locally shortens the
        // wait for the server.
        const Clock::time_point deadline = Clock::now() + bound_;
        SerialLookup mine;
        {
            std::lock_guard lock(localMutex_);
            mine = local_->LookUpSerial(serial);
        }
        // A failed local read is returned as it is, without asking the server.
        if (mine.status != RecordsStatus::Ok || !shared_) {
            return mine;
        }
        std::string why;
        std::optional<SerialLookup> theirs = AskServer(serial, deadline, &why);
        if (!theirs) {
            // Any trouble with the server falls back to the local answer, flagged localOnly.
            mine.localOnly = true;
            mine.error = why;
            return mine;
        }
        // This station's success may be the later one while it still waits in the outbox.
        if (theirs->lastSuccess &&
            (!mine.lastSuccess || theirs->lastSuccess->timeMs > mine.lastSuccess->timeMs)) {
            // For example, a local success at 1,000 ms and a server success at 2,000 ms return the
            // server's. Equal times keep the local answer.
            return *theirs;
        }
        return mine;
    }

    const std::chrono::milliseconds bound_;

  private:
    // Shared between the caller and the server thread, so it stays valid for whichever of them
    // finishes last, including a caller that gave up.
    struct Question {
        std::string serial;
        Clock::time_point deadline;
        std::optional<SerialLookup> answer;  // set by the server thread, under mutex_
    };

    // The server's answer by deadline; nullopt with *why set when it is being left alone
    // after a failure, did not answer in time, or failed.
    std::optional<SerialLookup> AskServer(const std::string& serial, Clock::time_point deadline,
                                          std::string* why) {
        std::unique_lock lock(mutex_);
        // While resting, callers get lastError_ at once and queue nothing.
        if (restingUntil_ && Clock::now() < *restingUntil_) {
            *why = lastError_;
            return std::nullopt;
        }
        auto question = std::make_shared<Question>(Question{serial, deadline, std::nullopt});
        questions_.push_back(question);
        asked_.notify_one();
        // wait_until returns false only when the deadline passed without an answer. The predicate
        // is needed because notify_all wakes every waiter, including those whose own question is
        // not yet answered.
        if (!answered_.wait_until(lock, deadline, [&] { return question->answer.has_value(); })) {
            // The question stays queued: the server thread drops it once it sees that its
            // deadline has passed.
            lastError_ =
                "the shared store did not answer within " + std::to_string(bound_.count()) + " ms";
            // A late answer also starts a rest, so later callers do not each wait out the bound
            // behind a stuck server.
            restingUntil_ = Clock::now() + retryInterval_;
            *why = lastError_;
            return std::nullopt;
        }
        // A failed answer has already started a rest in ServerMain, so only its error is passed on
        // here.
        if (question->answer->status != RecordsStatus::Ok) {
            *why = question->answer->error;
            return std::nullopt;
        }
        return std::move(question->answer);
    }

    // The lookup's thread: asks the server one question at a time, each within its
    // caller's deadline.
    void ServerMain() {
        std::unique_lock lock(mutex_);
        for (;;) {
            asked_.wait(lock, [this] { return stopping_ || !questions_.empty(); });
            if (stopping_) {
                return;
            }
            const std::shared_ptr<Question> question = questions_.front();
            questions_.pop_front();
            // A question whose deadline has passed is dropped, as its caller has returned already.
            if (Clock::now() >= question->deadline) {
                continue;  // its caller has answered from the local records already
            }
            // mutex_ is released during the server call, so callers can queue and time out
            // meanwhile.
            lock.unlock();
            SerialLookup answer = shared_->LookUpSerial(question->serial, question->deadline);
            lock.lock();
            if (answer.status != RecordsStatus::Ok) {
                lastError_ = answer.error;
                restingUntil_ = Clock::now() + retryInterval_;
            }
            question->answer = std::move(answer);
            // Wakes every waiter, because several callers may each be waiting on a different
            // question.
            answered_.notify_all();
        }
    }

    std::mutex localMutex_;  // the local store serves one thread at a time
    std::unique_ptr<SqliteRecordsStore> local_;

    std::unique_ptr<PostgresRecordsStore> shared_;  // used by the server thread only
    const std::chrono::milliseconds retryInterval_;

    std::mutex mutex_;  // guards the rest
    std::condition_variable asked_;
    std::condition_variable answered_;
    std::deque<std::shared_ptr<Question>> questions_;
    std::optional<Clock::time_point> restingUntil_;
    std::string lastError_;
    bool stopping_ = false;
    std::thread thread_;  // started once everything above exists
};

// The local store opens first; if it fails, nullptr is returned with *error set by
// OpenLocalRecords. The shared store is only constructed here, not contacted.
std::unique_ptr<ProvisionedLookup> ProvisionedLookup::Open(const RecordsSettings& settings,
                                                           std::string* error) {
    std::unique_ptr<SqliteRecordsStore> local = OpenLocalRecords(settings, error);
    if (!local) {
        return nullptr;
    }
    std::unique_ptr<PostgresRecordsStore> shared;
    if (settings.kind == StoreKind::Postgres) {
        shared = std::make_unique<PostgresRecordsStore>(settings.server, settings.timeout);
    }
    return std::unique_ptr<ProvisionedLookup>(new ProvisionedLookup(std::make_unique<Impl>(
        std::move(local), std::move(shared), settings.timeout, settings.retryInterval)));
}

ProvisionedLookup::ProvisionedLookup(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ProvisionedLookup::~ProvisionedLookup() = default;

SerialLookup ProvisionedLookup::Check(const std::string& serial) {
    return impl_->Check(serial);
}

std::chrono::milliseconds ProvisionedLookup::Bound() const {
    return impl_->bound_;
}

std::string DescribeProvisioned(const std::string& station, const std::string& time,
                                bool localOnly) {
    std::string text = "already provisioned on " + station + " at " + time;
    if (localOnly) {
        text += " (shared store unreachable; this station's records only)";
    }
    return text;
}

std::string DescribeLookup(const SerialLookup& lookup) {
    return lookup.lastSuccess
               ? DescribeProvisioned(lookup.lastSuccess->station,
                                     FormatUtc(lookup.lastSuccess->timeMs), lookup.localOnly)
               : std::string();
}

}  // namespace kov::records
