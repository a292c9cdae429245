#include "linux/udev_devices.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "linux/device_paths.h"

namespace kov::platform::linux_backend {

namespace {

struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
    void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
};
template <typename T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

std::string Property(udev_device* device, const char* key) {
    const char* value = udev_device_get_property_value(device, key);
    return value != nullptr ? value : "";
}

bool IsCdrom(udev_device* device) {
    return Property(device, "ID_CDROM") == "1";
}

std::optional<std::string> PathOf(udev_device* device) {
    const char* node = udev_device_get_devnode(device);
    if (node == nullptr) {
        return std::nullopt;
    }
    return DevicePath(node, Property(device, "ID_VENDOR"), Property(device, "ID_MODEL"),
                      Property(device, "ID_REVISION"));
}

// The SCSI device a block or generic device belongs to (owned by device); nullptr when none.
udev_device* ScsiDeviceOf(udev_device* device) {
    return udev_device_get_parent_with_subsystem_devtype(device, "scsi", "scsi_device");
}

// Whether the SCSI generic node beside block exists but cannot be opened yet: udev has
// not finished its rules (node, permissions) when the block device is announced first.
bool GenericNodeNotReady(udev_device* block) {
    udev_device* scsiDevice = ScsiDeviceOf(block);
    if (scsiDevice == nullptr) {
        return false;
    }
    UdevPtr<udev_enumerate> enumerate(udev_enumerate_new(udev_device_get_udev(block)));
    if (!enumerate || udev_enumerate_add_match_parent(enumerate.get(), scsiDevice) < 0 ||
        udev_enumerate_add_match_subsystem(enumerate.get(), "scsi_generic") < 0 ||
        udev_enumerate_scan_devices(enumerate.get()) < 0) {
        return false;
    }
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
        UdevPtr<udev_device> generic(udev_device_new_from_syspath(udev_device_get_udev(block),
                                                                  udev_list_entry_get_name(entry)));
        const char* node = generic ? udev_device_get_devnode(generic.get()) : nullptr;
        if (node != nullptr && access(node, R_OK | W_OK) != 0) {
            return true;
        }
    }
    return false;
}

class UdevHotplugReceiver final : public HotplugReceiver {
  public:
    explicit UdevHotplugReceiver(int quitFd) : quitFd_(quitFd) {}
    ~UdevHotplugReceiver() override { close(quitFd_); }
    UdevHotplugReceiver(const UdevHotplugReceiver&) = delete;
    UdevHotplugReceiver& operator=(const UdevHotplugReceiver&) = delete;

    bool Run(HotplugSink& sink, const std::function<void()>& ready) override {
        UdevPtr<udev> context(udev_new());
        if (!context) {
            return false;
        }
        // "udev" events come after the rules ran, so the ID_* properties are in place when
        // the arrival is handled. The drive's SCSI generic node, through which it is
        // opened, has events of its own that may come after the block device's (Deliver).
        UdevPtr<udev_monitor> monitor(udev_monitor_new_from_netlink(context.get(), "udev"));
        if (!monitor ||
            udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "block", "disk") < 0 ||
            udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "scsi_generic",
                                                            nullptr) < 0 ||
            udev_monitor_enable_receiving(monitor.get()) < 0) {
            return false;
        }
        ready();
        pollfd fds[2] = {{udev_monitor_get_fd(monitor.get()), POLLIN, 0}, {quitFd_, POLLIN, 0}};
        for (;;) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return true;  // the source failed: the monitor ends
            }
            if (fds[1].revents != 0) {
                return true;
            }
            if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                return true;
            }
            if ((fds[0].revents & POLLIN) != 0) {
                Deliver(monitor.get(), sink);
            }
        }
    }

    void Quit() override {
        const uint64_t one = 1;
        // The counter cannot overflow from a handful of quits; nothing to do on failure.
        [[maybe_unused]] const ssize_t written = write(quitFd_, &one, sizeof(one));
    }

  private:
    void Deliver(udev_monitor* monitor, HotplugSink& sink) {
        UdevPtr<udev_device> device(udev_monitor_receive_device(monitor));
        const char* action = device ? udev_device_get_action(device.get()) : nullptr;
        const char* subsystem = device ? udev_device_get_subsystem(device.get()) : nullptr;
        if (action == nullptr || subsystem == nullptr) {
            return;
        }
        udev_device* scsiDevice = ScsiDeviceOf(device.get());
        const std::string scsiPath =
            scsiDevice != nullptr ? udev_device_get_syspath(scsiDevice) : std::string();
        if (std::strcmp(subsystem, "scsi_generic") == 0) {
            // The generic node a drive waits for is ready: the drive arrives now.
            const auto waiting = waitingForGeneric_.find(scsiPath);
            if (std::strcmp(action, "add") == 0 && waiting != waitingForGeneric_.end()) {
                const std::string path = waiting->second;
                waitingForGeneric_.erase(waiting);
                sink.OnArrival(path);
            }
            return;
        }
        if (!IsCdrom(device.get())) {
            return;
        }
        const auto path = PathOf(device.get());
        if (!path) {
            return;
        }
        if (std::strcmp(action, "add") == 0) {
            // The drive is opened through its generic node: announced before that node is
            // usable, its arrival would find a drive it cannot open and be lost. It waits
            // for the node's own "add", which udev sends once its rules ran.
            if (!scsiPath.empty() && GenericNodeNotReady(device.get())) {
                waitingForGeneric_[scsiPath] = *path;
                return;
            }
            sink.OnArrival(*path);
        } else if (std::strcmp(action, "remove") == 0) {
            waitingForGeneric_.erase(scsiPath);
            sink.OnRemoval(*path);
        }
    }

    // Drives announced before their generic node, by SCSI device: monitor thread only.
    std::map<std::string, std::string> waitingForGeneric_;
    int quitFd_;
};

}  // namespace

std::optional<std::vector<std::string>> EnumerateCdromDrives() {
    UdevPtr<udev> context(udev_new());
    if (!context) {
        return std::nullopt;
    }
    UdevPtr<udev_enumerate> enumerate(udev_enumerate_new(context.get()));
    if (!enumerate || udev_enumerate_add_match_subsystem(enumerate.get(), "block") < 0 ||
        udev_enumerate_add_match_property(enumerate.get(), "ID_CDROM", "1") < 0 ||
        udev_enumerate_scan_devices(enumerate.get()) < 0) {
        return std::nullopt;
    }
    std::vector<std::string> paths;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
        UdevPtr<udev_device> device(
            udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
        if (!device) {
            continue;
        }
        if (auto path = PathOf(device.get())) {
            paths.push_back(std::move(*path));
        }
    }
    return paths;
}

std::unique_ptr<HotplugReceiver> CreateUdevHotplugReceiver() {
    const int quitFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (quitFd < 0) {
        return nullptr;
    }
    return std::make_unique<UdevHotplugReceiver>(quitFd);
}

}  // namespace kov::platform::linux_backend
