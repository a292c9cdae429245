// The engine-wide device manager: finds the tokens among the CD-ROM drives, names them,
// opens and closes them, runs the hot-plug monitor and owns the cross-process device lock
// under which every chip exchange runs.
//
// Thread safety: the token list, the latest event and the lock object are guarded by one
// mutex that is never held across an exchange or a wait, so the monitor thread and the
// engine's calling thread may use the manager at the same time. The monitor is started and
// stopped under a second mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/change_event.h"
#include "devices/device_lock.h"
#include "devices/token_identity.h"
#include "devices/token_list.h"
#include "platform.h"
#include "transport/apdu.h"

namespace kov::devices {

// Results of the manager's operations.
inline constexpr int DEVICE_OK = 0;
inline constexpr int DEVICE_FAILED = 1;
inline constexpr int DEVICE_NO_SIZE = 2;         // ListTokens: size pointer missing
inline constexpr int DEVICE_UNKNOWN_HANDLE = 3;  // CloseToken: invalid handle or no entry holds it
inline constexpr int DEVICE_TOO_SMALL = 4;       // ListTokens: buffer too small

// Latest-event kinds.
inline constexpr uint32_t TOKEN_EVENT_NONE = 0;

// How a WaitTokenEvent ended, beyond what its out parameters carry.
enum class WaitOutcome {
    Event,     // a token arrived or left
    TimedOut,  // the timeout passed without an event
    Stopped,   // StopMonitor woke the wait
};

struct TokenEventReport {
    WaitOutcome outcome = WaitOutcome::TimedOut;
    // The latest event's kind (TOKEN_EVENT_NONE, TOKEN_EVENT_ARRIVAL, TOKEN_EVENT_REMOVAL),
    // reported again when no new event arrived.
    uint32_t kind = TOKEN_EVENT_NONE;
    // For a removal: the handle the removed entry held, KOV_INVALID_HANDLE otherwise or
    // when the entry was not open. It stays open (every request on it fails, the device
    // being gone) until CloseToken(removedHandle), CloseRemovedHandles or FinalizeDevices,
    // so that its number is not given to the next token while a caller still holds it.
    KovHandle removedHandle = KOV_INVALID_HANDLE;
};

class DeviceManager final : public transport::Transmitter, private platform::HotplugSink {
  public:
    explicit DeviceManager(platform::Platform& platform);
    // Stops the monitor and closes every token handle.
    ~DeviceManager() override;
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    // --- discovery and opening ---------------------------------------------------------
    // Enumerates the tokens present (their handles stay open). The label and the two
    // integers are accepted and not used. Returns 1; a failed enumeration leaves an empty
    // list and still succeeds (whether hot-plug works is found out by StartMonitor).
    int InitializeDevices(const char* label = nullptr, int reserved1 = 0, int reserved2 = 0);
    // Stops the monitor, closes every open token handle and empties the list. The latest
    // event and the lock object are kept.
    void FinalizeDevices();
    // Scans the platform's CD-ROM drives (at most 128) and adds every token not yet in the
    // list. A drive that cannot be opened or is no token is skipped.
    void EnumerateTokens();
    // 1 when the open device could be queried (*kind = TOKEN_KIND_CDROM when the path holds
    // TOKEN_HARDWARE_ID and the device is on USB, else 0); 0 when the handle is invalid or
    // the query fails.
    int IdentifyToken(KovHandle device, const std::string& devicePath, uint32_t* kind);
    // Writes every name followed by a zero byte, then one more zero byte; *size (capacity
    // in) receives the total without that last zero. buffer may be null to ask the size.
    // DEVICE_OK, DEVICE_NO_SIZE, or DEVICE_TOO_SMALL with *size set to the size needed.
    int ListTokens(char* buffer, uint32_t* size);
    // Opens the named token when it is not open, hands out its handle (handle may be null)
    // and makes sure the token's own device lock (named from its path) exists, keeping it
    // while the token is open. DEVICE_FAILED for an unknown name (the list stays
    // unchanged), a device that cannot be opened, or a lock that cannot be created (the
    // handle has then been handed out and stays open).
    int OpenToken(const std::string& name, KovHandle* handle);
    // Closes the handle of the entry holding it (the entry stays listed, not open), or the
    // handle a removed entry left behind, and lets go of that token's device lock (an
    // exchange still holding it keeps it alive). Other tokens' locks are untouched.
    // DEVICE_UNKNOWN_HANDLE when no entry holds it; DEVICE_FAILED when the platform's close
    // failed (the entry is marked not open anyway and the lock kept).
    int CloseToken(KovHandle handle);
    // Closes every handle a removed token left behind except keep (the caller's current
    // device, which its owner closes). Called once a wait has reported the removals, so
    // that pulled tokens' handles do not pile up until FinalizeDevices.
    void CloseRemovedHandles(KovHandle keep);

    // The device lock every exchange on device takes: the lock of the token device
    // belongs to, found from the entry (or removed entry, or engine-opened handle) that
    // holds it, else, for a handle someone else opened, from the token drive the platform
    // says it reaches (DeviceIdentity, compared with the open tokens, then with the drives
    // present). nullptr when device reaches no token drive or the lock cannot be created;
    // the exchange then runs without one. Blocks for short platform queries.
    std::shared_ptr<DeviceLock> LockOf(KovHandle device);
    // LockOf(device), held until the returned object is destroyed: for operations made of
    // several exchanges that must not be interleaved with anyone else's (a format, a
    // challenge and its secured command, an information read). Blocks until acquired.
    DeviceLockHold HoldDevice(KovHandle device) { return DeviceLockHold(LockOf(device)); }
    // Opens a device path for one operation of the engine's own (a station read) and
    // registers the handle, so LockOf finds its token's lock; KOV_INVALID_HANDLE when it
    // cannot be opened. CloseOwnDevice closes and forgets it.
    KovHandle OpenOwnDevice(const std::string& devicePath);
    void CloseOwnDevice(KovHandle handle);

    // One exchange under the device lock of LockOf(device); contract of
    // transport::LockedExchange. Blocks for the exchange.
    int LockedScsiTransmit(KovHandle device, const uint8_t* command, uint32_t commandLength,
                           uint8_t* response, uint32_t* responseLength) override;
    // The name and device path of the listed token holding handle; false when none does.
    bool DescribeHandle(KovHandle handle, std::string* name, std::string* devicePath);

    // --- hot-plug ----------------------------------------------------------------------
    // Starts the monitor thread unless it runs; waits up to 10 x 500 ms (platform clock)
    // for its receiver to be ready. 1 when the monitor already runs or the new one became
    // ready; 0 when there is no receiver, no thread, or the new one never became ready (its
    // thread is left running, and a later call reports 1, until StopMonitor).
    int StartMonitor();
    // Wakes a pending WaitTokenEvent and asks the receiver to quit; polls up to 10 x 100 ms
    // (platform clock) for the thread to end, then ends it by force. Blocks for that time.
    void StopMonitor();
    // Monitor thread. Arrival: the path is lower-cased (ASCII), opened and identified; a
    // token not yet listed is added under a fresh name, which becomes the latest event.
    // Removal: the first entry whose path equals the lower-cased path is removed (its open
    // handle is kept until CloseToken or FinalizeDevices) and the lower-cased path becomes
    // the latest event. Anything else raises no event. Each event signals the change event.
    void OnTokenArrival(const std::string& devicePath);
    void OnTokenRemoval(const std::string& devicePath);
    // Starts the monitor, then waits for the change event (timeoutMs < 0: no limit) and
    // reports the latest event: for an arrival the new token's handle in *handle (opening
    // it and creating the device lock as OpenToken does); for a removal *handle is left
    // unchanged. *kind (may be null) receives the latest event's kind. When the wait ends
    // without a new event (time-out, stop) the previous latest event is reported again;
    // report (may be null) tells which it was and carries a removed entry's handle.
    // Returns 1 when the monitor cannot be started, else 0.
    int WaitTokenEvent(int32_t timeoutMs, KovHandle* handle, uint32_t* kind,
                       TokenEventReport* report = nullptr);

    // For tests and diagnostics: the names of the locks kept for open tokens, in order.
    std::vector<std::string> LockNames() const;

  private:
    struct MonitorState;

    void OnArrival(const std::string& devicePath) override { OnTokenArrival(devicePath); }
    void OnRemoval(const std::string& devicePath) override { OnTokenRemoval(devicePath); }
    // Opens and identifies a device; the open handle of a token, else KOV_INVALID_HANDLE.
    KovHandle OpenIfToken(const std::string& devicePath);
    // The device path of a handle the engine holds (entry, removed entry, own device); ""
    // when none. mutex_ held.
    std::string KnownPathLocked(KovHandle device) const;
    // The token drive a foreign handle reaches, by DeviceIdentity; "" when none.
    std::string PathByIdentity(KovHandle device);
    // The lock of that device path, created when no live one exists. mutex_ held.
    std::shared_ptr<DeviceLock> LockOfPathLocked(const std::string& devicePath);

    platform::Platform& platform_;
    ChangeEvent changeEvent_;

    mutable std::mutex mutex_;  // guards everything below up to the monitor section
    bool initialized_ = false;
    TokenList tokens_;
    std::string latestId_;
    uint32_t latestKind_ = TOKEN_EVENT_NONE;
    KovHandle latestRemovedHandle_ = KOV_INVALID_HANDLE;
    // Device locks by lower-cased device path: kept for the open tokens; any lock in use
    // is found again while an exchange holds it (so a thread re-enters the same lock), and
    // shared so an exchange in flight outlives CloseToken or a removal.
    std::map<std::string, std::shared_ptr<DeviceLock>> tokenLocks_;
    std::map<std::string, std::weak_ptr<DeviceLock>> liveLocks_;
    std::map<KovHandle, std::string> removedHandles_;  // still open after their token left
    std::map<KovHandle, std::string> ownDevices_;      // opened for one engine operation

    std::mutex monitorMutex_;  // serialises StartMonitor and StopMonitor
    std::shared_ptr<MonitorState> monitor_;
    std::shared_ptr<platform::HotplugReceiver> receiver_;
    std::unique_ptr<platform::PlatformThread> thread_;
};

}  // namespace kov::devices
