// The platform seam: everything the engine, the GUI and the CLI need from the operating
// system, behind one interface with one backend per platform (linux, windows, simbus)
// and a scriptable fake for tests. The engine's logic never asks which backend it runs on.
//
// Every operation says whether it blocks and what it returns. Errors are values.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kovinit.h"

namespace kov::platform {

// Storage bus type reported for USB devices.
inline constexpr uint32_t kBusTypeUsb = 7;

enum class Direction { None, Out, In };

// One SCSI pass-through request. The token's protocol fixes: path 0, target 1, LUN 0,
// a 10-byte command block and a 24-byte sense area (requested, never examined).
struct PassThroughRequest {
    uint8_t cdb[10] = {};
    Direction direction = Direction::None;
    uint8_t* data = nullptr;      // transfer buffer of at least transferLength bytes
    uint32_t transferLength = 0;  // bytes to send (Out) or the most to receive (In)
    uint32_t timeoutSeconds = 0;
};

// Receives hot-plug notifications for CD-ROM device interfaces. Called on the monitor
// thread only.
class HotplugSink {
public:
    virtual ~HotplugSink() = default;
    virtual void OnArrival(const std::string& devicePath) = 0;
    virtual void OnRemoval(const std::string& devicePath) = 0;
};

// A source of hot-plug notifications, owned and driven by the monitor thread.
class HotplugReceiver {
public:
    virtual ~HotplugReceiver() = default;
    // Runs on the monitor thread: prepares the receiver (Windows: hidden window and
    // notification registration; Linux: udev monitor; simbus: inotify watch), calls
    // ready() once it can deliver events, then blocks delivering events to sink until
    // Quit() is called or the source fails. Returns false when preparation failed (ready()
    // is then never called).
    virtual bool Run(HotplugSink& sink, const std::function<void()>& ready) = 0;
    // Any thread, non-blocking: asks Run to return soon. Safe before Run starts and after
    // it ended.
    virtual void Quit() = 0;
};

// A thread started by the platform, so that a thread that will not stop can be ended
// by force. Destroying the object joins a finished thread and detaches one that still
// runs after a successful Terminate().
class PlatformThread {
public:
    virtual ~PlatformThread() = default;
    // Non-blocking: true once the thread's function has returned.
    virtual bool Finished() const = 0;
    // Ends the thread forcibly. true when the platform did it.
    virtual bool Terminate() = 0;
};

// A machine-wide, named, recursive lock (Windows: mutex; Linux: lock file + flock).
class NamedLock {
public:
    virtual ~NamedLock() = default;
    // Blocks without limit. A lock abandoned by a dead owner counts as acquired.
    // Recursive for the owning thread. 0 acquired, 8 otherwise.
    virtual int Acquire() = 0;
    // 0 released, 8 otherwise (for example not held by this thread).
    virtual int Release() = 0;
};

// A dynamically loaded library.
class DynamicLibrary {
public:
    virtual ~DynamicLibrary() = default;  // unloads
    // The address of an exported symbol, or nullptr.
    virtual void* Symbol(const std::string& name) = 0;
};

class Platform {
public:
    virtual ~Platform() = default;

    // --- devices -------------------------------------------------------------------
    // Blocking (short). The device paths of the CD-ROM device interfaces present, in the
    // platform's interface order; nullopt when the set cannot be obtained.
    virtual std::optional<std::vector<std::string>> EnumerateCdromPaths() = 0;
    // Opens a device path for reading and writing, shared, the device having to exist.
    // KOV_INVALID_HANDLE on failure.
    virtual KovHandle OpenDevice(const std::string& devicePath) = 0;
    // true when the handle was closed.
    virtual bool CloseDevice(KovHandle device) = 0;
    // The storage bus type of an open device (kBusTypeUsb for USB); nullopt when the
    // query fails.
    virtual std::optional<uint32_t> QueryBusType(KovHandle device) = 0;
    // Blocking (short). What physical device an open handle reaches, as a text that is
    // the same for every handle of that device, in any process, while it stays attached
    // (Linux: the node's device number; simulated bus: the socket it is connected to;
    // Windows: the storage device number). nullopt when the platform cannot tell. Lets the
    // engine find the token, and so the lock, of a handle it did not open itself.
    virtual std::optional<std::string> DeviceIdentity(KovHandle device) = 0;
    // Blocking up to the request's timeout. Sends one pass-through request. Returns 0 on
    // success with *transferred = bytes the device moved (data-in: bytes received), or
    // the platform's nonzero error code (errno, GetLastError()).
    virtual int ScsiPassThrough(KovHandle device, const PassThroughRequest& request,
                                uint32_t* transferred) = 0;

    // --- hot-plug ------------------------------------------------------------------
    // A new receiver for CD-ROM device-interface notifications; nullptr when the platform
    // cannot make one.
    virtual std::unique_ptr<HotplugReceiver> CreateHotplugReceiver() = 0;
    // Starts fn on a new thread; nullptr when the thread cannot be created.
    virtual std::unique_ptr<PlatformThread> StartThread(std::function<void()> fn) = 0;

    // --- locks and time ------------------------------------------------------------
    // Creates or opens the machine-wide lock of that name, open to less privileged
    // processes. nullptr on failure.
    virtual std::unique_ptr<NamedLock> CreateNamedLock(const std::string& name) = 0;
    // Blocks for ms milliseconds. The fake backend records the pause instead.
    virtual void Sleep(uint32_t ms) = 0;

    // --- dynamic loading and program location --------------------------------------
    // Loads a library by path or bare file name (the platform's search rules apply);
    // nullptr on failure.
    virtual std::unique_ptr<DynamicLibrary> OpenLibrary(const std::string& fileName) = 0;
    // The full path of the running program's executable, or "" when unknown.
    virtual std::string ProgramPath() = 0;
};

// The backend of this process, chosen once on first use: the simulated bus when the
// environment variable KOVINIT_SIMBUS names a bus directory, else the native backend.
Platform& ActivePlatform();

// Native and simulated-bus backends (each defined in its own backend folder).
std::unique_ptr<Platform> CreateNativePlatform();
std::unique_ptr<Platform> CreateSimbusPlatform(const std::string& busDirectory);

// Handle conversions for backends whose descriptors are file descriptors.
inline KovHandle HandleFromFd(int fd) {
    return fd < 0 ? KOV_INVALID_HANDLE : reinterpret_cast<KovHandle>(static_cast<intptr_t>(fd));
}
inline int FdFromHandle(KovHandle handle) {
    return handle == KOV_INVALID_HANDLE ? -1
                                        : static_cast<int>(reinterpret_cast<intptr_t>(handle));
}

}  // namespace kov::platform
