// The hot-plug monitor and the token events' latest-event rules, against the fake
// platform's receivers, threads and clock.
#include <gtest/gtest.h>

#include <cctype>
#include <future>

#include "devices/device_manager.h"
#include "devices/token_events.h"
#include "support/fake_platform.h"
#include "token_paths.h"

namespace kov::devices {
namespace {

using testing::FakeDevice;
using testing::FakePlatform;
using testing::TokenPath;

std::string Upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

class Monitor : public ::testing::Test {
  protected:
    void SetUp() override { manager.InitializeDevices(); }
    // A wait for an event already signalled (or with a short timeout).
    TokenEventReport Wait(KovHandle* handle, int32_t timeoutMs = 1000) {
        const std::optional<TokenEventReport> report = events.WaitTokenEvent(timeoutMs, handle);
        EXPECT_TRUE(report.has_value());
        return report.value_or(TokenEventReport{});
    }
    // What the engine's Finalize does: the monitor first, then the handles.
    void Finalize() {
        events.StopMonitor();
        manager.FinalizeDevices();
    }
    FakePlatform fake;
    DeviceManager manager{fake};
    TokenEvents events{fake, manager};
};

TEST_F(Monitor, TwoArrivalsBeforeAWaitReportTheSecond) {
    fake.AddDevice({TokenPath(1)});
    fake.AddDevice({TokenPath(2)});
    events.OnTokenArrival(TokenPath(1));
    events.OnTokenArrival(TokenPath(2));
    KovHandle handle = KOV_INVALID_HANDLE;
    const auto report = Wait(&handle);
    EXPECT_EQ(report.outcome, WaitOutcome::Event);
    EXPECT_EQ(report.kind, static_cast<uint32_t>(TOKEN_EVENT_ARRIVAL));
    EXPECT_EQ(fake.PathOfHandle(handle), TokenPath(2));
    EXPECT_EQ(manager.LockNames(), std::vector<std::string>{DeviceLockName(TokenPath(2))});
    // One wake-up only: the next wait times out and reports the same event again.
    KovHandle again = KOV_INVALID_HANDLE;
    const auto repeat = Wait(&again, 10);
    EXPECT_EQ(repeat.outcome, WaitOutcome::TimedOut);
    EXPECT_EQ(repeat.kind, static_cast<uint32_t>(TOKEN_EVENT_ARRIVAL));
    EXPECT_EQ(again, handle);
}

TEST_F(Monitor, ArrivalThenRemovalReportsTheRemovalWithoutAHandle) {
    fake.AddDevice({TokenPath(1)});
    events.OnTokenArrival(Upper(TokenPath(1)));  // stored lower-cased
    KovHandle opened = KOV_INVALID_HANDLE;
    ASSERT_EQ(manager.OpenToken("KX 0004 VSCR 1", &opened), DeviceStatus::Ok);
    events.OnTokenRemoval(Upper(TokenPath(1)));  // matches the lower-cased entry
    KovHandle handle = KOV_INVALID_HANDLE;
    const auto report = Wait(&handle);
    EXPECT_EQ(report.kind, static_cast<uint32_t>(TOKEN_EVENT_REMOVAL));
    EXPECT_EQ(handle, KOV_INVALID_HANDLE);  // left as the caller passed it
    EXPECT_EQ(report.removedHandle, opened);
    EXPECT_TRUE(manager.TokenNames().empty()) << "no phantom entry named after the removed path";
    // The removed token's handle stays open until its holder closes it, so its number
    // cannot pass to the next token meanwhile.
    EXPECT_TRUE(fake.ClosedHandles().empty());
    EXPECT_EQ(manager.CloseToken(opened), DeviceStatus::Ok);
    EXPECT_EQ(fake.ClosedHandles(), std::vector<KovHandle>{opened});
    EXPECT_EQ(manager.CloseToken(opened), DeviceStatus::UnknownHandle);
}

TEST_F(Monitor, FinalizeClosesTheHandlesOfRemovedTokens) {
    fake.AddDevice({TokenPath(1)});
    events.OnTokenArrival(TokenPath(1));
    KovHandle handle = KOV_INVALID_HANDLE;
    Wait(&handle);
    events.OnTokenRemoval(TokenPath(1));
    EXPECT_TRUE(fake.ClosedHandles().empty());
    Finalize();
    EXPECT_EQ(fake.ClosedHandles(), std::vector<KovHandle>{handle});
}

TEST_F(Monitor, ADiscoveredPathWithCapitalsIsMatchedInAnyCase) {
    FakePlatform mixed;
    std::string reported = TokenPath(1);
    reported.replace(4, 7, "USBSTOR");  // as a platform may report it at discovery
    mixed.AddDevice({reported});
    DeviceManager other(mixed);
    TokenEvents otherEvents(mixed, other);
    other.InitializeDevices();
    otherEvents.OnTokenArrival(reported);  // lower-cased by the arrival: still the same device
    EXPECT_EQ(other.TokenNames().size(), 1u) << "no second entry for the same device";
    otherEvents.OnTokenRemoval(reported);  // lower-cased by the removal: still the same device
    EXPECT_TRUE(other.TokenNames().empty());
}

TEST_F(Monitor, NotificationsThatNameNoNewTokenRaiseNoEvent) {
    fake.AddDevice({TokenPath(1)});
    fake.AddDevice({TokenPath(2), 11});                           // not on USB
    fake.AddDevice({TokenPath(3), platform::kBusTypeUsb, true});  // cannot be opened
    events.OnTokenArrival(TokenPath(1));
    KovHandle handle = KOV_INVALID_HANDLE;
    ASSERT_EQ(Wait(&handle).outcome, WaitOutcome::Event);
    events.OnTokenArrival(TokenPath(1));  // already listed
    events.OnTokenArrival(TokenPath(2));
    events.OnTokenArrival(TokenPath(3));
    events.OnTokenArrival(TokenPath(4));  // unknown to the platform
    events.OnTokenRemoval(TokenPath(5));  // not in the list
    EXPECT_EQ(Wait(&handle, 10).outcome, WaitOutcome::TimedOut);
}

TEST_F(Monitor, NamesAreNeverReusedWhileInTheList) {
    for (int i = 1; i <= 3; ++i) {
        fake.AddDevice({TokenPath(i)});
    }
    events.OnTokenArrival(TokenPath(1));
    events.OnTokenArrival(TokenPath(2));
    events.OnTokenRemoval(TokenPath(1));  // "VSCR 2" stays, count is 1
    events.OnTokenArrival(TokenPath(3));  // count + 1 = 2 is taken: 3
    KovHandle handle = KOV_INVALID_HANDLE;
    Wait(&handle);
    EXPECT_EQ(fake.PathOfHandle(handle), TokenPath(3));
    KovHandle second = KOV_INVALID_HANDLE;
    ASSERT_EQ(manager.OpenToken("KX 0004 VSCR 2", &second), DeviceStatus::Ok);
    EXPECT_EQ(fake.PathOfHandle(second), TokenPath(2));
    ASSERT_EQ(manager.OpenToken("KX 0004 VSCR 3", &second), DeviceStatus::Ok);
    EXPECT_EQ(second, handle);
}

TEST_F(Monitor, PlugAndUnplugWhileWaitingWakeTheWait) {
    KovHandle handle = KOV_INVALID_HANDLE;
    auto waiting = std::async(std::launch::async, [&] { return Wait(&handle, -1); });
    fake.AddDevice({TokenPath(1)});
    ASSERT_TRUE(fake.PushArrival(Upper(TokenPath(1))));
    auto arrival = waiting.get();
    EXPECT_EQ(arrival.outcome, WaitOutcome::Event);
    EXPECT_EQ(arrival.kind, static_cast<uint32_t>(TOKEN_EVENT_ARRIVAL));
    EXPECT_EQ(fake.PathOfHandle(handle), TokenPath(1));

    const KovHandle current = handle;
    waiting = std::async(std::launch::async, [&] { return Wait(&handle, -1); });
    ASSERT_TRUE(fake.PushRemoval(TokenPath(1)));
    auto removal = waiting.get();
    EXPECT_EQ(removal.kind, static_cast<uint32_t>(TOKEN_EVENT_REMOVAL));
    EXPECT_EQ(removal.removedHandle, current);
    EXPECT_EQ(handle, current);
    EXPECT_EQ(fake.ReceiversCreated(), 1);  // the monitor started once
}

TEST_F(Monitor, StopWakesAPendingWaitWhichReportsThePreviousEvent) {
    fake.AddDevice({TokenPath(1)});
    events.OnTokenArrival(TokenPath(1));
    KovHandle handle = KOV_INVALID_HANDLE;
    Wait(&handle);
    auto waiting = std::async(std::launch::async, [&] {
        KovHandle other = KOV_INVALID_HANDLE;
        return Wait(&other, -1);
    });
    // The wait has started the monitor once a receiver is ready; then stop it.
    ASSERT_TRUE(fake.PushRemoval("not-listed"));
    Finalize();
    const auto report = waiting.get();
    EXPECT_EQ(report.outcome, WaitOutcome::Stopped);
    EXPECT_EQ(report.kind, static_cast<uint32_t>(TOKEN_EVENT_ARRIVAL));
    EXPECT_EQ(fake.ThreadsTerminated(), 0);
}

TEST_F(Monitor, StartMonitorGivesUpAfterFiveSecondsOfPlatformClock) {
    fake.neverReady = true;
    EXPECT_FALSE(events.StartMonitor());
    EXPECT_EQ(fake.Sleeps(), std::vector<uint32_t>(10, 500));
    fake.neverReady = false;
    events.StopMonitor();
    EXPECT_EQ(fake.ThreadsTerminated(), 0);
    EXPECT_TRUE(events.StartMonitor());  // a fresh monitor after the stop
}

TEST_F(Monitor, WaitFailsWhenTheMonitorCannotStart) {
    fake.hotplugUnavailable = true;
    EXPECT_EQ(events.WaitTokenEvent(-1, nullptr), std::nullopt);
    fake.hotplugUnavailable = false;
    fake.threadCreationFails = true;
    EXPECT_EQ(events.WaitTokenEvent(-1, nullptr), std::nullopt);
    EXPECT_TRUE(fake.Sleeps().empty());
}

TEST_F(Monitor, AMonitorThatIgnoresQuitIsEndedByForce) {
    fake.receiversIgnoreQuit = true;
    ASSERT_TRUE(events.StartMonitor());
    events.StopMonitor();
    EXPECT_EQ(fake.ThreadsTerminated(), 1);
    EXPECT_EQ(fake.Sleeps(), std::vector<uint32_t>(10, 100));
    fake.receiversIgnoreQuit = false;
    EXPECT_TRUE(events.StartMonitor());
    EXPECT_EQ(fake.ReceiversCreated(), 2);
}

}  // namespace
}  // namespace kov::devices
