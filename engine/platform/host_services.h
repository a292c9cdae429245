// The host-services seam: what the engine and the front ends need from the operating
// system that is not a device: threads that can be ended by force, machine-wide named
// locks, sleeping, dynamic libraries and the program's own path. One backend per host
// (posix, win32) and the fake in tests; the device bus (device_bus.h) is chosen apart.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kov::platform {

// A thread started by the host services, so that a thread that will not stop can be ended
// by force. Destroying the object joins a finished thread and detaches one that still
// runs after a successful Terminate().
class PlatformThread {
  public:
    virtual ~PlatformThread() = default;
    // Non-blocking: true once the thread's function has returned.
    virtual bool Finished() const = 0;
    // Ends the thread forcibly. true when the host did it.
    virtual bool Terminate() = 0;
};

// What a non-blocking attempt to take a named lock found.
enum class LockAttempt {
    Acquired,  // now held by this thread (again, when it held it already)
    Busy,      // another thread or process holds it
    Failed,    // the host's lock call failed
};

// A machine-wide, named, recursive lock (Windows: mutex; Linux: lock file + flock).
class NamedLock {
  public:
    virtual ~NamedLock() = default;
    // Blocks without limit. A lock abandoned by a dead owner counts as acquired.
    // Recursive for the owning thread. true when acquired.
    virtual bool Acquire() = 0;
    // Does not block: Acquire's rules, but Busy instead of waiting for another holder.
    virtual LockAttempt TryAcquire() = 0;
    // true when released (false, for example, when not held by this thread).
    virtual bool Release() = 0;
};

// A machine-wide claim on a name: one holder at a time, whether the others are in other
// processes or in this one; not tied to a thread. Held from a successful TryClaim until
// the object is destroyed; the operating system ends the claim of a process that dies.
class NamedClaim {
  public:
    virtual ~NamedClaim() = default;
};

enum class ClaimStatus {
    Claimed,        // claim holds the name now
    HeldElsewhere,  // another claim (this process or another) holds the name
    Failed,         // the platform could not tell: osError says why
};

struct ClaimAttempt {
    ClaimStatus status = ClaimStatus::Failed;
    std::unique_ptr<NamedClaim> claim;  // set only when Claimed
    int osError = 0;                    // errno / GetLastError() when Failed
};

// A dynamically loaded library.
class DynamicLibrary {
  public:
    virtual ~DynamicLibrary() = default;  // unloads
    // The address of an exported symbol, or nullptr.
    virtual void* Symbol(const std::string& name) = 0;
};

class HostServices {
  public:
    virtual ~HostServices() = default;

    // Starts fn on a new thread; nullptr when the thread cannot be created.
    virtual std::unique_ptr<PlatformThread> StartThread(std::function<void()> fn) = 0;
    // Creates or opens the machine-wide lock of that name, open to less privileged
    // processes. nullptr on failure.
    virtual std::unique_ptr<NamedLock> CreateNamedLock(const std::string& name) = 0;
    // Non-blocking: claims that name (kept apart from the lock names: a claim and a lock of
    // one name need not exclude each other), open to less privileged processes.
    virtual ClaimAttempt TryClaim(const std::string& name) = 0;
    // Blocks for ms milliseconds. The fake records the pause instead.
    virtual void Sleep(uint32_t ms) = 0;
    // Loads a library by path or bare file name (the host's search rules apply); nullptr
    // on failure.
    virtual std::unique_ptr<DynamicLibrary> OpenLibrary(const std::string& fileName) = 0;
    // The full path of the running program's executable, or "" when unknown.
    virtual std::string ProgramPath() = 0;
};

}  // namespace kov::platform
