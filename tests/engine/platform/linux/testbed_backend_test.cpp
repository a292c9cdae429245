// The Linux backend against a mocked kernel (umockdev): the real libudev enumerates the
// testbed's drives, the real udev monitor receives its uevents, and SG_IO reaches token
// models through the kernel's request header. Runs under umockdev-wrapper.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "devices/device_manager.h"
#include "linux/linux_bus.h"
#include "linux/lock_file.h"
#include "linux/udev_devices.h"
#include "support/recording_sink.h"
#include "support/token_testbed.h"

namespace kov::platform::linux_backend {
namespace {

using kov::testing::KernelFault;
using kov::testing::TokenTestbed;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr auto kPatience = std::chrono::seconds(10);  // a hang fails instead of blocking ctest
constexpr uint8_t kGetChallenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};

// Reads back sector 0 of the token's CD-ROM partition: one data-in request of 2048 bytes.
PassThroughRequest SectorReadBack(uint8_t* data) {
    PassThroughRequest request;
    const uint8_t cdb[10] = {0xFE, 'K', 'O', 'V', 'R', 'A', 0, 0, 0, 0};
    std::copy(cdb, cdb + 10, request.cdb);
    request.direction = Direction::In;
    request.data = data;
    request.transferLength = 2048;
    request.timeoutSeconds = 100;
    return request;
}

// Every fault the kernel can report, and how the bus answers a request it hits: an answered
// header that says "not completed", or a failed ioctl with its errno.
const PassThroughResult kNotCompleted = PassThroughResult::Of(PassThroughStatus::NotCompleted);
const std::pair<KernelFault, PassThroughResult> kKernelFaults[] = {
    {KernelFault::HostStatus, kNotCompleted},
    {KernelFault::DriverStatus, kNotCompleted},
    {KernelFault::CheckCondition, kNotCompleted},
    {KernelFault::ResidBeyondLength, kNotCompleted},
    {KernelFault::IoError, PassThroughResult::Os(EIO)},
};

class LinuxBackendOnTestbed : public ::testing::Test {
  protected:
    TokenTestbed testbed;
    std::unique_ptr<DeviceBus> bus = CreateLinuxBus(LinuxPaths{});
    Platform platform{*bus, ActiveServices()};
};

TEST_F(LinuxBackendOnTestbed, EnumeratesThroughUdevAndOpensTheGenericNode) {
    const int first = testbed.AddToken();
    const int other = testbed.AddOtherCdrom();
    const int ata = testbed.AddNonUsbDrive();
    const int second = testbed.AddToken();

    const auto paths = EnumerateCdromDrives();
    ASSERT_TRUE(paths.has_value());
    EXPECT_THAT(*paths, UnorderedElementsAre(testbed.DevicePath(first), testbed.DevicePath(other),
                                             testbed.DevicePath(ata), testbed.DevicePath(second)));
    EXPECT_EQ(testbed.DevicePath(first), std::string("/dev/sr0#") + TokenTestbed::kTokenHardwareId);

    // Each drive is opened through the generic node sysfs names for its block node, and
    // its bus is read from sysfs through the descriptor's device number.
    struct Case {
        int drive;
        uint32_t busType;
    };
    for (const Case c : {Case{first, kBusTypeUsb}, Case{other, kBusTypeUsb}, Case{ata, 0},
                         Case{second, kBusTypeUsb}}) {
        const KovHandle handle = platform.bus.OpenDevice(testbed.DevicePath(c.drive));
        ASSERT_NE(handle, KOV_INVALID_HANDLE) << c.drive;
        char target[256] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(FdFromHandle(handle));
        ASSERT_GT(readlink(link.c_str(), target, sizeof(target) - 1), 0);
        EXPECT_THAT(target, ::testing::EndsWith(testbed.GenericNode(c.drive))) << c.drive;
        EXPECT_EQ(platform.bus.QueryBusType(handle), c.busType) << c.drive;
        EXPECT_TRUE(platform.bus.CloseDevice(handle));
    }

    // The device manager names the two tokens only, in udev's order (by sysfs path).
    devices::DeviceManager manager(platform);
    manager.InitializeDevices();
    EXPECT_EQ(manager.TokenNames(), (std::vector<std::string>{"KX 0004 VSCR 1", "KX 0004 VSCR 2"}));
    for (const auto& [name, drive] :
         {std::pair{"KX 0004 VSCR 1", first}, std::pair{"KX 0004 VSCR 2", second}}) {
        KovHandle handle = KOV_INVALID_HANDLE;
        ASSERT_EQ(manager.OpenToken(name, &handle), devices::DeviceStatus::Ok);
        const uint64_t before = testbed.Requests(drive);
        uint8_t response[64];
        uint32_t length = sizeof(response);
        EXPECT_TRUE(manager.ChannelOf(handle)
                        .LockedExchange(kGetChallenge, sizeof(kGetChallenge), response, &length)
                        .Ok());
        EXPECT_EQ(length, 10u) << "8 random bytes and 9000";
        EXPECT_EQ(testbed.Requests(drive), before + 2) << name << ": write and read phase";
        EXPECT_EQ(manager.CloseToken(handle), devices::DeviceStatus::Ok);
    }
    manager.FinalizeDevices();
}

TEST_F(LinuxBackendOnTestbed, ANodeThatVanishedAfterEnumerationIsSkipped) {
    const int vanished = testbed.AddToken();
    const int present = testbed.AddToken();
    testbed.RemoveNodes(vanished);  // udev still lists it; the open fails
    EXPECT_EQ(platform.bus.OpenDevice(testbed.DevicePath(vanished)), KOV_INVALID_HANDLE);

    devices::DeviceManager manager(platform);
    manager.InitializeDevices();
    EXPECT_EQ(manager.TokenNames(), std::vector<std::string>{"KX 0004 VSCR 1"})
        << "the next token keeps number 1";
    KovHandle handle = KOV_INVALID_HANDLE;
    ASSERT_EQ(manager.OpenToken("KX 0004 VSCR 1", &handle), devices::DeviceStatus::Ok);
    uint8_t data[2048];
    EXPECT_TRUE(platform.bus.ScsiPassThrough(handle, SectorReadBack(data)).Ok());
    EXPECT_EQ(testbed.Requests(present), 1u);

    // Closed, then gone before the next open: the open fails and nothing is handed out.
    EXPECT_EQ(manager.CloseToken(handle), devices::DeviceStatus::Ok);
    testbed.RemoveNodes(present);
    KovHandle again = KOV_INVALID_HANDLE;
    EXPECT_EQ(manager.OpenToken("KX 0004 VSCR 1", &again), devices::DeviceStatus::OpenFailed);
    EXPECT_EQ(again, KOV_INVALID_HANDLE);
    manager.FinalizeDevices();
}

// Every way the kernel reports a request that did not complete fails the request (an
// answered header as NotCompleted, a failed ioctl with its errno), moving nothing; the
// next request goes through.
TEST_F(LinuxBackendOnTestbed, KernelReportedFaultsFailTheRequest) {
    const int token = testbed.AddToken();
    const KovHandle handle = platform.bus.OpenDevice(testbed.DevicePath(token));
    ASSERT_NE(handle, KOV_INVALID_HANDLE);
    for (const auto& [fault, result] : kKernelFaults) {
        testbed.InjectFault(token, fault, 1);
        uint8_t data[2048];
        EXPECT_EQ(platform.bus.ScsiPassThrough(handle, SectorReadBack(data)), result)
            << static_cast<int>(fault);
        EXPECT_EQ(platform.bus.ScsiPassThrough(handle, SectorReadBack(data)),
                  PassThroughResult::Done(2048));
    }
    // A command block the device refuses comes back as CHECK CONDITION with sense data.
    PassThroughRequest refused;
    refused.cdb[0] = 0x12;
    refused.direction = Direction::None;
    refused.timeoutSeconds = 2;
    EXPECT_EQ(platform.bus.ScsiPassThrough(handle, refused), kNotCompleted);
    EXPECT_TRUE(platform.bus.CloseDevice(handle));
}

// A fault that outlasts the exchange's retries fails the locked exchange, and the device
// lock is free again afterwards: for another thread, and for another process's flock.
TEST_F(LinuxBackendOnTestbed, FailedLockedExchangesReleaseTheDeviceLock) {
    const int token = testbed.AddToken();
    devices::DeviceManager manager(platform);
    manager.InitializeDevices();
    KovHandle handle = KOV_INVALID_HANDLE;
    ASSERT_EQ(manager.OpenToken("KX 0004 VSCR 1", &handle), devices::DeviceStatus::Ok);
    const std::vector<std::string> locks = manager.LockNames();
    ASSERT_EQ(locks.size(), 1u);
    const std::string lockFile = LinuxPaths{}.lockDirectory + "/" + LockFileName(locks.front());

    for (const auto& [fault, last] : kKernelFaults) {
        // The write phase goes through; every one of the 20 reads fails.
        testbed.InjectFault(token, fault, 20, 1);
        const uint64_t before = testbed.Requests(token);
        uint8_t response[64];
        uint32_t length = sizeof(response);
        EXPECT_EQ(manager.ChannelOf(handle).LockedExchange(kGetChallenge, sizeof(kGetChallenge),
                                                           response, &length),
                  transport::TransportResult::PassThrough(last))
            << static_cast<int>(fault);
        EXPECT_EQ(testbed.Requests(token), before + 21);

        auto other = std::async(std::launch::async, [&] {
            uint8_t answer[64];
            uint32_t size = sizeof(answer);
            return manager.ChannelOf(handle).LockedExchange(kGetChallenge, sizeof(kGetChallenge),
                                                            answer, &size);
        });
        ASSERT_EQ(other.wait_for(kPatience), std::future_status::ready) << "the lock was kept";
        EXPECT_TRUE(other.get().Ok());
        const int fd = open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0) << lockFile;
        EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "the flock was kept";
        close(fd);
    }
    EXPECT_EQ(manager.CloseToken(handle), devices::DeviceStatus::Ok);
    manager.FinalizeDevices();
}

// What the udev monitor delivers: arrivals and removals of CD-ROM drives in the engine's
// path form, the same path both ways; change events are not passed on.
TEST_F(LinuxBackendOnTestbed, UdevMonitorReportsDrivesComingAndGoing) {
    const int present = testbed.AddToken();
    auto receiver = CreateUdevHotplugReceiver();
    ASSERT_NE(receiver, nullptr);
    kov::testing::RecordingSink sink;
    std::promise<void> ready;
    bool result = false;
    std::thread monitor([&] { result = receiver->Run(sink, [&] { ready.set_value(); }); });
    ASSERT_EQ(ready.get_future().wait_for(kPatience), std::future_status::ready);

    testbed.Change(present);
    const int other = testbed.AddOtherCdrom();
    const int token = testbed.AddToken();
    testbed.Change(token);
    testbed.Remove(token);
    const auto events = sink.WaitFor(3, kPatience);
    receiver->Quit();
    monitor.join();
    EXPECT_TRUE(result);
    EXPECT_THAT(events, ElementsAre("arrival " + testbed.DevicePath(other),
                                    "arrival " + testbed.DevicePath(token),
                                    "removal " + testbed.DevicePath(token)));
}

}  // namespace
}  // namespace kov::platform::linux_backend
