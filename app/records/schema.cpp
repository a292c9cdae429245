#include "schema.h"

namespace kov::records {
namespace {

// "{id}" stands for each dialect's auto-numbered key; every other word is common SQL.
struct Migration {
    int version;
    std::vector<const char*> statements;
};

const std::vector<Migration>& Migrations() {
    static const std::vector<Migration> kMigrations = {
        {1,
         {
             // One row per token result. record_uuid makes a resent record a no-op.
             "CREATE TABLE records ("
             " id {id},"
             " record_uuid TEXT NOT NULL UNIQUE,"
             " recorded_at_ms BIGINT NOT NULL,"
             " station TEXT NOT NULL,"
             " os_user TEXT NOT NULL,"
             " token_name TEXT NOT NULL,"
             " device_path TEXT NOT NULL,"
             " serial TEXT,"
             " cos_version TEXT,"
             " operations TEXT NOT NULL,"
             " result_code INTEGER NOT NULL,"
             " result_name TEXT NOT NULL,"
             " duration_ms BIGINT NOT NULL,"
             " image_sha256 TEXT,"
             " settings_fingerprint TEXT NOT NULL,"
             " program_version TEXT NOT NULL)",
             // "Already provisioned": the latest success of a serial is one index probe.
             "CREATE INDEX records_by_serial ON records (serial, result_code, recorded_at_ms)",
             "CREATE INDEX records_by_time ON records (recorded_at_ms)",
             // Counts per UTC day, station and result, kept in the same transaction as
             // each record, so that a summary over a million records reads a few rows.
             "CREATE TABLE daily_counts ("
             " day BIGINT NOT NULL,"
             " station TEXT NOT NULL,"
             " result_code INTEGER NOT NULL,"
             " n BIGINT NOT NULL,"
             " PRIMARY KEY (day, station, result_code))",
             // A station's records not yet sent to the shared server, oldest first (used
             // in the station's local database only).
             "CREATE TABLE outbox ("
             " seq {id},"
             " record_uuid TEXT NOT NULL UNIQUE)",
         }},
    };
    return kMigrations;
}

std::string Substitute(std::string statement, SqlDialect dialect) {
    const std::string placeholder = "{id}";
    const std::string key = dialect == SqlDialect::Sqlite
                                ? "INTEGER PRIMARY KEY"
                                : "BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY";
    for (std::size_t at = statement.find(placeholder); at != std::string::npos;
         at = statement.find(placeholder, at)) {
        statement.replace(at, placeholder.size(), key);
    }
    return statement;
}

}  // namespace

const char* SchemaVersionTableStatement() {
    return "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)";
}

std::vector<std::string> MigrationStatements(SqlDialect dialect, int from) {
    std::vector<std::string> statements;
    for (const Migration& migration : Migrations()) {
        if (migration.version > from) {
            for (const char* statement : migration.statements) {
                statements.push_back(Substitute(statement, dialect));
            }
        }
    }
    return statements;
}

}  // namespace kov::records
