// The records schema and its migrations, one list for both backends. Each database keeps
// the version it has reached in schema_version (one row); opening a store applies the
// migrations after it, in one transaction, so a newer program upgrades an older file or
// server and every process sees either the old or the new schema.
#pragma once

#include <string>
#include <vector>

namespace kov::records {

enum class SqlDialect { Sqlite, Postgres };

// The version this program writes.
inline constexpr int SCHEMA_VERSION = 1;

// The statements that bring a database from version `from` to SCHEMA_VERSION, in order
// (empty when it is there already). from 0 is an empty database.
std::vector<std::string> MigrationStatements(SqlDialect dialect, int from);

// Creates the version table when missing (safe to run on every open).
const char* SchemaVersionTableStatement();

}  // namespace kov::records
