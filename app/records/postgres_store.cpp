/*
 * Stores provisioning records on a PostgreSQL server through one connection that is opened only
 * when needed. Every public call first goes through Connect, which runs Migrate on each new
 * connection before any other statement is sent. Append writes each record with one statement that
 * inserts the record and raises its day's count. Find passes rows to a visitor, Summarize sends
 * whole-day counts and single records in one UNION ALL, and LookUpSerial fetches the latest
 * success. Statement failures go through Failure, which stores the message in error_ and drops the
 * connection on a Lost outcome, so the next call reconnects.
 */
#include "postgres_store.h"

#include <libpq-fe.h>

#include "pg_connection.h"
#include "record_sql.h"
#include "schema.h"
#include "summary_plan.h"

namespace kov::records {
namespace {

// The statement bound for Find and Summarize, which may scan many rows. Connecting for those calls
// is still bounded by timeout_.
constexpr std::chrono::seconds kReportTimeout{60};
// Serialises schema migrations of every process on the server (an arbitrary constant).
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(4711170018)";

// Takes now afresh on each call, so Connect and the statement that follows it each get a full
// timeout of their own.
Deadline After(std::chrono::milliseconds timeout) {
    return std::chrono::steady_clock::now() + timeout;
}

// The record and its day's count in one statement, so one transaction; a uuid already
// there inserts nothing and counts nothing.
std::string InsertAndCountSql() {
    const std::string insert = InsertRecordSql(SqlDialect::Postgres);
    // The record uses markers 1 to kRecordColumnCount, so the day takes the next one. With 15
    // record columns the day is $16, which matches the DayOf value that Append pushes after
    // RecordParams.
    const int day = kRecordColumnCount + 1;
    return "WITH inserted AS (" + insert +
           " RETURNING station, result_code) "
           "INSERT INTO daily_counts (day, station, result_code, n) SELECT " +
           Marker(SqlDialect::Postgres, day) +
           "::bigint, station, result_code, 1 FROM inserted "
           "ON CONFLICT (day, station, result_code) DO UPDATE SET n = daily_counts.n + 1";
}

}  // namespace

PostgresRecordsStore::PostgresRecordsStore(std::string conninfo, std::chrono::milliseconds timeout)
    : conninfo_(std::move(conninfo)), timeout_(timeout) {}

PostgresRecordsStore::~PostgresRecordsStore() = default;

bool PostgresRecordsStore::ValidConninfo(const std::string& conninfo, std::string* error) {
    char* message = nullptr;
    // PQconninfoParse returns null on a bad string and may set message, which is freed with
    // PQfreemem. A null message falls back to a fixed text. A parsed array is freed at once,
    // because only success matters here.
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &message);
    if (options == nullptr) {
        *error = message != nullptr ? message : "not a connection string";
        PQfreemem(message);
        return false;
    }
    PQconninfoFree(options);
    return true;
}

std::string PostgresRecordsStore::Describe() const {
    return DescribeConninfo(conninfo_);
}

std::string PostgresRecordsStore::DescribeConninfo(const std::string& conninfo) {
    std::string text = "PostgreSQL";
    // Options are parsed without an error message. Only host, hostaddr, port, dbname and user with
    // a non-empty value are kept, in the order libpq lists its options, so the password and every
    // other key never appear. For example, "dbname=x password=y" gives "PostgreSQL dbname=x".
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), nullptr);
    if (options == nullptr) {
        return text;
    }
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        const std::string keyword = o->keyword;
        if (o->val != nullptr && o->val[0] != '\0' &&
            (keyword == "host" || keyword == "hostaddr" || keyword == "port" ||
             keyword == "dbname" || keyword == "user")) {
            text += " " + keyword + "=" + o->val;
        }
    }
    PQconninfoFree(options);
    return text;
}

// An existing connection is reused without being checked. Only Failure on a Lost outcome, or a
// failed migration here, drops it. The one deadline covers both connecting and migrating.
RecordsStatus PostgresRecordsStore::Connect(Deadline deadline) {
    if (connection_) {
        return RecordsStatus::Ok;
    }
    std::string error;
    connection_ = PgConnection::Connect(conninfo_, deadline, &error);
    if (!connection_) {
        error_ = Describe() + ": " + error;
        return RecordsStatus::Unavailable;
    }
    const RecordsStatus status = Migrate(deadline);
    if (status != RecordsStatus::Ok) {
        // Dropping a connection whose migration failed makes the next call connect and migrate
        // again, instead of sending statements to an unknown schema.
        connection_.reset();
    }
    return status;
}

// The steps form a chain inside one transaction: each runs only if the one before returned Ok. All
// steps share one error string and the caller's deadline.
RecordsStatus PostgresRecordsStore::Migrate(Deadline deadline) {
    std::string error;
    int version = 0;
    const auto run = [&](const std::string& sql,
                         const std::function<void(const PgColumn&)>& visit = nullptr) {
        return connection_->Exec(sql, {}, deadline, &error, visit);
    };
    // One transaction under a lock held by one process at a time: a second station
    // starting at the same moment waits, then finds the schema in place.
    PgOutcome outcome =
        run(std::string("BEGIN; ") + kMigrationLock + "; " + SchemaVersionTableStatement());
    if (outcome == PgOutcome::Ok) {
        // An empty schema_version table leaves version at 0, and a NULL cell reads as "0". An
        // empty database therefore gets the migrations for version 0.
        outcome = run("SELECT version FROM schema_version", [&version](const PgColumn& column) {
            version = static_cast<int>(std::stoll(column(0).value_or("0")));
        });
    }
    // A newer schema is refused and left unchanged. ROLLBACK ends the transaction, which also
    // releases the advisory transaction lock, and its own outcome is ignored.
    if (outcome == PgOutcome::Ok && version > SCHEMA_VERSION) {
        run("ROLLBACK");
        error_ = Describe() + ": the records database has schema version " +
                 std::to_string(version) + ", newer than this program's " +
                 std::to_string(SCHEMA_VERSION);
        return RecordsStatus::Failed;
    }
    // The statements MigrationStatements gives for the stored version are joined into one script
    // and sent with a single Exec. The script then replaces schema_version with a single row.
    if (outcome == PgOutcome::Ok && version < SCHEMA_VERSION) {
        std::string script;
        for (const std::string& statement : MigrationStatements(SqlDialect::Postgres, version)) {
            script += statement + "; ";
        }
        script += "DELETE FROM schema_version; INSERT INTO schema_version (version) VALUES (" +
                  std::to_string(SCHEMA_VERSION) + ")";
        outcome = run(script);
    }
    if (outcome == PgOutcome::Ok) {
        // COMMIT also releases the advisory lock, letting a waiting process read the new version.
        outcome = run("COMMIT");
    }
    if (outcome == PgOutcome::Ok) {
        return RecordsStatus::Ok;
    }
    error_ = Describe() + ": schema migration: " + error;
    // A Lost outcome maps to Unavailable, so the caller may try again later; any refused statement
    // gives Failed. Connect drops the connection on any result other than Ok.
    return outcome == PgOutcome::Lost ? RecordsStatus::Unavailable : RecordsStatus::Failed;
}

RecordsStatus PostgresRecordsStore::Failure(PgOutcome outcome, const std::string& what,
                                            const std::string& error) {
    // error_ keeps only the latest failure; LookUpSerial copies it into its result.
    error_ = Describe() + ": " + what + ": " + error;
    if (outcome == PgOutcome::Lost) {
        connection_.reset();  // a late answer must not be taken for the next statement's
        return RecordsStatus::Unavailable;
    }
    return RecordsStatus::Failed;
}

// Stops at the first failing record, and the records before it stay stored, each in its own
// statement. Sending the same batch again is harmless, because a known uuid inserts and counts
// nothing.
RecordsStatus PostgresRecordsStore::Append(std::span<const ProvisioningRecord> records) {
    const std::string sql = InsertAndCountSql();
    for (const ProvisioningRecord& record : records) {
        // Checked before connecting. A first record without a uuid fails Invalid without
        // contacting the server, but a later one fails after the earlier records were already
        // stored.
        if (record.uuid.empty()) {
            error_ = "a record without uuid";
            return RecordsStatus::Invalid;
        }
        // Returns Ok at once when a connection exists, so only the first record pays for
        // connecting.
        if (const RecordsStatus status = Connect(After(timeout_)); status != RecordsStatus::Ok) {
            return status;
        }
        std::vector<SqlValue> params = RecordParams(record);
        // The day goes after the record's parameters, matching the marker that InsertAndCountSql
        // places after the record columns.
        params.emplace_back(DayOf(record.timeMs));
        std::string error;
        const PgOutcome outcome = connection_->Exec(sql, params, After(timeout_), &error);
        if (outcome != PgOutcome::Ok) {
            return Failure(outcome, "cannot store record " + record.uuid, error);
        }
    }
    return RecordsStatus::Ok;
}

RecordsStatus PostgresRecordsStore::Find(
    const RecordFilter& filter, const std::function<void(const ProvisioningRecord&)>& visit) {
    if (const RecordsStatus status = Connect(After(timeout_)); status != RecordsStatus::Ok) {
        return status;
    }
    SqlWhere where(SqlDialect::Postgres);
    where.AddRecordFilter(filter);
    std::string error;
    // Rows arrive ordered by time, then by id, and each is decoded into a record before visit sees
    // it.
    const PgOutcome outcome =
        connection_->Exec(std::string("SELECT ") + kRecordColumns + " FROM records" + where.Text() +
                              " ORDER BY recorded_at_ms, id",
                          where.Params(), After(kReportTimeout), &error,
                          [&visit](const PgColumn& column) { visit(RecordFromRow(column)); });
    return outcome == PgOutcome::Ok ? RecordsStatus::Ok
                                    : Failure(outcome, "cannot read the records", error);
}

// PlanSummary splits the filter's range into parts. Whole-day parts read the precomputed
// daily_counts by day number, and the other parts read single records by timestamp, each counting
// 1.
RecordsStatus PostgresRecordsStore::Summarize(const RecordFilter& filter, RecordsSummary* summary) {
    if (const RecordsStatus status = Connect(After(timeout_)); status != RecordsStatus::Ok) {
        return status;
    }
    // The parts in one statement (UNION ALL), so that they see one snapshot.
    SqlWhere where(SqlDialect::Postgres);
    std::string sql;
    for (const SummaryPart& part : PlanSummary(filter)) {
        // Whole-day parts compare day numbers and the others compare millisecond times, so
        // part.from and part.to must be in the matching unit.
        const char* column = part.wholeDays ? "day" : "recorded_at_ms";
        where.Add(column, ">=", part.from);
        where.Add(column, "<", part.to);
        where.AddStationAndResult(filter);
        // Markers continue across parts. With two parts of two conditions each and no station or
        // result filter, the second part uses $3 and $4, and the final where.Params() holds all
        // four values in order.
        sql += sql.empty() ? "" : " UNION ALL ";
        sql += part.wholeDays ? "SELECT 1, day, station, result_code, n FROM daily_counts"
                              : "SELECT 0, recorded_at_ms, station, result_code, 1 FROM records";
        sql += where.Text();
        // Each part has its own conditions; their markers keep counting up.
        where = SqlWhere(SqlDialect::Postgres, where.Params());
    }
    // An empty plan means there is nothing to count, so the summary is reset without sending a
    // statement.
    if (sql.empty()) {
        *summary = RecordsSummary{};
        return RecordsStatus::Ok;
    }
    SummaryBuilder builder;
    std::string error;
    const PgOutcome outcome = connection_->Exec(
        sql, where.Params(), After(kReportTimeout), &error, [&builder](const PgColumn& column) {
            // The first column tags each row, telling whether column 1 is a day or a time. A NULL
            // tag differs from "1" and so reads as a record row.
            const bool wholeDays = column(0) == "1";
            const std::int64_t at = std::stoll(column(1).value_or("0"));
            // Record rows are reduced to their day with DayOf, so both kinds of row add to the
            // same days. For example, a record at 90,000,000 ms counts on day 1.
            builder.Add(wholeDays ? at : DayOf(at), column(2).value_or(""),
                        static_cast<int>(std::stoll(column(3).value_or("0"))),
                        std::stoll(column(4).value_or("0")));
        });
    if (outcome != PgOutcome::Ok) {
        return Failure(outcome, "cannot count the records", error);
    }
    *summary = builder.Take();
    return RecordsStatus::Ok;
}

// The given deadline bounds connecting, migrating and the query alike, while the other calls use
// timeout_. Among equal times, the highest id wins.
SerialLookup PostgresRecordsStore::LookUpSerial(const std::string& serial, Deadline deadline) {
    SerialLookup lookup;
    lookup.status = Connect(deadline);
    if (lookup.status == RecordsStatus::Ok) {
        std::string error;
        const PgOutcome outcome = connection_->Exec(
            std::string("SELECT ") + kRecordColumns +
                " FROM records WHERE serial = $1 AND result_code = $2"
                " ORDER BY recorded_at_ms DESC, id DESC LIMIT 1",
            {serial, std::int64_t{RESULT_SUCCESS}}, deadline, &error,
            [&lookup](const PgColumn& column) { lookup.lastSuccess = RecordFromRow(column); });
        if (outcome != PgOutcome::Ok) {
            // Clears any row a visit set before the failure, so a failed lookup carries no partial
            // answer.
            lookup.lastSuccess.reset();
            lookup.status = Failure(outcome, "cannot look the serial up", error);
        }
    }
    // Covers a failed Connect as well as a failed query; both have set error_.
    if (lookup.status != RecordsStatus::Ok) {
        lookup.error = error_;
    }
    return lookup;
}

}  // namespace kov::records
