// A scriptable platform for tests, faking both seams in one object (a logged request
// records the named locks its thread held): pass-through replies are scripted per request
// and every request is logged; pauses go to a fake clock instead of sleeping; devices,
// enumerations, hot-plug notifications and named locks are in the test's hands.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform.h"

namespace kov::testing {

// What one pass-through request answers: an OS error code (0 = success; otherwise the
// request fails with PassThroughStatus::OsError and that code) and, for a data-in request,
// the bytes the device returns (cut to the request's transfer length).
struct ScriptedReply {
    int error = 0;
    std::vector<uint8_t> dataIn;
};

// One logged request: the command block, direction, data-out bytes, transfer length and
// timeout as the platform received them.
struct LoggedRequest {
    KovHandle device = KOV_INVALID_HANDLE;
    std::vector<uint8_t> cdb;
    platform::Direction direction = platform::Direction::None;
    std::vector<uint8_t> dataOut;
    uint32_t transferLength = 0;
    uint32_t timeoutSeconds = 0;
    // The named locks the requesting thread held when the request was made.
    std::vector<std::string> locksHeld;
};

// A device the fake knows: its path, bus type, and whether open/query fail.
struct FakeDevice {
    std::string path;
    uint32_t busType = platform::kBusTypeUsb;
    bool openFails = false;
    bool queryFails = false;
};

class FakeHotplugReceiver;

class FakePlatform : public platform::DeviceBus, public platform::HostServices {
  public:
    FakePlatform();
    ~FakePlatform() override;

    // --- scripting -------------------------------------------------------------------
    // Queue replies consumed in order by pass-through requests; when the queue is empty
    // the fallback handler answers (default: success, no data).
    void QueueReply(ScriptedReply reply);
    void QueueReplies(const std::vector<ScriptedReply>& replies);
    void SetFallback(std::function<ScriptedReply(const LoggedRequest&)> handler);
    std::vector<LoggedRequest> Requests() const;
    // The data-out bytes of the logged data-out requests, in order.
    std::vector<std::vector<uint8_t>> DataOut() const;
    void ClearRequests();

    // Fake clock: every Sleep() is recorded and advances NowMs().
    std::vector<uint32_t> Sleeps() const;
    uint64_t NowMs() const;

    // Devices: the enumeration lists paths in order (a path may appear twice); a device
    // unknown to the fake cannot be opened. failEnumeration makes the set unobtainable.
    void AddDevice(FakeDevice device);
    void RemoveDevice(const std::string& path);
    void SetEnumerationOrder(std::vector<std::string> paths);
    bool failEnumeration = false;
    std::vector<std::string> OpenedPaths() const;
    std::vector<KovHandle> ClosedHandles() const;
    std::string PathOfHandle(KovHandle handle) const;
    bool closeFails = false;

    // Hot-plug: receivers created by the engine; the test pushes notifications to the
    // latest one. neverReady makes the next receivers block without ever signalling ready.
    bool neverReady = false;
    bool hotplugUnavailable = false;
    bool threadCreationFails = false;
    // Blocks until a receiver is running (ready signalled), then delivers the event on
    // the receiver's thread. false when no receiver became ready within 5 s real time.
    bool PushArrival(const std::string& path);
    bool PushRemoval(const std::string& path);
    int ReceiversCreated() const;
    int ThreadsTerminated() const;

    // Receivers that ignore Quit(), so that only a forced termination ends their thread.
    bool receiversIgnoreQuit = false;

    // Libraries OpenLibrary can load: file name -> symbol name -> address. Every load
    // and unload is counted.
    std::map<std::string, std::map<std::string, void*>> libraries;
    int LibraryLoads() const;
    int LibraryUnloads() const;

    // Named locks: created names, and in-process recursive locks shared by name.
    std::vector<std::string> LockNames() const;
    bool lockCreationFails = false;
    // Named claims: the names held now (a claim is held until its object is destroyed);
    // claimFails makes TryClaim fail as the platform would.
    std::vector<std::string> ClaimedNames() const;
    std::atomic<bool> claimFails{false};

    // Both seams, for whatever takes a platform::Platform.
    operator platform::Platform() { return {*this, *this}; }

    // --- DeviceBus -------------------------------------------------------------------
    std::optional<std::vector<std::string>> EnumerateCdromPaths() override;
    KovHandle OpenDevice(const std::string& devicePath) override;
    bool CloseDevice(KovHandle device) override;
    std::optional<uint32_t> QueryBusType(KovHandle device) override;
    // "fake:" and the opened device's path (lower-cased); nullopt for an unknown handle.
    std::optional<std::string> DeviceIdentity(KovHandle device) override;
    // Handles opened and not closed yet.
    size_t OpenHandleCount() const;
    platform::PassThroughResult ScsiPassThrough(
        KovHandle device, const platform::PassThroughRequest& request) override;
    std::unique_ptr<platform::HotplugReceiver> CreateHotplugReceiver() override;
    // --- HostServices ----------------------------------------------------------------
    std::unique_ptr<platform::PlatformThread> StartThread(std::function<void()> fn) override;
    std::unique_ptr<platform::NamedLock> CreateNamedLock(const std::string& name) override;
    platform::ClaimAttempt TryClaim(const std::string& name) override;
    void Sleep(uint32_t ms) override;
    std::unique_ptr<platform::DynamicLibrary> OpenLibrary(const std::string& fileName) override;
    std::string ProgramPath() override { return "/fake/bin/program"; }

  private:
    friend class FakeHotplugReceiver;
    bool Push(bool arrival, const std::string& path);
    std::vector<std::string> LocksHeldByThisThread();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<ScriptedReply> replies_;
    std::function<ScriptedReply(const LoggedRequest&)> fallback_;
    std::vector<LoggedRequest> requests_;
    std::vector<uint32_t> sleeps_;
    uint64_t nowMs_ = 0;
    std::map<std::string, FakeDevice> devices_;
    std::vector<std::string> order_;
    std::vector<std::string> opened_;
    std::vector<KovHandle> closed_;
    std::map<KovHandle, std::string> handles_;
    intptr_t nextHandle_ = 100;
    FakeHotplugReceiver* running_ = nullptr;  // the receiver that signalled ready
    int receiversCreated_ = 0;
    std::atomic<int> threadsTerminated_{0};
    std::vector<std::string> lockNames_;
    std::vector<FakeHotplugReceiver*> receivers_;
    bool terminateAll_ = false;
    int libraryLoads_ = 0;
    std::shared_ptr<std::atomic<int>> libraryUnloads_ = std::make_shared<std::atomic<int>>(0);

  public:
    struct SharedLock;  // state shared by the named locks of one name
    struct Claims;      // the names claimed now

  private:
    std::map<std::string, std::shared_ptr<SharedLock>> locks_;
    std::shared_ptr<Claims> claims_;
};

}  // namespace kov::testing
