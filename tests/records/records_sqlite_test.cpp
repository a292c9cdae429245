// The station's SQLite store on temporary files: every field kept, idempotent appends,
// filters, summaries against counting by hand, the serial lookup (also from several
// threads while another process writes), schema versions, the [Records] settings, and a
// writer killed mid-write.
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "provisioned_lookup.h"
#include "records_settings.h"
#include "run_context.h"
#include "sqlite_store.h"
#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;
using namespace kov::records;

// A whole multiple of kMsPerDay, so kDay0 + x stays on the same day for any 0 <= x < kMsPerDay.
// The time test relies on this when it formats kDay0 + kMsPerDay - 1.
constexpr std::int64_t kDay0 = 20'000 * kMsPerDay;  // 2024-10-04, a UTC midnight

// Each call draws a fresh uuid from NewRecordUuid, so every made record is a distinct row. Only
// time, station, serial and result vary between calls. resultName follows the result:
// RESULT_SUCCESS gives "Success" and any other code gives "Failed". cosVersion and imageSha256
// keep their defaults unless a test sets them.
ProvisioningRecord Make(std::int64_t timeMs, const std::string& station,
                        std::optional<std::string> serial, int result) {
    ProvisioningRecord r;
    r.uuid = NewRecordUuid();
    r.timeMs = timeMs;
    r.station = station;
    r.osUser = "operator";
    r.tokenName = "KX 0004 VSCR 1";
    r.devicePath = "cdrom&ven_kovra#sr0";
    r.serial = std::move(serial);
    r.operations = "pki";
    r.resultCode = result;
    r.resultName = result == RESULT_SUCCESS ? "Success" : "Failed";
    r.durationMs = 1500;
    r.settingsFingerprint = "f";
    r.programVersion = "0.1.0";
    return r;
}

// Each test gets its own directory under the temp path, named by process id and test name.
// Concurrent runs and separate tests therefore never share a database file.
class SqliteStoreTest : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("records_" + std::to_string(getpid()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clearing first removes leftovers from an earlier run with the same process id and test
        // name whose TearDown never ran.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = (dir_ / "records.db").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // A failed open returns null and prints the store's error text.
    std::unique_ptr<SqliteRecordsStore> Open() {
        std::string error;
        auto store = SqliteRecordsStore::Open(path_, &error);
        EXPECT_TRUE(store) << error;
        return store;
    }
    // Collects records in the order Find hands them to the callback. The default filter {} applies
    // no restriction, and Find must report Ok.
    static std::vector<ProvisioningRecord> All(RecordsStore& store, const RecordFilter& f = {}) {
        std::vector<ProvisioningRecord> found;
        EXPECT_EQ(store.Find(f, [&](const ProvisioningRecord& r) { found.push_back(r); }),
                  RecordsStatus::Ok);
        return found;
    }

    fs::path dir_;
    std::string path_;
};

// The store is keyed by uuid. Appending the same record a second time must neither add a row nor
// raise the summary counts.
TEST_F(SqliteStoreTest, EveryFieldComesBackAndAUuidIsStoredOnce) {
    auto store = Open();
    ProvisioningRecord full = Make(kDay0 + 5, "desk-1", "4B56530000000002", RESULT_SUCCESS);
    full.cosVersion = "1.3";
    // 64 characters, the length of a hex SHA-256 digest.
    full.imageSha256 = std::string(64, 'c');
    // Quotes, a comma, a newline and a byte that is not valid UTF-8 must all come back unchanged.
    full.tokenName = std::string("name with \"quotes\", commas\nand \xff bytes");
    // The sparse record has no serial, no cosVersion and no image hash, and a non-success result,
    // so empty optionals are round-tripped too.
    ProvisioningRecord sparse = Make(kDay0 + 6, "desk-1", std::nullopt, 18);
    ASSERT_EQ(store->Append(std::vector{full, sparse}), RecordsStatus::Ok);
    ASSERT_EQ(store->Append(full), RecordsStatus::Ok);  // resent: no second row, no count

    const auto found = All(*store);
    ASSERT_EQ(found.size(), 2u);
    // Compares fifteen fields through std::tie. One mismatched field fails the whole comparison.
    const auto same = [](const ProvisioningRecord& a, const ProvisioningRecord& b) {
        return std::tie(a.uuid, a.timeMs, a.station, a.osUser, a.tokenName, a.devicePath, a.serial,
                        a.cosVersion, a.operations, a.resultCode, a.resultName, a.durationMs,
                        a.imageSha256, a.settingsFingerprint, a.programVersion) ==
               std::tie(b.uuid, b.timeMs, b.station, b.osUser, b.tokenName, b.devicePath, b.serial,
                        b.cosVersion, b.operations, b.resultCode, b.resultName, b.durationMs,
                        b.imageSha256, b.settingsFingerprint, b.programVersion);
    };
    // Find lists oldest first, so full (kDay0 + 5) comes before sparse (kDay0 + 6), whatever order
    // the rows were stored in.
    EXPECT_TRUE(same(found[0], full));
    EXPECT_TRUE(same(found[1], sparse));
    RecordsSummary summary;
    ASSERT_EQ(store->Summarize({}, &summary), RecordsStatus::Ok);
    // The total is 2 despite three appended records, which confirms the resent one was ignored.
    // success is 1 because only full carries RESULT_SUCCESS.
    EXPECT_EQ(summary.total, 2);
    EXPECT_EQ(summary.success, 1);

    ProvisioningRecord noUuid = Make(kDay0, "desk-1", "x", 1);
    // An empty uuid is refused as Invalid rather than stored.
    noUuid.uuid.clear();
    EXPECT_EQ(store->Append(noUuid), RecordsStatus::Invalid);
}

// Records over four days, three stations and two results; every filter's list and
// summary must match counting the same records by hand.
TEST_F(SqliteStoreTest, FiltersAndSummariesMatchCountingByHand) {
    auto store = Open();
    std::vector<ProvisioningRecord> records;
    const char* stations[] = {"desk-a", "desk-b", "desk-c"};
    // Records i = 0..3 sit exactly on the four midnights. The rest run from kDay0 up to (235 * 23)
    // minutes = 3 days 18h05 later, so all four days are covered. Station cycles with i % 3,
    // serial with i % 50, and every seventh record gets result 0. For example, serial S7 comes
    // from i = 7, 57, 107, 157 and 207.
    for (int i = 0; i < 240; ++i) {
        // Spread over 4 days at 23-minute steps, plus one exactly at each midnight.
        const std::int64_t t = i < 4 ? kDay0 + i * kMsPerDay : kDay0 + (i - 4) * 23 * 60'000LL;
        records.push_back(Make(t, stations[i % 3], "S" + std::to_string(i % 50),
                               i % 7 == 0 ? 0 : RESULT_SUCCESS));
    }
    ASSERT_EQ(store->Append(records), RecordsStatus::Ok);

    struct Case {
        const char* name;
        RecordFilter filter;
    };
    // One hour in milliseconds.
    const std::int64_t h = 3'600'000;
    // Since the since bound is inclusive and until is exclusive, "empty range" selects nothing.
    // "until a midnight" leaves out i = 2, which lies exactly on that midnight.
    const std::vector<Case> cases = {
        {"everything", {}},
        {"since a midnight", {kDay0 + kMsPerDay, std::nullopt, {}, {}, {}}},
        {"since mid-day", {kDay0 + 13 * h + 7, std::nullopt, {}, {}, {}}},
        {"until a midnight", {std::nullopt, kDay0 + 2 * kMsPerDay, {}, {}, {}}},
        {"until mid-day", {std::nullopt, kDay0 + 2 * kMsPerDay + 5 * h, {}, {}, {}}},
        {"two partial days", {kDay0 + 20 * h, kDay0 + kMsPerDay + 3 * h, {}, {}, {}}},
        {"whole days and edges", {kDay0 + 2 * h, kDay0 + 3 * kMsPerDay + h, {}, {}, {}}},
        {"within one day", {kDay0 + h, kDay0 + 2 * h, {}, {}, {}}},
        {"empty range", {kDay0 + h, kDay0 + h, {}, {}, {}}},
        {"one station", {std::nullopt, std::nullopt, "desk-b", {}, {}}},
        {"failures on a range", {kDay0 + 5 * h, kDay0 + 2 * kMsPerDay + 1, {}, 0, {}}},
        {"a serial", {std::nullopt, std::nullopt, {}, {}, "S7"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RecordFilter& f = c.filter;
        std::vector<std::string> expected;
        std::map<std::string, std::pair<std::int64_t, std::int64_t>> perDay, perStation;
        for (const ProvisioningRecord& r : records) {
            // These are the filter rules the store must match: sinceMs inclusive, untilMs
            // exclusive, and exact equality for station, result code and serial. A record without
            // a serial never matches a serial filter.
            if ((f.sinceMs && r.timeMs < *f.sinceMs) || (f.untilMs && r.timeMs >= *f.untilMs) ||
                (f.station && r.station != *f.station) ||
                (f.resultCode && r.resultCode != *f.resultCode) ||
                (f.serial && r.serial != *f.serial)) {
                continue;
            }
            expected.push_back(r.uuid);
            const int success = r.resultCode == RESULT_SUCCESS ? 1 : 0;
            // Each day and each station keeps a (total, success) pair. The days are keyed by the
            // same FormatDay text the summary rows use.
            perDay[FormatDay(DayOf(r.timeMs))].first++;
            perDay[FormatDay(DayOf(r.timeMs))].second += success;
            perStation[r.station].first++;
            perStation[r.station].second += success;
        }
        std::vector<std::string> listed;
        for (const auto& r : All(*store, f)) {
            listed.push_back(r.uuid);
        }
        // Ties keep append order. i = 0 and i = 4 both fall at kDay0, so i = 0 must be listed
        // first.
        std::vector<std::string> sortedExpected = expected;
        // Listed oldest first; records of equal time in the order they were stored.
        std::stable_sort(sortedExpected.begin(), sortedExpected.end(),
                         [&](const std::string& a, const std::string& b) {
                             // A linear search by uuid recovers each record's time for the
                             // comparison.
                             const auto time = [&](const std::string& u) {
                                 return std::find_if(records.begin(), records.end(),
                                                     [&](const auto& r) { return r.uuid == u; })
                                     ->timeMs;
                             };
                             return time(a) < time(b);
                         });
        EXPECT_EQ(listed, sortedExpected);

        if (f.serial) {
            continue;  // summaries ignore the serial
        }
        RecordsSummary summary;
        ASSERT_EQ(store->Summarize(f, &summary), RecordsStatus::Ok);
        // Loading the rows into maps makes the comparison independent of the order of the
        // summary's rows.
        std::map<std::string, std::pair<std::int64_t, std::int64_t>> gotDay, gotStation;
        for (const auto& row : summary.perDay) {
            gotDay[row.key] = {row.total, row.success};
        }
        for (const auto& row : summary.perStation) {
            gotStation[row.key] = {row.total, row.success};
        }
        EXPECT_EQ(gotDay, perDay);
        EXPECT_EQ(gotStation, perStation);
        EXPECT_EQ(summary.total, static_cast<std::int64_t>(expected.size()));
    }
}

// S1 has successes at +1 on desk-a and +9 on desk-b, then a failure at +20. The lookup must pick
// desk-b, the latest success, and ignore the later failure.
TEST_F(SqliteStoreTest, LookupFindsTheLatestSuccessOnly) {
    auto store = Open();
    ASSERT_EQ(store->Append(std::vector{Make(kDay0 + 1, "desk-a", "S1", RESULT_SUCCESS),
                                        Make(kDay0 + 9, "desk-b", "S1", RESULT_SUCCESS),
                                        Make(kDay0 + 20, "desk-c", "S1", 19),
                                        Make(kDay0 + 30, "desk-c", "S2", 0)}),
              RecordsStatus::Ok);
    const SerialLookup s1 = store->LookUpSerial("S1");
    ASSERT_EQ(s1.status, RecordsStatus::Ok);
    ASSERT_TRUE(s1.lastSuccess);
    EXPECT_EQ(s1.lastSuccess->station, "desk-b");
    // The answer comes from the store itself, so it is not marked local-only.
    EXPECT_FALSE(s1.localOnly);
    EXPECT_EQ(DescribeLookup(s1), "already provisioned on desk-b at " + FormatUtc(kDay0 + 9));
    EXPECT_FALSE(store->LookUpSerial("S2").lastSuccess);  // failures do not count
    EXPECT_FALSE(store->LookUpSerial("S3").lastSuccess);
    EXPECT_EQ(DescribeLookup(store->LookUpSerial("S3")), "");
}

// The "already provisioned" lookup on the station's own file, asked by several formatting
// threads at once between another process's appends: each thread sees the latest success
// of its serial as soon as the writer has reported it, never a later failure, never another
// serial's record.
TEST_F(SqliteStoreTest, TheLookupAnswersSeveralThreadsWhileAnotherProcessWrites) {
    // The lookup watches the fixture file as station desk-a. The writer stores as desk-w, so a
    // desk-w station proves the record came from the other process.
    RecordsSettings settings;
    settings.localPath = path_;
    settings.station = "desk-a";
    std::string error;
    auto lookup = ProvisionedLookup::Open(settings, &error);
    ASSERT_TRUE(lookup) << error;
    // With untouched settings, Bound equals the default timeout.
    EXPECT_EQ(lookup->Bound(), settings.timeout);

    // As used here, the child prints "ready" first. It answers each "write <serial> [code]" line
    // with "stored <uuid>" once that record is stored.
    auto writer = kov::testing::ChildProcess::Start(
        {RECORDS_WRITER_PATH, path_, path_, "desk-w", "1500", "0"});
    std::string line;
    ASSERT_TRUE(writer && writer->ReadLine(line) && line == "ready") << line;
    constexpr int kThreads = 4;
    constexpr int kRounds = 25;
    // Each thread has its own problems vector, so no two threads ever push to the same one. The
    // vectors are read only after every round's threads have joined.
    std::vector<std::string> problems[kThreads];
    for (int round = 0; round < kRounds; ++round) {
        // Each round: serial T<t> gets a success, then a failure, both reported before the
        // checks.
        std::string latestSuccess[kThreads];
        for (int t = 0; t < kThreads; ++t) {
            const std::string serial = "T" + std::to_string(t);
            // Both commands go in one write, and the replies arrive in order. The first uuid is
            // the success. The second reply (code 19) is awaited so that the failure is already
            // stored before any thread checks.
            ASSERT_TRUE(writer->Write("write " + serial + "\nwrite " + serial + " 19\n"));
            ASSERT_TRUE(writer->ReadLine(line) && line.starts_with("stored ")) << line;
            latestSuccess[t] = line.substr(7);
            ASSERT_TRUE(writer->ReadLine(line) && line.starts_with("stored ")) << line;
        }
        // jthreads join when this vector is destroyed at the end of the round. Each round's checks
        // therefore finish before the next round writes, and before latestSuccess goes out of
        // scope.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The lambda captures latestSuccess, problems, lookup and round by reference, and t by
            // value.
            threads.emplace_back([&, t] {
                const std::string serial = "T" + std::to_string(t);
                const SerialLookup seen = lookup->Check(serial);
                if (seen.status != RecordsStatus::Ok || !seen.lastSuccess ||
                    seen.lastSuccess->uuid != latestSuccess[t] ||
                    seen.lastSuccess->serial != serial || seen.lastSuccess->station != "desk-w" ||
                    seen.localOnly) {
                    // The lookup's error text is kept to show why the check failed.
                    problems[t].push_back("round " + std::to_string(round) + ": " + seen.error);
                }
                // "U" + serial is never written, so any record found for it means the lookup mixed
                // up serials.
                if (lookup->Check("U" + serial).lastSuccess) {
                    problems[t].push_back("an unknown serial was found");
                }
            });
        }
    }
    for (int t = 0; t < kThreads; ++t) {
        // gtest evaluates the streamed message only when the expectation fails, so front() is
        // called only on a non-empty vector.
        EXPECT_TRUE(problems[t].empty()) << t << ": " << problems[t].front();
    }
}

// A front end opening a fresh file while another process still reads it (that process
// opened it a moment before: two stations started together) must wait for it, not fail
// with "database is locked": switching a fresh file to WAL wants an exclusive lock, and
// SQLite refuses it at once, without its busy handler, while another connection holds a
// shared one.
TEST_F(SqliteStoreTest, OpeningAFreshFileWaitsForAReaderOfIt) {
    // The table is created, then BEGIN IMMEDIATE with an INSERT keeps a write transaction open.
    // The file stays locked until the thread commits 300 ms later.
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, "CREATE TABLE t (x); BEGIN IMMEDIATE; INSERT INTO t VALUES (1);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    std::thread release([writer] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr);
    });
    std::string error;
    // This runs while the lock is held. It succeeds only if Open waits past the commit instead of
    // returning at once with "database is locked".
    const auto store = SqliteRecordsStore::Open(path_, &error);
    // Joining before closing ensures the commit has run before the raw connection goes away.
    release.join();
    sqlite3_close(writer);
    ASSERT_TRUE(store) << error;
    // An append after the contested open shows the store is fully usable.
    EXPECT_EQ(store->Append(Make(kDay0, "desk-1", "S1", RESULT_SUCCESS)), RecordsStatus::Ok);
}

TEST_F(SqliteStoreTest, ReopeningKeepsRecordsAndANewerSchemaIsRefused) {
    {
        // The store is destroyed at the end of this scope. The second Open must therefore read the
        // record back from the file.
        auto store = Open();
        ASSERT_EQ(store->Append(Make(kDay0, "desk-a", "S1", 1)), RecordsStatus::Ok);
    }
    {
        auto store = Open();
        EXPECT_EQ(All(*store).size(), 1u);
    }
    // A database a later program migrated further is left alone.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    // Sets the stored schema version directly. Open must then refuse the file and name the version
    // it found.
    ASSERT_EQ(sqlite3_exec(db, "UPDATE schema_version SET version = 99", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    std::string error;
    EXPECT_FALSE(SqliteRecordsStore::Open(path_, &error));
    EXPECT_NE(error.find("schema version 99"), std::string::npos) << error;

    // Not a database at all.
    const std::string junk = (dir_ / "junk.db").string();
    // 4096 bytes of 'x' carry no database header. Opening fails, and the error must name the file.
    std::ofstream(junk) << std::string(4096, 'x');
    EXPECT_FALSE(SqliteRecordsStore::Open(junk, &error));
    EXPECT_NE(error.find("junk.db"), std::string::npos) << error;
}

// A writer killed (SIGKILL) while it appends: every record it reported stored is there,
// the counts agree with the records, and the file opens and checks cleanly.
TEST_F(SqliteStoreTest, AWriterKilledMidWriteLosesNothingItReported) {
    auto writer = kov::testing::ChildProcess::Start(
        {RECORDS_WRITER_PATH, path_, path_, "desk-kill", "1000", "0"});
    ASSERT_TRUE(writer);
    std::string line;
    ASSERT_TRUE(writer->ReadLine(line));
    ASSERT_EQ(line, "ready");
    // "loop K" makes the writer keep storing and reporting until it is killed.
    ASSERT_TRUE(writer->Write("loop K\n"));
    std::set<std::string> reported;
    // Reading stops after 60 reports, or earlier if the output ends. The check after the kill
    // requires that all 60 arrived.
    while (reported.size() < 60 && writer->ReadLine(line)) {
        ASSERT_TRUE(line.starts_with("stored ")) << line;
        reported.insert(line.substr(7));
    }
    // SIGKILL cannot be caught, so the writer gets no chance to finish a write. Records stored but
    // not yet reported may or may not be present, so only the reported ones are required.
    writer->Signal(SIGKILL);
    const int status = writer->Wait();
    // Confirms the writer died of the signal rather than exiting on its own.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_EQ(reported.size(), 60u);

    auto store = Open();
    ASSERT_TRUE(store);
    std::set<std::string> stored;
    for (const auto& r : All(*store)) {
        stored.insert(r.uuid);
    }
    for (const std::string& uuid : reported) {
        EXPECT_TRUE(stored.count(uuid)) << uuid;
    }
    RecordsSummary summary;
    ASSERT_EQ(store->Summarize({}, &summary), RecordsStatus::Ok);
    // The summary total is compared with all rows found, unreported ones included, so counts and
    // records must agree.
    EXPECT_EQ(summary.total, static_cast<std::int64_t>(stored.size()));

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    std::string check;
    sqlite3_exec(
        db, "PRAGMA integrity_check",
        [](void* out, int, char** values, char**) {
            *static_cast<std::string*>(out) += values[0];
            return 0;
        },
        &check, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(check, "ok");
}

TEST(RecordTimeTest, UtcTextRoundTripsAndBadTextIsRefused) {
    EXPECT_EQ(FormatUtc(0), "1970-01-01T00:00:00.000Z");
    // 3'723'456 ms is 1 h 2 min 3.456 s. The text always carries three fractional digits and a
    // trailing Z.
    EXPECT_EQ(FormatUtc(kDay0 + 3'723'456), "2024-10-04T01:02:03.456Z");
    EXPECT_EQ(ParseUtc("2024-10-04"), kDay0);
    EXPECT_EQ(ParseUtc("2024-10-04T01:02:03.456Z"), kDay0 + 3'723'456);
    // A space instead of T and no seconds are accepted: 3'720'000 ms is 1 h 2 min.
    EXPECT_EQ(ParseUtc("2024-10-04 01:02"), kDay0 + 3'720'000);
    // 2024 is a leap year, so 29 February lies exactly one day before 1 March.
    EXPECT_EQ(ParseUtc("2024-02-29"), ParseUtc("2024-03-01").value() - kMsPerDay);
    // Refused: a one-digit day, 29 February in a non-leap year, month 13, hour 24, a single
    // fractional digit, trailing text, and a plain word.
    for (const char* bad : {"", "2024-10-4", "2023-02-29", "2024-13-01", "2024-10-04T24:00",
                            "2024-10-04T01:02:03.4", "2024-10-04Zjunk", "yesterday"}) {
        EXPECT_FALSE(ParseUtc(bad)) << bad;
    }
    // Day numbers floor toward negative infinity, so one millisecond before the epoch is day -1,
    // not day 0.
    EXPECT_EQ(DayOf(-1), -1);
    // The last millisecond of a day still formats as that day.
    EXPECT_EQ(FormatDay(DayOf(kDay0 + kMsPerDay - 1)), "2024-10-04");
}

TEST(RecordsSettingsTest, TheRecordsSectionChoosesTheStoreAndWhatIsDoneWithATokenSeenBefore) {
    // Fixing XDG_DATA_HOME makes the default local file predictable. Every case that loads without
    // setting a local file expects /data/home/kovformat/records.db.
    setenv("XDG_DATA_HOME", "/data/home", 1);
    constexpr AlreadyProvisioned kSkip = AlreadyProvisioned::Skip;
    constexpr AlreadyProvisioned kAgain = AlreadyProvisioned::Again;
    struct Case {
        const char* ini;
        const char* failedKey;  // nullptr: the section loads
        StoreKind kind;
        const char* localPath;  // expected local file
        const char* station;    // nullptr: the host name
        AlreadyProvisioned action;
    };
    // A relative Store resolves against the "/etc/kov/" directory given to LoadRecordsSettings. A
    // postgresql URI or a key=value string selects Postgres but leaves the local path at its
    // default. AlreadyProvisioned ignores letter case but not a leading space. When the key is
    // missing, the action is Skip.
    const Case cases[] = {
        {"[Format Options]\n", nullptr, StoreKind::Sqlite, "/data/home/kovformat/records.db",
         nullptr, kSkip},
        {"[Records]\nStore=\n", nullptr, StoreKind::Sqlite, "/data/home/kovformat/records.db",
         nullptr, kSkip},
        {"[Records]\nStore=sub/r.db\nStation=desk-9\nAlreadyProvisioned=again\n", nullptr,
         StoreKind::Sqlite, "/etc/kov/sub/r.db", "desk-9", kAgain},
        {"[Records]\nStore=/var/r.db\nAlreadyProvisioned=SKIP\n", nullptr, StoreKind::Sqlite,
         "/var/r.db", nullptr, kSkip},
        {"[Records]\nStore=postgresql://kov@db.example/kov\nAlreadyProvisioned=Again\n", nullptr,
         StoreKind::Postgres, "/data/home/kovformat/records.db", nullptr, kAgain},
        {"[Records]\nStore=host=/run/pg dbname=kov\nTimeout=250\n", nullptr, StoreKind::Postgres,
         "/data/home/kovformat/records.db", nullptr, kSkip},
        {"[Records]\nStore=host='unterminated\n", "Store", StoreKind::Sqlite, "", nullptr, kSkip},
        {"[Records]\nTimeout=50\n", "Timeout", StoreKind::Sqlite, "", nullptr, kSkip},
        {"[Records]\nTimeout=1500ms\n", "Timeout", StoreKind::Sqlite, "", nullptr, kSkip},
        {"[Records]\nAlreadyProvisioned=ask\n", "AlreadyProvisioned", StoreKind::Sqlite, "",
         nullptr, kSkip},
        {"[Records]\nAlreadyProvisioned= skip\n", "AlreadyProvisioned", StoreKind::Sqlite, "",
         nullptr, kSkip},
        // A misspelt key would leave its setting at the default without a word.
        {"[Records]\nStore=/var/r.db\nAlreadyProvisoned=again\n", "AlreadyProvisoned",
         StoreKind::Sqlite, "", nullptr, kSkip},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        kov::config::CIniFile ini;
        // Every case parses as INI text, so any failure comes from LoadRecordsSettings.
        ASSERT_TRUE(ini.ParseText(c.ini));
        RecordsSettings settings;
        RecordsSettingsFailure failure;
        // The load returns false exactly when a key is expected to fail. It then fills in the
        // failing key and a reason, and DescribeFailure prefixes them with the section and key
        // names.
        ASSERT_EQ(LoadRecordsSettings(ini, "/etc/kov/", &settings, &failure),
                  c.failedKey == nullptr)
            << DescribeFailure(failure);
        if (c.failedKey != nullptr) {
            EXPECT_EQ(failure.key, c.failedKey);
            EXPECT_FALSE(failure.reason.empty());
            EXPECT_TRUE(DescribeFailure(failure).starts_with("section \"Records\", key \"" +
                                                             std::string(c.failedKey) + "\": "));
            continue;
        }
        EXPECT_EQ(settings.kind, c.kind);
        EXPECT_EQ(settings.localPath, c.localPath);
        EXPECT_EQ(settings.station, c.station ? std::string(c.station) : HostName());
        EXPECT_EQ(settings.alreadyProvisioned, c.action);
    }
    unsetenv("XDG_DATA_HOME");
}

// pkiFormat gives the operations text "pki". With no image set, imageSha256 stays empty.
TEST(RunContextTest, TheFingerprintFollowsTheSettingsButNeverThePins) {
    kov::config::SettingValues values;
    values.pkiFormat = true;
    values.tokenName = "Kovra7100";
    values.soPin = "12345678";
    values.userPin = "1234";
    values.soPinRetry = 6;
    const RunContext base = MakeRunContext(values, "desk", "1.0");
    EXPECT_EQ(base.operations, "pki");
    EXPECT_FALSE(base.imageSha256);
    // The fingerprint is always 64 characters long.
    EXPECT_EQ(base.settingsFingerprint.size(), 64u);

    kov::config::SettingValues otherPins = values;
    otherPins.soPin = "87654321";
    otherPins.userPin = "9999";
    // Changing both PINs leaves the fingerprint unchanged, while the token name and the SO PIN
    // retry count each change it.
    EXPECT_EQ(MakeRunContext(otherPins, "desk", "1.0").settingsFingerprint,
              base.settingsFingerprint);
    kov::config::SettingValues otherName = values;
    otherName.tokenName = "Kovra7200";
    EXPECT_NE(MakeRunContext(otherName, "desk", "1.0").settingsFingerprint,
              base.settingsFingerprint);
    kov::config::SettingValues otherRetry = values;
    otherRetry.soPinRetry = 5;
    EXPECT_NE(MakeRunContext(otherRetry, "desk", "1.0").settingsFingerprint,
              base.settingsFingerprint);

    const ProvisioningRecord record =
        MakeRecord(base, {123, "tok", "path", "S", "1.3", 1, "Success", 10});
    EXPECT_EQ(record.uuid.size(), 36u);
    EXPECT_NE(record.uuid, MakeRecord(base, {}).uuid);
    EXPECT_EQ(record.settingsFingerprint, base.settingsFingerprint);
    EXPECT_EQ(record.operations, "pki");
}

}  // namespace
