// The real udev receiver's start and quit, which need no udev daemon (the netlink socket
// exists anyway). What it delivers, and udev enumeration, are tested on the umockdev
// testbed (testbed_backend_test.cpp).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

}  // namespace
}  // namespace kov::platform::linux_backend
