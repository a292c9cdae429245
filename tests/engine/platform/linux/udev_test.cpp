// The real udev receiver and enumeration. The receiver's start and quit need no udev
// daemon (the netlink socket exists anyway); what the daemon provides is tested live only
// when one runs.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "linux/linux_bus.h"
#include "linux/udev_devices.h"

namespace kov::platform::linux_backend {
namespace {

class NullSink : public HotplugSink {
  public:
    void OnArrival(const std::string&) override {}
    void OnRemoval(const std::string&) override {}
};

TEST(UdevHotplugReceiver, BecomesReadyAndQuitsOnRequest) {
    auto receiver = CreateUdevHotplugReceiver();
    ASSERT_NE(receiver, nullptr);
    NullSink sink;
    std::atomic<bool> ready{false};
    bool result = false;
    std::thread monitor([&] { result = receiver->Run(sink, [&] { ready = true; }); });
    while (!ready) {
        std::this_thread::yield();
    }
    receiver->Quit();
    monitor.join();
    EXPECT_TRUE(result);

    auto early = CreateUdevHotplugReceiver();  // a quit before Run ends Run at once
    early->Quit();
    EXPECT_TRUE(early->Run(sink, [] {}));
}

TEST(UdevLive, EnumeratesCdromDrivesInTheTokenPathForm) {
    if (!std::filesystem::exists("/run/udev/control")) {
        GTEST_SKIP() << "no udev daemon runs here (/run/udev/control is missing): live "
                        "enumeration is not tested";
    }
    const auto paths = EnumerateCdromDrives();
    ASSERT_TRUE(paths.has_value());
    for (const auto& path : *paths) {
        EXPECT_NE(path.find("#cdrom&ven_"), std::string::npos) << path;
    }
}

}  // namespace
}  // namespace kov::platform::linux_backend
