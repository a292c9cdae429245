/*
 * Provides the POSIX host services: threads through pthreads, millisecond sleeps through
 * nanosleep, dynamic libraries through dlopen and dlsym, the program path from /proc/self/exe, and
 * named locks and claims handed to the Linux lock-file backend in one fixed directory.
 * StartPosixThread passes a shared ThreadState to the new thread through a heap-allocated
 * shared_ptr, which ThreadEntry takes over and deletes. PosixThread keeps its own reference so it
 * can read the finished flag. Destroying a PosixThread joins the thread, unless Terminate
 * succeeded, in which case it detaches it.
 */
#include "posix/posix_services.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "linux/device_paths.h"
#include "linux/lock_file.h"

namespace kov::platform {
namespace posix {

namespace {

// The thread's function and its finished flag live in a shared block so that a thread
// detached after Terminate() never touches freed memory.
struct ThreadState {
    std::function<void()> fn;
    std::atomic<bool> finished{false};
};

void* ThreadEntry(void* arg) {
    auto* holder = static_cast<std::shared_ptr<ThreadState>*>(arg);
    // Moving the state out before deleting the holder keeps it alive for the thread's whole run,
    // however long the PosixThread lasts.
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
    // After a successful Terminate the thread is detached, so destruction does not wait for it;
    // otherwise the destructor blocks until fn returns.
    ~PosixThread() override {
        if (terminated_) {
            pthread_detach(thread_);
        } else {
            pthread_join(thread_, nullptr);
        }
    }
    // This stays false for a thread cancelled before fn returned, because the store after fn is
    // never reached.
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

std::unique_ptr<PlatformThread> StartPosixThread(std::function<void()> fn) {
    auto state = std::make_shared<ThreadState>();
    state->fn = std::move(fn);
    // The entry point takes ownership of this holder (a tiny owning hand-over through
    // pthread's void* argument).
    auto* holder = new std::shared_ptr<ThreadState>(state);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, ThreadEntry, holder) != 0) {
        // The thread never started, so the holder is still owned here and must be freed; the
        // caller sees nullptr.
        delete holder;
        return nullptr;
    }
    return std::make_unique<PosixThread>(thread, std::move(state));
}

void SleepMs(uint32_t ms) {
    // The milliseconds are split into seconds and nanoseconds, for example 2500 ms becomes {2,
    // 500000000}.
    timespec remaining{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the unslept time back into remaining, so a signal resumes only the rest of
    // the sleep instead of restarting it.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

std::unique_ptr<DynamicLibrary> OpenPosixLibrary(const std::string& fileName) {
    // RTLD_NOW resolves every symbol at load time, so a missing one fails here rather than at its
    // first call.
    void* handle = dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return nullptr;
    }
    return std::make_unique<PosixLibrary>(handle);
}

std::string ExecutablePath() {
    char buffer[4096];
    // readlink adds no terminator, so the string is built from the returned length n.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) {
        return "";
    }
    return std::string(buffer, static_cast<size_t>(n));
}

class PosixServices final : public HostServices {
  public:
    explicit PosixServices(std::string lockDirectory) : lockDirectory_(std::move(lockDirectory)) {}

    std::unique_ptr<PlatformThread> StartThread(std::function<void()> fn) override {
        return StartPosixThread(std::move(fn));
    }
    std::unique_ptr<NamedLock> CreateNamedLock(const std::string& name) override {
        return linux_backend::CreateLockFile(lockDirectory_, name);
    }
    ClaimAttempt TryClaim(const std::string& name) override {
        return linux_backend::TryClaimFile(lockDirectory_, name);
    }
    void Sleep(uint32_t ms) override { SleepMs(ms); }
    std::unique_ptr<DynamicLibrary> OpenLibrary(const std::string& fileName) override {
        return OpenPosixLibrary(fileName);
    }
    std::string ProgramPath() override { return ExecutablePath(); }

  private:
    std::string lockDirectory_;
};

}  // namespace

std::unique_ptr<HostServices> CreatePosixServices(std::string lockDirectory) {
    return std::make_unique<PosixServices>(std::move(lockDirectory));
}

}  // namespace posix

std::unique_ptr<HostServices> CreateNativeServices() {
    // Native services take their lock directory from the Linux path defaults.
    return posix::CreatePosixServices(linux_backend::LinuxPaths{}.lockDirectory);
}

}  // namespace kov::platform
