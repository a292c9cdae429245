// The manager's locked exchange: the device lock wraps the whole exchange, GET RESPONSE
// included, and an exchange without a lock object runs unlocked.
#include <gtest/gtest.h>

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
    int ScsiPassThrough(KovHandle device, const platform::PassThroughRequest& request,
                        uint32_t* transferred) override {
        log.push_back(request.direction == platform::Direction::Out ? "out" : "in");
        return FakePlatform::ScsiPassThrough(device, request, transferred);
    }
    std::vector<std::string> log;
};

TEST(LockedScsiTransmit, HoldsTheDeviceLockForTheWholeChainedExchange) {
    RecordingPlatform fake;
    fake.AddDevice({TokenPath(1)});
    DeviceManager manager(fake);
    manager.InitializeDevices();
    KovHandle device = KOV_INVALID_HANDLE;
    ASSERT_EQ(manager.OpenToken("KX 0004 VSCR 1", &device), DEVICE_OK);
    fake.QueueReplies({{0, {}}, {0, {0x61, 0x03}}, {0, {}}, {0, {0xA1, 0xA2, 0xA3, 0x90, 0x00}}});
    const uint8_t command[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    uint8_t response[16];
    uint32_t length = sizeof(response);
    ASSERT_EQ(manager.LockedScsiTransmit(device, command, sizeof(command), response, &length), 0);
    EXPECT_EQ(std::vector<uint8_t>(response, response + length),
              (std::vector<uint8_t>{0xA1, 0xA2, 0xA3, 0x90, 0x00}));
    EXPECT_EQ(fake.log, (std::vector<std::string>{"acquire", "out", "in", "acquire", "out", "in",
                                                  "release", "release"}));

    // After CloseToken the handle reaches no token any more (the platform cannot say what
    // it is): the exchange runs unlocked.
    ASSERT_EQ(manager.CloseToken(device), DEVICE_OK);
    fake.log.clear();
    fake.QueueReplies({{0, {}}, {0, {0x90, 0x00}}});
    length = sizeof(response);
    ASSERT_EQ(manager.LockedScsiTransmit(device, command, sizeof(command), response, &length), 0);
    EXPECT_EQ(fake.log, (std::vector<std::string>{"out", "in"}));
}

}  // namespace
}  // namespace kov::devices
