// Provisioning records on the station's SQLite store: what recording one token costs
// next to one PKI format on a token answering after 2 ms per exchange, what the check
// before a format costs (the token's information read on that token, and the lookup), and
// a summary and a serial lookup on a million records. Wall-clock time (the store's work is
// mostly waiting for the disk, the read for the token's latency).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "bench_support.h"
#include "provisioned_lookup.h"
#include "run_context.h"
#include "sqlite_store.h"
#include "token_information.h"

namespace {

using namespace kov;
using records::ProvisioningRecord;

constexpr int kRecords = 1'000'000;
constexpr int kDays = 730;
constexpr int kStations = 20;

// A store holding a million records of 20 stations over two years (95 % successes,
// serial S00000000..S00999999), made once for every benchmark of this file. The rows are
// put in with one SQL statement (a million single-record transactions would take hours
// of disk syncs); the store itself then opens it as any other file.
class MillionRecords {
  public:
    static MillionRecords& Instance() {
        static MillionRecords instance;
        return instance;
    }
    records::SqliteRecordsStore& Store() { return *store_; }
    // The "already provisioned" lookup over the same file, as front ends open it.
    records::ProvisionedLookup& Lookup() { return *lookup_; }
    const std::string& Error() const { return error_; }

  private:
    MillionRecords() {
        const std::string path = (scratch_.Path() / "records.db").string();
        if (!records::SqliteRecordsStore::Open(path, &error_)) {  // creates the schema
            return;
        }
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        const std::string fill =
            "PRAGMA synchronous=OFF; BEGIN;"
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(kRecords - 1) +
            ") INSERT INTO records (record_uuid, recorded_at_ms, station, os_user, token_name,"
            " device_path, serial, cos_version, operations, result_code, result_name,"
            " duration_ms, image_sha256, settings_fingerprint, program_version)"
            " SELECT printf('u%08d', i), 1735689600000 + i * (" +
            std::to_string(kDays) + " * 86400000 / " + std::to_string(kRecords) +
            "), printf('desk-%02d', i % " + std::to_string(kStations) +
            "), 'operator', 'KX 0004 VSCR 1', 'cdrom&ven_kovra#sr0', printf('S%08d', i), '1.3',"
            " 'pki,cdrom', CASE WHEN i % 20 = 7 THEN 19 ELSE 1 END,"
            " CASE WHEN i % 20 = 7 THEN 'PkiInitFailed' ELSE 'Success' END, 1840,"
            " 'aa', 'ff', '0.1.0' FROM n;"
            "INSERT INTO daily_counts (day, station, result_code, n)"
            " SELECT recorded_at_ms / 86400000, station, result_code, count(*) FROM records"
            " GROUP BY 1, 2, 3;"
            "COMMIT;";
        char* message = nullptr;
        if (sqlite3_exec(db, fill.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            error_ = message != nullptr ? message : "fill failed";
            sqlite3_free(message);
        }
        sqlite3_close(db);
        if (error_.empty()) {
            store_ = records::SqliteRecordsStore::Open(path, &error_);
        }
        records::RecordsSettings settings;
        settings.localPath = path;
        settings.station = "desk-bench";
        if (store_) {
            lookup_ = records::ProvisionedLookup::Open(settings, &error_);
        }
    }

    bench::ScratchDirectory scratch_;
    std::unique_ptr<records::SqliteRecordsStore> store_;
    std::unique_ptr<records::ProvisionedLookup> lookup_;
    std::string error_;
};

// What the batch runner's recorder does per token (the batch page and kovctl format): look
// the serial up, build the record, append it (one synchronous transaction), on the
// million-record store.
void BM_RecordPerToken(benchmark::State& state) {
    MillionRecords& million = MillionRecords::Instance();
    if (!million.Error().empty()) {
        state.SkipWithError(million.Error().c_str());
        return;
    }
    config::SettingValues values;
    values.pkiFormat = true;
    values.tokenName = "Kovra7100";
    const records::RunContext context = records::MakeRunContext(values, "desk-bench", "0.1.0");
    long serial = kRecords;
    for (auto _ : state) {
        std::string serialText(1, 'S');
        serialText += std::to_string(serial++);
        records::TokenResult result{records::NowUtcMs(),
                                    "KX 0004 VSCR 1",
                                    "cdrom&ven#sr0",
                                    serialText,
                                    "1.3",
                                    1,
                                    "Success",
                                    1840};
        const auto lookup = million.Lookup().Check(*result.serial);
        if (lookup.status != records::RecordsStatus::Ok ||
            million.Store().Append(records::MakeRecord(context, result)) !=
                records::RecordsStatus::Ok) {
            state.SkipWithError("the record was not stored");
            break;
        }
    }
}
BENCHMARK(BM_RecordPerToken)->UseRealTime()->Unit(benchmark::kMillisecond);

// The floor under a durable commit: one 4 KiB write and fsync on the same disk.
void BM_FileSync(benchmark::State& state) {
    bench::ScratchDirectory scratch;
    const int fd = ::open((scratch.Path() / "sync").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string page(4096, 'x');
    for (auto _ : state) {
        if (fd < 0 || ::pwrite(fd, page.data(), page.size(), 0) != 4096 || ::fsync(fd) != 0) {
            state.SkipWithError("write or fsync failed");
            break;
        }
    }
    if (fd >= 0) {
        ::close(fd);
    }
}
BENCHMARK(BM_FileSync)->UseRealTime()->Unit(benchmark::kMillisecond);

// A token that answers each exchange after 2 ms, and the parameters of a PKI format.
class SlowToken {
  public:
    SlowToken()
        : params_(bench::FullFormatParams(scratch_.WriteFile("image.iso", 2048),
                                          scratch_.WriteFile("image.sig", 256), false, true)),
          engine_(Options()) {}
    // One whole format of the token, as a batch makes it.
    bool Format() {
        return engine_.Engine().OpenFirstDevice() == 1 &&
               engine_.Engine().FormatToken(params_) == operations::OperationStatus::Ok;
    }
    bench::EngineOnBus& Engine() { return engine_; }

  private:
    static sim::TokenOptions Options() {
        sim::TokenOptions options;
        options.latencyMs = 2;
        return options;
    }
    bench::ScratchDirectory scratch_;
    FormatParams params_;
    bench::EngineOnBus engine_;
};

// One PKI format against a token that answers each exchange after 2 ms.
void BM_FormatTokenLatency2ms(benchmark::State& state) {
    SlowToken token;
    for (auto _ : state) {
        if (!token.Format()) {
            state.SkipWithError("the format failed");
            break;
        }
    }
}
BENCHMARK(BM_FormatTokenLatency2ms)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The batch runner's read before a format, on the same 2 ms token once it has been
// initialised (a token never initialised answers the first command with an error): the
// token's information, whose serial is then looked up.
void BM_SerialReadLatency2ms(benchmark::State& state) {
    SlowToken token;
    if (!token.Format()) {
        state.SkipWithError("the format failed");
        return;
    }
    bench::EngineOnBus& engine = token.Engine();
    const std::string path = engine.Bus().DevicePath(engine.TokenId());
    const uint64_t before = engine.Exchanges(engine.TokenId());
    for (auto _ : state) {
        operations::TokenInformationBytes information{};
        information.size = sizeof(information);
        if (engine.Engine().ReadTokenInformation(path, &information) !=
            operations::OperationStatus::Ok) {
            state.SkipWithError("the information read failed");
            break;
        }
    }
    state.counters["exchanges"] = static_cast<double>(engine.Exchanges(engine.TokenId()) - before) /
                                  static_cast<double>(state.iterations());
}
BENCHMARK(BM_SerialReadLatency2ms)->UseRealTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_RecordsSummary(benchmark::State& state, bool edges) {
    MillionRecords& million = MillionRecords::Instance();
    if (!million.Error().empty()) {
        state.SkipWithError(million.Error().c_str());
        return;
    }
    records::RecordFilter filter;
    if (edges) {
        // A year from mid-day to mid-day: whole days plus two partial ones.
        filter.sinceMs = *records::ParseUtc("2025-03-01T12:00");
        filter.untilMs = *records::ParseUtc("2026-03-01T12:00");
    }
    std::int64_t total = 0;
    for (auto _ : state) {
        records::RecordsSummary summary;
        if (million.Store().Summarize(filter, &summary) != records::RecordsStatus::Ok) {
            state.SkipWithError("the summary failed");
            break;
        }
        total = summary.total;
    }
    state.counters["records"] = static_cast<double>(total);
}
BENCHMARK_CAPTURE(BM_RecordsSummary, all, false)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RecordsSummary, year_from_mid_day, true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_SerialLookup(benchmark::State& state) {
    MillionRecords& million = MillionRecords::Instance();
    if (!million.Error().empty()) {
        state.SkipWithError(million.Error().c_str());
        return;
    }
    unsigned n = 12345;
    for (auto _ : state) {
        n = n * 1103515245u + 12345u;
        char serial[16];
        std::snprintf(serial, sizeof serial, "S%08u", n % kRecords);
        if (million.Lookup().Check(serial).status != records::RecordsStatus::Ok) {
            state.SkipWithError("the lookup failed");
            break;
        }
    }
}
BENCHMARK(BM_SerialLookup)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
