/*
 * Keeps provisioning records in one SQLite file. Open configures the connection and runs Migrate,
 * and each call prepares its statements through Statement and reports a failure through Fail,
 * which stores SQLite's message in error_ for LastError. Writes run through Transaction, one per
 * record, so a failure keeps earlier records committed and rolls back only the current one. Each
 * new record also adds to its daily_counts row, which Summarize reads for whole days under the
 * plan from PlanSummary. With queueing, the record's uuid also enters the outbox, which PeekQueued
 * reads in seq order and Dequeue empties one position at a time.
 */
#include "sqlite_store.h"

#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "record_sql.h"
#include "schema.h"
#include "summary_plan.h"

namespace kov::records {
namespace {

// Given to sqlite3_busy_timeout and also used as the limit of SwitchToWal's retry loop, so both
// waits end after the same time.
constexpr int kBusyTimeoutMs = 10000;
// Between two tries of a step SQLite refused at once.
constexpr int kBusyRetryMs = 10;

// One prepared statement, finalised on destruction.
class Statement {
  public:
    // The result code is kept, not checked; callers test Prepared before Bind or Step. Passing the
    // byte length spares SQLite a scan for the terminator.
    Statement(sqlite3* db, const std::string& sql) {
        rc_ = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr);
    }
    // sqlite3_finalize accepts a null handle, so a statement whose prepare failed is also
    // destroyed without harm.
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool Prepared() const { return rc_ == SQLITE_OK && stmt_ != nullptr; }
    // Binds values to markers 1..n after clearing the previous run.
    bool Bind(const std::vector<SqlValue>& values) {
        // Resetting first lets one prepared statement run again for each record in AppendRecords.
        // Clearing makes every marker that values does not reach NULL, not the previous run's
        // value.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        int index = 1;
        for (const SqlValue& value : values) {
            int rc = SQLITE_OK;
            // An int64 binds as an integer and a string as text; any other alternative binds NULL.
            if (const auto* n = std::get_if<std::int64_t>(&value)) {
                rc = sqlite3_bind_int64(stmt_, index, *n);
            } else if (const auto* s = std::get_if<std::string>(&value)) {
                // SQLITE_TRANSIENT makes SQLite copy the bytes, so the binding does not depend on
                // values living past Bind.
                rc = sqlite3_bind_text(stmt_, index, s->data(), static_cast<int>(s->size()),
                                       SQLITE_TRANSIENT);
            } else {
                rc = sqlite3_bind_null(stmt_, index);
            }
            // Binding stops at the first failing marker; the markers after it stay NULL from the
            // clear above.
            if (rc != SQLITE_OK) {
                return false;
            }
            ++index;
        }
        return true;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step() { return sqlite3_step(stmt_); }
    std::optional<std::string> Text(int column) {
        // NULL becomes nullopt, which callers can tell apart from an empty string; other column
        // types are read through SQLite's text conversion.
        if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) {
            return std::nullopt;
        }
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        // The length is taken after column_text, so a value containing zero bytes is kept whole.
        return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
    }
    std::int64_t Int(int column) { return sqlite3_column_int64(stmt_, column); }

  private:
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_ERROR;
};

// Runs one statement without results; true on success.
bool Exec(sqlite3* db, const std::string& sql) {
    // No callback, so any rows are discarded; callers read the error afterwards with
    // sqlite3_errmsg or sqlite3_errcode.
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Switches the file to WAL. Two processes opening a fresh file at once both want the
// exclusive lock for it, and SQLite refuses one of them at once (SQLITE_BUSY without the
// busy handler: waiting could deadlock); that one tries again until the busy time-out.
bool SwitchToWal(sqlite3* db) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    while (!Exec(db, "PRAGMA journal_mode=WAL")) {
        // The connection reports extended codes (SQLITE_OPEN_EXRESCODE), and masking with 0xFF
        // keeps the primary code, so every SQLITE_BUSY variant is retried; any other error fails
        // at once.
        if ((sqlite3_errcode(db) & 0xFF) != SQLITE_BUSY ||
            std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kBusyRetryMs));
    }
    return true;
}

// Rolls back an open transaction unless Commit succeeded.
class Transaction {
  public:
    // BEGIN IMMEDIATE takes the write lock at once, so two writers queue on the busy
    // time-out instead of failing at their first write.
    explicit Transaction(sqlite3* db) : db_(db), open_(Exec(db, "BEGIN IMMEDIATE")) {}
    // Still open means BEGIN succeeded and Commit did not, so every early return in a caller
    // undoes that transaction's writes.
    ~Transaction() {
        if (open_) {
            Exec(db_, "ROLLBACK");
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    bool Open() const { return open_; }
    bool Commit() {
        // A failed COMMIT leaves open_ true, so the destructor still rolls back.
        open_ = !Exec(db_, "COMMIT");
        return !open_;
    }

  private:
    sqlite3* db_;
    bool open_;
};

}  // namespace

std::unique_ptr<SqliteRecordsStore> SqliteRecordsStore::Open(const std::string& path,
                                                             std::string* error) {
    sqlite3* db = nullptr;
    // NOMUTEX drops SQLite's per-connection lock, so one store must not be used by two threads at
    // once.
    const int rc = sqlite3_open_v2(
        path.c_str(), &db,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
        nullptr);
    // A failed open may still return a handle that carries the message; without one, the code is
    // described instead. sqlite3_close accepts null.
    if (rc != SQLITE_OK) {
        *error = path + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        return nullptr;
    }
    // The store owns db from here, so each later failure closes it through the destructor when
    // store goes out of scope.
    std::unique_ptr<SqliteRecordsStore> store(new SqliteRecordsStore(db, path));
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // WAL: readers never block the writer, and a process killed mid-commit leaves the
    // database as of its last commit. FULL: each commit is on the disk before Append
    // returns.
    if (!SwitchToWal(db) || !Exec(db, "PRAGMA synchronous=FULL") ||
        store->Migrate() != RecordsStatus::Ok) {
        *error = path + ": " + (store->error_.empty() ? sqlite3_errmsg(db) : store->error_);
        return nullptr;
    }
    return store;
}

SqliteRecordsStore::~SqliteRecordsStore() {
    sqlite3_close(db_);
}

// Uses the connection's latest message, so it must be called right after the failing call, before
// anything else runs on db_.
RecordsStatus SqliteRecordsStore::Fail(const std::string& what) {
    error_ = what + ": " + sqlite3_errmsg(db_);
    return RecordsStatus::Failed;
}

// All of the work happens inside one BEGIN IMMEDIATE, so two processes opening the same file
// migrate one after the other, and the second reads the version the first committed.
RecordsStatus SqliteRecordsStore::Migrate() {
    Transaction transaction(db_);
    if (!transaction.Open() || !Exec(db_, SchemaVersionTableStatement())) {
        return Fail("cannot read the schema version");
    }
    Statement read(db_, "SELECT version FROM schema_version");
    if (!read.Prepared()) {
        return Fail("cannot read the schema version");
    }
    const int step = read.Step();
    // No row means a fresh database: version 0, for which MigrationStatements returns the whole
    // schema.
    const int version = step == SQLITE_ROW ? static_cast<int>(read.Int(0)) : 0;
    // No SQLite call failed here, so error_ is set directly instead of through Fail.
    if (version > SCHEMA_VERSION) {
        error_ = "the records database has schema version " + std::to_string(version) +
                 ", newer than this program's " + std::to_string(SCHEMA_VERSION);
        return RecordsStatus::Failed;
    }
    if (version == SCHEMA_VERSION) {
        return RecordsStatus::Ok;  // the transaction rolls back: nothing was changed
    }
    for (const std::string& statement : MigrationStatements(SqlDialect::Sqlite, version)) {
        if (!Exec(db_, statement)) {
            return Fail("schema migration failed");
        }
    }
    // Delete then insert keeps exactly one row. For example, migrating from 0 leaves the single
    // row 1, committed together with the schema.
    if (!Exec(db_, "DELETE FROM schema_version") ||
        !Exec(db_, "INSERT INTO schema_version (version) VALUES (" +
                       std::to_string(SCHEMA_VERSION) + ")") ||
        !transaction.Commit()) {
        return Fail("schema migration failed");
    }
    return RecordsStatus::Ok;
}

RecordsStatus SqliteRecordsStore::Append(std::span<const ProvisioningRecord> records) {
    return AppendRecords(records, false);
}

RecordsStatus SqliteRecordsStore::AppendQueued(std::span<const ProvisioningRecord> records) {
    return AppendRecords(records, true);
}

// The three statements are prepared once and rebound for each record. On a failure the method
// returns at once: records before it stay stored, and later ones are not written.
RecordsStatus SqliteRecordsStore::AppendRecords(std::span<const ProvisioningRecord> records,
                                                bool queue) {
    Statement insert(db_, InsertRecordSql(SqlDialect::Sqlite));
    Statement count(db_, CountRecordSql(SqlDialect::Sqlite, 1));
    Statement enqueue(db_, "INSERT INTO outbox (record_uuid) VALUES (?1)");
    if (!insert.Prepared() || !count.Prepared() || !enqueue.Prepared()) {
        return Fail("cannot prepare the record's statements");
    }
    for (const ProvisioningRecord& record : records) {
        // An empty uuid ends the batch as Invalid before any transaction is opened for that
        // record.
        if (record.uuid.empty()) {
            error_ = "a record without uuid";
            return RecordsStatus::Invalid;
        }
        Transaction transaction(db_);
        if (!transaction.Open()) {
            return Fail("cannot begin a transaction");
        }
        if (!insert.Bind(RecordParams(record)) || insert.Step() != SQLITE_DONE) {
            return Fail("cannot store record " + record.uuid);
        }
        // A uuid already stored changes nothing: neither the counts nor the queue.
        if (sqlite3_changes(db_) == 1) {
            // Adds the new record to the daily_counts row for its day (DayOf of its ms time),
            // station and result code, which Summarize reads for whole days.
            if (!count.Bind({DayOf(record.timeMs), record.station,
                             static_cast<std::int64_t>(record.resultCode)}) ||
                count.Step() != SQLITE_DONE) {
                return Fail("cannot count record " + record.uuid);
            }
            // Only AppendQueued queues. The outbox row commits with its record, so a queued uuid
            // is never left without its record.
            if (queue && (!enqueue.Bind({record.uuid}) || enqueue.Step() != SQLITE_DONE)) {
                return Fail("cannot queue record " + record.uuid);
            }
        }
        if (!transaction.Commit()) {
            return Fail("cannot commit record " + record.uuid);
        }
    }
    return RecordsStatus::Ok;
}

// Rows come in recorded_at_ms order, with id deciding ties. visit runs for each row before the
// next step, while the statement is still active on db_.
RecordsStatus SqliteRecordsStore::Find(
    const RecordFilter& filter, const std::function<void(const ProvisioningRecord&)>& visit) {
    SqlWhere where(SqlDialect::Sqlite);
    where.AddRecordFilter(filter);
    Statement select(db_, std::string("SELECT ") + kRecordColumns + " FROM records" + where.Text() +
                              " ORDER BY recorded_at_ms, id");
    if (!select.Prepared() || !select.Bind(where.Params())) {
        return Fail("cannot read the records");
    }
    int rc;
    while ((rc = select.Step()) == SQLITE_ROW) {
        visit(RecordFromRow([&select](int column) { return select.Text(column); }));
    }
    // Any end other than SQLITE_DONE is a read error, and visit may already have seen some rows.
    return rc == SQLITE_DONE ? RecordsStatus::Ok : Fail("cannot read the records");
}

// Each part gives rows of (day or time, station, result, count) that SummaryBuilder merges. A
// whole-days part reads precounted rows from daily_counts. An edge part reads raw records, each
// counting 1.
RecordsStatus SqliteRecordsStore::Summarize(const RecordFilter& filter, RecordsSummary* summary) {
    SummaryBuilder builder;
    // One read transaction, so that the parts agree with each other.
    if (!Exec(db_, "BEGIN")) {
        return Fail("cannot read the records");
    }
    RecordsStatus status = RecordsStatus::Ok;
    for (const SummaryPart& part : PlanSummary(filter)) {
        SqlWhere where(SqlDialect::Sqlite);
        std::string sql;
        if (part.wholeDays) {
            where.Add("day", ">=", part.from);
            where.Add("day", "<", part.to);
            where.AddStationAndResult(filter);
            sql = "SELECT day, station, result_code, n FROM daily_counts" + where.Text();
        } else {
            where.Add("recorded_at_ms", ">=", part.from);
            where.Add("recorded_at_ms", "<", part.to);
            where.AddStationAndResult(filter);
            sql = "SELECT recorded_at_ms, station, result_code, 1 FROM records" + where.Text();
        }
        Statement select(db_, sql);
        if (!select.Prepared() || !select.Bind(where.Params())) {
            status = Fail("cannot count the records");
            break;
        }
        int rc;
        while ((rc = select.Step()) == SQLITE_ROW) {
            const std::int64_t at = select.Int(0);
            // For daily_counts column 0 is already a day; for records it is a time in ms that
            // DayOf converts. A NULL station is grouped under the empty string.
            builder.Add(part.wholeDays ? at : DayOf(at), select.Text(1).value_or(""),
                        static_cast<int>(select.Int(2)), select.Int(3));
        }
        if (rc != SQLITE_DONE) {
            status = Fail("cannot count the records");
            break;
        }
    }
    // Ends the read transaction both on success and after a break; summary is written only when
    // every part was read.
    Exec(db_, "COMMIT");
    if (status == RecordsStatus::Ok) {
        *summary = builder.Take();
    }
    return status;
}

// No successful record for serial leaves lastSuccess unset with status Ok; between equal times the
// higher id wins.
SerialLookup SqliteRecordsStore::LookUpSerial(const std::string& serial) {
    SerialLookup lookup;
    Statement select(db_, std::string("SELECT ") + kRecordColumns +
                              " FROM records WHERE serial = ?1 AND result_code = ?2"
                              " ORDER BY recorded_at_ms DESC, id DESC LIMIT 1");
    if (!select.Prepared() || !select.Bind({serial, std::int64_t{RESULT_SUCCESS}})) {
        lookup.status = Fail("cannot look the serial up");
        return lookup;
    }
    const int rc = select.Step();
    if (rc == SQLITE_ROW) {
        lookup.lastSuccess = RecordFromRow([&select](int column) { return select.Text(column); });
    } else if (rc != SQLITE_DONE) {
        lookup.status = Fail("cannot look the serial up");
    }
    if (lookup.status != RecordsStatus::Ok) {
        lookup.error = error_;
    }
    return lookup;
}

std::int64_t SqliteRecordsStore::PendingCount() {
    Statement select(db_, "SELECT count(*) FROM outbox");
    // A failed prepare or step reads as 0.
    return select.Prepared() && select.Step() == SQLITE_ROW ? select.Int(0) : 0;
}

RecordsStatus SqliteRecordsStore::PeekQueued(
    int limit, std::vector<std::pair<std::int64_t, ProvisioningRecord>>* out) {
    // Emptied first, so after a failure out holds the rows read before it.
    out->clear();
    // seq comes after the record columns, at index kRecordColumnCount; the join keeps only outbox
    // rows whose record exists.
    Statement select(db_, std::string("SELECT ") + kRecordColumns +
                              ", o.seq FROM outbox o JOIN records r USING (record_uuid)"
                              " ORDER BY o.seq LIMIT ?1");
    if (!select.Prepared() || !select.Bind({std::int64_t{limit}})) {
        return Fail("cannot read the outbox");
    }
    int rc;
    while ((rc = select.Step()) == SQLITE_ROW) {
        out->emplace_back(select.Int(kRecordColumnCount),
                          RecordFromRow([&select](int column) { return select.Text(column); }));
    }
    return rc == SQLITE_DONE ? RecordsStatus::Ok : Fail("cannot read the outbox");
}

RecordsStatus SqliteRecordsStore::Dequeue(std::int64_t position) {
    // A seq that is not in the outbox deletes nothing and still returns Ok.
    Statement remove(db_, "DELETE FROM outbox WHERE seq = ?1");
    if (!remove.Prepared() || !remove.Bind({position}) || remove.Step() != SQLITE_DONE) {
        return Fail("cannot update the outbox");
    }
    return RecordsStatus::Ok;
}

}  // namespace kov::records
