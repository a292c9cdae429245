// The Linux device bus: udev enumeration and hot-plug, SG_IO pass-through on the token's
// SCSI generic node.
#include "linux/linux_bus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "linux/sg_io.h"
#include "linux/udev_devices.h"

namespace kov::platform {

namespace linux_backend {

namespace {

class LinuxBus final : public DeviceBus {
  public:
    explicit LinuxBus(LinuxPaths paths) : paths_(std::move(paths)) {}

    std::optional<std::vector<std::string>> EnumerateCdromPaths() override {
        return EnumerateCdromDrives();
    }
    // The block node refuses vendor commands to accounts other than root, so a drive is
    // opened through its SCSI generic node when it has one. O_NONBLOCK lets a CD-ROM node
    // open read/write without a medium check; SG_IO itself always blocks.
    KovHandle OpenDevice(const std::string& devicePath) override {
        const std::string node = NodeOfDevicePath(devicePath);
        if (node.empty()) {
            return KOV_INVALID_HANDLE;
        }
        const std::string target = ScsiGenericNode(paths_, node).value_or(node);
        return HandleFromFd(open(target.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    }
    bool CloseDevice(KovHandle device) override {
        const int fd = FdFromHandle(device);
        return fd >= 0 && close(fd) == 0;
    }
    std::optional<uint32_t> QueryBusType(KovHandle device) override {
        struct stat status {};
        if (fstat(FdFromHandle(device), &status) != 0 ||
            (!S_ISCHR(status.st_mode) && !S_ISBLK(status.st_mode))) {
            return std::nullopt;
        }
        const auto usb = IsOnUsb(paths_.sysfsRoot, S_ISCHR(status.st_mode), major(status.st_rdev),
                                 minor(status.st_rdev));
        if (!usb) {
            return std::nullopt;
        }
        return *usb ? kBusTypeUsb : kBusTypeOther;
    }
    // The node a handle is open on: the SCSI generic node for every opening of a drive
    // that has one, so the same device gives the same text in every process.
    std::optional<std::string> DeviceIdentity(KovHandle device) override {
        struct stat status {};
        if (fstat(FdFromHandle(device), &status) != 0 ||
            (!S_ISCHR(status.st_mode) && !S_ISBLK(status.st_mode))) {
            return std::nullopt;
        }
        return std::string(S_ISCHR(status.st_mode) ? "c:" : "b:") +
               std::to_string(major(status.st_rdev)) + ":" + std::to_string(minor(status.st_rdev));
    }
    PassThroughResult ScsiPassThrough(KovHandle device,
                                      const PassThroughRequest& request) override {
        return SgIoPassThrough(FdFromHandle(device), request);
    }
    std::unique_ptr<HotplugReceiver> CreateHotplugReceiver() override {
        return CreateUdevHotplugReceiver();
    }

  private:
    // Bus types other than USB are not told apart (Windows calls this BusTypeUnknown).
    static constexpr uint32_t kBusTypeOther = 0;

    LinuxPaths paths_;
};

}  // namespace

std::unique_ptr<DeviceBus> CreateLinuxBus(LinuxPaths paths) {
    return std::make_unique<LinuxBus>(std::move(paths));
}

}  // namespace linux_backend

std::unique_ptr<DeviceBus> CreateNativeBus() {
    return linux_backend::CreateLinuxBus(linux_backend::LinuxPaths{});
}

}  // namespace kov::platform
