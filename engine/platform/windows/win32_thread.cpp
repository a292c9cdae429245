#include "windows/win32_thread.h"

#include <process.h>
#include <windows.h>

#include <atomic>

namespace kov::platform::windows_backend {

namespace {

// The thread's function and its finished flag live in a shared block so that a thread
// left running after TerminateThread failed, or forgotten after it succeeded, never
// touches freed memory.
struct ThreadState {
    std::function<void()> fn;
    std::atomic<bool> finished{false};
};

unsigned __stdcall ThreadEntry(void* arg) {
    auto* holder = static_cast<std::shared_ptr<ThreadState>*>(arg);
    std::shared_ptr<ThreadState> state = std::move(*holder);
    delete holder;
    state->fn();
    state->finished.store(true);
    return 0;
}

class Win32Thread final : public PlatformThread {
  public:
    Win32Thread(HANDLE thread, std::shared_ptr<ThreadState> state)
        : thread_(thread), state_(std::move(state)) {}
    ~Win32Thread() override {
        // A terminated thread is not waited for: it may have died holding anything.
        if (!terminated_) {
            WaitForSingleObject(thread_, INFINITE);
        }
        CloseHandle(thread_);
    }
    Win32Thread(const Win32Thread&) = delete;
    Win32Thread& operator=(const Win32Thread&) = delete;

    bool Finished() const override { return state_->finished.load(); }
    bool Terminate() override {
        if (!TerminateThread(thread_, 1)) {
            return false;
        }
        terminated_ = true;
        return true;
    }

  private:
    HANDLE thread_;
    std::shared_ptr<ThreadState> state_;
    bool terminated_ = false;
};

}  // namespace

std::unique_ptr<PlatformThread> StartThread(std::function<void()> fn) {
    auto state = std::make_shared<ThreadState>();
    state->fn = std::move(fn);
    // The entry point takes ownership of this holder (a tiny owning hand-over through the
    // thread's void* argument).
    auto* holder = new std::shared_ptr<ThreadState>(state);
    const uintptr_t thread = _beginthreadex(nullptr, 0, ThreadEntry, holder, 0, nullptr);
    if (thread == 0) {
        delete holder;
        return nullptr;
    }
    return std::make_unique<Win32Thread>(reinterpret_cast<HANDLE>(thread), std::move(state));
}

}  // namespace kov::platform::windows_backend
