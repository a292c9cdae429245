// The Windows backend: SetupDi discovery, CreateFileA, DeviceIoControl pass-through and
// property query, a hidden notification window for hot-plug, named mutexes, Win32 threads
// and libraries.
#include <windows.h>

#include "platform.h"
#include "windows/device_interfaces.h"
#include "windows/hotplug_window.h"
#include "windows/named_mutex.h"
#include "windows/scsi_pass_through.h"
#include "windows/win32_services.h"
#include "windows/win32_thread.h"

namespace kov::platform {

namespace {

class WindowsPlatform final : public Platform {
  public:
    std::optional<std::vector<std::string>> EnumerateCdromPaths() override {
        return windows_backend::EnumerateInterfacePaths(windows_backend::kCdromInterfaceClass);
    }
    // A HANDLE is the token handle itself; INVALID_HANDLE_VALUE is (void*)-1, the
    // engine's KOV_INVALID_HANDLE.
    KovHandle OpenDevice(const std::string& devicePath) override {
        return CreateFileA(devicePath.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    bool CloseDevice(KovHandle device) override {
        return device != KOV_INVALID_HANDLE && device != nullptr && CloseHandle(device) != 0;
    }
    std::optional<uint32_t> QueryBusType(KovHandle device) override {
        return windows_backend::QueryBusType(device);
    }
    std::optional<std::string> DeviceIdentity(KovHandle device) override {
        return windows_backend::QueryDeviceNumber(device);
    }
    int ScsiPassThrough(KovHandle device, const PassThroughRequest& request,
                        uint32_t* transferred) override {
        return windows_backend::ScsiPassThrough(device, request, transferred);
    }
    std::unique_ptr<HotplugReceiver> CreateHotplugReceiver() override {
        return windows_backend::CreateWindowHotplugReceiver();
    }
    std::unique_ptr<PlatformThread> StartThread(std::function<void()> fn) override {
        return windows_backend::StartThread(std::move(fn));
    }
    std::unique_ptr<NamedLock> CreateNamedLock(const std::string& name) override {
        return windows_backend::CreateNamedMutex(
            name, windows_backend::DeviceLockAttributes().Attributes());
    }
    void Sleep(uint32_t ms) override { windows_backend::SleepMs(ms); }
    std::unique_ptr<DynamicLibrary> OpenLibrary(const std::string& fileName) override {
        return windows_backend::OpenLibrary(fileName);
    }
    std::string ProgramPath() override { return windows_backend::ProgramPath(); }
};

}  // namespace

std::unique_ptr<Platform> CreateNativePlatform() {
    return std::make_unique<WindowsPlatform>();
}

// The simulated bus is made of Unix-domain sockets watched with inotify, which Windows
// does not offer: a Windows process always drives real devices, whatever KOVINIT_SIMBUS
// says.
std::unique_ptr<Platform> CreateSimbusPlatform(const std::string&) {
    return CreateNativePlatform();
}

}  // namespace kov::platform
