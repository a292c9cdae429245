// The fake platform is the ground other tests stand on: check the parts they rely on.
#include "support/fake_platform.h"

#include <gtest/gtest.h>

#include <thread>

namespace kov::testing {
namespace {

// Replies queued with QueueReply are used first, in order, and the fallback answers every request
// after them; each call is logged, so three calls leave three entries in Requests().
TEST(FakePlatform, ScriptsRepliesInOrderThenFallsBack) {
    FakePlatform fake;
    fake.QueueReply({5, {}});
    fake.QueueReply({0, {0x90, 0x00, 0x11}});
    fake.SetFallback([](const LoggedRequest&) { return ScriptedReply{0, {0x6A, 0x82}}; });
    uint8_t buffer[2] = {};
    platform::PassThroughRequest in;
    in.direction = platform::Direction::In;
    in.data = buffer;
    in.transferLength = sizeof(buffer);
    // The first field of the queued reply is returned as an OS error, so {5, {}} comes back as
    // Os(5) and moves no data.
    EXPECT_EQ(fake.ScsiPassThrough(nullptr, in), platform::PassThroughResult::Os(5));
    // cut to the transfer length
    EXPECT_EQ(fake.ScsiPassThrough(nullptr, in), platform::PassThroughResult::Done(2));
    // With the queue empty the fallback answers, and its 0x6A 0x82 fills the two-byte buffer.
    EXPECT_TRUE(fake.ScsiPassThrough(nullptr, in).Ok());
    EXPECT_EQ(buffer[0], 0x6A);
    EXPECT_EQ(fake.Requests().size(), 3u);
}

// Two lock objects of one name act as one lock: a is taken twice by this thread, and b in the
// other thread must wait until both of a's releases.
TEST(FakePlatform, NamedLocksOfOneNameExcludeOtherThreadsAndRecurse) {
    FakePlatform fake;
    auto a = fake.CreateNamedLock("Global\\x");
    auto b = fake.CreateNamedLock("Global\\x");
    ASSERT_TRUE(a->Acquire());
    ASSERT_TRUE(a->Acquire());  // recursive
    std::atomic<bool> acquired{false};
    std::thread other([&] {
        b->Acquire();
        acquired = true;
        b->Release();
    });
    EXPECT_TRUE(a->Release());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(acquired);
    EXPECT_TRUE(a->Release());
    other.join();
    EXPECT_TRUE(acquired);
    // A third release, with nothing held any more, fails.
    EXPECT_FALSE(a->Release());
}

// Sleep does not block; it adds each duration to the fake clock, which starts at zero (200 + 1 =
// 201), and records the durations in order.
TEST(FakePlatform, SleepsAdvanceTheFakeClock) {
    FakePlatform fake;
    fake.Sleep(200);
    fake.Sleep(1);
    EXPECT_EQ(fake.NowMs(), 201u);
    EXPECT_EQ(fake.Sleeps(), (std::vector<uint32_t>{200, 1}));
}

}  // namespace
}  // namespace kov::testing
