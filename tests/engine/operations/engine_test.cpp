// The engine's table semantics that the simulator cannot stage: which device is current
// after which event, and the closing rules of FormatToken, on the fake platform.
#include <gtest/gtest.h>

#include <future>
#include <new>
#include <numeric>
#include <stdexcept>
#include <thread>

#include "c_edge.h"
#include "devices/device_lock.h"
#include "engine.h"
#include "support/forwarding_platform.h"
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
    EXPECT_EQ(engine.FormatToken(FormatParams{}), OperationStatus::NoDevice);
    EXPECT_TRUE(fake.Requests().empty()) << "nothing sent without a current device";
    engine.Initialize();
    ASSERT_TRUE(engine.OpenFirstDevice());
    EXPECT_TRUE(engine.IsDeviceOpen());
    const auto closedBefore = fake.ClosedHandles().size();
    EXPECT_EQ(engine.FormatToken(FormatParams{}), OperationStatus::Ok);
    EXPECT_FALSE(engine.IsDeviceOpen());
    EXPECT_EQ(fake.ClosedHandles().size(), closedBefore + 1);
}

TEST_F(EngineTable, PullingTheCurrentTokenClearsTheCurrentDevice) {
    engine.Initialize();
    ASSERT_TRUE(engine.OpenFirstDevice());  // "KX 0004 VSCR 1" = Path(1)
    std::optional<uint32_t> kind;
    std::thread waiter([&] { kind = engine.WaitDeviceChange(); });
    // The monitor starts inside the wait; the push waits for it.
    const size_t closedBefore = fake.ClosedHandles().size();
    ASSERT_TRUE(fake.PushRemoval(Path(2)));
    waiter.join();
    EXPECT_EQ(kind, std::optional<uint32_t>{TOKEN_EVENT_REMOVAL});
    EXPECT_TRUE(engine.IsDeviceOpen()) << "another token's removal leaves the current device";
    EXPECT_EQ(fake.ClosedHandles().size(), closedBefore + 1) << "the pulled token's handle";

    std::thread second([&] { kind = engine.WaitDeviceChange(); });
    ASSERT_TRUE(fake.PushRemoval(Path(1)));
    second.join();
    EXPECT_EQ(kind, std::optional<uint32_t>{TOKEN_EVENT_REMOVAL});
    EXPECT_FALSE(engine.IsDeviceOpen());
}

TEST_F(EngineTable, ArrivalBecomesTheCurrentDeviceAndFinalizeWakesTheWait) {
    engine.Initialize();
    std::optional<uint32_t> kind;
    std::thread waiter([&] { kind = engine.WaitDeviceChange(); });
    fake.AddDevice({Path(3)});
    ASSERT_TRUE(fake.PushArrival(Path(3)));
    waiter.join();
    EXPECT_EQ(kind, std::optional<uint32_t>{TOKEN_EVENT_ARRIVAL});
    EXPECT_TRUE(engine.IsDeviceOpen());

    std::thread blocked([&] { kind = engine.WaitDeviceChange(); });
    // Finalize from another thread ends the wait (it reports the previous event again).
    while (fake.ReceiversCreated() == 0) {
        std::this_thread::yield();
    }
    engine.Finalize();
    blocked.join();
    EXPECT_FALSE(engine.IsDeviceOpen());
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
    engine.Initialize();
    ASSERT_TRUE(engine.OpenFirstDevice());  // Path(1) is current
    std::thread waiter([&] { engine.WaitDeviceChange(); });
    ASSERT_TRUE(fake.PushRemoval(Path(2)));
    waiter.join();
    ASSERT_TRUE(engine.IsDeviceOpen());

    // The whole format, reset and customer number included, runs under Path(1)'s lock.
    fake.ClearRequests();
    ASSERT_EQ(engine.FormatToken(FormatParams{}), OperationStatus::Ok);
    ExpectAllUnder(fake, devices::DeviceLockName(Path(1)));
}

TEST_F(EngineTable, TransmitApduLocksAHandleTheCallerOpenedItself) {
    const ApduCommand command{0x84, 0xDA, 0x01, 0x02, 0, 0, nullptr};
    // Before Initialize (nothing listed) and after it (the token open in the engine).
    for (const bool initialized : {false, true}) {
        SCOPED_TRACE(initialized);
        if (initialized) {
            engine.Initialize();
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
    engine.Initialize();
    int kind = 0;
    ASSERT_TRUE(engine.WaitForDeviceEvent(0, nullptr, &kind));  // starts the monitor
    const size_t openBefore = fake.OpenHandleCount();           // the two tokens present
    for (int cycle = 0; cycle < 1000; ++cycle) {
        SCOPED_TRACE(cycle);
        fake.AddDevice({Path(3)});
        ASSERT_TRUE(fake.PushArrival(Path(3)));
        // Alternately through WaitDeviceChange (slot 6) and WaitForDeviceEvent (slot 2).
        KovHandle arrived = KOV_INVALID_HANDLE;
        if (cycle % 2 == 0) {
            ASSERT_EQ(engine.WaitDeviceChange(), std::optional<uint32_t>{TOKEN_EVENT_ARRIVAL});
        } else {
            ASSERT_TRUE(engine.WaitForDeviceEvent(1000, &arrived, &kind));
            ASSERT_EQ(kind, TOKEN_EVENT_ARRIVAL);
            ASSERT_NE(arrived, KOV_INVALID_HANDLE);
        }
        fake.RemoveDevice(Path(3));
        ASSERT_TRUE(fake.PushRemoval(Path(3)));
        if (cycle % 2 == 0) {
            ASSERT_EQ(engine.WaitDeviceChange(), std::optional<uint32_t>{TOKEN_EVENT_REMOVAL});
        } else {
            ASSERT_TRUE(engine.WaitForDeviceEvent(1000, nullptr, &kind));
            ASSERT_EQ(kind, TOKEN_EVENT_REMOVAL);
        }
        ASSERT_EQ(fake.OpenHandleCount(), openBefore);
    }
    EXPECT_FALSE(engine.IsDeviceOpen());
}

// The information query's commands, answered by a token that knows them: select, three
// reads of the file (offset in P1 P2, its bytes numbered from 0), customer number, PINs.
std::vector<uint8_t> InformationAnswer(const std::vector<uint8_t>& c, int failAt, int* index,
                                       std::vector<uint8_t> customer) {
    const int n = (*index)++;
    if (n == failAt) {
        return {0x6A, 0x82};
    }
    if (c[1] == 0xB0) {
        std::vector<uint8_t> data;
        for (uint32_t i = 0; i < c[4]; ++i) {
            data.push_back(static_cast<uint8_t>(((c[2] << 8 | c[3]) + i) & 0xFF));
        }
        data.insert(data.end(), {0x90, 0x00});
        return data;
    }
    if (c[1] == 0xFC && c[2] == 0x02) {
        customer.insert(customer.end(), {0x90, 0x00});
        return customer;
    }
    if (c[1] == 0xFC && c[2] == 0x04) {
        return {static_cast<uint8_t>(c[3] == 0 ? 0xA3 : 0x65), 0x90, 0x00};
    }
    return {0x90, 0x00};
}

TEST_F(EngineTable, ReadTokenInformationSendsTheQueryUnderTheTokensLock) {
    int index = 0;
    token.SetHandler([&](const std::vector<uint8_t>& c) {
        return InformationAnswer(c, -1, &index, {0x01, 0x02, 0x0A, 0xFF});
    });
    TokenInformationBytes info{};
    // No Initialize needed: the token is named by its path.
    ASSERT_EQ(engine.ReadTokenInformation(Path(2), &info), OperationStatus::Ok);
    const std::vector<std::vector<uint8_t>> expected = {{0x00, 0xA4, 0x00, 0x00, 0x02, 0xA0, 0x01},
                                                        {0x80, 0xB0, 0x00, 0x00, 232},
                                                        {0x80, 0xB0, 0x00, 0xE8, 232},
                                                        {0x80, 0xB0, 0x01, 0xD0, 10},
                                                        {0x80, 0xFC, 0x02, 0x00, 0x04},
                                                        {0x80, 0xFC, 0x04, 0x00, 0x01},
                                                        {0x80, 0xFC, 0x04, 0x01, 0x01}};
    EXPECT_EQ(token.Commands(), expected);
    ExpectAllUnder(fake, devices::DeviceLockName(Path(2)));
    EXPECT_EQ(info.infoFile[0], 0);
    EXPECT_EQ(info.infoFile[300], 300 & 0xFF);
    EXPECT_EQ(info.infoFile[473], 473 & 0xFF);
    EXPECT_EQ(std::vector<uint8_t>(info.customerNumber, info.customerNumber + 4),
              (std::vector<uint8_t>{0x01, 0x02, 0x0A, 0xFF}));
    EXPECT_EQ(info.customerNumberKnown, 1u);
    EXPECT_EQ(info.userPinInfo, 0xA3);
    EXPECT_EQ(info.adminPinInfo, 0x65);
    EXPECT_EQ(fake.OpenHandleCount(), 0u) << "the handle of the read is closed";
}

// The information page must not freeze behind a format: a read of a token whose lock
// another thread keeps gives up after its wait (paced on the host clock) with nothing sent,
// and a read of a token whose lock is free a moment later goes ahead.
TEST_F(EngineTable, ReadTokenInformationIsBusyWhenTheTokenStaysLockedThroughItsWait) {
    std::promise<void> held;
    std::promise<void> release;
    auto holder = std::async(std::launch::async, [&] {
        auto channel = engine.Devices().OpenChannel(Path(1));
        const transport::ChannelHold hold = channel->Hold();
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    fake.ClearRequests();
    TokenInformationBytes info{};
    EXPECT_EQ(engine.ReadTokenInformation(Path(1), &info), OperationStatus::Busy);
    EXPECT_TRUE(fake.Requests().empty());
    const auto sleeps = fake.Sleeps();
    EXPECT_EQ(std::accumulate(sleeps.begin(), sleeps.end(), uint64_t{0}), kInformationLockWaitMs);
    release.set_value();
    holder.get();
    int index = 0;
    token.SetHandler([&](const std::vector<uint8_t>& c) {
        return InformationAnswer(c, -1, &index, {0, 0, 0, 0});
    });
    EXPECT_EQ(engine.ReadTokenInformation(Path(1), &info), OperationStatus::Ok);
}

TEST_F(EngineTable, ReadTokenInformationFailsAtTheFirstCommandThatFails) {
    for (int failAt = 0; failAt < 7; ++failAt) {
        SCOPED_TRACE(failAt);
        int index = 0;
        token.SetHandler([&](const std::vector<uint8_t>& c) {
            return InformationAnswer(c, failAt, &index, {0, 0, 0, 0});
        });
        TokenInformationBytes info{};
        EXPECT_EQ(engine.ReadTokenInformation(Path(1), &info), OperationStatus::Failed);
        EXPECT_EQ(index, failAt + 1) << "nothing sent after the failure";
    }
    // A customer number of the wrong length fails; 6D00 (no such command) does not.
    const std::pair<std::vector<uint8_t>, OperationStatus> customers[] = {
        {{1, 2, 3}, OperationStatus::Failed},
        {{1, 2, 3, 4, 5}, OperationStatus::Failed},
    };
    for (const auto& [answer, result] : customers) {
        int index = 0;
        token.SetHandler([&](const std::vector<uint8_t>& c) {
            return InformationAnswer(c, -1, &index, answer);
        });
        TokenInformationBytes info{};
        EXPECT_EQ(engine.ReadTokenInformation(Path(1), &info), result);
    }
    token.SetHandler([](const std::vector<uint8_t>& c) {
        return c[1] == 0xFC && c[2] == 0x02 ? std::vector<uint8_t>{0x6D, 0x00}
                                            : std::vector<uint8_t>{};
    });
    TokenInformationBytes info{};
    ASSERT_EQ(engine.ReadTokenInformation(Path(1), &info), OperationStatus::Ok);
    EXPECT_EQ(info.customerNumberKnown, 0u);
    EXPECT_EQ(engine.ReadTokenInformation("/no/such/device", &info), OperationStatus::NoDevice);
}

// A bus whose pass-through throws, as an allocation failing deep inside would.
class ThrowingPassThrough : public testing::ForwardingBus {
  public:
    using ForwardingBus::ForwardingBus;
    platform::PassThroughResult ScsiPassThrough(KovHandle,
                                                const platform::PassThroughRequest&) override {
        throw std::bad_alloc();
    }
};

TEST_F(EngineTable, FormatTokenThatThrowsInsideFailsAndStillClosesTheToken) {
    ThrowingPassThrough throwing(fake);
    Engine inner(platform::Platform{throwing, fake});
    inner.Initialize();
    ASSERT_TRUE(inner.OpenFirstDevice());
    const auto closedBefore = fake.ClosedHandles().size();
    EXPECT_EQ(inner.FormatToken(FormatParams{}), OperationStatus::Failed);
    EXPECT_FALSE(inner.IsDeviceOpen());
    EXPECT_EQ(fake.ClosedHandles().size(), closedBefore + 1);
    inner.Finalize();
}

TEST(CEdge, AnyExceptionBecomesTheSlotsFailureValue) {
    EXPECT_EQ(Guarded(5, [] { return 1; }), 1);
    EXPECT_EQ(Guarded(0, []() -> int { throw std::bad_alloc(); }), 0);
    EXPECT_EQ(Guarded(0xFFFF, []() -> int { throw std::runtime_error("x"); }), 0xFFFF);
    EXPECT_EQ(Guarded(Failed, []() -> int { throw 42; }), Failed);
}

// A format's status reaches the table as the documented FormatResult numbers.
TEST(CEdge, FormatStatusesBecomeTheDocumentedFormatResults) {
    const std::pair<OperationStatus, int> cases[] = {
        {OperationStatus::Ok, 1},
        {OperationStatus::NoDevice, 0},
        {OperationStatus::Failed, 0},
        {OperationStatus::ImageFileError, 3},
        {OperationStatus::ImageUpdateFailed, 18},
        {OperationStatus::PkiInitFailed, 19},
    };
    for (const auto& [status, result] : cases) {
        EXPECT_EQ(ToFormatResult(status), result) << static_cast<int>(status);
    }
    EXPECT_EQ(TableFlag(true), 1);
    EXPECT_EQ(TableFlag(false), 0);
}

}  // namespace
}  // namespace kov::operations
