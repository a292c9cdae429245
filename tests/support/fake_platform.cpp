/*
 * Implements the platform interface in memory for tests, scripting every outcome and recording
 * every call. Opened devices get handles mapped back to their paths, SCSI pass-through requests
 * are logged and answered from a reply queue or a fallback handler, and Sleep only advances a
 * virtual clock. Hotplug receivers, Push and fake-thread termination coordinate through mutex_ and
 * the changed_ condition variable. Named locks of one name share a SharedLock, and the claims set
 * and library unload counter sit behind shared pointers so the claims and libraries handed out may
 * outlive the platform.
 */
#include "support/fake_platform.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>
#include <thread>

namespace kov::testing {

using platform::Direction;
using platform::PassThroughRequest;

// Registered in the owner's receivers_ when created; its destructor removes it and clears running_
// so Push never enqueues into a destroyed receiver.
class FakeHotplugReceiver final : public platform::HotplugReceiver {
  public:
    explicit FakeHotplugReceiver(FakePlatform& owner) : owner_(owner) {}
    ~FakeHotplugReceiver() override {
        std::lock_guard lock(owner_.mutex_);
        std::erase(owner_.receivers_, this);
        if (owner_.running_ == this) {
            owner_.running_ = nullptr;
        }
    }

    // With neverReady set it never becomes running_ and never calls ready, so Push times out; it
    // then returns false once quit or terminated. Events are delivered with the lock released so
    // the sink may call back into the platform.
    bool Run(platform::HotplugSink& sink, const std::function<void()>& ready) override {
        std::unique_lock lock(owner_.mutex_);
        const bool signalReady = !owner_.neverReady;
        if (signalReady) {
            owner_.running_ = this;
            lock.unlock();
            ready();
            lock.lock();
            // Wakes a Push waiting for a running receiver.
            owner_.changed_.notify_all();
        }
        for (;;) {
            owner_.changed_.wait(lock, [&] {
                // Quit is ignored when receiversIgnoreQuit is set, leaving only a thread Terminate
                // (terminateAll_) to end the loop.
                return owner_.terminateAll_ || (quit_ && !owner_.receiversIgnoreQuit) ||
                       !events_.empty();
            });
            if (owner_.terminateAll_ || (quit_ && !owner_.receiversIgnoreQuit)) {
                break;
            }
            // Copies the front event; it stays queued while the sink runs so Idle stays false
            // until delivery is complete.
            auto [arrival, path] = events_.front();
            lock.unlock();
            if (arrival) {
                sink.OnArrival(path);
            } else {
                sink.OnRemoval(path);
            }
            lock.lock();
            // Popped only after the sink returned, which is the moment Push waits for.
            events_.pop_front();
            owner_.changed_.notify_all();
        }
        if (owner_.running_ == this) {
            owner_.running_ = nullptr;
        }
        // Also wakes Push waiters whose receiver stopped running with events still queued.
        owner_.changed_.notify_all();
        return signalReady;
    }

    void Quit() override {
        std::lock_guard lock(owner_.mutex_);
        quit_ = true;
        owner_.changed_.notify_all();
    }

    // Called with owner_.mutex_ held.
    void Enqueue(bool arrival, const std::string& path) { events_.emplace_back(arrival, path); }
    bool Idle() const { return events_.empty(); }

  private:
    FakePlatform& owner_;
    bool quit_ = false;
    std::deque<std::pair<bool, std::string>> events_;
};

namespace {

// Runs fn on a real thread; the destructor joins, so destroying a FakeThread blocks until fn
// returns. Terminate does not stop the thread, it only runs onTerminate, which ends every
// receiver's Run loop.
class FakeThread final : public platform::PlatformThread {
  public:
    FakeThread(std::function<void()> fn, std::function<void()> onTerminate)
        : onTerminate_(std::move(onTerminate)) {
        thread_ = std::thread([this, fn = std::move(fn)] {
            fn();
            // Set only after fn returned, so Finished is false while fn is still running.
            finished_ = true;
        });
    }
    ~FakeThread() override { thread_.join(); }
    bool Finished() const override { return finished_; }
    // Stands in for a forced termination: the fake's receivers are released so the
    // thread ends by itself.
    bool Terminate() override {
        onTerminate_();
        return true;
    }

  private:
    std::function<void()> onTerminate_;
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

// Answers Symbol from a fixed map, nullptr for unknown names; its destruction bumps the shared
// unload counter, which stays valid after the platform is gone.
class FakeLibrary final : public platform::DynamicLibrary {
  public:
    FakeLibrary(std::map<std::string, void*> symbols, std::shared_ptr<std::atomic<int>> unloads)
        : symbols_(std::move(symbols)), unloads_(std::move(unloads)) {}
    ~FakeLibrary() override { ++*unloads_; }
    void* Symbol(const std::string& name) override {
        auto it = symbols_.find(name);
        return it == symbols_.end() ? nullptr : it->second;
    }

  private:
    std::map<std::string, void*> symbols_;
    std::shared_ptr<std::atomic<int>> unloads_;
};

}  // namespace

// An in-process recursive lock standing in for a machine-wide one; locks of one name share
// state, as named locks of one machine do.
struct FakePlatform::SharedLock {
    std::mutex mutex;
    std::condition_variable released;
    // Meaningful only while depth is above zero; reset to the empty id when the last hold is
    // released.
    std::thread::id owner;
    int depth = 0;
};

namespace {

// Recursive per thread: Acquire twice then Release twice moves depth 1, 2, 1, 0, and only the
// final release wakes other waiting threads.
class FakeNamedLock final : public platform::NamedLock {
  public:
    explicit FakeNamedLock(std::shared_ptr<FakePlatform::SharedLock> state)
        : state_(std::move(state)) {}
    bool Acquire() override {
        std::unique_lock lock(state_->mutex);
        const auto self = std::this_thread::get_id();
        // Waits until the lock is free or already held by this thread.
        state_->released.wait(lock, [&] { return state_->depth == 0 || state_->owner == self; });
        state_->owner = self;
        ++state_->depth;
        return true;
    }
    platform::LockAttempt TryAcquire() override {
        std::lock_guard lock(state_->mutex);
        if (state_->depth != 0 && state_->owner != std::this_thread::get_id()) {
            // Returns without waiting when another thread holds it.
            return platform::LockAttempt::Busy;
        }
        state_->owner = std::this_thread::get_id();
        ++state_->depth;
        return platform::LockAttempt::Acquired;
    }
    bool Release() override {
        std::lock_guard lock(state_->mutex);
        // Releasing a lock this thread does not hold fails without changing the depth.
        if (state_->depth == 0 || state_->owner != std::this_thread::get_id()) {
            return false;
        }
        if (--state_->depth == 0) {
            state_->owner = {};
            state_->released.notify_all();
        }
        return true;
    }

  private:
    std::shared_ptr<FakePlatform::SharedLock> state_;
};

}  // namespace

// Names claimed now, shared by the platform and its claims (which may outlive it).
struct FakePlatform::Claims {
    std::mutex mutex;
    // Held names across all claims; a name stays here until its FakeClaim is destroyed.
    std::set<std::string> held;
};

namespace {

class FakeClaim final : public platform::NamedClaim {
  public:
    FakeClaim(std::shared_ptr<FakePlatform::Claims> claims, std::string name)
        : claims_(std::move(claims)), name_(std::move(name)) {}
    // Frees the name so a later TryClaim of it succeeds.
    ~FakeClaim() override {
        std::lock_guard lock(claims_->mutex);
        claims_->held.erase(name_);
    }

  private:
    std::shared_ptr<FakePlatform::Claims> claims_;
    std::string name_;
};

}  // namespace

FakePlatform::FakePlatform() : claims_(std::make_shared<Claims>()) {}
FakePlatform::~FakePlatform() = default;

void FakePlatform::QueueReply(ScriptedReply reply) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
}

void FakePlatform::QueueReplies(const std::vector<ScriptedReply>& replies) {
    std::lock_guard lock(mutex_);
    replies_.insert(replies_.end(), replies.begin(), replies.end());
}

void FakePlatform::SetFallback(std::function<ScriptedReply(const LoggedRequest&)> handler) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(handler);
}

std::vector<LoggedRequest> FakePlatform::Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Payloads of Out requests in request order; an Out request without data contributes an empty
// vector.
std::vector<std::vector<uint8_t>> FakePlatform::DataOut() const {
    std::lock_guard lock(mutex_);
    std::vector<std::vector<uint8_t>> sent;
    for (const LoggedRequest& request : requests_) {
        if (request.direction == platform::Direction::Out) {
            sent.push_back(request.dataOut);
        }
    }
    return sent;
}

void FakePlatform::ClearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

std::vector<uint32_t> FakePlatform::Sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

uint64_t FakePlatform::NowMs() const {
    std::lock_guard lock(mutex_);
    return nowMs_;
}

// Adding a path again replaces the device but appends a second entry to the enumeration order;
// RemoveDevice erases every entry.
void FakePlatform::AddDevice(FakeDevice device) {
    std::lock_guard lock(mutex_);
    order_.push_back(device.path);
    devices_[device.path] = std::move(device);
}

void FakePlatform::RemoveDevice(const std::string& path) {
    std::lock_guard lock(mutex_);
    devices_.erase(path);
    std::erase(order_, path);
}

// The order is returned by enumeration as given, even when it names paths with no device.
void FakePlatform::SetEnumerationOrder(std::vector<std::string> paths) {
    std::lock_guard lock(mutex_);
    order_ = std::move(paths);
}

std::vector<std::string> FakePlatform::OpenedPaths() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

std::vector<KovHandle> FakePlatform::ClosedHandles() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::string FakePlatform::PathOfHandle(KovHandle handle) const {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(handle);
    return it == handles_.end() ? std::string() : it->second;
}

std::optional<std::vector<std::string>> FakePlatform::EnumerateCdromPaths() {
    std::lock_guard lock(mutex_);
    if (failEnumeration) {
        return std::nullopt;
    }
    return order_;
}

// Every attempt is logged in opened_, including failing ones; the handle maps to the device
// table's spelling of the path, not the caller's.
KovHandle FakePlatform::OpenDevice(const std::string& devicePath) {
    std::lock_guard lock(mutex_);
    opened_.push_back(devicePath);
    // Device paths compare case-insensitively, as on Windows.
    auto it = std::find_if(devices_.begin(), devices_.end(), [&](const auto& entry) {
        return std::equal(entry.first.begin(), entry.first.end(), devicePath.begin(),
                          devicePath.end(), [](char a, char b) {
                              return std::tolower(static_cast<unsigned char>(a)) ==
                                     std::tolower(static_cast<unsigned char>(b));
                          });
    });
    if (it == devices_.end() || it->second.openFails) {
        return KOV_INVALID_HANDLE;
    }
    // Handle values come from a counter, so each successful open yields a new handle.
    auto handle = reinterpret_cast<KovHandle>(nextHandle_++);
    handles_[handle] = it->first;
    return handle;
}

// Records and forgets the handle even when closeFails makes the call report failure, and also for
// unknown handles.
bool FakePlatform::CloseDevice(KovHandle device) {
    std::lock_guard lock(mutex_);
    closed_.push_back(device);
    handles_.erase(device);
    return !closeFails;
}

// Since handles map to the table's spelling and the result is lowercased, opening "\\.\CdRom0" and
// "\\.\CDROM0" both give "fake:\\.\cdrom0".
std::optional<std::string> FakePlatform::DeviceIdentity(KovHandle device) {
    std::lock_guard lock(mutex_);
    const auto handle = handles_.find(device);
    if (handle == handles_.end()) {
        return std::nullopt;
    }
    std::string path = handle->second;
    std::transform(path.begin(), path.end(), path.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return "fake:" + path;
}

size_t FakePlatform::OpenHandleCount() const {
    std::lock_guard lock(mutex_);
    return handles_.size();
}

// Copies the lock table under mutex_ and then inspects each lock under its own mutex, never
// holding mutex_ and a lock's mutex together.
std::vector<std::string> FakePlatform::LocksHeldByThisThread() {
    std::vector<std::pair<std::string, std::shared_ptr<SharedLock>>> locks;
    {
        std::lock_guard lock(mutex_);
        locks.assign(locks_.begin(), locks_.end());
    }
    std::vector<std::string> held;
    for (const auto& [name, state] : locks) {
        std::lock_guard lock(state->mutex);
        if (state->depth > 0 && state->owner == std::this_thread::get_id()) {
            held.push_back(name);
        }
    }
    return held;
}

// A device removed after it was opened makes the query fail even though its handle is still open.
std::optional<uint32_t> FakePlatform::QueryBusType(KovHandle device) {
    std::lock_guard lock(mutex_);
    auto handle = handles_.find(device);
    if (handle == handles_.end()) {
        return std::nullopt;
    }
    auto it = devices_.find(handle->second);
    if (it == devices_.end() || it->second.queryFails) {
        return std::nullopt;
    }
    return it->second.busType;
}

// The log entry, including the locks this thread holds, is built before taking mutex_, because
// LocksHeldByThisThread takes mutex_ itself.
platform::PassThroughResult FakePlatform::ScsiPassThrough(KovHandle device,
                                                          const PassThroughRequest& request) {
    LoggedRequest logged;
    logged.device = device;
    logged.cdb.assign(request.cdb, request.cdb + sizeof(request.cdb));
    logged.direction = request.direction;
    logged.transferLength = request.transferLength;
    logged.timeoutSeconds = request.timeoutSeconds;
    if (request.direction == Direction::Out && request.data != nullptr) {
        logged.dataOut.assign(request.data, request.data + request.transferLength);
    }
    logged.locksHeld = LocksHeldByThisThread();
    ScriptedReply reply;
    std::function<ScriptedReply(const LoggedRequest&)> fallback;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(logged);
        // Queued replies are used in order; the fallback is consulted only when the queue is
        // empty.
        if (!replies_.empty()) {
            reply = std::move(replies_.front());
            replies_.pop_front();
        } else {
            fallback = fallback_;
        }
    }
    if (fallback) {
        // Called outside mutex_ so the handler may call back into the platform, for example to
        // queue replies.
        reply = fallback(logged);
    }
    if (reply.error != 0) {
        return platform::PassThroughResult::Os(reply.error);
    }
    // Out moves the full transfer length; a request that is neither In nor Out moves 0.
    uint32_t moved = request.direction == Direction::Out ? request.transferLength : 0;
    if (request.direction == Direction::In) {
        // In copies at most the request length: an 8-byte reply to a 36-byte read moves 8, and a
        // 64-byte reply moves 36.
        moved =
            std::min<uint32_t>(static_cast<uint32_t>(reply.dataIn.size()), request.transferLength);
        std::copy_n(reply.dataIn.begin(), moved, request.data);
    }
    return platform::PassThroughResult::Done(moved);
}

std::unique_ptr<platform::HotplugReceiver> FakePlatform::CreateHotplugReceiver() {
    std::lock_guard lock(mutex_);
    if (hotplugUnavailable) {
        return nullptr;
    }
    ++receiversCreated_;
    auto receiver = std::make_unique<FakeHotplugReceiver>(*this);
    receivers_.push_back(receiver.get());
    return receiver;
}

// Clears terminateAll_ so receivers run by a new thread are not ended at once by an earlier
// Terminate.
std::unique_ptr<platform::PlatformThread> FakePlatform::StartThread(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        if (threadCreationFails) {
            return nullptr;
        }
        terminateAll_ = false;
    }
    // Becomes the thread's Terminate: counts it and sets terminateAll_, which ends every
    // receiver's Run loop.
    return std::make_unique<FakeThread>(std::move(fn), [this] {
        ++threadsTerminated_;
        std::lock_guard lock(mutex_);
        terminateAll_ = true;
        changed_.notify_all();
    });
}

// Waits up to 5 seconds for a running receiver, queues the event on it, then waits up to 5 more
// seconds until that receiver has delivered its whole queue or stopped running; false when either
// wait timed out.
bool FakePlatform::Push(bool arrival, const std::string& path) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(5), [&] { return running_ != nullptr; })) {
        return false;
    }
    FakeHotplugReceiver* receiver = running_;
    receiver->Enqueue(arrival, path);
    changed_.notify_all();
    // wait_for returns the predicate's final value, so a timeout with the event still queued gives
    // false.
    return changed_.wait_for(lock, std::chrono::seconds(5),
                             [&] { return running_ != receiver || receiver->Idle(); });
}

bool FakePlatform::PushArrival(const std::string& path) {
    return Push(true, path);
}
bool FakePlatform::PushRemoval(const std::string& path) {
    return Push(false, path);
}

int FakePlatform::ReceiversCreated() const {
    std::lock_guard lock(mutex_);
    return receiversCreated_;
}

int FakePlatform::ThreadsTerminated() const {
    return threadsTerminated_;
}

std::vector<std::string> FakePlatform::LockNames() const {
    std::lock_guard lock(mutex_);
    return lockNames_;
}

std::unique_ptr<platform::NamedLock> FakePlatform::CreateNamedLock(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (lockCreationFails) {
        return nullptr;
    }
    lockNames_.push_back(name);
    // Every name is logged per call, but locks of one name share a single SharedLock, so two
    // NamedLock objects named alike exclude each other.
    auto& state = locks_[name];
    if (!state) {
        state = std::make_shared<SharedLock>();
    }
    return std::make_unique<FakeNamedLock>(state);
}

// With claimFails set the attempt carries only an OS error and no claim. A name already held
// yields HeldElsewhere, even when this same platform holds it.
platform::ClaimAttempt FakePlatform::TryClaim(const std::string& name) {
    platform::ClaimAttempt attempt;
    if (claimFails) {
        attempt.osError = 5;
        return attempt;
    }
    std::lock_guard lock(claims_->mutex);
    if (!claims_->held.insert(name).second) {
        attempt.status = platform::ClaimStatus::HeldElsewhere;
        return attempt;
    }
    attempt.status = platform::ClaimStatus::Claimed;
    attempt.claim = std::make_unique<FakeClaim>(claims_, name);
    return attempt;
}

std::vector<std::string> FakePlatform::ClaimedNames() const {
    std::lock_guard lock(claims_->mutex);
    return {claims_->held.begin(), claims_->held.end()};
}

// Never blocks: records the duration and advances the virtual clock by it, so two sleeps of 100
// and 250 move NowMs forward by 350.
void FakePlatform::Sleep(uint32_t ms) {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(ms);
    nowMs_ += ms;
}

// Unknown file names return nullptr and are not counted as loads; each load gets its own copy of
// the symbol map.
std::unique_ptr<platform::DynamicLibrary> FakePlatform::OpenLibrary(const std::string& fileName) {
    std::lock_guard lock(mutex_);
    auto it = libraries.find(fileName);
    if (it == libraries.end()) {
        return nullptr;
    }
    ++libraryLoads_;
    return std::make_unique<FakeLibrary>(it->second, libraryUnloads_);
}

int FakePlatform::LibraryLoads() const {
    std::lock_guard lock(mutex_);
    return libraryLoads_;
}

int FakePlatform::LibraryUnloads() const {
    // Reads the shared counter, which unloaded libraries bump without taking mutex_.
    return *libraryUnloads_;
}

}  // namespace kov::testing
