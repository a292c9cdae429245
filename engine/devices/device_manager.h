// The engine-wide device manager: finds the tokens among the CD-ROM drives, names them,
// opens and closes them, keeps the cross-process device lock of every token and hands out
// token channels (transport/token_channel.h) bound to a token's handle and lock. The
// hot-plug rules that change the list on arrivals and removals, and the wait for them, are
// token_events.h.
//
// Thread safety: the token list, the kept handles and the locks are guarded by one mutex
// that is never held across an exchange or a wait, so the monitor thread and the engine's
// calling threads may use the manager at the same time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devices/device_lock.h"
#include "devices/token_identity.h"
#include "devices/token_list.h"
#include "platform.h"
#include "transport/token_channel.h"

namespace kov::devices {

// How opening or closing a token ended.
enum class DeviceStatus {
    Ok,
    UnknownToken,   // OpenToken: no listed token has that name
    OpenFailed,     // OpenToken: the device cannot be opened
    NoLock,         // OpenToken: the token's lock cannot be created (the handle was handed out)
    UnknownHandle,  // CloseToken: the invalid handle, or no entry holds it
    CloseFailed,    // CloseToken: the bus's close failed
};

class DeviceManager final {
  public:
    explicit DeviceManager(platform::Platform platform);
    // Closes every token handle.
    ~DeviceManager();
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    // --- discovery and opening ---------------------------------------------------------
    // Enumerates the tokens present (their handles stay open), once until FinalizeDevices.
    // Cannot fail: a failed enumeration leaves an empty list (whether hot-plug works is
    // found out by starting the monitor).
    void InitializeDevices();
    // Closes every open token handle and empties the list; the locks of tokens still in use
    // are kept. The hot-plug monitor, which changes the list, is stopped first by its owner
    // (TokenEvents::StopMonitor).
    void FinalizeDevices();
    // Scans the platform's CD-ROM drives (at most kMaxTokenDrives) and adds every token not
    // yet in the list. A drive that cannot be opened or is no token is skipped.
    void EnumerateTokens();
    // The names of the listed tokens in list order (ascending byte-wise).
    std::vector<std::string> TokenNames() const;
    // Opens the named token when it is not open, hands out its handle (handle may be null)
    // and makes sure the token's own device lock (named from its path) exists, keeping it
    // while the token is open. UnknownToken for a name not listed (the list stays
    // unchanged), OpenFailed for a device that cannot be opened, NoLock for a lock that
    // cannot be created (the handle has then been handed out and stays open).
    DeviceStatus OpenToken(const std::string& name, KovHandle* handle);
    // Closes the handle of the entry holding it (the entry stays listed, not open), or the
    // handle a removed entry left behind, and lets go of that token's device lock (an
    // exchange still holding it keeps it alive). Other tokens' locks are untouched.
    // UnknownHandle when no entry holds it; CloseFailed when the platform's close failed
    // (the entry is marked not open anyway and the lock kept).
    DeviceStatus CloseToken(KovHandle handle);
    // Closes every handle a removed token left behind except keep (the caller's current
    // device, which its owner closes). Called once a wait has reported the removals, so
    // that pulled tokens' handles do not pile up until FinalizeDevices.
    void CloseRemovedHandles(KovHandle keep);
    // The name and device path of the listed token holding handle; false when none does.
    bool DescribeHandle(KovHandle handle, std::string* name, std::string* devicePath);

    // --- locks and channels --------------------------------------------------------------
    // The device lock of the token device belongs to, found from the entry (or removed
    // entry) that holds it, else, for a handle someone else opened, from the token drive the
    // platform says it reaches (DeviceIdentity, compared with the open tokens, then with
    // the drives present). nullptr when device reaches no token drive or the lock cannot be
    // created. Any lock in use is shared: every thread of the process reaches one token
    // through one lock object, so re-entering it never deadlocks. Blocks for short platform
    // queries.
    std::shared_ptr<DeviceLock> LockOf(KovHandle device);
    // A channel over device (borrowed: its holder closes it, and it must outlive the
    // channel) with LockOf(device); without a lock when LockOf finds none, so the exchanges
    // then run unlocked. For the current device and for handles other modules opened.
    transport::TokenChannel ChannelOf(KovHandle device);
    // Opens devicePath for the caller alone, whether listed or not and without touching the
    // list: a channel that owns the handle (closing it when destroyed) with the lock of
    // that path (none when it cannot be created). nullopt when the path cannot be opened.
    // Any thread; blocks for the open.
    std::optional<transport::TokenChannel> OpenChannel(const std::string& devicePath);

    // --- hot-plug (token_events.h, monitor thread) ---------------------------------------
    // Arrival: the path is lower-cased (ASCII), opened and identified; a token not yet
    // listed is added under a fresh name, which is returned. nullopt for anything else (no
    // token, cannot be opened, already listed).
    std::optional<std::string> AddArrival(const std::string& devicePath);
    // Removal: the first entry whose path equals the lower-cased path is removed and its
    // lock let go; its open handle is kept (closed by CloseToken, CloseRemovedHandles or
    // FinalizeDevices) and returned, KOV_INVALID_HANDLE when the entry was not open.
    // nullopt when no entry matches.
    std::optional<KovHandle> RemoveDeparture(const std::string& devicePath);

    // For tests and diagnostics: the names of the locks kept for open tokens, in order.
    std::vector<std::string> LockNames() const;

  private:
    // Opens and identifies a device; the open handle of a token, else KOV_INVALID_HANDLE.
    KovHandle OpenIfToken(const std::string& devicePath);
    // The device path of a handle the engine holds (entry, removed entry); "" when none.
    // mutex_ held.
    std::string KnownPathLocked(KovHandle device) const;
    // The token drive a foreign handle reaches, by DeviceIdentity; "" when none.
    std::string PathByIdentity(KovHandle device);
    // The lock of that device path, created when no live one exists. mutex_ held.
    std::shared_ptr<DeviceLock> LockOfPathLocked(const std::string& devicePath);

    platform::Platform platform_;

    mutable std::mutex mutex_;  // guards everything below
    bool initialized_ = false;
    TokenList tokens_;
    // Device locks by lower-cased device path: kept for the open tokens; any lock in use
    // is found again while a channel or hold has it (so a thread re-enters the same lock),
    // and shared so an exchange in flight outlives CloseToken or a removal.
    std::map<std::string, std::shared_ptr<DeviceLock>> tokenLocks_;
    std::map<std::string, std::weak_ptr<DeviceLock>> liveLocks_;
    std::map<KovHandle, std::string> removedHandles_;  // still open after their token left
};

}  // namespace kov::devices
