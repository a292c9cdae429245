// The engine's table semantics that the simulator cannot stage: which device is current
// after which event, and the closing rules of FormatToken, on the fake platform.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <thread>

#include "c_edge.h"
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

// A platform whose pass-through throws, as an allocation failing deep inside would.
class ThrowingPassThrough : public testing::ForwardingPlatform {
  public:
    using ForwardingPlatform::ForwardingPlatform;
    int ScsiPassThrough(KovHandle, const platform::PassThroughRequest&, uint32_t*) override {
        throw std::bad_alloc();
    }
};

TEST_F(EngineTable, FormatTokenThatThrowsInsideFailsAndStillClosesTheToken) {
    ThrowingPassThrough throwing(fake);
    Engine inner(throwing);
    ASSERT_EQ(inner.Initialize(), 1);
    ASSERT_EQ(inner.OpenFirstDevice(), 1);
    const auto closedBefore = fake.ClosedHandles().size();
    EXPECT_EQ(inner.FormatToken(FormatParams{}), Failed);
    EXPECT_EQ(inner.IsDeviceOpen(), 0);
    EXPECT_EQ(fake.ClosedHandles().size(), closedBefore + 1);
    inner.Finalize();
}

TEST(CEdge, AnyExceptionBecomesTheSlotsFailureValue) {
    EXPECT_EQ(Guarded(5, [] { return 1; }), 1);
    EXPECT_EQ(Guarded(0, []() -> int { throw std::bad_alloc(); }), 0);
    EXPECT_EQ(Guarded(0xFFFF, []() -> int { throw std::runtime_error("x"); }), 0xFFFF);
    EXPECT_EQ(Guarded(Failed, []() -> int { throw 42; }), Failed);
}

}  // namespace
}  // namespace kov::operations
