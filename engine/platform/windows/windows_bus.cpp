// The Windows device bus: SetupDi discovery, CreateFileA, DeviceIoControl pass-through and
// property query, a hidden notification window for hot-plug.
#include <windows.h>

#include "platform.h"
#include "windows/device_interfaces.h"
#include "windows/hotplug_window.h"
#include "windows/scsi_pass_through.h"

namespace kov::platform {

namespace {

class WindowsBus final : public DeviceBus {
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
    PassThroughResult ScsiPassThrough(KovHandle device,
                                      const PassThroughRequest& request) override {
        return windows_backend::ScsiPassThrough(device, request);
    }
    std::unique_ptr<HotplugReceiver> CreateHotplugReceiver() override {
        return windows_backend::CreateWindowHotplugReceiver();
    }
};

}  // namespace

std::unique_ptr<DeviceBus> CreateNativeBus() {
    return std::make_unique<WindowsBus>();
}

// The simulated bus is made of Unix-domain sockets watched with inotify, which Windows
// does not offer: a Windows process always drives real devices, whatever KOVINIT_SIMBUS
// says.
std::unique_ptr<DeviceBus> CreateSimbusBus(const std::string&) {
    return CreateNativeBus();
}

}  // namespace kov::platform
