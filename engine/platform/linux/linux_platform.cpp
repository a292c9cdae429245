// The Linux backend: SG_IO pass-through on the token's SCSI generic node, POSIX threads
// and libraries. Device discovery, hot-plug and the named lock arrive with udev support.
#include <fcntl.h>
#include <unistd.h>

#include "linux/sg_io.h"
#include "platform.h"
#include "posix/posix_services.h"

namespace kov::platform {

namespace {

class LinuxPlatform final : public Platform {
public:
    // Always nullopt, so callers see CD-ROM enumeration as unavailable on this backend.
    std::optional<std::vector<std::string>> EnumerateCdromPaths() override { return std::nullopt; }
    KovHandle OpenDevice(const std::string& devicePath) override {
        // O_NONBLOCK keeps the open from waiting on the device, and O_CLOEXEC keeps the descriptor
        // out of started programs; a failed open (-1) becomes KOV_INVALID_HANDLE through
        // HandleFromFd.
        return HandleFromFd(open(devicePath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    }
    bool CloseDevice(KovHandle device) override {
        const int fd = FdFromHandle(device);
        // An invalid handle maps to -1, so close is skipped and false returned.
        return fd >= 0 && close(fd) == 0;
    }
    // The bus type is never known here, so callers take the query as failed.
    std::optional<uint32_t> QueryBusType(KovHandle) override { return std::nullopt; }
    int ScsiPassThrough(KovHandle device, const PassThroughRequest& request,
                        uint32_t* transferred) override {
        return linux_backend::SgIoPassThrough(FdFromHandle(device), request, transferred);
    }
    // nullptr means hot-plug notifications cannot be received on this backend.
    std::unique_ptr<HotplugReceiver> CreateHotplugReceiver() override { return nullptr; }
    std::unique_ptr<PlatformThread> StartThread(std::function<void()> fn) override {
        return posix::StartThread(std::move(fn));
    }
    // nullptr means CreateNamedLock always reports failure here.
    std::unique_ptr<NamedLock> CreateNamedLock(const std::string&) override { return nullptr; }
    void Sleep(uint32_t ms) override { posix::SleepMs(ms); }
    std::unique_ptr<DynamicLibrary> OpenLibrary(const std::string& fileName) override {
        return posix::OpenLibrary(fileName);
    }
    std::string ProgramPath() override { return posix::ProgramPath(); }
};

}  // namespace

// Each call makes a new, independent LinuxPlatform; it keeps no state of its own.
std::unique_ptr<Platform> CreateNativePlatform() { return std::make_unique<LinuxPlatform>(); }

}  // namespace kov::platform
