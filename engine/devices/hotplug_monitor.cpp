#include "devices/hotplug_monitor.h"

#include <chrono>
#include <condition_variable>

namespace kov::devices {

namespace {

constexpr int kStartRounds = 10;
constexpr uint32_t kStartPauseMs = 500;
constexpr int kStopRounds = 10;
constexpr uint32_t kStopPauseMs = 100;
// Each round first gives the monitor thread this much real time to report, so a ready
// receiver is seen at once even when the host clock is a fake that does not wait.
constexpr auto kRoundSlice = std::chrono::milliseconds(20);

}  // namespace

// Shared with the monitor thread, so a thread that outlives a forced stop never touches
// freed memory.
struct HotplugMonitor::State {
    std::mutex mutex;
    std::condition_variable changed;
    bool running = true;  // set before the thread starts, cleared when it ends
    bool ready = false;

    void Set(bool State::*flag, bool value) {
        {
            std::lock_guard lock(mutex);
            this->*flag = value;
        }
        changed.notify_all();
    }
    bool Get(bool State::*flag) {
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

HotplugMonitor::HotplugMonitor(platform::Platform platform, platform::HotplugSink& sink)
    : platform_(platform), sink_(sink) {}

HotplugMonitor::~HotplugMonitor() {
    Stop();
}

bool HotplugMonitor::Start() {
    std::lock_guard control(control_);
    if (state_ && state_->Get(&State::running)) {
        return true;
    }
    thread_.reset();  // a monitor that ended by itself: join it
    receiver_.reset();
    std::shared_ptr<platform::HotplugReceiver> receiver = platform_.bus.CreateHotplugReceiver();
    if (!receiver) {
        return false;
    }
    auto state = std::make_shared<State>();
    thread_ = platform_.host.StartThread([&sink = sink_, state, receiver] {
        receiver->Run(sink, [&state] { state->Set(&State::ready, true); });
        state->Set(&State::running, false);
    });
    if (!thread_) {
        return false;
    }
    state_ = state;
    receiver_ = std::move(receiver);
    for (int round = 0; round < kStartRounds; ++round) {
        if (state->WaitSlice([&] { return state->ready || !state->running; })) {
            break;
        }
        platform_.host.Sleep(kStartPauseMs);
    }
    return state->Get(&State::ready);
}

void HotplugMonitor::Stop(const std::function<void()>& wake) {
    std::lock_guard control(control_);
    if (!state_ || !state_->Get(&State::running)) {
        return;
    }
    if (wake) {
        wake();
    }
    receiver_->Quit();
    const auto ended = [this] { return !state_->running; };
    for (int round = 0; round < kStopRounds; ++round) {
        if (state_->WaitSlice(ended)) {
            break;
        }
        platform_.host.Sleep(kStopPauseMs);
    }
    if (state_->Get(&State::running)) {
        if (!thread_->Terminate()) {
            return;  // still running: keep its handle, a later stop tries again
        }
        state_->Set(&State::running, false);
    }
    thread_.reset();
    receiver_.reset();
    state_.reset();
}

}  // namespace kov::devices
