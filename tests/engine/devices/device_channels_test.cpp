// The channels the manager hands out: the device lock wraps a whole chained exchange, a
// handle that reaches no token gets a channel without a lock, a channel opened for a path
// owns its handle and shares the token's one lock, and a held lock makes a try busy.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "devices/device_manager.h"
#include "support/fake_platform.h"
#include "token_paths.h"

namespace kov::devices {
namespace {

using testing::FakePlatform;
using testing::ScriptedReply;
using testing::TokenPath;

// Logs lock operations and pass-through requests in one sequence.
class RecordingPlatform : public FakePlatform {
  public:
    class Lock : public platform::NamedLock {
      public:
        explicit Lock(std::vector<std::string>& log) : log_(log) {}
        bool Acquire() override {
            log_.push_back("acquire");
            return true;
        }
        platform::LockAttempt TryAcquire() override {
            log_.push_back("try");
            return platform::LockAttempt::Acquired;
        }
        bool Release() override {
            log_.push_back("release");
            return true;
        }

      private:
        std::vector<std::string>& log_;
    };

    std::unique_ptr<platform::NamedLock> CreateNamedLock(const std::string& name) override {
        FakePlatform::CreateNamedLock(name);
        return std::make_unique<Lock>(log);
    }
    platform::PassThroughResult ScsiPassThrough(
        KovHandle device, const platform::PassThroughRequest& request) override {
        log.push_back(request.direction == platform::Direction::Out ? "out" : "in");
        return FakePlatform::ScsiPassThrough(device, request);
    }
    std::vector<std::string> log;
};

// Token 1 listed and opened, as the current device: its handle.
KovHandle OpenTokenOne(FakePlatform& fake, DeviceManager& manager) {
    fake.AddDevice({TokenPath(1)});
    manager.InitializeDevices();
    KovHandle device = KOV_INVALID_HANDLE;
    EXPECT_EQ(manager.OpenToken("KX 0004 VSCR 1", &device), DeviceStatus::Ok);
    return device;
}

TEST(ChannelOf, HoldsTheDeviceLockForTheWholeChainedExchange) {
    RecordingPlatform fake;
    DeviceManager manager(fake);
    const KovHandle device = OpenTokenOne(fake, manager);
    fake.QueueReplies({{0, {}}, {0, {0x61, 0x03}}, {0, {}}, {0, {0xA1, 0xA2, 0xA3, 0x90, 0x00}}});
    const uint8_t command[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    uint8_t response[16];
    uint32_t length = sizeof(response);
    ASSERT_TRUE(
        manager.ChannelOf(device).LockedExchange(command, sizeof(command), response, &length).Ok());
    EXPECT_EQ(std::vector<uint8_t>(response, response + length),
              (std::vector<uint8_t>{0xA1, 0xA2, 0xA3, 0x90, 0x00}));
    EXPECT_EQ(fake.log, (std::vector<std::string>{"acquire", "out", "in", "acquire", "out", "in",
                                                  "release", "release"}));

    // After CloseToken the handle reaches no token any more (the platform cannot say what
    // it is): the channel has no lock and the exchange runs unlocked.
    ASSERT_EQ(manager.CloseToken(device), DeviceStatus::Ok);
    fake.log.clear();
    fake.QueueReplies({{0, {}}, {0, {0x90, 0x00}}});
    length = sizeof(response);
    transport::TokenChannel unlocked = manager.ChannelOf(device);
    EXPECT_FALSE(unlocked.HasLock());
    ASSERT_TRUE(unlocked.LockedExchange(command, sizeof(command), response, &length).Ok());
    EXPECT_EQ(fake.log, (std::vector<std::string>{"out", "in"}));
}

TEST(OpenChannel, OpensAPathOnItsOwnAndSharesTheTokensOneLock) {
    FakePlatform fake;
    fake.AddDevice({TokenPath(1)});
    DeviceManager manager(fake);
    // Nothing initialised, no current device: the path is opened for the caller alone.
    KovHandle own = KOV_INVALID_HANDLE;
    {
        std::optional<transport::TokenChannel> channel = manager.OpenChannel(TokenPath(1));
        ASSERT_TRUE(channel.has_value());
        own = channel->Device();
        EXPECT_EQ(fake.PathOfHandle(own), TokenPath(1));
        EXPECT_TRUE(channel->HasLock());
        EXPECT_EQ(fake.LockNames(), std::vector<std::string>{DeviceLockName(TokenPath(1))});
        EXPECT_TRUE(manager.TokenNames().empty()) << "the list is not touched";
    }
    EXPECT_EQ(fake.ClosedHandles(), std::vector<KovHandle>{own}) << "the channel owns it";

    // While the token is open in the manager, a channel to its path reaches the lock the
    // manager keeps for it: one lock object per token in the process, never a second.
    manager.InitializeDevices();
    KovHandle listed = KOV_INVALID_HANDLE;
    ASSERT_EQ(manager.OpenToken("KX 0004 VSCR 1", &listed), DeviceStatus::Ok);
    const size_t created = fake.LockNames().size();
    ASSERT_TRUE(manager.OpenChannel(TokenPath(1)).has_value());
    EXPECT_EQ(fake.LockNames().size(), created);

    EXPECT_FALSE(manager.OpenChannel(TokenPath(2)).has_value()) << "no such device";
}

TEST(OpenChannel, ATokenHeldByAnotherThreadIsBusyUntilReleased) {
    FakePlatform fake;
    DeviceManager manager(fake);
    const KovHandle current = OpenTokenOne(fake, manager);

    std::promise<void> held;
    std::promise<void> release;
    auto holder = std::async(std::launch::async, [&] {
        transport::TokenChannel channel = manager.ChannelOf(current);
        const transport::ChannelHold hold = channel.Hold();
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    std::optional<transport::TokenChannel> station = manager.OpenChannel(TokenPath(1));
    ASSERT_TRUE(station.has_value());
    EXPECT_FALSE(station->TryHold().has_value());
    EXPECT_TRUE(fake.Sleeps().empty()) << "a single try does not pause";
    release.set_value();
    holder.get();
    EXPECT_TRUE(station->TryHold().has_value());
}

}  // namespace
}  // namespace kov::devices
