// The batch runner and the information query with the real engine library, found beside
// this program as the front ends find it, against kovsim tokens on a simulated bus, and
// the runner's provisioning records in real SQLite files. The pauses are real (2 s settle
// after each arrival).
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "batch_runner.h"
#include "format_params_builder.h"
#include "provisioned_lookup.h"
#include "recording_presenter.h"
#include "sqlite_store.h"
#include "store_recorder.h"
#include "support/simulated_bus.h"
#include "support/simulated_bus_environment.h"
#include "token_info_reader.h"

namespace kov::batch {
namespace {

using kov::testing::SimulatedBus;
using kov::testing::SimulatedBusEnvironment;
using namespace std::chrono_literals;
using nlohmann::json;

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
    // Records in a file of the test's own folder, as [Records] would name them.
    records::RecordsSettings Records(records::AlreadyProvisioned action) const {
        records::RecordsSettings records;
        records.localPath = (folder / "records.db").string();
        records.station = "desk-1";
        records.alreadyProvisioned = action;
        return records;
    }
    // A runner that keeps its records where records says, as the front ends do.
    std::unique_ptr<CBatchRunner> MakeRecordingRunner(const records::RecordsSettings& records) {
        auto runner = MakeRunner();
        runner->SetRecorderOpener([this, records](const BatchOperations& operations) {
            std::string error;
            auto recorder =
                OpenStoreRecorder(records, settings.Values(), operations, "test", &error);
            EXPECT_TRUE(recorder) << error;
            return recorder;
        });
        return runner;
    }
    // Every record in the file, oldest first.
    std::vector<records::ProvisioningRecord> Stored() const {
        std::string error;
        auto store = records::SqliteRecordsStore::Open((folder / "records.db").string(), &error);
        std::vector<records::ProvisioningRecord> found;
        EXPECT_TRUE(store) << error;
        if (store) {
            store->Find({}, [&](const records::ProvisioningRecord& r) { found.push_back(r); });
        }
        return found;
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
    const std::filesystem::path folder = [] {
        auto path = std::filesystem::temp_directory_path() /
                    ("batch_e2e_" + std::to_string(getpid()) + "_" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
        return path;
    }();
    ~BatchE2E() override { std::filesystem::remove_all(folder); }
};

// The page's time of a record: "2026-12-13 04:35" (UTC).
std::string ShortUtc(std::int64_t timeMs) {
    std::string text = records::FormatUtc(timeMs).substr(0, 16);
    text[10] = ' ';
    return text;
}

std::string Upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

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

// A token whose serial has a successful record: with AlreadyProvisioned=skip it is left
// as it is (not formatted, counted as skipped, no failure, no record); with again it is
// formatted again, the page saying it was provisioned before, and recorded a second time.
TEST_F(BatchE2E, ATokenProvisionedBeforeIsSkippedOrFormattedAgainAsTheRecordsSay) {
    struct Case {
        records::AlreadyProvisioned action;
        int status;  // the page's text for the second run, with station and time
        // That run's facts the page shows; the counts are the page's for both runs (Total
        // counts the skipped token: 2 handled, 1 success, 0 failures, 1 skipped).
        std::vector<std::string> secondRun;
        std::size_t records;
    };
    const Case cases[] = {
        {records::AlreadyProvisioned::Skip,
         IDS_SKIPPED_PROVISIONED,
         {"skipped", "counts 2/1/0/1"},
         1},
        {records::AlreadyProvisioned::Again,
         IDS_INITIALIZING_AGAIN,
         {"format started", "result 1", "status 114 black", "counts 2/2/0"},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(records::AlreadyProvisionedName(c.action));
        std::filesystem::remove(folder / "records.db");
        const auto id = bus.Plug();
        ASSERT_TRUE(id);
        const std::string serial = Upper(bus.Dump(*id)["serial"]);

        // Never provisioned: formatted, and its serial (written by the PKI step) recorded.
        auto runner = MakeRecordingRunner(Records(c.action));
        ASSERT_EQ(runner->OnStart({false, false, true}), StartResult::Started);
        ASSERT_TRUE(presenter.WaitFor("ended", 1, 60s));
        ASSERT_EQ(presenter.Outcomes().size(), 1u);
        const FormatOutcome first = presenter.Outcomes()[0];
        EXPECT_FALSE(presenter.Tokens()[0].serial) << "no information file before the first format";
        EXPECT_EQ(first.serial, serial);
        EXPECT_EQ(first.cosVersion, "1.3");
        const std::vector<records::ProvisioningRecord> stored = Stored();
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].serial, serial);
        EXPECT_EQ(stored[0].station, "desk-1");
        EXPECT_EQ(stored[0].resultName, "Success");
        EXPECT_EQ(stored[0].devicePath, presenter.Tokens()[0].id);
        EXPECT_EQ(stored[0].timeMs, first.timeMs);

        // The second run reads the serial before anything is changed and looks it up.
        json before = bus.Dump(*id);
        before.erase("stats");
        presenter.Clear();
        ASSERT_EQ(runner->OnStart({false, false, true}), StartResult::Started);
        ASSERT_TRUE(presenter.WaitFor("ended", 1, 60s));
        const PriorProvisioning prior{"desk-1", first.timeMs, false};
        ASSERT_EQ(presenter.Tokens().size(), 1u);
        EXPECT_EQ(presenter.Tokens()[0].serial, serial);
        EXPECT_EQ(presenter.Tokens()[0].previously, prior);
        EXPECT_TRUE(presenter.Contains("status " + std::to_string(c.status) + " black desk-1 " +
                                       ShortUtc(first.timeMs)))
            << ::testing::PrintToString(presenter.Log());
        for (const std::string& line : c.secondRun) {
            EXPECT_TRUE(presenter.Contains(line)) << line;
        }
        EXPECT_EQ(Stored().size(), c.records);
        if (c.action == records::AlreadyProvisioned::Skip) {
            json after = bus.Dump(*id);
            after.erase("stats");
            EXPECT_EQ(after, before) << "a skipped token was changed";
        }
        runner.reset();
        presenter.Clear();
        bus.UnplugAll();
    }
}

// The shared store cannot be reached: the station's own records decide, and the page says
// so. A record the database refuses ends an auto-batch after that token.
TEST_F(BatchE2E, TheStationsOwnRecordsDecideWithoutTheServerAndARefusedRecordEndsTheRun) {
    records::RecordsSettings records = Records(records::AlreadyProvisioned::Skip);
    std::string error;
    ASSERT_TRUE(records::SetStore("host=" + (folder / "no-server").string() + " dbname=kov", "",
                                  &records, &error))
        << error;
    records.localPath = (folder / "records.db").string();
    ASSERT_TRUE(bus.Plug());
    auto runner = MakeRecordingRunner(records);
    ASSERT_EQ(runner->OnStart({false, false, true}), StartResult::Started);
    ASSERT_TRUE(presenter.WaitFor("ended", 1, 60s));
    ASSERT_EQ(Stored().size(), 1u);  // waiting in the outbox for the server
    const std::string time = ShortUtc(Stored()[0].timeMs);
    presenter.Clear();
    ASSERT_EQ(runner->OnStart({false, false, true}), StartResult::Started);
    ASSERT_TRUE(presenter.WaitFor("ended", 1, 60s));
    EXPECT_TRUE(presenter.Contains("status " + std::to_string(IDS_SKIPPED_PROVISIONED_LOCAL) +
                                   " black desk-1 " + time))
        << ::testing::PrintToString(presenter.Log());
    runner.reset();
    bus.UnplugAll();

    // The database refuses every new record (a trigger, as a full disk or a broken file
    // would): the token's result is shown and counted, then the run stops instead of
    // waiting for the next token.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(records.localPath.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER refuse BEFORE INSERT ON records "
                           "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    ASSERT_TRUE(bus.Plug());
    presenter.Clear();
    runner = MakeRecordingRunner(records);
    ASSERT_EQ(runner->OnStart({true, false, true}), StartResult::Started);
    ASSERT_TRUE(presenter.WaitFor("ended", 1, 60s)) << "the auto-batch did not stop";
    EXPECT_TRUE(presenter.Contains("counts 1/1/0"));
    EXPECT_TRUE(presenter.Contains("status 144 red"));
    EXPECT_TRUE(presenter.Contains("record not stored"));
    EXPECT_FALSE(runner->AutoBatch());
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
