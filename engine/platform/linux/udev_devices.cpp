#include "linux/udev_devices.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
        // "udev" events come after the rules ran, so the sg node's permissions and the
        // ID_* properties are in place when the arrival is handled.
        UdevPtr<udev_monitor> monitor(udev_monitor_new_from_netlink(context.get(), "udev"));
        if (!monitor ||
            udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "block", "disk") < 0 ||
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
    static void Deliver(udev_monitor* monitor, HotplugSink& sink) {
        UdevPtr<udev_device> device(udev_monitor_receive_device(monitor));
        if (!device || !IsCdrom(device.get())) {
            return;
        }
        const char* action = udev_device_get_action(device.get());
        const auto path = PathOf(device.get());
        if (action == nullptr || !path) {
            return;
        }
        if (std::strcmp(action, "add") == 0) {
            sink.OnArrival(*path);
        } else if (std::strcmp(action, "remove") == 0) {
            sink.OnRemoval(*path);
        }
    }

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
