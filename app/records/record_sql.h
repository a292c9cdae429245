// The SQL both backends share: the record's columns, its parameters, and WHERE clauses
// built from a filter with each dialect's parameter markers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "record.h"
#include "schema.h"

namespace kov::records {

using SqlValue = std::variant<std::nullptr_t, std::int64_t, std::string>;

// The 15 stored columns of a record, in the order of RecordParams and RecordFromRow.
extern const char* const kRecordColumns;
inline constexpr int kRecordColumnCount = 15;

std::vector<SqlValue> RecordParams(const ProvisioningRecord& record);

// Builds a record from a result row whose first kRecordColumnCount columns are
// kRecordColumns; column(i) gives the text of column i, nullopt for NULL.
ProvisioningRecord RecordFromRow(const std::function<std::optional<std::string>(int)>& column);

// "?N" (SQLite) or "$N" (PostgreSQL) for the N-th parameter, 1-based.
std::string Marker(SqlDialect dialect, int index);

// "INSERT INTO records (...) VALUES (...) ON CONFLICT (record_uuid) DO NOTHING" with
// markers 1..15.
std::string InsertRecordSql(SqlDialect dialect);
// Adds one to daily_counts for (day, station, result_code) given as markers first..+2.
std::string CountRecordSql(SqlDialect dialect, int first);

// A WHERE clause and its parameters, grown one condition at a time.
class SqlWhere {
  public:
    explicit SqlWhere(SqlDialect dialect) : dialect_(dialect) {}
    // A clause of its own whose markers continue after earlier ones (for UNION ALL parts
    // of one statement): their parameters come first.
    SqlWhere(SqlDialect dialect, std::vector<SqlValue> earlier)
        : dialect_(dialect), params_(std::move(earlier)) {}
    void Add(const std::string& column, const char* op, SqlValue value);
    // The filter's conditions on the records table (time, station, result, serial).
    void AddRecordFilter(const RecordFilter& filter);
    // The filter's station and result conditions only (columns of both tables).
    void AddStationAndResult(const RecordFilter& filter);
    // " WHERE a AND b" or "".
    std::string Text() const;
    const std::vector<SqlValue>& Params() const { return params_; }

  private:
    SqlDialect dialect_;
    std::string conditions_;
    std::vector<SqlValue> params_;
};

}  // namespace kov::records
