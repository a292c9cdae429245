/*
 * Maps ProvisioningRecord to and from SQL in one column order, shared by kRecordColumns,
 * RecordParams and RecordFromRow. It also builds INSERT and WHERE text for either dialect with
 * numbered markers. SqlWhere stores each condition together with its value, so a condition's
 * marker number equals its value's position in Params().
 */
#include "record_sql.h"

namespace kov::records {
namespace {

// Absent text becomes SQL NULL rather than an empty string.
SqlValue Optional(const std::optional<std::string>& value) {
    return value ? SqlValue(*value) : SqlValue(nullptr);
}

std::int64_t Integer(const std::optional<std::string>& text) {
    // NULL reads as 0. std::stoll throws on text that does not start with a number.
    return text ? std::stoll(*text) : 0;
}

}  // namespace

// The order here must match RecordParams and the indices in RecordFromRow; changing only one of
// them shifts values into the wrong columns.
const char* const kRecordColumns =
    "record_uuid, recorded_at_ms, station, os_user, token_name, device_path, serial, "
    "cos_version, operations, result_code, result_name, duration_ms, image_sha256, "
    "settings_fingerprint, program_version";

std::vector<SqlValue> RecordParams(const ProvisioningRecord& r) {
    return {r.uuid,
            r.timeMs,
            r.station,
            r.osUser,
            r.tokenName,
            r.devicePath,
            Optional(r.serial),
            Optional(r.cosVersion),
            r.operations,
            static_cast<std::int64_t>(r.resultCode),
            r.resultName,
            r.durationMs,
            Optional(r.imageSha256),
            r.settingsFingerprint,
            r.programVersion};
}

// column(i) gives nullopt for NULL. The three optional fields keep that null, and the others read
// as empty text or 0.
ProvisioningRecord RecordFromRow(const std::function<std::optional<std::string>(int)>& column) {
    ProvisioningRecord r;
    r.uuid = column(0).value_or("");
    r.timeMs = Integer(column(1));
    r.station = column(2).value_or("");
    r.osUser = column(3).value_or("");
    r.tokenName = column(4).value_or("");
    r.devicePath = column(5).value_or("");
    r.serial = column(6);
    r.cosVersion = column(7);
    r.operations = column(8).value_or("");
    r.resultCode = static_cast<int>(Integer(column(9)));
    r.resultName = column(10).value_or("");
    r.durationMs = Integer(column(11));
    r.imageSha256 = column(12);
    r.settingsFingerprint = column(13).value_or("");
    r.programVersion = column(14).value_or("");
    return r;
}

std::string Marker(SqlDialect dialect, int index) {
    // For example, Marker(Postgres, 3) is "$3" and Marker(Sqlite, 3) is "?3". Both dialects use
    // numbered markers, so a parameter's position fixes its marker.
    std::string marker(1, dialect == SqlDialect::Sqlite ? '?' : '$');
    marker += std::to_string(index);
    return marker;
}

std::string InsertRecordSql(SqlDialect dialect) {
    std::string sql = std::string("INSERT INTO records (") + kRecordColumns + ") VALUES (";
    // One marker per column, from 1 to kRecordColumnCount. ON CONFLICT skips a record whose uuid
    // is already stored.
    for (int i = 1; i <= kRecordColumnCount; ++i) {
        sql += (i > 1 ? ", " : "") + Marker(dialect, i);
    }
    return sql + ") ON CONFLICT (record_uuid) DO NOTHING";
}

// The day takes marker first, and station and result code take the two after it; the caller's
// parameters must sit at those positions.
std::string CountRecordSql(SqlDialect dialect, int first) {
    return "INSERT INTO daily_counts (day, station, result_code, n) VALUES (" +
           Marker(dialect, first) + ", " + Marker(dialect, first + 1) + ", " +
           Marker(dialect, first + 2) +
           ", 1) ON CONFLICT (day, station, result_code) DO UPDATE SET n = daily_counts.n + 1";
}

void SqlWhere::Add(const std::string& column, const char* op, SqlValue value) {
    // The value is pushed first, so its marker is the new params_.size(). A SqlWhere started with
    // two earlier values therefore gives its first condition $3.
    params_.push_back(std::move(value));
    conditions_ += (conditions_.empty() ? " WHERE " : " AND ") + column + " " + op + " " +
                   Marker(dialect_, static_cast<int>(params_.size()));
}

void SqlWhere::AddStationAndResult(const RecordFilter& filter) {
    if (filter.station) {
        Add("station", "=", *filter.station);
    }
    if (filter.resultCode) {
        Add("result_code", "=", static_cast<std::int64_t>(*filter.resultCode));
    }
}

// The order of the checks (since, until, station, result, serial) fixes the marker numbers and the
// order of Params().
void SqlWhere::AddRecordFilter(const RecordFilter& filter) {
    if (filter.sinceMs) {
        Add("recorded_at_ms", ">=", *filter.sinceMs);
    }
    if (filter.untilMs) {
        Add("recorded_at_ms", "<", *filter.untilMs);
    }
    AddStationAndResult(filter);
    if (filter.serial) {
        Add("serial", "=", *filter.serial);
    }
}

std::string SqlWhere::Text() const {
    return conditions_;
}

}  // namespace kov::records
