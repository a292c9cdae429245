// The batch runner and the information query with the real engine library, found beside
// this program as the front ends find it, against kovsim tokens on a simulated bus. The
// pauses are real (2 s settle after each arrival).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "batch_runner.h"
#include "format_params_builder.h"
#include "recording_presenter.h"
#include "support/simulated_bus.h"
#include "support/simulated_bus_environment.h"
#include "token_info_reader.h"

namespace kov::batch {
namespace {

using kov::testing::SimulatedBus;
using kov::testing::SimulatedBusEnvironment;
using namespace std::chrono_literals;

class BatchE2E : public ::testing::Test {
  protected:
    BatchE2E() {
        settings.Values().tokenName = "Line 3";
        settings.Values().soPinRetry = 10;
    }
    void TearDown() override { bus.UnplugAll(); }

    // A runner over the settings, with its presenter answering every message at once.
    std::unique_ptr<CBatchRunner> MakeRunner(FormatParamsBuilder builder = nullptr) {
        auto runner = std::make_unique<CBatchRunner>(
            presenter, builder ? std::move(builder) : ParamsFromToolSettings(settings));
        presenter.runner = runner.get();
        return runner;
    }
    // The worker is about to wait for a device change once "stop on" has been shown this
    // often; the engine's hot-plug monitor, started by that wait, then needs a moment
    // before it sees events (later events are kept until the worker waits again).
    void WaitUntilWaiting(int stopOnCount) {
        ASSERT_TRUE(presenter.WaitFor("stop on", stopOnCount, 60s));
        std::this_thread::sleep_for(1s);
    }

    SimulatedBus& bus = *SimulatedBusEnvironment::Bus();
    config::ToolSettings settings{std::string("/nonexistent/kovformat.ini")};
    RecordingPresenter presenter;
};

TEST_F(BatchE2E, AutoBatchFormatsThreeTokensInsertedOneAfterAnother) {
    auto runner = MakeRunner();
    ASSERT_EQ(runner->OnStart({true, false, true}), StartResult::Started);
    WaitUntilWaiting(1);  // no token at Start: the worker waits at once

    uint32_t current = 0;
    for (int n = 1; n <= 3; ++n) {
        if (n > 1) {
            // The operator takes the last token out...
            ASSERT_TRUE(bus.Unplug(current));
            ASSERT_TRUE(presenter.WaitFor("event 2", n - 1, 30s))
                << ::testing::PrintToString(presenter.Log());
        }
        // ...and inserts the next one.
        const auto next = bus.Plug();
        ASSERT_TRUE(next);
        current = *next;
        const std::string counts = "counts " + std::to_string(n) + "/" + std::to_string(n) + "/0";
        ASSERT_TRUE(presenter.WaitFor(counts, 1, 60s)) << ::testing::PrintToString(presenter.Log());
    }
    EXPECT_EQ(runner->Counts(), (BatchCounts{3, 3, 0}));
    EXPECT_EQ(presenter.CountOf("status 114 black"), 3);  // "Successful, Please remove..."
    EXPECT_EQ(presenter.CountOf("status 113 black"), 2);  // "Please attach USBKey"

    // The last token, still inserted, reads back what the run wrote.
    const InfoQueryResult info = QueryTokenInformation();
    ASSERT_EQ(info.status, InfoStatus::Success);
    std::string serial = bus.Dump(current)["serial"];
    for (char& c : serial) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(info.info.serialNumber, serial);
    EXPECT_EQ(info.info.customerNumber, "00 00 00 00");
    EXPECT_EQ(info.info.publicSize, "30000");
    EXPECT_EQ(info.info.privateSize, "15000");
    EXPECT_EQ(info.info.rsaKeyPairCount, "9");
    EXPECT_EQ(info.info.maxAdminPinRetry, "10");
    EXPECT_EQ(info.info.currentAdminPinRetry, "10");
    EXPECT_EQ(info.info.maxUserPinRetry, "6");
    EXPECT_EQ(info.info.currentUserPinRetry, "6");

    // Stop ends the waiting run after the next event; the runner then finalises the
    // engine and joins its worker on destruction.
    runner->OnStop();
    ASSERT_TRUE(bus.Unplug(current));
    ASSERT_TRUE(presenter.WaitFor("ended", 1, 30s));
    EXPECT_TRUE(runner->StopWorker());
}

TEST_F(BatchE2E, AFailingPkiStepIsShownAndCountedAsAFailure) {
    ASSERT_TRUE(bus.Plug());
    // Areas the token's file creation data cannot hold make the PKI step fail.
    auto runner = MakeRunner([this](bool pki, bool cdrom) {
        std::optional<FormatParams> params =
            config::BuildFormatParams(settings.Values(), pki, cdrom);
        params->publicAreaSize = 70000;
        return params;
    });
    ASSERT_EQ(runner->OnStart({false, false, true}), StartResult::Started);
    ASSERT_TRUE(presenter.WaitFor("ended", 1, 60s));
    EXPECT_TRUE(presenter.Contains("message 1050"));  // "Format PKI failed"
    EXPECT_TRUE(presenter.Contains("status 113 red"));
    EXPECT_EQ(runner->Counts(), (BatchCounts{1, 0, 1}));
}

TEST_F(BatchE2E, InformationOfAnOlderCosTokenAndOfAnUnformattedOne) {
    const auto id = bus.Plug({"--old-cos"});
    ASSERT_TRUE(id);
    // Not formatted yet: there is no information file to select.
    EXPECT_EQ(QueryTokenInformation().status, InfoStatus::CommandFailed);

    auto runner = MakeRunner();
    ASSERT_EQ(runner->OnStart({false, false, true}), StartResult::Started);
    ASSERT_TRUE(presenter.WaitFor("ended", 1, 60s));
    ASSERT_EQ(runner->Counts(), (BatchCounts{1, 1, 0}));
    runner.reset();

    // The token answers 6D00 to the customer-number command: compared with 00 00 00 00.
    const InfoQueryResult info = QueryTokenInformation();
    ASSERT_EQ(info.status, InfoStatus::Success);
    EXPECT_EQ(info.info.customerNumber, "00 00 00 00");
    EXPECT_EQ(info.info.maxAdminPinRetry, "10");
}

TEST_F(BatchE2E, NoTokenMeansNoDeviceForTheQuery) {
    EXPECT_EQ(QueryTokenInformation().status, InfoStatus::NoDevice);
}

}  // namespace
}  // namespace kov::batch

// Sanitizer builds: UBSan's run-time keeps type data of the engine library it checked
// calls into; each query unloads the library, which orphans that data. It is the
// sanitizer's own allocation (no frame of ours allocates it), so leak reports from inside
// it are suppressed here.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:libubsan.so\n";
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new kov::testing::SimulatedBusEnvironment(KOVSIM_PATH));
    return RUN_ALL_TESTS();
}
