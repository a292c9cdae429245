// Fault sweeps over a whole format (image update + PKI initialisation): for every exchange
// index of a clean run, a token that leaves the bus right there, and a pass-through request
// that fails right there (once, or for good). Each time FormatToken must report a failure
// (or, for a fault the retries absorb, a success that left the token fully formatted), in
// bounded time, with no current device afterwards; and the next token must format cleanly.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine.h"
#include "sim/in_process_bus.h"
#include "support/fake_platform.h"
#include "support/forwarding_platform.h"

namespace kov {
namespace {

using operations::OperationStatus;
using sim::TokenOptions;

// Passes everything to the bus; pass-through request number failAt (counted from 1 over
// the wrapper's life) fails, and with persistent set every request after it as well.
class FailingBus final : public testing::ForwardingBus {
  public:
    using ForwardingBus::ForwardingBus;
    void FailAt(uint64_t index, bool persistent) {
        failAt_ = index;
        persistent_ = persistent;
        requests_ = 0;
    }
    uint64_t Requests() const { return requests_; }

    platform::PassThroughResult ScsiPassThrough(
        KovHandle device, const platform::PassThroughRequest& request) override {
        ++requests_;
        if (failAt_ != 0 && (requests_ == failAt_ || (persistent_ && requests_ > failAt_))) {
            return platform::PassThroughResult::Os(EIO);
        }
        return inner_.ScsiPassThrough(device, request);
    }

  private:
    uint64_t failAt_ = 0;
    bool persistent_ = false;
    uint64_t requests_ = 0;
};

// Every index by default; the sanitizer passes of `make test` sweep every n-th
// (KOV_FAULT_SWEEP_STRIDE=n), since what they look for does not depend on the index.
uint64_t Stride() {
    const char* text = std::getenv("KOV_FAULT_SWEEP_STRIDE");
    const long stride = text != nullptr ? std::strtol(text, nullptr, 10) : 1;
    return stride > 0 ? static_cast<uint64_t>(stride) : 1;
}

// The fake platform's clock under the bus: every 200 ms retry pause is recorded, not slept.
class FaultSweep : public ::testing::TestWithParam<uint8_t> {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(dir_);
        params_.updateCdrom = 1;
        params_.pkiInitialize = 1;
        // Three whole sectors and a short one, so that both sector kinds are swept.
        std::strcpy(params_.isoPath, WriteFile("image.iso", 3 * 2048 + 100).c_str());
        std::strcpy(params_.sigPath, WriteFile("image.sig", 128).c_str());
        engine_.Initialize();
        ASSERT_TRUE(engine_.Events().StartMonitor());
    }
    void TearDown() override {
        engine_.Finalize();
        std::filesystem::remove_all(dir_);
    }

    std::string WriteFile(const std::string& name, size_t size) {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<char>((i * 13 + i / 2048) & 0xFF);
        }
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
        return (dir_ / name).string();
    }

    TokenOptions Options(uint32_t unplugAfter = 0) const {
        TokenOptions options;
        options.cosVersion = GetParam();
        options.unplugAfter = unplugAfter;
        // One serial for every token: what the format writes depends on it.
        options.serial = {'S', 'W', 'E', 'E', 'P', 0, 0, 1};
        return options;
    }

    // Waits (real time, bounded) for the next hot-plug event and checks its kind.
    void ExpectEvent(uint32_t kind) {
        KovHandle handle = KOV_INVALID_HANDLE;
        const std::optional<devices::TokenEventReport> report =
            engine_.Events().WaitTokenEvent(5000, &handle);
        ASSERT_TRUE(report.has_value());
        ASSERT_EQ(report->outcome, devices::WaitOutcome::Event);
        ASSERT_EQ(report->kind, kind);
    }

    // Plugs a token and makes it the engine's current device.
    uint32_t PlugAndOpen(const TokenOptions& options) {
        const uint32_t id = bus_.Plug(options);
        ExpectEvent(TOKEN_EVENT_ARRIVAL);
        EXPECT_TRUE(engine_.OpenFirstDevice());
        return id;
    }

    nlohmann::json Dump(uint32_t id) {
        nlohmann::json dump;
        bus_.WithToken(id, [&](sim::Token& token) { dump = token.Dump(""); });
        return dump;
    }

    // What a clean format leaves on a token (image, files, key records, PINs), as a short
    // digest so that a difference does not flood the log.
    static std::string Formatted(const nlohmann::json& dump) {
        const nlohmann::json state{dump["image"], dump["files"], dump["key_records"], dump["pins"],
                                   dump["customer_number"]};
        return dump["image"].dump() + " state#" +
               std::to_string(std::hash<std::string>{}(state.dump()));
    }

    // Formats the current device, checking the promises that hold whatever happened.
    OperationStatus Format() {
        const uint64_t fakeStart = fake_.NowMs();
        const auto realStart = std::chrono::steady_clock::now();
        const OperationStatus result = engine_.FormatToken(params_);
        EXPECT_FALSE(engine_.IsDeviceOpen());
        // Bounded: a few rounds of 200 ms write retries at most on the platform's clock,
        // and no real waiting at all.
        EXPECT_LE(fake_.NowMs() - fakeStart, 5000u);
        EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(2));
        return result;
    }

    // A fresh token after the fault formats successfully, then leaves.
    void NextTokenFormats() {
        const uint32_t id = PlugAndOpen(Options());
        EXPECT_EQ(Format(), OperationStatus::Ok);
        EXPECT_EQ(Formatted(Dump(id)), reference_);
        bus_.Unplug(id);
        ExpectEvent(TOKEN_EVENT_REMOVAL);
    }

    // One clean format: its exchange and pass-through counts and the state it leaves.
    void Measure() {
        const uint32_t id = PlugAndOpen(Options());
        failing_.FailAt(0, false);
        ASSERT_EQ(Format(), OperationStatus::Ok);
        exchanges_ = Dump(id)["stats"]["exchanges"].get<uint64_t>();
        passThroughs_ = failing_.Requests();
        reference_ = Formatted(Dump(id));
        bus_.Unplug(id);
        ExpectEvent(TOKEN_EVENT_REMOVAL);
        ASSERT_GT(exchanges_, 20u);
        RecordProperty("exchanges", std::to_string(exchanges_));
        RecordProperty("pass_throughs", std::to_string(passThroughs_));
    }

    std::filesystem::path dir_ =
        std::filesystem::temp_directory_path() / ("kov_sweep_" + std::to_string(::getpid()));
    testing::FakePlatform fake_;
    sim::InProcessBus bus_{fake_};
    FailingBus failing_{bus_};
    operations::Engine engine_{platform::Platform{failing_, fake_}};
    FormatParams params_{};
    uint64_t exchanges_ = 0;
    uint64_t passThroughs_ = 0;
    std::string reference_;
};

TEST_P(FaultSweep, TokenLeavingAfterAnyExchangeFailsTheFormat) {
    Measure();
    for (uint32_t i = 1; i < exchanges_ && !HasFatalFailure(); i += Stride()) {
        SCOPED_TRACE("token leaves after exchange " + std::to_string(i));
        PlugAndOpen(Options(i));
        EXPECT_NE(Format(), OperationStatus::Ok);
        ExpectEvent(TOKEN_EVENT_REMOVAL);
        NextTokenFormats();
    }
}

TEST_P(FaultSweep, PassThroughFailingForGoodAtAnyIndexFailsTheFormat) {
    Measure();
    for (uint64_t i = 1; i <= passThroughs_ && !HasFatalFailure(); i += Stride()) {
        SCOPED_TRACE("pass-through requests fail from number " + std::to_string(i));
        const uint32_t id = PlugAndOpen(Options());
        failing_.FailAt(i, true);
        EXPECT_NE(Format(), OperationStatus::Ok);
        failing_.FailAt(0, false);
        bus_.Unplug(id);
        ExpectEvent(TOKEN_EVENT_REMOVAL);
        NextTokenFormats();
    }
}

TEST_P(FaultSweep, OneFailedPassThroughIsRetriedOrReportedNeverHalfDone) {
    Measure();
    for (uint64_t i = 1; i <= passThroughs_ && !HasFatalFailure(); i += Stride()) {
        SCOPED_TRACE("pass-through request " + std::to_string(i) + " fails once");
        const uint32_t id = PlugAndOpen(Options());
        failing_.FailAt(i, false);
        if (Format() == OperationStatus::Ok) {
            // The retries absorbed the fault: the token must then be fully formatted.
            EXPECT_EQ(Formatted(Dump(id)), reference_);
        }
        failing_.FailAt(0, false);
        bus_.Unplug(id);
        ExpectEvent(TOKEN_EVENT_REMOVAL);
        NextTokenFormats();
    }
}

// COS 1.3 takes the signed update in APDUs; COS 1.2 the sector-by-sector write.
INSTANTIATE_TEST_SUITE_P(Cos, FaultSweep, ::testing::Values(0x13, 0x12),
                         [](const auto& info) { return info.param == 0x13 ? "Signed" : "Sector"; });

}  // namespace
}  // namespace kov
