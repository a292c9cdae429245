#include "posix/posix_services.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace kov::platform::posix {

namespace {

// The thread's function and its finished flag live in a shared block so that a thread
// detached after Terminate() never touches freed memory.
struct ThreadState {
    std::function<void()> fn;
    std::atomic<bool> finished{false};
};

void* ThreadEntry(void* arg) {
    auto* holder = static_cast<std::shared_ptr<ThreadState>*>(arg);
    std::shared_ptr<ThreadState> state = std::move(*holder);
    delete holder;
    state->fn();
    state->finished.store(true);
    return nullptr;
}

class PosixThread final : public PlatformThread {
public:
    PosixThread(pthread_t thread, std::shared_ptr<ThreadState> state)
        : thread_(thread), state_(std::move(state)) {}
    ~PosixThread() override {
        if (terminated_) {
            pthread_detach(thread_);
        } else {
            pthread_join(thread_, nullptr);
        }
    }
    bool Finished() const override { return state_->finished.load(); }
    bool Terminate() override {
        if (pthread_cancel(thread_) != 0) {
            return false;
        }
        terminated_ = true;
        return true;
    }

private:
    pthread_t thread_;
    std::shared_ptr<ThreadState> state_;
    bool terminated_ = false;
};

class PosixLibrary final : public DynamicLibrary {
public:
    explicit PosixLibrary(void* handle) : handle_(handle) {}
    ~PosixLibrary() override { dlclose(handle_); }
    void* Symbol(const std::string& name) override { return dlsym(handle_, name.c_str()); }

private:
    void* handle_;
};

}  // namespace

std::unique_ptr<PlatformThread> StartThread(std::function<void()> fn) {
    auto state = std::make_shared<ThreadState>();
    state->fn = std::move(fn);
    // The entry point takes ownership of this holder (a tiny owning hand-over through
    // pthread's void* argument).
    auto* holder = new std::shared_ptr<ThreadState>(state);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, ThreadEntry, holder) != 0) {
        delete holder;
        return nullptr;
    }
    return std::make_unique<PosixThread>(thread, std::move(state));
}

void SleepMs(uint32_t ms) {
    timespec remaining{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

std::unique_ptr<DynamicLibrary> OpenLibrary(const std::string& fileName) {
    void* handle = dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return nullptr;
    }
    return std::make_unique<PosixLibrary>(handle);
}

std::string ProgramPath() {
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) {
        return "";
    }
    return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace kov::platform::posix
