// Two processes, one token: each sends 1000 chained exchanges (61 XX, then GET RESPONSE)
// through its token channel's locked exchange to the same simulated token. With the device
// lock no reply ever reaches the wrong process; the same load over channels built without
// the lock shows crossed replies, so the test can fail. A process killed while holding the
// lock does not block the other.
#include <gtest/gtest.h>

#include <cstdlib>

#include "devices/device_manager.h"
#include "platform.h"
#include "sim_bus.h"

namespace kov::devices {
namespace {

constexpr int kExchanges = 1000;

class TwoProcesses : public testing::SimBus {
  protected:
    void SetUp() override { StartBus({"--tokens", "1", "--chain-above", "4"}); }
    void TearDown() override {
        lockNames.push_back(LockName());
        SimBus::TearDown();
    }
    std::string LockName() {
        auto bus = platform::CreateSimbusBus(dir.string());
        auto paths = bus->EnumerateCdromPaths();
        // The engine names the lock from the path with ASCII letters lower-cased.
        return paths && !paths->empty() ? DeviceLockName(LowerAscii(paths->front()))
                                        : std::string();
    }

    // Runs both sides of the load, with or without the lock; the wrong replies of each side.
    std::pair<int, int> RunLoad(bool locked) {
        auto serial = StartSide("serial", locked);
        auto challenge = StartSide("challenge", locked);
        EXPECT_TRUE(serial->Write("s"));
        EXPECT_TRUE(challenge->Write("s"));
        return {Wrong(*serial), Wrong(*challenge)};
    }
    std::unique_ptr<testing::ChildProcess> StartSide(const std::string& mode, bool locked) {
        std::vector<std::string> args = {EXCHANGE_LOAD_PATH, dir.string(), mode,
                                         std::to_string(kExchanges)};
        if (!locked) {
            args.push_back("unlocked");
        }
        auto side = testing::ChildProcess::Start(args);
        std::string line;
        EXPECT_TRUE(side && side->ReadLine(line));
        EXPECT_EQ(line, "ready");
        return side;
    }
    static int Wrong(testing::ChildProcess& side) {
        std::string line;
        EXPECT_TRUE(side.ReadLine(line));
        EXPECT_EQ(side.Wait(), 0);
        EXPECT_EQ(line.rfind("wrong ", 0), 0u) << line;
        return std::atoi(line.c_str() + 6);
    }
};

TEST_F(TwoProcesses, WithTheLockNoReplyIsEverCrossed) {
    const auto [serialSide, challengeSide] = RunLoad(true);
    EXPECT_EQ(serialSide, 0);
    EXPECT_EQ(challengeSide, 0);
}

TEST_F(TwoProcesses, WithoutTheLockRepliesCross) {
    const auto [serialSide, challengeSide] = RunLoad(false);
    EXPECT_GT(serialSide + challengeSide, 0)
        << "the unlocked load never crossed: this test could not show a missing lock";
}

TEST_F(TwoProcesses, AHolderKilledWhileHoldingTheLockDoesNotBlockTheOther) {
    auto holder = testing::ChildProcess::Start({EXCHANGE_LOAD_PATH, dir.string(), "hold"});
    std::string line;
    ASSERT_TRUE(holder && holder->ReadLine(line));
    ASSERT_EQ(line, "held");
    holder->Signal(SIGKILL);
    holder->Wait();
    // The other process's locked exchanges complete: the dead holder's lock was dropped.
    const auto [serialSide, challengeSide] = RunLoad(true);
    EXPECT_EQ(serialSide, 0);
    EXPECT_EQ(challengeSide, 0);
}

}  // namespace
}  // namespace kov::devices
