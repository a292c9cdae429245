/*
 * Implements a device bus over tokens held in memory. Plug and Unplug add and remove slots keyed
 * by id, and OpenDevice hands out integer handles that map to slots. Pass-through calls run the
 * token model under the slot's own mutex. Slots are shared pointers, so a handle opened before
 * Unplug keeps its slot alive, and later calls through that handle fail once the slot's plugged
 * flag is cleared. Hot-plug receivers register under the bus mutex, and Notify queues each arrival
 * or removal into every registered receiver. The bus mutex is always released before a slot mutex
 * is taken, and the slot mutex is released before ScsiPassThrough calls Unplug.
 */
#include "sim/in_process_bus.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>

#include "simbus/simbus_protocol.h"

namespace kov::sim {

namespace {

// Folds case byte by byte so that OpenDevice matches paths that differ only in letter case; the
// unsigned char parameter keeps bytes above 0x7F in tolower's valid range.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

// Each receiver owns a queue that Notify fills under the bus mutex and Run drains, calling the
// sink with the mutex released so that a sink may call back into the bus.
class InProcessBus::Receiver final : public platform::HotplugReceiver {
  public:
    explicit Receiver(InProcessBus& bus) : bus_(bus) {}
    // Also deregisters here, for a receiver whose Run never started, so that Notify never enqueues
    // into a destroyed object.
    ~Receiver() override {
        std::lock_guard lock(bus_.mutex_);
        std::erase(bus_.receivers_, this);
    }

    bool Run(platform::HotplugSink& sink, const std::function<void()>& ready) override {
        {
            std::lock_guard lock(bus_.mutex_);
            // Registered before ready() so that every Plug or Unplug made after the caller sees
            // ready reaches this receiver.
            bus_.receivers_.push_back(this);
        }
        ready();
        std::unique_lock lock(bus_.mutex_);
        for (;;) {
            // The condition variable is shared by all receivers and also woken by Quit, so the
            // predicate decides whether this one has work.
            bus_.changed_.wait(lock, [&] { return quit_ || !events_.empty(); });
            // Quit wins over queued events: whatever is still queued is dropped.
            if (quit_) {
                break;
            }
            const auto [arrival, path] = events_.front();
            events_.pop_front();
            lock.unlock();
            arrival ? sink.OnArrival(path) : sink.OnRemoval(path);
            lock.lock();
        }
        // Deregistered while the lock is still held, so no later Notify can enqueue into a
        // receiver that has stopped draining.
        std::erase(bus_.receivers_, this);
        return true;
    }

    void Quit() override {
        std::lock_guard lock(bus_.mutex_);
        quit_ = true;
        bus_.changed_.notify_all();
    }

    // Called with the bus mutex held.
    void Enqueue(bool arrival, const std::string& path) { events_.emplace_back(arrival, path); }

  private:
    InProcessBus& bus_;
    bool quit_ = false;
    std::deque<std::pair<bool, std::string>> events_;
};

InProcessBus::InProcessBus(platform::HostServices& clock, std::string directory)
    : clock_(clock), directory_(std::move(directory)) {}

InProcessBus::~InProcessBus() = default;

uint32_t InProcessBus::Plug(TokenOptions options) {
    std::string path;
    uint32_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = nextId_++;
        if (options.serial == std::array<uint8_t, 8>{}) {
            options.serial = DefaultSerial(id);
        }
        path = directory_ + "/" + platform::simbus::TokenSocketName(id, options.product);
        auto slot = std::make_shared<Slot>(Token(id, std::move(options)));
        slot->path = path;
        tokens_[id] = std::move(slot);
    }
    // Called after mutex_ is released because Notify locks it again and std::mutex is not
    // recursive.
    Notify(true, path);
    return id;
}

bool InProcessBus::Unplug(uint32_t id) {
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard lock(mutex_);
        auto it = tokens_.find(id);
        if (it == tokens_.end()) {
            return false;
        }
        slot = it->second;
        // Erased from the map first so that OpenDevice and WithToken no longer find it; open
        // handles still hold the slot.
        tokens_.erase(it);
    }
    {
        // Taking the slot mutex waits for a pass-through in progress, so that call finishes before
        // plugged turns false.
        std::lock_guard tokenLock(slot->mutex);
        slot->plugged = false;
    }
    Notify(false, slot->path);
    return true;
}

std::string InProcessBus::DevicePath(uint32_t id) const {
    std::lock_guard lock(mutex_);
    const auto it = tokens_.find(id);
    return it == tokens_.end() ? "" : it->second->path;
}

bool InProcessBus::WithToken(uint32_t id, const std::function<void(Token&)>& fn) {
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard lock(mutex_);
        const auto it = tokens_.find(id);
        if (it == tokens_.end()) {
            return false;
        }
        slot = it->second;
    }
    // The shared_ptr keeps the slot alive even if Unplug erases it from the map before fn runs.
    std::lock_guard tokenLock(slot->mutex);
    fn(slot->token);
    return true;
}

void InProcessBus::Notify(bool arrival, const std::string& path) {
    std::lock_guard lock(mutex_);
    for (Receiver* r : receivers_) {
        r->Enqueue(arrival, path);
    }
    changed_.notify_all();
}

std::optional<std::vector<std::string>> InProcessBus::EnumerateCdromPaths() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> paths;
    for (const auto& [id, slot] : tokens_) {
        paths.push_back(slot->path);
    }
    return paths;
}

KovHandle InProcessBus::OpenDevice(const std::string& devicePath) {
    std::lock_guard lock(mutex_);
    for (const auto& [id, slot] : tokens_) {
        if (Lower(slot->path) == Lower(devicePath)) {
            // Handle numbers start at 1000 and are never reused; opening the same path twice gives
            // two handles to one slot.
            const intptr_t handle = nextHandle_++;
            handles_[handle] = slot;
            return platform::HandleFromFd(static_cast<int>(handle));
        }
    }
    return KOV_INVALID_HANDLE;
}

bool InProcessBus::CloseDevice(KovHandle device) {
    std::lock_guard lock(mutex_);
    // True only for an open handle, so a second close of the same handle returns false.
    return handles_.erase(platform::FdFromHandle(device)) == 1;
}

std::shared_ptr<InProcessBus::Slot> InProcessBus::SlotOf(KovHandle device) const {
    std::lock_guard lock(mutex_);
    const auto it = handles_.find(platform::FdFromHandle(device));
    return it == handles_.end() ? nullptr : it->second;
}

std::optional<uint32_t> InProcessBus::QueryBusType(KovHandle device) {
    const auto slot = SlotOf(device);
    if (!slot) {
        return std::nullopt;
    }
    std::lock_guard lock(slot->mutex);
    if (!slot->plugged) {
        return std::nullopt;
    }
    return slot->token.Options().busType;
}

std::optional<std::string> InProcessBus::DeviceIdentity(KovHandle device) {
    std::lock_guard lock(mutex_);
    const auto handle = handles_.find(platform::FdFromHandle(device));
    if (handle == handles_.end()) {
        return std::nullopt;
    }
    // Answers from the handle map alone, without checking plugged, so it still answers after an
    // unplug while the handle stays open.
    return "slot:" + handle->second->path;  // a slot's path never changes
}

platform::PassThroughResult InProcessBus::ScsiPassThrough(
    KovHandle device, const platform::PassThroughRequest& request) {
    using platform::PassThroughResult;
    const auto slot = SlotOf(device);
    if (!slot) {
        return PassThroughResult::Os(EBADF);
    }
    // A transfer with no buffer is refused before the token sees it.
    if (request.direction != platform::Direction::None && request.transferLength > 0 &&
        request.data == nullptr) {
        return PassThroughResult::Of(platform::PassThroughStatus::Refused);
    }
    uint32_t latency = 0;
    PassThroughAnswer answer;
    bool unplug = false;
    {
        std::lock_guard lock(slot->mutex);
        if (!slot->plugged) {
            return PassThroughResult::Os(ENODEV);
        }
        const bool out = request.direction == platform::Direction::Out;
        const auto direction =
            out ? TransferDirection::Out
                : (request.direction == platform::Direction::In ? TransferDirection::In
                                                                : TransferDirection::None);
        answer = slot->token.PassThrough(
            std::span<const uint8_t, 10>(request.cdb, 10), direction,
            out ? std::span<const uint8_t>(request.data, request.transferLength)
                : std::span<const uint8_t>(),
            request.transferLength);
        // Only outgoing transfers pay the token's latency.
        latency = out ? slot->token.Options().latencyMs : 0;
        unplug = slot->token.WantsUnplug();
    }
    // Slept after the slot lock is released, so the wait does not hold up other callers on this
    // token.
    if (latency > 0) {
        clock_.Sleep(latency);
    }
    if (unplug) {
        // Done outside the slot lock, because Unplug takes that same mutex.
        Unplug(slot->token.Id());
    }
    if (!answer.ok) {
        return PassThroughResult::Of(platform::PassThroughStatus::NotCompleted);
    }
    // Out reports the whole transfer and None reports 0; In copies the smaller size, so a 300-byte
    // answer into a 256-byte transfer copies 256.
    uint32_t moved = request.direction == platform::Direction::Out ? request.transferLength : 0;
    if (request.direction == platform::Direction::In) {
        moved =
            static_cast<uint32_t>(std::min<size_t>(answer.dataIn.size(), request.transferLength));
        std::memcpy(request.data, answer.dataIn.data(), moved);
    }
    return PassThroughResult::Done(moved);
}

std::unique_ptr<platform::HotplugReceiver> InProcessBus::CreateHotplugReceiver() {
    // Each call makes a new receiver, which is registered only when its Run starts.
    return std::make_unique<Receiver>(*this);
}
}  // namespace kov::sim
