// The device manager and its token events on the simulated bus: real sockets, a real monitor
// thread, real inotify. Tokens present at initialisation are found; plugging and unplugging through
// `kovsim` wakes a pending wait with the right kind and handle.
#include <gtest/gtest.h>

#include <future>

#include "devices/device_manager.h"
#include "devices/token_events.h"
#include "platform.h"
#include "sim_bus.h"

namespace kov::devices {
namespace {

// The serial read (80 EA 00 00 08): 8 bytes and 90 00, through GET RESPONSE when the bus
// chains long answers.
std::vector<uint8_t> ReadSerial(DeviceManager& manager, KovHandle device) {
    const uint8_t command[] = {0x80, 0xEA, 0x00, 0x00, 0x08};
    uint8_t response[64];
    uint32_t length = sizeof(response);
    if (!manager.ChannelOf(device)
             .LockedExchange(command, sizeof(command), response, &length)
             .Ok()) {
        return {};
    }
    return std::vector<uint8_t>(response, response + length);
}

class SimbusDevices : public testing::SimBus {
  protected:
    void SetUp() override {
        StartBus({"--tokens", "2", "--chain-above", "4"});
        bus = platform::CreateSimbusBus(dir.string());
        ASSERT_NE(bus, nullptr);
        const platform::Platform simbus{*bus, platform::ActiveServices()};
        manager = std::make_unique<DeviceManager>(simbus);
        events = std::make_unique<TokenEvents>(simbus, *manager);
    }
    void TearDown() override {
        if (manager) {
            for (const std::string& name : manager->LockNames()) {
                lockNames.push_back(name);
            }
            events.reset();
            manager.reset();
        }
        SimBus::TearDown();
    }
    std::unique_ptr<platform::DeviceBus> bus;
    std::unique_ptr<DeviceManager> manager;
    std::unique_ptr<TokenEvents> events;
};

TEST_F(SimbusDevices, FindsTheTokensPresentAtInitialisation) {
    manager->InitializeDevices();
    EXPECT_EQ(manager->TokenNames(),
              (std::vector<std::string>{"KX 0004 VSCR 1", "KX 0004 VSCR 2"}));
    KovHandle first = KOV_INVALID_HANDLE, second = KOV_INVALID_HANDLE;
    ASSERT_EQ(manager->OpenToken("KX 0004 VSCR 1", &first), DeviceStatus::Ok);
    ASSERT_EQ(manager->OpenToken("KX 0004 VSCR 2", &second), DeviceStatus::Ok);
    const auto a = ReadSerial(*manager, first);
    const auto b = ReadSerial(*manager, second);
    ASSERT_EQ(a.size(), 10u);
    ASSERT_EQ(b.size(), 10u);
    EXPECT_NE(a, b);  // two distinct tokens behind the two names
    EXPECT_EQ(a[8], 0x90);
    EXPECT_EQ(a[9], 0x00);
}

TEST_F(SimbusDevices, PlugAndUnplugWakeAPendingWait) {
    manager->InitializeDevices();
    ASSERT_TRUE(events->StartMonitor());  // the receiver watches the bus from now on

    KovHandle handle = KOV_INVALID_HANDLE;
    const auto wait = [&] { return events->WaitTokenEvent(-1, &handle); };
    auto waiting = std::async(std::launch::async, wait);
    const uint32_t id = Plug({"--serial", "0102030405060708"});
    ASSERT_NE(id, 0u);
    std::optional<TokenEventReport> report = waiting.get();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->outcome, WaitOutcome::Event);
    EXPECT_EQ(report->kind, static_cast<uint32_t>(TOKEN_EVENT_ARRIVAL));
    ASSERT_NE(handle, KOV_INVALID_HANDLE);
    EXPECT_EQ(ReadSerial(*manager, handle),
              (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0x00}));
    EXPECT_EQ(manager->TokenNames().size(), 3u);

    const KovHandle plugged = handle;
    waiting = std::async(std::launch::async, wait);
    ASSERT_TRUE(Unplug(id));
    report = waiting.get();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->outcome, WaitOutcome::Event);
    EXPECT_EQ(report->kind, static_cast<uint32_t>(TOKEN_EVENT_REMOVAL));
    EXPECT_EQ(report->removedHandle, plugged);
    EXPECT_EQ(handle, plugged);  // a removal hands out no handle
    EXPECT_EQ(ReadSerial(*manager, plugged), std::vector<uint8_t>{});  // the token is gone
    EXPECT_EQ(manager->CloseToken(plugged), DeviceStatus::Ok);
    EXPECT_EQ(manager->TokenNames().size(), 2u);

    // Finalising while a wait is pending wakes it and ends the monitor thread.
    waiting = std::async(std::launch::async, wait);
    events->StopMonitor();
    manager->FinalizeDevices();
    report = waiting.get();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->outcome, WaitOutcome::Stopped);
}

}  // namespace
}  // namespace kov::devices
