// The device manager's hot-plug half: the monitor thread, the arrival and removal rules
// and the wait for the next device event.
#include <chrono>
#include <condition_variable>

#include "devices/device_manager.h"

namespace kov::devices {

namespace {

constexpr int kStartRounds = 10;
constexpr uint32_t kStartPauseMs = 500;
constexpr int kStopRounds = 10;
constexpr uint32_t kStopPauseMs = 100;
// Each round first gives the monitor thread this much real time to report, so a ready
// receiver is seen at once even when the platform clock is a fake that does not wait.
constexpr auto kRoundSlice = std::chrono::milliseconds(20);

}  // namespace

// Shared with the monitor thread, so a thread that outlives a forced stop never touches
// freed memory.
struct DeviceManager::MonitorState {
    std::mutex mutex;
    std::condition_variable changed;
    bool running = true;  // set before the thread starts, cleared when it ends
    bool ready = false;

    void Set(bool DeviceManager::MonitorState::*flag, bool value) {
        {
            std::lock_guard lock(mutex);
            this->*flag = value;
        }
        changed.notify_all();
    }
    bool Get(bool DeviceManager::MonitorState::*flag) {
        std::lock_guard lock(mutex);
        return this->*flag;
    }
    // Waits up to one round slice for pred; returns pred's value.
    template <typename Pred>
    bool WaitSlice(Pred pred) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kRoundSlice, pred);
    }
};

int DeviceManager::StartMonitor() {
    std::lock_guard control(monitorMutex_);
    if (monitor_ && monitor_->Get(&MonitorState::running)) {
        return 1;
    }
    thread_.reset();  // a monitor that ended by itself: join it
    receiver_.reset();
    std::shared_ptr<platform::HotplugReceiver> receiver = platform_.CreateHotplugReceiver();
    if (!receiver) {
        return 0;
    }
    auto state = std::make_shared<MonitorState>();
    thread_ = platform_.StartThread([this, state, receiver] {
        receiver->Run(*this, [&state] { state->Set(&MonitorState::ready, true); });
        state->Set(&MonitorState::running, false);
    });
    if (!thread_) {
        return 0;
    }
    monitor_ = state;
    receiver_ = std::move(receiver);
    for (int round = 0; round < kStartRounds; ++round) {
        if (state->WaitSlice([&] { return state->ready || !state->running; })) {
            break;
        }
        platform_.Sleep(kStartPauseMs);
    }
    return state->Get(&MonitorState::ready) ? 1 : 0;
}

void DeviceManager::StopMonitor() {
    std::lock_guard control(monitorMutex_);
    if (!monitor_ || !monitor_->Get(&MonitorState::running)) {
        return;
    }
    changeEvent_.Signal(ChangeEvent::kStopRequest);
    receiver_->Quit();
    const auto ended = [this] { return !monitor_->running; };
    for (int round = 0; round < kStopRounds; ++round) {
        if (monitor_->WaitSlice(ended)) {
            break;
        }
        platform_.Sleep(kStopPauseMs);
    }
    if (monitor_->Get(&MonitorState::running)) {
        if (!thread_->Terminate()) {
            return;  // still running: keep its handle, a later stop tries again
        }
        monitor_->Set(&MonitorState::running, false);
    }
    thread_.reset();
    receiver_.reset();
    monitor_.reset();
}

void DeviceManager::OnTokenArrival(const std::string& devicePath) {
    const std::string path = LowerAscii(devicePath);
    KovHandle device = OpenIfToken(path);
    if (device == KOV_INVALID_HANDLE) {
        return;
    }
    {
        std::unique_lock lock(mutex_);
        if (tokens_.FindByPath(path) != tokens_.End()) {
            lock.unlock();
            platform_.CloseDevice(device);
            return;
        }
        latestId_ = tokens_.Add(TOKEN_KIND_CDROM, TokenEntry{path, device});
        latestKind_ = TOKEN_EVENT_ARRIVAL;
        latestRemovedHandle_ = KOV_INVALID_HANDLE;
    }
    changeEvent_.Signal(ChangeEvent::kDeviceEvent);
}

void DeviceManager::OnTokenRemoval(const std::string& devicePath) {
    const std::string path = LowerAscii(devicePath);
    {
        std::lock_guard lock(mutex_);
        auto it = tokens_.FindByPath(path);
        if (it == tokens_.End()) {
            return;
        }
        // The handle is not closed yet: a caller may still be using it, and a closed
        // descriptor's number would be reused by the next device opened (the next token's
        // arrival), sending the caller's remaining commands to the wrong token.
        const KovHandle handle = it->second.handle;
        if (handle != KOV_INVALID_HANDLE) {
            removedHandles_[handle] = it->second.devicePath;
        }
        // Only this token's lock is let go: the other tokens' exchanges keep theirs.
        tokenLocks_.erase(LowerAscii(it->second.devicePath));
        tokens_.Erase(it);
        latestId_ = path;
        latestKind_ = TOKEN_EVENT_REMOVAL;
        latestRemovedHandle_ = handle;
    }
    changeEvent_.Signal(ChangeEvent::kDeviceEvent);
}

int DeviceManager::WaitTokenEvent(int32_t timeoutMs, KovHandle* handle, uint32_t* kind,
                                  TokenEventReport* report) {
    if (StartMonitor() == 0) {
        return 1;
    }
    const unsigned reasons = changeEvent_.Wait(timeoutMs);
    std::string id;
    TokenEventReport latest;
    {
        std::lock_guard lock(mutex_);
        id = latestId_;
        latest.kind = latestKind_;
        latest.removedHandle =
            latestKind_ == TOKEN_EVENT_REMOVAL ? latestRemovedHandle_ : KOV_INVALID_HANDLE;
    }
    latest.outcome = (reasons & ChangeEvent::kDeviceEvent) != 0   ? WaitOutcome::Event
                     : (reasons & ChangeEvent::kStopRequest) != 0 ? WaitOutcome::Stopped
                                                                  : WaitOutcome::TimedOut;
    // For an arrival the id names the new token; for a removal it is a device path, which
    // names no token, so the caller's handle stays as it was. The outcome is not examined.
    OpenToken(id, handle);
    if (kind != nullptr) {
        *kind = latest.kind;
    }
    if (report != nullptr) {
        *report = latest;
    }
    return 0;
}

}  // namespace kov::devices
