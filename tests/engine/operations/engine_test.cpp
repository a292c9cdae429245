// The engine's table semantics that the simulator cannot stage: which device is current
// after which event, and the closing rules of FormatToken, on the fake platform.
#include <gtest/gtest.h>

#include <thread>

#include "devices/device_lock.h"
#include "engine.h"
#include "token_fixture.h"

namespace kov::operations {
namespace {

using testing::FakePlatform;
using testing::ScriptedToken;

std::string Path(int n) {
    return "\\\\?\\usbstor#cdrom&ven_usb&prod_token_zaridezu&rev_1.00#" + std::to_string(n);
}

class EngineTable : public ::testing::Test {
protected:
    EngineTable() : token(fake) {
        fake.AddDevice({Path(1)});
        fake.AddDevice({Path(2)});
    }
    ~EngineTable() override { engine.Finalize(); }
    FakePlatform fake;
    ScriptedToken token;  // answers the format's commands
    Engine engine{fake};
};

TEST_F(EngineTable, FormatTokenNeedsAndThenClosesTheCurrentDevice) {
    EXPECT_EQ(engine.FormatToken(FormatParams{}), Failed);
    EXPECT_TRUE(fake.Requests().empty()) << "nothing sent without a current device";
    ASSERT_EQ(engine.Initialize(), 1);
    ASSERT_EQ(engine.OpenFirstDevice(), 1);
    EXPECT_EQ(engine.IsDeviceOpen(), 1);
    const auto closedBefore = fake.ClosedHandles().size();
    EXPECT_EQ(engine.FormatToken(FormatParams{}), Success);
    EXPECT_EQ(engine.IsDeviceOpen(), 0);
    EXPECT_EQ(fake.ClosedHandles().size(), closedBefore + 1);
}

TEST_F(EngineTable, PullingTheCurrentTokenClearsTheCurrentDevice) {
    ASSERT_EQ(engine.Initialize(), 1);
    ASSERT_EQ(engine.OpenFirstDevice(), 1);  // "KX 0004 VSCR 1" = Path(1)
    int kind = -1;
    std::thread waiter([&] { kind = engine.WaitDeviceChange(); });
    // The monitor starts inside the wait; the push waits for it.
    const size_t closedBefore = fake.ClosedHandles().size();
    ASSERT_TRUE(fake.PushRemoval(Path(2)));
    waiter.join();
    EXPECT_EQ(kind, TOKEN_EVENT_REMOVAL);
    EXPECT_EQ(engine.IsDeviceOpen(), 1) << "another token's removal leaves the current device";
    EXPECT_EQ(fake.ClosedHandles().size(), closedBefore + 1) << "the pulled token's handle";

    std::thread second([&] { kind = engine.WaitDeviceChange(); });
    ASSERT_TRUE(fake.PushRemoval(Path(1)));
    second.join();
    EXPECT_EQ(kind, TOKEN_EVENT_REMOVAL);
    EXPECT_EQ(engine.IsDeviceOpen(), 0);
}

TEST_F(EngineTable, ArrivalBecomesTheCurrentDeviceAndFinalizeWakesTheWait) {
    ASSERT_EQ(engine.Initialize(), 1);
    int kind = -1;
    std::thread waiter([&] { kind = engine.WaitDeviceChange(); });
    fake.AddDevice({Path(3)});
    ASSERT_TRUE(fake.PushArrival(Path(3)));
    waiter.join();
    EXPECT_EQ(kind, TOKEN_EVENT_ARRIVAL);
    EXPECT_EQ(engine.IsDeviceOpen(), 1);

    std::thread blocked([&] { kind = engine.WaitDeviceChange(); });
    // Finalize from another thread ends the wait (it reports the previous event again).
    while (fake.ReceiversCreated() == 0) {
        std::this_thread::yield();
    }
    engine.Finalize();
    blocked.join();
    EXPECT_EQ(engine.IsDeviceOpen(), 0);
}

// Every request sent since the last ClearRequests was made holding exactly this lock.
void ExpectAllUnder(const FakePlatform& fake, const std::string& lockName) {
    const auto requests = fake.Requests();
    ASSERT_FALSE(requests.empty());
    for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].locksHeld, std::vector<std::string>{lockName}) << "request " << i;
    }
}

TEST_F(EngineTable, AnotherTokensRemovalLeavesTheCurrentDevicesLockInPlace) {
    ASSERT_EQ(engine.Initialize(), 1);
    ASSERT_EQ(engine.OpenFirstDevice(), 1);  // Path(1) is current
    std::thread waiter([&] { engine.WaitDeviceChange(); });
    ASSERT_TRUE(fake.PushRemoval(Path(2)));
    waiter.join();
    ASSERT_EQ(engine.IsDeviceOpen(), 1);

    // The whole format, reset and customer number included, runs under Path(1)'s lock.
    fake.ClearRequests();
    ASSERT_EQ(engine.FormatToken(FormatParams{}), Success);
    ExpectAllUnder(fake, devices::DeviceLockName(Path(1)));
}

TEST_F(EngineTable, TransmitApduLocksAHandleTheCallerOpenedItself) {
    const ApduCommand command{0x84, 0xDA, 0x01, 0x02, 0, 0, nullptr};
    // Before Initialize (nothing listed) and after it (the token open in the engine).
    for (const bool initialized : {false, true}) {
        SCOPED_TRACE(initialized);
        if (initialized) {
            ASSERT_EQ(engine.Initialize(), 1);
        }
        const KovHandle own = fake.OpenDevice(Path(2));
        ASSERT_NE(own, KOV_INVALID_HANDLE);
        fake.ClearRequests();
        uint8_t response[16];
        uint32_t length = sizeof(response);
        const uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        // A secured command: its GET CHALLENGE and the command itself under one hold.
        engine.TransmitApdu(own, &command, response, &length, key, sizeof(key), SM_MAC);
        ExpectAllUnder(fake, devices::DeviceLockName(Path(2)));
        fake.CloseDevice(own);
    }
}

TEST_F(EngineTable, RemovedTokensHandlesDoNotPileUp) {
    ASSERT_EQ(engine.Initialize(), 1);
    int kind = 0;
    ASSERT_EQ(engine.WaitForDeviceEvent(0, nullptr, &kind), 1);  // starts the monitor
    const size_t openBefore = fake.OpenHandleCount();            // the two tokens present
    for (int cycle = 0; cycle < 1000; ++cycle) {
        SCOPED_TRACE(cycle);
        fake.AddDevice({Path(3)});
        ASSERT_TRUE(fake.PushArrival(Path(3)));
        // Alternately through WaitDeviceChange (slot 6) and WaitForDeviceEvent (slot 2).
        KovHandle arrived = KOV_INVALID_HANDLE;
        if (cycle % 2 == 0) {
            ASSERT_EQ(engine.WaitDeviceChange(), TOKEN_EVENT_ARRIVAL);
        } else {
            ASSERT_EQ(engine.WaitForDeviceEvent(1000, &arrived, &kind), 1);
            ASSERT_EQ(kind, TOKEN_EVENT_ARRIVAL);
            ASSERT_NE(arrived, KOV_INVALID_HANDLE);
        }
        fake.RemoveDevice(Path(3));
        ASSERT_TRUE(fake.PushRemoval(Path(3)));
        if (cycle % 2 == 0) {
            ASSERT_EQ(engine.WaitDeviceChange(), TOKEN_EVENT_REMOVAL);
        } else {
            ASSERT_EQ(engine.WaitForDeviceEvent(1000, nullptr, &kind), 1);
            ASSERT_EQ(kind, TOKEN_EVENT_REMOVAL);
        }
        ASSERT_EQ(fake.OpenHandleCount(), openBefore);
    }
    EXPECT_EQ(engine.IsDeviceOpen(), 0);
}

}  // namespace
}  // namespace kov::operations
