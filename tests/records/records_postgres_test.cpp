// The fleet store against a real PostgreSQL server the test starts itself: two stations
// writing at once, each seeing the other's serials, the server stopped in the middle of a
// batch (every record arrives once, in order), and a server that stops answering or is
// stopped (the "already provisioned" lookup returns within its bound, from several threads
// at once, with the station's own records deciding).
#include <libpq-fe.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "postgres_server.h"
#include "provisioned_lookup.h"
#include "records_settings.h"
#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;
using kov::testing::ChildProcess;
using kov::testing::PostgresServer;
using namespace kov::records;

// One server for the suite (initdb takes seconds); a database per test.
PostgresServer* server = nullptr;

class FleetStoreTest : public testing::Test {
  protected:
    static void SetUpTestSuite() { server = new PostgresServer(); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(server->Running()) << server->Error();
        const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        database_ = "t_" + std::to_string(getpid()) + "_" + std::to_string(++counter_);
        ASSERT_TRUE(server->CreateDatabase(database_)) << server->Error();
        dir_ = fs::temp_directory_path() / ("fleet_" + std::to_string(getpid()) + "_" + name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        if (!server->Running()) {
            server->Start();
        }
        fs::remove_all(dir_);
    }

    std::unique_ptr<ChildProcess> Station(const std::string& station,
                                          const std::string& timeoutMs = "2000") {
        auto child =
            ChildProcess::Start({RECORDS_WRITER_PATH, server->Conninfo(database_),
                                 (dir_ / (station + ".db")).string(), station, timeoutMs, "0"});
        std::string line;
        EXPECT_TRUE(child && child->ReadLine(line) && line == "ready") << line;
        return child;
    }
    static std::string Ask(ChildProcess& child, const std::string& command) {
        std::string line;
        EXPECT_TRUE(child.Write(command + "\n"));
        EXPECT_TRUE(child.ReadLine(line)) << command;
        return line;
    }
    static std::string Stored(const std::string& reply) {
        EXPECT_TRUE(reply.starts_with("stored ")) << reply;
        return reply.substr(7);
    }
    // The server's rows: uuid and station, in the order they arrived.
    std::vector<std::pair<std::string, std::string>> ServerRows(const std::string& where = "") {
        std::vector<std::pair<std::string, std::string>> rows;
        PGconn* conn = PQconnectdb(server->Conninfo(database_).c_str());
        PGresult* result = PQexec(
            conn, ("SELECT record_uuid, station FROM records " + where + " ORDER BY id").c_str());
        EXPECT_EQ(PQresultStatus(result), PGRES_TUPLES_OK) << PQerrorMessage(conn);
        for (int i = 0; i < PQntuples(result); ++i) {
            rows.emplace_back(PQgetvalue(result, i, 0), PQgetvalue(result, i, 1));
        }
        PQclear(result);
        PQfinish(conn);
        return rows;
    }
    RecordsSettings Settings(const std::string& station, std::chrono::milliseconds timeout) {
        RecordsSettings settings;
        std::string error;
        EXPECT_TRUE(SetStore(server->Conninfo(database_), "", &settings, &error)) << error;
        settings.localPath = (dir_ / (station + ".db")).string();
        settings.station = station;
        settings.timeout = timeout;
        settings.retryInterval = std::chrono::milliseconds(0);
        return settings;
    }
    std::unique_ptr<RecordsStore> OpenInProcess(
        const std::string& station, std::chrono::milliseconds timeout,
        std::chrono::milliseconds retryInterval = std::chrono::milliseconds(0)) {
        std::string error;
        RecordsSettings settings = Settings(station, timeout);
        settings.retryInterval = retryInterval;
        auto store = OpenRecordsStore(settings, &error);
        EXPECT_TRUE(store) << error;
        return store;
    }
    std::unique_ptr<ProvisionedLookup> OpenLookup(const std::string& station,
                                                  std::chrono::milliseconds timeout) {
        std::string error;
        auto lookup = ProvisionedLookup::Open(Settings(station, timeout), &error);
        EXPECT_TRUE(lookup) << error;
        return lookup;
    }
    static ProvisioningRecord Success(const std::string& station, const std::string& serial) {
        ProvisioningRecord record;
        record.uuid = NewRecordUuid();
        record.timeMs = NowUtcMs();
        record.station = station;
        record.serial = serial;
        record.resultCode = RESULT_SUCCESS;
        record.resultName = "Success";
        return record;
    }

    static inline int counter_ = 0;
    std::string database_;
    fs::path dir_;
};

TEST_F(FleetStoreTest, TwoStationsWriteAtOnceAndEachSeesTheOthersSerials) {
    // Both start on an empty database: the schema is created once, under a lock.
    auto a = Station("station-a");
    auto b = Station("station-b");
    ASSERT_TRUE(a && b);
    // Commands go to both before any answer is read, so the two write at the same time;
    // serials D-* are provisioned on both stations.
    std::string forA, forB;
    for (int i = 0; i < 150; ++i) {
        forA += "write A-" + std::to_string(i) + "\n";
        forB += "write B-" + std::to_string(i) + "\n";
        if (i % 5 == 0) {
            forA += "write D-" + std::to_string(i / 5) + "\n";
            forB += "write D-" + std::to_string(i / 5) + "\n";
        }
    }
    ASSERT_TRUE(a->Write(forA));
    ASSERT_TRUE(b->Write(forB));
    std::vector<std::string> uuidsA, uuidsB;
    std::string line;
    for (int i = 0; i < 180; ++i) {
        ASSERT_TRUE(a->ReadLine(line));
        uuidsA.push_back(Stored(line));
        ASSERT_TRUE(b->ReadLine(line));
        uuidsB.push_back(Stored(line));
    }
    EXPECT_EQ(Ask(*a, "flush"), "flushed 0 pending 0");
    EXPECT_EQ(Ask(*b, "flush"), "flushed 0 pending 0");

    // Every record once, each station's in the order it wrote them.
    std::vector<std::string> arrivedA, arrivedB;
    std::set<std::string> distinct;
    for (const auto& [uuid, station] : ServerRows()) {
        (station == "station-a" ? arrivedA : arrivedB).push_back(uuid);
        distinct.insert(uuid);
    }
    EXPECT_EQ(arrivedA, uuidsA);
    EXPECT_EQ(arrivedB, uuidsB);
    EXPECT_EQ(distinct.size(), 360u);

    // Duplicates across stations: each D serial has a success from both, and either
    // station (and a third) hears "already provisioned" for the other's serials.
    EXPECT_EQ(ServerRows("WHERE serial = 'D-7' AND result_code = 1").size(), 2u);
    EXPECT_TRUE(Ask(*b, "lookup A-17").starts_with("found station-a ")) << "shared";
    EXPECT_TRUE(Ask(*a, "lookup B-149").starts_with("found station-b "));
    EXPECT_TRUE(Ask(*a, "lookup B-149").ends_with(" shared"));
    EXPECT_EQ(Ask(*a, "lookup C-1"), "none shared");
    auto third = OpenInProcess("station-c", std::chrono::milliseconds(2000));
    const SerialLookup d = OpenLookup("station-c", std::chrono::milliseconds(2000))->Check("D-3");
    ASSERT_EQ(d.status, RecordsStatus::Ok);
    ASSERT_TRUE(d.lastSuccess);
    EXPECT_FALSE(d.localOnly);
    EXPECT_TRUE(d.lastSuccess->station == "station-a" || d.lastSuccess->station == "station-b");
    EXPECT_TRUE(DescribeLookup(d).starts_with("already provisioned on station-"));

    RecordsSummary summary;
    ASSERT_EQ(third->Summarize({}, &summary), RecordsStatus::Ok);
    EXPECT_EQ(summary.total, 360);
    ASSERT_EQ(summary.perStation.size(), 2u);
    EXPECT_EQ(summary.perStation[0].key, "station-a");
    EXPECT_EQ(summary.perStation[0].total, 180);
    EXPECT_EQ(summary.perStation[1].total, 180);
    // A range with partial days at both edges, one station: the server's counts of the
    // edge days come from the records themselves.
    RecordFilter recent;
    recent.sinceMs = NowUtcMs() - 3'600'000;
    recent.untilMs = NowUtcMs() + 3'600'000;
    recent.station = "station-a";
    ASSERT_EQ(third->Summarize(recent, &summary), RecordsStatus::Ok);
    EXPECT_EQ(summary.total, 180);
    EXPECT_EQ(summary.success, 180);
    ASSERT_EQ(summary.perStation.size(), 1u);
    RecordFilter onlyB;
    onlyB.station = "station-b";
    std::size_t listed = 0;
    ASSERT_EQ(third->Find(onlyB,
                          [&](const ProvisioningRecord& r) { listed += r.station == "station-b"; }),
              RecordsStatus::Ok);
    EXPECT_EQ(listed, 180u);
}

TEST_F(FleetStoreTest, ServerStoppedMidBatchEveryRecordArrivesOnceInOrder) {
    auto a = Station("station-a");
    ASSERT_TRUE(a);
    std::vector<std::string> written;
    for (int i = 0; i < 90; ++i) {
        if (i == 30) {
            // Appends are sent on the store's own thread: everything so far is sent first.
            EXPECT_EQ(Ask(*a, "flush"), "flushed 0 pending 0");
            ASSERT_TRUE(server->Stop()) << server->Error();
            // Without the server the lookup answers from the station's own records.
            EXPECT_TRUE(Ask(*a, "lookup S-3").starts_with("found station-a "));
            EXPECT_TRUE(Ask(*a, "lookup S-3").ends_with(" local"));
        }
        if (i == 60) {
            EXPECT_EQ(Ask(*a, "flush"), "flushed 1 pending 30");
            ASSERT_TRUE(server->Start()) << server->Error();
        }
        // Accepted whether or not the server is there: kept in the outbox meanwhile.
        written.push_back(Stored(Ask(*a, "write S-" + std::to_string(i))));
    }
    EXPECT_EQ(Ask(*a, "flush"), "flushed 0 pending 0");
    std::vector<std::string> arrived;
    for (const auto& [uuid, station] : ServerRows()) {
        arrived.push_back(uuid);
    }
    EXPECT_EQ(arrived, written);
    // Nothing is sent twice by a further flush or a restarted station.
    EXPECT_EQ(Ask(*a, "flush"), "flushed 0 pending 0");
    a.reset();
    auto again = Station("station-a");
    EXPECT_EQ(Ask(*again, "flush"), "flushed 0 pending 0");
    EXPECT_EQ(ServerRows().size(), 90u);
}

TEST_F(FleetStoreTest, AServerThatStopsAnsweringCostsOneTimeoutThenTheLocalStoreDecides) {
    {
        auto store = OpenInProcess("station-a", std::chrono::milliseconds(300));
        ASSERT_EQ(store->Append(Success("station-a", "S-1")), RecordsStatus::Ok);
        ASSERT_EQ(store->Flush(), RecordsStatus::Ok);
        ASSERT_EQ(store->PendingCount(), 0);
    }
    // The postmaster frozen: new connections are accepted by the kernel, never answered.
    const pid_t postmaster = server->Pid();
    ASSERT_GT(postmaster, 0);
    ASSERT_EQ(kill(postmaster, SIGSTOP), 0);
    auto store = OpenInProcess("station-a", std::chrono::milliseconds(300));
    const auto started = std::chrono::steady_clock::now();
    const SerialLookup lookup =
        OpenLookup("station-a", std::chrono::milliseconds(300))->Check("S-1");
    const auto took = std::chrono::steady_clock::now() - started;
    ProvisioningRecord late = Success("station-a", "S-2");
    late.resultCode = 0;
    late.resultName = "Failed";
    const RecordsStatus appended = store->Append(late);
    const std::int64_t pending = store->PendingCount();
    kill(postmaster, SIGCONT);

    EXPECT_EQ(lookup.status, RecordsStatus::Ok);
    EXPECT_TRUE(lookup.localOnly);
    ASSERT_TRUE(lookup.lastSuccess);
    EXPECT_NE(DescribeLookup(lookup).find("shared store unreachable"), std::string::npos);
    // Bounded by the 300 ms time-out (generously: this is no speed measurement).
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(appended, RecordsStatus::Ok);
    EXPECT_EQ(pending, 1);
    EXPECT_EQ(store->Flush(), RecordsStatus::Ok);
    EXPECT_EQ(store->PendingCount(), 0);
    EXPECT_EQ(ServerRows().size(), 2u);
}

// Appends are sent on the store's own thread: with the server frozen and a time-out of a
// minute, an append still returns at once, the record waits in the outbox, and it reaches
// the server once the server answers again, also when the store is closed right after.
TEST_F(FleetStoreTest, AnAppendNeverWaitsForTheServer) {
    const pid_t postmaster = server->Pid();
    ASSERT_GT(postmaster, 0);
    ASSERT_EQ(kill(postmaster, SIGSTOP), 0);
    auto store = OpenInProcess("station-a", std::chrono::minutes(1));
    const auto started = std::chrono::steady_clock::now();
    const RecordsStatus appended = store->Append(Success("station-a", "S-1"));
    const auto took = std::chrono::steady_clock::now() - started;
    const std::int64_t pending = store->PendingCount();
    kill(postmaster, SIGCONT);

    EXPECT_EQ(appended, RecordsStatus::Ok);
    // Far below the minute an append that waited for the server would take (generously:
    // this is no speed measurement).
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_EQ(pending, 1);
    ASSERT_EQ(store->Append(Success("station-a", "S-2")), RecordsStatus::Ok);
    store.reset();  // the last round is sent before the store goes
    EXPECT_EQ(ServerRows().size(), 2u);
}

// A record that could not be sent is sent again once the server's rest after the failure
// is over, without another record or a flush to carry it.
TEST_F(FleetStoreTest, ARecordLeftByAFailedSendGoesOnceTheServerIsBack) {
    ASSERT_TRUE(server->Stop()) << server->Error();
    auto store =
        OpenInProcess("station-a", std::chrono::seconds(2), std::chrono::milliseconds(200));
    ASSERT_EQ(store->Append(Success("station-a", "S-1")), RecordsStatus::Ok);
    ASSERT_TRUE(server->Start()) << server->Error();
    // Until the store's sender has connected, the database has no records table yet.
    const auto arrived = [&] {
        PGconn* conn = PQconnectdb(server->Conninfo(database_).c_str());
        PGresult* result = PQexec(conn, "SELECT count(*) FROM records");
        const bool any = PQresultStatus(result) == PGRES_TUPLES_OK &&
                         std::string(PQgetvalue(result, 0, 0)) != "0";
        PQclear(result);
        PQfinish(conn);
        return any;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!arrived() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(ServerRows().size(), 1u);
    EXPECT_EQ(store->PendingCount(), 0);
}

// Several formatting threads ask at once while the server is stopped, or frozen with the
// lookup's connection open (its backend stops too): each answer comes within the bound,
// from this station's own records, saying so; once the server is back the fleet's answer
// returns.
TEST_F(FleetStoreTest, TheLookupIsBoundedWhenTheServerIsStoppedOrFrozen) {
    constexpr std::chrono::milliseconds kBound{400};
    struct Case {
        const char* what;
        std::function<bool()> takeAway;
        std::function<bool()> bringBack;
    };
    const Case cases[] = {
        {"stopped", [] { return server->Stop(); }, [] { return server->Start(); }},
        {"frozen", [] { return server->SignalAll(SIGSTOP); },
         [] { return server->SignalAll(SIGCONT); }},
    };
    // S-A is known to the server and to station-a's file, S-B to the server only.
    ASSERT_EQ(OpenInProcess("station-a", kBound)->Append(Success("station-a", "S-A")),
              RecordsStatus::Ok);
    ASSERT_EQ(OpenInProcess("station-b", kBound)->Append(Success("station-b", "S-B")),
              RecordsStatus::Ok);
    auto lookup = OpenLookup("station-a", kBound);
    EXPECT_EQ(lookup->Bound(), kBound);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Connected and answering: the fleet's records.
        const SerialLookup before = lookup->Check("S-B");
        ASSERT_EQ(before.status, RecordsStatus::Ok) << before.error;
        ASSERT_TRUE(before.lastSuccess);
        EXPECT_EQ(before.lastSuccess->station, "station-b");
        EXPECT_FALSE(before.localOnly);

        ASSERT_TRUE(c.takeAway()) << server->Error();
        constexpr int kThreads = 4;
        std::vector<SerialLookup> mine(kThreads), theirs(kThreads);
        std::vector<std::chrono::steady_clock::duration> took(kThreads);
        {
            std::vector<std::jthread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&, t] {
                    const auto started = std::chrono::steady_clock::now();
                    mine[t] = lookup->Check("S-A");
                    theirs[t] = lookup->Check("S-B");
                    took[t] = std::chrono::steady_clock::now() - started;
                });
            }
        }
        // Every thread has its answers while the server is still away: none waited for it.
        ASSERT_TRUE(c.bringBack()) << server->Error();
        for (int t = 0; t < kThreads; ++t) {
            SCOPED_TRACE(t);
            EXPECT_EQ(mine[t].status, RecordsStatus::Ok);
            ASSERT_TRUE(mine[t].lastSuccess);
            EXPECT_EQ(mine[t].lastSuccess->station, "station-a");
            EXPECT_TRUE(mine[t].localOnly);
            EXPECT_FALSE(mine[t].error.empty());
            EXPECT_TRUE(DescribeLookup(mine[t]).ends_with(
                " (shared store unreachable; this station's records only)"));
            EXPECT_EQ(theirs[t].status, RecordsStatus::Ok);
            EXPECT_FALSE(theirs[t].lastSuccess);  // the server alone knew it
            EXPECT_TRUE(theirs[t].localOnly);
            // Two checks, each within the bound (with room for a loaded machine).
            EXPECT_LT(took[t], 2 * kBound + std::chrono::seconds(1));
        }

        // Back: the next check reconnects and has the fleet's answer again.
        const SerialLookup after = lookup->Check("S-B");
        ASSERT_TRUE(after.lastSuccess) << after.error;
        EXPECT_EQ(after.lastSuccess->station, "station-b");
        EXPECT_FALSE(after.localOnly);
    }
}

}  // namespace
